// The decisions of a record's life, as pure functions of what was looked up and done: which lookups it
// needs and how each answer reads (with its fixed value and its stop rule), what it writes, what a lost
// answer leaves it to do, how it ends (flagged, deleted, held back, read again) and what it counts. Both
// ways of running a batch (por_conjuntos, por_registro) run the lookups it asks, hand it their answers and
// what their writes gave, and carry out what it says, so they cannot decide differently; the log's lines are
// made from the same record (lineas.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/ultima_posicion.hpp"
#include "observabilidad/metrics.hpp"
#include "plataforma/consultas_en_conjunto.hpp"
#include "servicio/registro.hpp"
#include "servicio/retenidas.hpp"

namespace servicio {

// Where a lookup runs.
enum class Base {
  Origen,      // the source database: the event tables
  Historicos,  // the destination's history tables, through the catalogue of them that a missing one must reach
  Destino,     // the rest of the destination database
  Alerta,      // the alert database
};

// A lookup the record needs, as data: what it asks, where, and its statement with its parameters, made by the
// builder beside its table. Whoever runs it hands its answer back to Aplicar.
struct Pregunta {
  enum class Tipo {
    NroMensaje,             // the duplicate check
    MensajeGuardado,        // the message stored under the number
    NumeroPorReporte,       // the event number by report code
    NumeroPorEntradas,      // the event number by one run of the din.* inputs
    Configuracion,          // the device's configuration of the event: its text and alarm flag
    Empresa,                // the device's integrating company
    ReporteGuardado,        // a report stored already
    AlertaGuardada,         // an alert stored already, before a completion decides
    GuardadoTrasInsercion,  // the message stored under the number after the history insert
    AlertaTrasPerdida,      // an alert that a write whose answer was lost may have stored
  };
  Tipo tipo;
  Base base;
  Ronda ronda;  // lookups of one round are asked together; a later round waits for the answers before it
  plataforma::Consulta consulta;
  int intento = 0;  // how many times it was asked before: a lookup asked again is asked after a pause
};

// The lookups of the record's next round: none when it needs no more before its decision (or after its
// history insert), or when a lookup stopped it. `baseAlertas` is the alert database's name.
std::vector<Pregunta> PreguntasDe(const Registro& r, std::string_view baseAlertas);
// The answer of one of them read into the record, with its fixed value and its stop rule: a failure that
// stops the record sets its `fallo`. A failed statement is each of its lookups' answer.
void Aplicar(Registro& r, const Pregunta& p, plataforma::Result<plataforma::Filas> respuesta);
// A lookup to be asked again that will not be (a stop came first): the record ends as its last failure
// left it.
void SinRespuesta(Registro& r, const Pregunta& p);

// Which lookup failures stop the record before its first write: a passing one. Any other gives way to the
// lookup's fixed value, as it always did.
bool DetieneElRegistro(const plataforma::Error& e);

// The record learns what is stored under its number (none: nothing): its answer to the duplicate check.
void ConocerGuardado(Registro& r, std::optional<helper::MensajeGuardado> guardado);
// Whether `guardado` holds this very message: its re-encoding, and the event the record resolved (the
// din.* inputs that may decide the event are not in the re-encoding; the event stored is what they gave).
bool EsEsteMensaje(const helper::MensajeGuardado& guardado, const Registro& r);

// Whether the record needs the event, company and alarm lookups: not for a plain duplicate.
bool NecesitaConsultas(const Registro& r);
// Whether the report's own duplicate check is asked: for a device with a company.
bool PreguntarReporteGuardado(const Registro& r);
// Whether an alert that an earlier try may have written is looked for: for a completion of an alarm.
bool PreguntarAlertaGuardada(const Registro& r);

// What the record does with its answers.
Plan Decidir(const Respuestas& respuestas);

// What a record of a unit sees of the unit's records before it, whichever way the batch runs: the numbers
// they store, the reports and alerts they write. One record at a time, each is written before the next one
// looks, and the lookups find it too; as sets, every record is decided before any is written (and a unit
// whose writes fail is taken record by record, decided anew), so this is how a later record learns of them.
class LoAnterior {
 public:
  // The record's plan, from its answers and from what the records before it write. A last position this try
  // has sent already is not sent again by its completion.
  void Decidir(Registro& r) const;
  // What the record writes is seen by the records after it: its plan, but for a write that failed.
  void Anotar(const Registro& r);

 private:
  // What the records before store: by history table and number, the message; by ident, each report's number
  // and each alert's key.
  std::map<std::pair<std::string, int64_t>, helper::MensajeGuardado> numeros_;
  std::set<std::pair<std::string, std::string>> reportes_, alertas_;
};

// What the record's writes gave, read into the record. The last position: a failed check of the device's
// row that the server could not answer says nothing of the row and stops the record; any other failure is
// the step's, and the record goes on.
void AnotarUltimaPosicion(Registro& r, std::optional<helper::FalloUltimaPosicion> fallo);
// The history insert: how many rows it stored, or its failure. A row it did not say it stored (its answer
// lost, or the unique key ignored it) is looked for (PreguntasDe); whether it then goes on as a new message
// is HistoricoGuardado, otherwise its decision is taken again on what is stored (LoAnterior::Decidir). A
// failure that leaves nothing to look for stops the record.
void AnotarInsercion(Registro& r, const plataforma::Result<uint64_t>& insercion);
bool HistoricoGuardado(const Registro& r);
// A report or alert write.
Escritura EscrituraDe(const plataforma::Status& escrita);

// After a write whose answer was lost (it may have been committed all the same): the record's next round
// looks for what it may have stored. For the history row (Paso::Historico) the message stored under the
// number, a few times; for the alert (Paso::Alerta) the alert, whose answer says it was stored already, not
// (the alert is written), or, failing, the alert step's failure.
void TrasPerdida(Registro& r, Paso paso);
// Many records' alerts written as one statement: stored all together; refused all alike by a database that
// refuses every write, then none is sent again; after a lost answer, looked for first (TrasPerdida); after
// any other failure, each still to be written on its own, so that one the server refuses is told apart.
void AnotarAlertas(std::span<Registro* const> registros, const plataforma::Status& escritas);
// Whether the record's alert is still to be written.
bool FaltaAlerta(const Registro& r);

// How a record ends once its steps are done.
struct Cierre {
  Desenlace desenlace = Desenlace::Resuelta;
  Firma firma;                 // of the failure that decided it, if any
  bool marcar = false;         // its queue row is flagged as processed
  bool borrar = false;         // its queue row is deleted
  bool guardado = false;       // its history row is stored now: it counts as processed and the pass had work
  std::optional<observabilidad::Resultado> resultado;  // what became of the message, when known now
};
Cierre CierreDe(const Registro& r);

// Whether the device's newer rows wait for this one's next try: when it is read again at once and its
// message is not stored (a message stored already keeps the device's order; what it still owes, a last
// position, a report or an alert, never holds the others back).
bool AplazaLosSiguientes(const Registro& r);

// The failure of the record that says its database refuses every write (or every statement) now,
// whatever the row: the pass stops there and the loop waits; none for any other.
std::optional<Fallo> RechazoDe(const Registro& r);

}  // namespace servicio
