// The queue's backlog for /metrics: the unprocessed rows of the queue table that can still be processed and
// how long the oldest of them has waited, counted by the poll loop between passes at most once every 10
// seconds, so that a scrape never reaches the database. Rows held back because of their content are left
// out: they wait for an operator, not for the service, and counted in they would pin the backlog and its
// age for ever (filas_retenidas shows them).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "plataforma/db.hpp"
#include "servicio/retenidas.hpp"

namespace servicio {

inline constexpr std::chrono::seconds kIntervaloPendientes{10};

// One count of the queue's unprocessed rows.
struct Pendientes {
  int64_t filas = 0;
  std::optional<int64_t> menorId;  // the lowest and highest unprocessed ids; none when no row is pending
  std::optional<int64_t> mayorId;
};

// Unprocessed rows of `srcTable`, counted through its proceso_parseado index (which holds the ids too).
plataforma::Result<Pendientes> ContarPendientes(const plataforma::DB& srcDB, const std::string& srcTable);

// The count without the rows held back: fewer rows, and as lowest id the lowest pending one that is not held
// back (looked for through the flag's index, past the held ones), none when every pending row is held back.
plataforma::Result<Pendientes> SinRetenidas(const Pendientes& p, const FilasRetenidas& retenidas,
                                            const plataforma::DB& srcDB, const std::string& srcTable);

// The highest id of a processed row (proceso_parseado = 1) of `srcTable`, from the flag's index; none when no
// row is flagged. Every pending row below it was met by an earlier sweep, of this run or of an earlier one:
// queue ids only grow, and a sweep goes in id order.
plataforma::Result<std::optional<int64_t>> MayorIdProcesado(const plataforma::DB& srcDB, const std::string& srcTable);

// Since when the oldest pending row has waited. The queue has no time column, so the age is what this
// process saw: the time of the first count whose highest pending id reached the lowest pending id of now.
// Rows are only ever flagged, never unflagged, so a row that is pending now was pending at every count
// since its id was first within reach; the age is exact to one counting interval, and it starts with the
// process (a row older than the process is as old as the process's first count). Held-back rows are
// pending rows too: while one is held, the age is its wait.
class EdadPendientes {
 public:
  using Instante = std::chrono::steady_clock::time_point;
  // Marks kept at most: one per count that saw a new highest id, ten seconds apart, so this is more than
  // eleven hours of a queue whose front does not move. Beyond it the oldest mark after the first is
  // dropped: the front's own age stays exact, the next ones become younger than they are.
  static constexpr size_t kMaximoMarcas = 4096;

  // One count at `ahora`; returns since when the lowest pending row has been pending, nullopt when none is.
  std::optional<Instante> Observar(const Pendientes& p, Instante ahora);
  size_t Marcas() const { return marcas_.size(); }

 private:
  struct Marca {
    int64_t mayorId;  // the highest pending id seen by then
    Instante desde;
  };
  std::deque<Marca> marcas_;  // ascending in mayorId and in time
};

class ConteoPendientes {
 public:
  // Counts the backlog when the last count is 10 seconds old or there was none, and publishes it with the
  // oldest row's age, the rows held back left out. A count that fails keeps the last values; the next one
  // is tried 10 seconds later.
  void ActualizarSiToca(const plataforma::DB& srcDB, const std::string& srcTable, const FilasRetenidas& retenidas,
                        std::chrono::steady_clock::time_point ahora = std::chrono::steady_clock::now());

 private:
  std::optional<std::chrono::steady_clock::time_point> ultimo_;
  EdadPendientes edad_;
};

}  // namespace servicio
