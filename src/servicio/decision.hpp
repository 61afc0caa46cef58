// The decisions of a record's life, as pure functions of what was looked up and done: which lookups it
// needs, what it writes, how it ends (flagged, deleted, held back, read again) and what it counts. Both ways
// of running a batch (por_conjuntos, por_registro) ask these and only carry them out, so they cannot decide
// differently; the log's lines are made from the same record (lineas.hpp).
#pragma once

#include <optional>
#include <string>

#include "observabilidad/metrics.hpp"
#include "servicio/registro.hpp"
#include "servicio/retenidas.hpp"

namespace servicio {

// Which lookup failures stop the record before its first write: a passing one. Any other gives way to the
// lookup's fixed value, as it always did.
bool DetieneElRegistro(const plataforma::Error& e);

// The duplicate check's answer, from the message stored under the number (none: nothing stored): its
// text is this re-encoding, or another one's.
Existencia ExistenciaDe(const std::optional<helper::MensajeGuardado>& guardado, const std::string& completo);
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

// Outcomes that bring the row back at the very next pass.
bool SeReleeEnseguida(Desenlace d);
// Whether the device's newer rows wait for this one's next try: when it is read again at once and its
// message is not stored (a message stored already keeps the device's order; what it still owes, a last
// position, a report or an alert, never holds the others back).
bool AplazaLosSiguientes(const Registro& r);

// The failure of the record that says its database refuses every write (or every statement) now,
// whatever the row: the pass stops there and the loop waits; none for any other.
std::optional<Fallo> RechazoDe(const Registro& r);

}  // namespace servicio
