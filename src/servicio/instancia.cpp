// The instance's named lock: taking it, checking it, and standing by without it.
// Owns: the lock's own session on the source database and the instance's state. Must never: let a pass or
// a group start without the lock, splice the lock's name into SQL (it is always a bound parameter), or
// reuse a session that has failed once (a new session would not hold the old one's lock).
//
// Why watching the lock this way during a pass is enough:
// - The server releases a named lock only when the session holding it ends (the service never releases it
//   itself). The server then closes the session's socket, which makes it readable on our side; the
//   session's thread looks at it every kIntervaloVigilancia without a round trip
//   (DedicatedConnection::LooksAlive), and requests the pass's stop, which every worker sees before its next
//   record.
// - The round trip (once a second during a pass) catches what the socket cannot show: a session the server
//   no longer answers (the read time-out makes that a failure) or one that no longer holds the lock.
// - A new holder waits one standby pause (2 s) after taking the lock before its first pass. That is longer
//   than the round trip's interval, so a former holder stops, at the latest after the record in flight,
//   before the new holder reads the queue.
//
// Why the session has a thread of its own that speaks on it: the server ends a session that stays silent
// for 20 s (its wait_timeout, set when the session opens), and that is how a standby takes over from a host
// that died without a word. The poll loop and the workers speak on it only between passes, groups and
// records, so workers that all wait inside slow statements (a row lock held by someone else for up to the
// server's 50 s lock wait, an ALTER queued ahead of an insert) would let a healthy holder's lock lapse, and
// a standby would then store the same rows. The thread checks the lock whenever 5 s have gone by without a
// check, so the server hears from a live holder at least every 5 s. It takes the session's mutex for one
// round trip, which workers never wait for (they only try it); the poll loop may wait for that one round
// trip, which the session's own read time-out bounds.
// Why that time-out is 10 s: a holder whose server stops answering learns it at most 5 s (the thread's
// rhythm) + 10 s after the last answer, before the server ends the session (20 s) and before a standby can
// take the lock and start its first pass (2 s later still).
#include "servicio/instancia.hpp"

#include <fmt/format.h>

#include "observabilidad/metrics.hpp"
#include "plataforma/log.hpp"
#include "servicio/parada.hpp"

namespace servicio {

using plataforma::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxNombreLock = 64;  // GET_LOCK refuses longer names
constexpr std::string_view kPrefijoLock = "flespi-ingest:";

constexpr std::string_view kTomarLock = "SELECT GET_LOCK(?, 0)";
constexpr std::string_view kTitularLock =
    "SELECT IS_USED_LOCK(?), (SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = IS_USED_LOCK(?))";
constexpr std::string_view kConservaLock = "SELECT IS_USED_LOCK(?) = CONNECTION_ID()";

// How often the lock is confirmed with the server while a pass runs; between confirmations only the
// session's socket is looked at.
constexpr auto kIntervaloVerificacion = std::chrono::seconds(1);
// After losing the lock an instance waits longer than a standby's pause before trying again, so that a
// standby that was waiting takes over rather than the instance that just failed.
constexpr auto kEsperaTrasPerdida = kPausaEspera * 3 / 2;
// The lock session's longest wait for one answer (see the top of this file), and its connect time-out when
// the settings give none.
constexpr auto kPlazoSesion = std::chrono::seconds(10);
constexpr auto kConectarSesion = std::chrono::seconds(5);
static_assert(RitmoLock{}.latido + kPlazoSesion < RitmoLock{}.silencioMaximo,
              "a holder must notice a silent server before the server ends its session");

// 64-bit FNV-1a: stable across hosts and builds, which std::hash is not.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// The longest prefix of `s` of at most `n` bytes that does not cut a UTF-8 character.
size_t cortarUtf8(std::string_view s, size_t n) {
  if (s.size() <= n) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The settings' time-outs, none of them longer than kPlazoSesion for reads and writes.
plataforma::DedicatedConnection::Timeouts plazosSesion(const plataforma::Plazos& p, std::chrono::seconds silencio) {
  auto acotar = [](std::chrono::seconds plazo) {
    return plazo.count() > 0 ? std::min(plazo, kPlazoSesion) : kPlazoSesion;
  };
  return {.connect = p.conectar.count() > 0 ? p.conectar : kConectarSesion,
          .readWrite = std::min(acotar(p.leer), acotar(p.escribir)),
          .serverIdle = silencio};
}

}  // namespace

std::string NombreLock(std::string_view database, std::string_view queueTable) {
  std::string nombre = fmt::format("{}{}.{}", kPrefijoLock, database, queueTable);
  if (nombre.size() <= kMaxNombreLock) return nombre;
  const std::string hash = fmt::format("#{:016x}", fnv1a(nombre));
  nombre.resize(cortarUtf8(nombre, kMaxNombreLock - hash.size()));
  return nombre + hash;
}

Instancia::Instancia(DBConfig srcCfg, std::string queueTable, RitmoLock ritmo)
    : srcCfg_(std::move(srcCfg)),
      queueTable_(std::move(queueTable)),
      nombre_(NombreLock(srcCfg_.Database, queueTable_)),
      ritmo_(ritmo),
      mantenedor_([this](std::stop_token parar) { mantener(parar); }) {}

Instancia::~Instancia() = default;

bool Instancia::Activa() {
  std::lock_guard lock(mu_);
  if (estado_ == Estado::Espera) {
    if (Clock::now() >= proximoIntento_) intentarTomar();
    observabilidad::SetInstanciaActiva(false);  // tried: standing by, no longer unknown
    return false;
  }
  if (estado_ == Estado::Tomada && Clock::now() < finGracia_) return false;
  std::string motivo = perdido_.load() ? motivoPerdida_ : verificar();
  if (!motivo.empty()) {
    perder(motivo);
    return false;
  }
  if (estado_ == Estado::Tomada) {
    estado_ = Estado::Activa;
    observabilidad::SetInstanciaActiva(true);
    plataforma::LogEstadof("Instancia activa: lock {} tomado en la conexión {}; procesando la tabla {}", nombre_,
                           sesion_->Id(), queueTable_);
  }
  return true;
}

void Instancia::VigilarPasada(std::stop_source pasada) {
  std::lock_guard lock(mu_);
  if (perdido_.load()) pasada.request_stop();
  pasada_ = std::move(pasada);
  pasadaNueva_ = true;
  despertar_.notify_all();
}

void Instancia::TerminarPasada() {
  std::lock_guard lock(mu_);
  pasada_.reset();
}

void Instancia::intentarTomar() {
  if (sesion_ != nullptr && !sesion_->LooksAlive()) sesion_.reset();
  if (sesion_ == nullptr) {
    auto sesion = plataforma::DedicatedConnection::Open(ajustesConexion(srcCfg_),
                                                        plazosSesion(srcCfg_.Plazos, ritmo_.silencioMaximo));
    if (!sesion) {
      anunciarEspera(plataforma::Prioridad::Aviso,
                     fmt::format("Instancia en espera: no se pudo abrir la conexión del lock {}: {}; reintento cada {}s",
                                 nombre_, ExplicarErrorDeConexion(srcCfg_, sesion.error()), kPausaEspera.count()));
      return;
    }
    sesion_ = std::move(*sesion);
  }
  auto tomado = sesion_->QueryRow(kTomarLock, {Value::Text(nombre_)});
  if (!tomado || tomado->IsNull(0)) {
    const std::string error = tomado ? "GET_LOCK devolvió NULL" : tomado.error().message;
    anunciarEspera(plataforma::Prioridad::Aviso,
                   fmt::format("Instancia en espera: no se pudo tomar el lock {}: {}; reintento cada {}s", nombre_,
                               error, kPausaEspera.count()));
    sesion_.reset();
    return;
  }
  if (tomado->Int(0).value_or(0) == 1) {
    estado_ = Estado::Tomada;
    finGracia_ = Clock::now() + kPausaEspera;
    ultimaVerificacion_ = Clock::now();
    motivoPerdida_.clear();
    perdido_.store(false);
    ultimaLineaEspera_.clear();
    return;
  }
  auto titular = sesion_->QueryRow(kTitularLock, {Value::Text(nombre_), Value::Text(nombre_)});
  if (!titular || titular->IsNull(0)) return;  // released meanwhile: the next attempt may get it
  const std::string host = titular->IsNull(1) ? "un host desconocido" : *titular->Text(1);
  anunciarEspera(plataforma::Prioridad::Info,
                 fmt::format("Instancia en espera: el lock {} de la tabla {} lo tiene la conexión {} desde {}; "
                             "reintento cada {}s",
                             nombre_, queueTable_, titular->Text(0).value_or("?"), host, kPausaEspera.count()));
}

void Instancia::anunciarEspera(plataforma::Prioridad prioridad, std::string linea) {
  if (linea == ultimaLineaEspera_) return;
  plataforma::LogLine(prioridad, linea);
  ultimaLineaEspera_ = std::move(linea);
}

std::string Instancia::verificar() {
  ultimaVerificacion_ = Clock::now();
  if (sesion_ == nullptr || !sesion_->LooksAlive()) return "la conexión del lock se cerró";
  auto row = sesion_->QueryRow(kConservaLock, {Value::Text(nombre_)});
  if (!row) return row.error().message;
  if (row->IsNull(0)) return "el lock quedó libre";
  if (row->Int(0).value_or(0) != 1) return "otra conexión lo tiene";
  return "";
}

void Instancia::perder(const std::string& motivo) {
  plataforma::LogAvisof("Lock {} perdido ({}): se detiene el procesamiento de la tabla {} y la instancia pasa a espera",
                        nombre_, motivo, queueTable_);
  sesion_.reset();
  estado_ = Estado::Espera;
  observabilidad::SetInstanciaActiva(false);
  proximoIntento_ = Clock::now() + kEsperaTrasPerdida;
  ultimaLineaEspera_.clear();
  motivoPerdida_.clear();
  perdido_.store(false);
}

void Instancia::mantener(std::stop_token parar) {
  std::unique_lock lock(mu_);
  while (!parar.stop_requested()) {
    const bool conLock = estado_ != Estado::Espera && sesion_ != nullptr && !perdido_.load();
    auto hasta = (conLock ? ultimaVerificacion_ : Clock::now()) + ritmo_.latido;
    if (conLock && pasada_) hasta = std::min(hasta, Clock::now() + kIntervaloVigilancia);
    // Wakes at `hasta`, or at once when the instance ends or a pass begins; the mutex is free meanwhile.
    despertar_.wait_until(lock, parar, hasta, [this] { return pasadaNueva_; });
    pasadaNueva_ = false;
    if (parar.stop_requested()) break;
    if (estado_ == Estado::Espera || sesion_ == nullptr || perdido_.load()) continue;
    std::string motivo;
    const auto intervalo = pasada_ ? std::chrono::duration_cast<std::chrono::milliseconds>(kIntervaloVerificacion)
                                   : ritmo_.latido;
    if (!sesion_->LooksAlive()) {
      motivo = "la conexión del lock se cerró";
    } else if (Clock::now() - ultimaVerificacion_ >= intervalo) {
      motivo = verificar();  // someone else may have spoken meanwhile
    }
    if (motivo.empty()) continue;
    motivoPerdida_ = std::move(motivo);
    perdido_.store(true);
    if (pasada_) pasada_->request_stop();
  }
}

}  // namespace servicio
