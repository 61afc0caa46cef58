// The process-wide metrics: the two original counters (records that the record pipeline carried to its
// end, and failed updates of the processed flag), the outcome of every message, whether the queue table can
// be read, the queue's backlog and its age, the health of each database role, the time one message takes through the pipeline, the history
// tables created and whether this instance is the active one.
// They start with the process, are never stored, and every change is a single atomic operation on a fixed
// slot: no lock, no allocation, safe from any thread. Only the queue's label is set once at start-up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace observabilidad {

struct Metrics {
  uint64_t Procesados;
  uint64_t Errores;
};

// Adds n to Procesados; the addition wraps modulo 2^64 like any unsigned addition.
void IncProcesados(int64_t n);
void IncErrores();
// Both values, each read atomically on its own: not one snapshot of the pair.
Metrics GetMetrics();

// What became of a message. The order is the order of the series on /metrics.
enum class Resultado {
  Almacenado,  // its history row was written
  Duplicado,   // deleted from the queue: its number was already in the device's history
  Ilegible,    // its queue row could not be read or its JSON not decoded; it stays in the queue
  Fallido,     // its history insert failed; the row stays in the queue and is tried again
  Cantidad
};
inline constexpr std::array<std::string_view, static_cast<size_t>(Resultado::Cantidad)> kResultados = {
    "almacenado", "duplicado", "ilegible", "fallido"};
void ContarMensaje(Resultado r);
// An unreadable queue row, counted the first time it is met. Rows that stay unreadable are met again on
// every sweep of the queue; queue ids only grow, so an id at or below the highest one already counted has
// been counted before.
void ContarIlegible(int64_t recordID);
// Rows up to `recordID` count as counted already: an earlier run (or another instance) swept past them.
void IlegiblesYaContadosHasta(int64_t recordID);

// The database roles, in the order the poll loop pings them.
enum class RolBd { Src, Dst, Alerta, Cantidad };
inline constexpr std::array<std::string_view, static_cast<size_t>(RolBd::Cantidad)> kRoles = {"src", "dst", "alerta"};
// 1 while the last ping or statement of the role reached its server, 0 from its first failure on. A role
// has no sample until it is first tried: the roles are connected in order, so while one is refused the
// roles after it are neither up nor down, and only the one that failed says so.
void SetBdConectada(RolBd rol, bool conectada);
// SetBdConectada bound to one role, for a database pool's health observer.
std::function<void(bool)> ObservadorBd(RolBd rol);

// The queue table the backlog series are labelled with. Set once at start-up; until then those series
// carry no sample.
void SetTablaCola(std::string_view tabla);
// Whether the last read of the queue table succeeded (true) or failed in a way that reading again does not
// cure: a missing table, a missing right, an unknown database (false). A read that failed for a passing
// reason (a lost connection) changes nothing. No sample until the first read.
void SetColaLegible(bool legible);
// Unprocessed queue rows that can still be processed (held-back rows left out) as last counted; no
// sample until the first count.
void SetColaPendientes(int64_t n);
// Unprocessed rows held back from processing after failing because of their content; 0 while none is.
void SetFilasRetenidas(int64_t n);

// Since when the oldest unprocessed row that can still be processed has waited, as this process saw it
// (the poll loop's backlog count works it out); nullopt while the queue has none. No sample until first set.
void SetColaPendienteDesde(std::optional<std::chrono::steady_clock::time_point> desde);

// A history table that the service created: its CREATE TABLE IF NOT EXISTS found no table of that name.
void ContarTablaHistoricoCreada();

// Whether this instance holds the queue's lock and processes the queue (true) or stands by (false). No
// sample until the poll loop first asks for the lock: a service still waiting for its source database has
// not tried, and is not standing by.
void SetInstanciaActiva(bool activa);

// Upper bounds of the step-duration histogram, in nanoseconds, from 1 ms to 10 s; a last bucket (+Inf)
// takes everything slower.
inline constexpr std::array<int64_t, 13> kCubetasPasoNs = {
    1'000'000,   2'500'000,   5'000'000,     10'000'000,    25'000'000,    50'000'000,    100'000'000,
    250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
// The same bounds as Prometheus "le" texts, in seconds.
inline constexpr std::array<std::string_view, kCubetasPasoNs.size()> kCubetasPasoTexto = {
    "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"};
// The bucket a duration falls in: the first whose bound it does not exceed; kCubetasPasoNs.size() for +Inf.
size_t CubetaPaso(std::chrono::nanoseconds d);
// Records the time one message took through the pipeline.
void ObservarPaso(std::chrono::nanoseconds d);

// Times one message through the pipeline from its construction to its end.
class CronometroPaso {
 public:
  CronometroPaso() : inicio_(std::chrono::steady_clock::now()) {}
  ~CronometroPaso() { ObservarPaso(std::chrono::steady_clock::now() - inicio_); }
  CronometroPaso(const CronometroPaso&) = delete;
  CronometroPaso& operator=(const CronometroPaso&) = delete;

 private:
  std::chrono::steady_clock::time_point inicio_;
};

// Every value at one moment, each read atomically on its own (not one snapshot), for the endpoint.
struct Lectura {
  Metrics contadores;
  std::array<uint64_t, kResultados.size()> mensajes;
  std::array<int, kRoles.size()> bdConectada;  // -1 until the role is first tried
  const std::string* tablaCola;  // the label value, escaped; nullptr until set
  int colaLegible;               // -1 until the first read
  int64_t colaPendientes;        // -1 until first counted
  int64_t filasRetenidas;
  std::array<uint64_t, kCubetasPasoNs.size() + 1> pasoCubetas;  // per bucket, not cumulative; last is +Inf
  uint64_t pasoSumaNs;
  // The steady clock's time since its epoch, in ns, from which the oldest pending row has waited;
  // kColaSinContar until first counted, kColaVacia while nothing is pending.
  int64_t colaPendienteDesdeNs;
  uint64_t tablasHistoricoCreadas;
  int instanciaActiva;  // -1 until the lock is first asked for
};
inline constexpr int64_t kColaSinContar = INT64_MIN;
inline constexpr int64_t kColaVacia = INT64_MAX;
Lectura Leer();

// A label value in the Prometheus text format: backslash, double quote and line feed escaped.
std::string EscaparEtiqueta(std::string_view valor);

}  // namespace observabilidad
