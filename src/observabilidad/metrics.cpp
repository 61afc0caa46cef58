// The metrics themselves. Relaxed ordering is enough: nothing else is published through them, except the
// queue label, which is published with release/acquire.
#include "observabilidad/metrics.hpp"

#include <algorithm>
#include <atomic>

namespace observabilidad {

namespace {
std::atomic<uint64_t> procesados{0};
std::atomic<uint64_t> errores{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

std::array<std::atomic<uint64_t>, kResultados.size()> mensajes{};
// Starting at the lowest value lets the first id counted, even zero or a negative one, pass the
// greater-than test.
std::atomic<int64_t> mayorIlegibleContado{INT64_MIN};

// -1 means no state has been reported yet; SetBdConectada then stores 0 or 1.
std::array<std::atomic<int>, kRoles.size()> bdConectada = {-1, -1, -1};
// The initializer above names three entries. A fourth role would silently start at 0, which reads
// as disconnected, not as unknown.
static_assert(kRoles.size() == 3);
std::atomic<int> colaLegible{-1};

std::atomic<const std::string*> tablaCola{nullptr};
std::atomic<int64_t> colaPendientes{-1};
std::atomic<int64_t> filasRetenidas{0};

// The extra slot takes durations above the last bound.
std::array<std::atomic<uint64_t>, kCubetasPasoNs.size() + 1> pasoCubetas{};
std::atomic<uint64_t> pasoSumaNs{0};

std::atomic<int64_t> colaPendienteDesdeNs{kColaSinContar};
std::atomic<uint64_t> tablasHistoricoCreadas{0};
std::atomic<int> instanciaActiva{-1};
}  // namespace

void IncProcesados(int64_t n) { procesados.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed); }

void IncErrores() { errores.fetch_add(1, std::memory_order_relaxed); }

// Two separate loads, so an update between them may show in one counter and not the other.
Metrics GetMetrics() {
  return Metrics{procesados.load(std::memory_order_relaxed), errores.load(std::memory_order_relaxed)};
}

// The enumerator is the index, so its values must stay below kResultados.size().
void ContarMensaje(Resultado r) { mensajes[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }

namespace {
// Raises the highest unreadable id counted to `recordID`; whether it was below.
bool subirIlegibleContado(int64_t recordID) {
  int64_t mayor = mayorIlegibleContado.load(std::memory_order_relaxed);
  while (recordID > mayor) {
    // A failed exchange reloads `mayor`, and the loop tests again. If another thread has meanwhile
    // reached this id or a higher one, the loop ends and the result is false.
    if (mayorIlegibleContado.compare_exchange_weak(mayor, recordID, std::memory_order_relaxed)) return true;
  }
  return false;
}
}  // namespace

// An unreadable row met again is not counted twice: ids 7, 7, 8 add two. An id below the highest
// one counted adds nothing.
void ContarIlegible(int64_t recordID) {
  if (subirIlegibleContado(recordID)) ContarMensaje(Resultado::Ilegible);
}

// Moves the mark without touching the message counter, so ids up to and including `recordID` add
// nothing later. A lower id than the current mark changes nothing.
void IlegiblesYaContadosHasta(int64_t recordID) { subirIlegibleContado(recordID); }

void SetBdConectada(RolBd rol, bool conectada) {
  bdConectada[static_cast<size_t>(rol)].store(conectada ? 1 : 0, std::memory_order_relaxed);
}

std::function<void(bool)> ObservadorBd(RolBd rol) {
  // `rol` is captured by value, so the observer can outlive this call.
  return [rol](bool conectada) { SetBdConectada(rol, conectada); };
}

void SetTablaCola(std::string_view tabla) {
  // The previous label is never freed: a scrape may still be reading it. It is set once per process.
  tablaCola.store(new std::string(EscaparEtiqueta(tabla)), std::memory_order_release);
}

void SetColaLegible(bool legible) { colaLegible.store(legible ? 1 : 0, std::memory_order_relaxed); }

void SetColaPendientes(int64_t n) { colaPendientes.store(n, std::memory_order_relaxed); }

void SetFilasRetenidas(int64_t n) { filasRetenidas.store(n, std::memory_order_relaxed); }

void SetColaPendienteDesde(std::optional<std::chrono::steady_clock::time_point> desde) {
  // The count is relative to the steady clock's own epoch, so it can be compared only with other
  // readings of that clock, not with calendar time.
  const int64_t ns = desde ? std::chrono::nanoseconds(desde->time_since_epoch()).count() : kColaVacia;
  colaPendienteDesdeNs.store(ns, std::memory_order_relaxed);
}

void ContarTablaHistoricoCreada() { tablasHistoricoCreadas.fetch_add(1, std::memory_order_relaxed); }

void SetInstanciaActiva(bool activa) { instanciaActiva.store(activa ? 1 : 0, std::memory_order_relaxed); }

size_t CubetaPaso(std::chrono::nanoseconds d) {
  // Finds the first bound not less than d, so the bounds must ascend and each includes its own
  // value. With bounds 10 and 20, 10 gives 0, 11 gives 1 and 21 gives 2, the extra slot.
  return static_cast<size_t>(std::lower_bound(kCubetasPasoNs.begin(), kCubetasPasoNs.end(), d.count()) -
                             kCubetasPasoNs.begin());
}

void ObservarPaso(std::chrono::nanoseconds d) {
  // A negative duration would turn into a huge unsigned number in the sum below.
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  // Only one bucket is raised for a duration; the counts are not cumulative.
  pasoCubetas[CubetaPaso(d)].fetch_add(1, std::memory_order_relaxed);
  pasoSumaNs.fetch_add(static_cast<uint64_t>(d.count()), std::memory_order_relaxed);
}

// The fields are loaded one after another while writers go on, so the reading is not a single
// instant: a step may already be in its bucket but not yet in the sum.
Lectura Leer() {
  Lectura l{};
  l.contadores = GetMetrics();
  for (size_t i = 0; i < mensajes.size(); ++i) l.mensajes[i] = mensajes[i].load(std::memory_order_relaxed);
  for (size_t i = 0; i < bdConectada.size(); ++i) l.bdConectada[i] = bdConectada[i].load(std::memory_order_relaxed);
  // Pairs with the release store in SetTablaCola, so a pointer seen here leads to a fully built
  // string. It is null until a label has been set.
  l.tablaCola = tablaCola.load(std::memory_order_acquire);
  l.colaLegible = colaLegible.load(std::memory_order_relaxed);
  l.colaPendientes = colaPendientes.load(std::memory_order_relaxed);
  l.filasRetenidas = filasRetenidas.load(std::memory_order_relaxed);
  for (size_t i = 0; i < pasoCubetas.size(); ++i) l.pasoCubetas[i] = pasoCubetas[i].load(std::memory_order_relaxed);
  l.pasoSumaNs = pasoSumaNs.load(std::memory_order_relaxed);
  l.colaPendienteDesdeNs = colaPendienteDesdeNs.load(std::memory_order_relaxed);
  l.tablasHistoricoCreadas = tablasHistoricoCreadas.load(std::memory_order_relaxed);
  l.instanciaActiva = instanciaActiva.load(std::memory_order_relaxed);
  return l;
}

// Each input character is looked at once, so added backslashes are not escaped again: a"b becomes
// a\"b. Other bytes pass through unchanged.
std::string EscaparEtiqueta(std::string_view valor) {
  std::string out;
  out.reserve(valor.size());
  for (char c : valor) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace observabilidad
