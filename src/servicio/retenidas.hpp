// Queue rows held back after failing because of their own content. Such a row waits 1 s after its first
// failure and twice as long after each further one, at most 10 minutes, before the batch worker tries it
// again; the rows around it go on as usual. A failure whose error number nobody classified becomes the
// row's own when the row fails that same way kFallosDesconocidos times in a row. Kept in memory by row id,
// beside the queue's cursor, and forgotten when the row is stored, when it leaves the queue, and on
// restart. This piece also keeps the opposite list, the rows to read again at the very next pass (a
// passing failure, which waits a little only when it repeats), decides which failures are worth a log
// line and writes the summary of the rows held back. It never touches the database, and it may be used
// from several threads at once.
//
// It also keeps where the queue holds nothing but rows held back, so that the queue read steps over them
// in SQL instead of being sent their ids on every pass: the ranges of ids in which, when a batch last looked,
// every pending row was held back. A batch learns a range from what it read; a row of a range that the
// service stops holding back without storing it (a passing failure, a row put off) is cut out of it. Rows
// can still become pending inside a range without the service knowing (a queue insert that commits after a
// higher id did, a row an operator flags 0 again), so one sweep every kRevision reads the whole queue again
// without stepping over anything, starting the ranges afresh. A row held back in a range that a sweep stepped
// over counts as met: were it gone from the queue, it is forgotten after the next such sweep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace servicio {

// How one queue row ended in a batch.
enum class Desenlace {
  Resuelta,       // stored, or deleted as a duplicate
  FalloDeLaFila,  // failed because of its content: undecodable, a table name refused, values refused
  FalloPasajero,  // failed because the server could not answer now (connection, lock, load): read again at
                  // the next pass
  FalloAjeno,     // failed for a reason outside the row that waiting does not cure (the schema, a privilege):
                  // tried again when the sweep comes back to it
  FalloDesconocido,  // failed with an error number the classification does not know: see kFallosDesconocidos;
                     // read again at the next pass until it is held back
  Aplazada,       // not tried: an older row of its device failed just before it and is read again at the next
                  // pass; read again with it, after it
  Rechazada,      // a database refused every write whatever the row (read-only, full, a node not ready): the
                  // pass stopped; read again once it is over, nothing learnt about the row
};

// How a failure is told from another: its step, its error number and what that number says about the row
// (the values of servicio::Paso and plataforma::CausaFallo). Two failures with the same signature are the
// same failure, whatever their texts.
struct Firma {
  int paso = 0;
  unsigned codigo = 0;
  int causa = 0;
  bool operator==(const Firma&) const = default;
};

class FilasRetenidas {
 public:
  using Instante = std::chrono::steady_clock::time_point;
  using Reloj = std::function<Instante()>;
  static constexpr std::chrono::milliseconds kPrimeraEspera{1000};
  static constexpr std::chrono::milliseconds kEsperaMaxima{10 * 60 * 1000};
  // The summary of the rows held back says a new count at most once a minute, and an unchanged one again
  // only after an hour: rows that nobody mends stay held back for as long as they are in the queue, and a
  // line a minute about the same rows would bury everything else in the quiet log.
  static constexpr std::chrono::milliseconds kIntervaloCambio{60 * 1000};
  static constexpr std::chrono::milliseconds kRepeticionResumen{60 * 60 * 1000};
  // Tries in a row that must fail with the same unknown failure (the same signature) before the row is held
  // back as if that failure were its content's. One repetition could still be a passing state of the
  // server met twice in quick succession (passes with work follow each other at once); a third identical
  // failure, after the row's neighbours were tried in between, is the row's. Until then such a row is
  // tried every pass, as a passing failure is, and its lines are written only the first time.
  static constexpr int kFallosDesconocidos = 3;
  // Rows read again at the next pass, at most; beyond that the sweep comes back to them as to any other.
  static constexpr size_t kMaximoReleidas = 100;
  // A passing failure that repeats (the same signature at the row's next try: a trigger or a hot row that
  // refuses with a deadlock or a lock wait every time) waits 1 s, then 2 s, before the row is read again,
  // and its lines are not written again: not the poll rate, and not the log's. The wait stays short, since
  // the failure passes by itself and what the row owes (a device's newest fix, say) must follow within
  // seconds once it does.
  static constexpr std::chrono::milliseconds kPrimeraEsperaPasajera{1000};
  static constexpr std::chrono::milliseconds kEsperaMaximaPasajera{2000};
  // How often a sweep reads the whole queue, ranges of held-back rows included (see above).
  static constexpr std::chrono::milliseconds kRevision{10 * 1000};

  // `reloj` is the steady clock unless a test hands in its own.
  explicit FilasRetenidas(std::string srcTable, Reloj reloj = nullptr);

  // A batch starts reading at the cursor; a cursor of 0 starts a sweep of the whole queue.
  void EmpezarLote(int64_t desdeId);
  // Whether the row still waits out its backoff (or the short wait of a repeated passing failure): it is
  // then skipped, neither decoded nor processed.
  bool Esperando(int64_t id);
  // The same, telling a row held back whose wait is over from one that was never held back.
  enum class Estado { Libre, Esperando, Vencida };
  Estado Mirar(int64_t id);
  // How a row ended, and the signature of its failure (any for an outcome that is no failure). Returns
  // whether the failure's lines are to be written: always, except when a row fails because of its content,
  // with an unknown failure, or for a passing reason, in the same way as the last time it did.
  bool Anotar(int64_t id, Desenlace desenlace, const Firma& firma = {});
  // The batch has been read and processed; `finDeCola` when it was short, so that the sweep reached the
  // end of the queue. After a whole sweep, rows held back that it did not meet have left the queue and are
  // forgotten. Gives the summary line when one is due, at the end of a whole sweep: when the number of rows
  // held back differs from the one the last summary gave (at most once a minute; 0 too, once rows were
  // said), and when it is the same and not 0, an hour after that summary.
  std::optional<std::string> TerminarLote(bool finDeCola);
  // Rows held back now.
  size_t Cuantas() const;
  // Whether the row is held back, its wait over or not. Looking does not count as meeting it in a sweep.
  bool EstaRetenida(int64_t id) const;

  // A range of ids the queue read may step over (both ends included), and the rows held back in it.
  struct Salto {
    int64_t desde = 0;
    int64_t hasta = 0;
    size_t retenidas = 0;
  };
  // The ranges past `desdeId`, lowest first, at most `maximo` of them: nothing while the sweep reads the whole
  // queue. The first `vencidas` rows held back whose wait is over are left out of them, to be read and tried;
  // any others whose wait is over are stepped over with the rest, as the batch would skip them anyway.
  std::vector<Salto> Saltos(int64_t desdeId, size_t maximo, size_t vencidas);
  // After a batch read every pending row with an id in (desdeId, hastaId], those of the ranges it stepped
  // over aside, and met those with the ids `vistas`: when each of them is now held back or was resolved in
  // this batch, the range holds nothing but rows held back.
  void Cubrir(int64_t desdeId, int64_t hastaId, const std::vector<int64_t>& vistas);
  // The ids of the rows to read again at the start of the next pass, lowest first: those whose latest
  // outcome was FalloPasajero, FalloDesconocido (not yet held back), Aplazada or Rechazada, at most
  // kMaximoReleidas of them, the oldest kept. Taking them removes them from the list; a row that fails again
  // is noted again. A row still waiting after a repeated passing failure stays on the list until it is due.
  std::vector<int64_t> TomarParaReleer();

 private:
  struct Retenida {
    std::chrono::milliseconds espera{0};  // the wait after the latest failure
    Instante proximoIntento;
    Firma firma;           // the latest failure's
    uint64_t barrido = 0;  // the latest sweep that met the row
  };

  // A row not held back whose latest try failed for a passing reason: its wait when the failure repeats.
  struct Pasajera {
    Firma firma;
    std::chrono::milliseconds espera{0};  // none after its first failure: read again at the next pass
    Instante proximoIntento;
    uint64_t barrido = 0;
  };

  // A row not held back whose latest tries failed with the same unknown failure.
  struct Sospechosa {
    Firma firma;
    int veces = 0;
    uint64_t barrido = 0;
  };

  // Notes a passing failure: the row waits only when it fails as it did last; whether its lines are news.
  bool pasajera(int64_t id, const Firma& firma);
  // Holds the row back (or doubles its wait); whether its lines are news.
  bool retener(int64_t id, const Firma& firma, bool yaEscrita);
  // The row is pending and not held back: no range may step over it.
  void partir(int64_t id);
  bool enTramo(int64_t id) const;

  const std::string srcTable_;
  const Reloj reloj_;
  mutable std::mutex mu_;
  std::map<int64_t, Retenida> filas_;  // by row id, so the summary finds the lowest and highest at once
  std::set<int64_t> releer_;  // by row id, so that the newest is dropped first when it is full
  std::map<int64_t, Sospechosa> sospechosas_;
  std::map<int64_t, Pasajera> pasajeras_;
  uint64_t barrido_ = 0;
  bool barridoEntero_ = false;  // the current sweep began at the start of the queue
  bool revision_ = false;       // the current sweep reads the whole queue
  std::optional<Instante> ultimaRevision_;
  std::map<int64_t, int64_t> tramos_;  // from the id before a range (excluded) to its last id
  std::set<int64_t> resueltas_;        // rows resolved since the batch began
  std::optional<Instante> ultimoResumen_;
  size_t cuantasDichas_ = 0;  // the number of rows the last summary gave
};

}  // namespace servicio
