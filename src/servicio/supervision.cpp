// The status text is sent only when it changes and keep-alives at most once a second, so that the idle
// loop's ten passes a second cost one datagram a second, not ten. systemd's watchdog interval
// (WatchdogSec= in flespi-ingest.service) is minutes, so a second of granularity loses nothing.
#include "servicio/supervision.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plataforma/systemd.hpp"
#include "servicio/parada.hpp"

namespace servicio {

namespace {

using Reloj = std::chrono::steady_clock;
constexpr auto kIntervaloLatido = std::chrono::seconds(1);

// Set by the stop watcher; from then on the status stays "Deteniendo".
std::atomic<bool> deteniendo{false};

// What every status ends with while the configuration has problems: set at start-up before any other
// thread sends, and only read from then on.
std::string avisoConfiguracion;

// What was last sent. The poll loop's thread and the workers (AvisarRegistro) both send.
class Enviado {
 public:
  // The assignments that are due now: the status when it changed, a keep-alive when one is due; none when
  // nothing is.
  std::vector<plataforma::Asignacion> Pendiente(const std::string* estado, bool latido);
  void Listo(std::string estado) {
    std::lock_guard lock(mu_);
    ultimoEstado_ = std::move(estado);
  }

 private:
  std::mutex mu_;
  std::string ultimoEstado_;
  Reloj::time_point ultimoLatido_{};
  bool huboLatido_ = false;
};

Enviado enviado;

// One datagram with whatever is due.
void notificar(const std::string* estado, bool latido) {
  plataforma::NotificarGestor(enviado.Pendiente(estado, latido));
}

std::vector<plataforma::Asignacion> Enviado::Pendiente(const std::string* estado, bool latido) {
  std::lock_guard lock(mu_);
  std::vector<plataforma::Asignacion> mensaje;
  if (latido) {
    const auto ahora = Reloj::now();
    if (!huboLatido_ || ahora - ultimoLatido_ >= kIntervaloLatido) {
      mensaje.push_back({"WATCHDOG", "1"});
      ultimoLatido_ = ahora;
      huboLatido_ = true;
    }
  }
  if (estado != nullptr && *estado + avisoConfiguracion != ultimoEstado_ && !deteniendo.load()) {
    ultimoEstado_ = *estado + avisoConfiguracion;
    mensaje.push_back({"STATUS", ultimoEstado_});
  }
  return mensaje;
}

// STOPPING=1 once, from whichever comes first: the stop watcher, or the end of the run.
void anunciarParada() {
  if (deteniendo.exchange(true)) return;
  plataforma::NotificarGestor({{"STOPPING", "1"}, {"STATUS", "Deteniendo: terminando el registro en curso"}});
}

std::string dondeEsta(const DBConfig& cfg) { return fmt::format("{} en {}", cfg.Database, DireccionDelCliente(cfg)); }

}  // namespace

void AvisarProblemasDeConfiguracion(const std::vector<std::string>& problemas) {
  if (problemas.empty()) {
    avisoConfiguracion.clear();
    return;
  }
  avisoConfiguracion = "; Configuración: " + problemas.front();
  if (problemas.size() > 1) {
    avisoConfiguracion += fmt::format(" (y {} {} más en el log)", problemas.size() - 1,
                                      problemas.size() == 2 ? "aviso" : "avisos");
  }
}

void AvisarListo(std::stop_token parada) {
  if (!plataforma::GestorDeServiciosPresente()) return;
  const std::string estado = "Configurado: conectando a las bases de datos" + avisoConfiguracion;
  enviado.Listo(estado);
  plataforma::NotificarGestor({{"READY", "1"}, {"STATUS", estado}});
  // systemd is told at once, on the thread that requests the stop, even while the poll loop still
  // finishes the record in flight.
  static std::optional<std::stop_callback<void (*)()>> alParar;
  alParar.emplace(parada, &anunciarParada);
}

void AvisarDetenido() {
  if (plataforma::GestorDeServiciosPresente()) anunciarParada();
}

void AvisarConectando(const DBConfig& cfg) {
  if (!plataforma::GestorDeServiciosPresente()) return;
  const std::string estado = "Conectando a la base de datos " + dondeEsta(cfg);
  notificar(&estado, false);
}

bool EsperarBD(std::stop_token parada, const DBConfig& cfg, const plataforma::Error& error,
               std::chrono::milliseconds pausa) {
  if (!plataforma::GestorDeServiciosPresente()) return Dormir(parada, pausa);
  return EsperarVigilado(parada,
                         fmt::format("Esperando la base de datos {} (nuevo intento cada {}s): {}", dondeEsta(cfg),
                                     pausa.count() / 1000, error),
                         pausa);
}

bool EsperarVigilado(std::stop_token parada, const std::string& estado, std::chrono::milliseconds pausa) {
  if (!plataforma::GestorDeServiciosPresente()) return Dormir(parada, pausa);
  notificar(&estado, true);
  const auto fin = Reloj::now() + pausa;
  for (;;) {
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now());
    if (resta.count() <= 0) return !parada.stop_requested();
    if (!Dormir(parada, std::min<std::chrono::milliseconds>(resta, kIntervaloLatido))) return false;
    notificar(nullptr, true);
  }
}

void AvisarPasada(const std::string& cola, bool huboTrabajo) {
  if (!plataforma::GestorDeServiciosPresente()) return;
  const std::string estado = huboTrabajo ? "Vaciando la cola " + cola
                                         : "En espera: la cola " + cola + " no tiene mensajes nuevos";
  notificar(&estado, true);
}

void AvisarRegistro() {
  if (!plataforma::GestorDeServiciosPresente()) return;
  notificar(nullptr, true);
}

}  // namespace servicio
