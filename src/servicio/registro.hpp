// One record of the pipeline: a queue row with what is made of it once (its decoding, the values derived
// from it, its re-encoding), the answers of its lookups, the decision taken on them and what each step
// did. Both ways of running a batch fill it alike; the decisions (decision.hpp) and the log's lines
// (lineas.hpp) are made from it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/eventos.hpp"
#include "helper/historico.hpp"
#include "helper/ultima_posicion.hpp"
#include "modelos/flespi_data.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"
#include "procesadores/alertas.hpp"
#include "procesadores/integracion.hpp"
#include "servicio/estado.hpp"
#include "servicio/fallo.hpp"

namespace servicio {

// Values derived from a record for its report rows.
struct ValoresDerivados {
  double edadHoras = 0;
  std::string ignicion;
  double mileage = 0;
  plataforma::TimeValue fechaGPS;
};
ValoresDerivados DerivarValores(const modelos::FlespiData& data, int64_t ahoraUnix);

// The alert's texts: the GPS time in the host's local zone, coordinates with six decimals.
std::string FechaLocal(const plataforma::TimeValue& t);
std::string Coordenada(double v);

// What the duplicate check found for the message's number in the device's history.
enum class Existencia {
  Nueva,         // not there: the message is new
  MismoMensaje,  // its stored text is this re-encoding: this very message when the stored event is also the
                 // one it resolves (a record cut short after its history row, or a resend), whose missing
                 // writes are completed from what is stored; otherwise a plain duplicate (the re-encoding
                 // leaves out the din.* inputs, so two messages that differ only there read alike)
  OtroMensaje,   // another message with the same number (a device that restarted its numbering, an altered
                 // resend): a plain duplicate
};

// Where the record's lookups stand: the round it asks next. A round's lookups are chosen from the answers of
// the rounds before it (decision.hpp), and rounds the record needs nothing from are passed over.
enum class Ronda {
  Existencia,         // the duplicate check
  Guardado,           // the message stored under its number, when one is
  NumeroPorReporte,   // the event number by report code
  NumeroPorEntradas,  // by the message's din.* inputs, one run of them after another, while none gives one
  Configuracion,      // the device's configuration of the event (its text, its alarm flag), and its company
  ReporteGuardado,    // a report stored already, for a device with a company
  AlertaGuardada,     // an alert stored already, for a completion of an alarm
  Respondida,         // nothing more before the decision
  // After a history insert that did not say it stored the row (its answer lost, or the unique key ignored
  // it): the message then stored under the number.
  GuardadoTrasInsercion,
  // After a write whose answer was lost: the alert it may have stored.
  AlertaTrasPerdida,
};

// The lookups' answers, as the record saw them at its turn.
struct Respuestas {
  Ronda ronda = Ronda::Existencia;
  size_t tandaEntradas = 0;  // the run of din.* inputs asked next
  Existencia existencia = Existencia::Nueva;
  std::optional<helper::MensajeGuardado> guardado;  // what is stored under the number, when something is
  helper::Evento evento;
  procesadores::RespuestaEmpresa empresa;
  procesadores::RespuestaAlarma alarma;
  bool reporteGuardado = false;  // asked only when the device has a company
  bool alertaGuardada = false;   // asked only for a completion whose event is an alarm
};

// What the record does with its answers.
enum class Accion {
  Escribir,   // a new message: last position, history row, report, alert, flag
  Completar,  // the same message stored: the missing report and alert, then the row's deletion
  Borrar,     // another message under its number: the row's deletion, nothing written
};
struct Plan {
  Accion accion = Accion::Escribir;
  bool reporte = false;  // the report is written
  bool alerta = false;   // the alert is written
  // The last position is written: a new message's under the time rule, a completion's only when its fix is
  // newer than the stored one (so that a last position that failed for a passing reason follows later).
  bool ultimaPosicion = false;
};

// How a report or alert step ended.
enum class EstadoEscritura {
  NoEscrita,
  Escrita,
  YaEstaba,  // found stored when it was looked for: nothing written
  Fallida,
};
struct Escritura {
  EstadoEscritura estado = EstadoEscritura::NoEscrita;
  std::optional<plataforma::Error> error;  // of a failed one
};

// How the history row ended, when nothing stopped the record there.
enum class EstadoHistorico {
  NoEscrito,
  Guardado,              // this insert stored the row
  GuardadoSinRespuesta,  // its answer was lost and the row was found stored: the record carries on
};

// How many times the history row is looked for after its insert's answer was lost.
inline constexpr int kComprobacionesTrasPerdida = 5;

// What the record's writes did.
struct Pasos {
  bool ultimaPosicionEnviada = false;  // its write was sent, whatever its answer: a completion does not send it again
  // Its write failed: logged, and the record goes on; a passing failure leaves the row for a completion.
  std::optional<plataforma::Error> ultimaPosicion;
  EstadoHistorico historico = EstadoHistorico::NoEscrito;
  // The history insert failed: its error, whatever followed (a lost answer is looked into).
  std::optional<plataforma::Error> insercionFallida;
  // The looks for the history row after its insert's answer was lost, those that failed.
  std::vector<plataforma::Error> comprobacionesTrasPerdida;
  Escritura reporte;
  Escritura alerta;
  // A completion's look for the alert failed for a reason that is not passing: the alert step's failure.
  std::optional<plataforma::Error> busquedaAlerta;
};

struct Registro {
  // The queue row.
  int64_t id = 0;
  std::string rawJSON;
  // Made once from it.
  modelos::FlespiData data;
  // The message's digital inputs; none when its generic decoding fails (then they are not asked).
  std::optional<std::vector<modelos::EntradaDigital>> entradas;
  std::string dstTable;  // "LOG_" and the ident
  ValoresDerivados valores;
  std::string completo;  // the re-encoding, for the history row, the alert and the duplicate check
  // The lookups, the decision, and what followed.
  Respuestas respuestas;
  Plan plan;
  std::optional<Fallo> fallo;  // the failure that stopped the record, at the step it names
  Pasos pasos;
};

// The record of a queue row: its text decoded (the batch has checked it, so this fails only if that check
// and the decoding ever disagree: the record then carries the decoding failure), its values derived with
// the host's clock at `ahoraUnix`, and its re-encoding.
Registro ConstruirRegistro(QueuedRecord&& fila, int64_t ahoraUnix);

// The latest GPS time taken as a real fix: the host's clock plus the tolerance, in GPS time.
plataforma::TimeValue FechaGPSMaxima(const AjustesPipeline& ajustes);

// What each write of the record stores. A message found stored writes the event, its text and the GPS
// time its history row holds: what the record cut short wrote, never a second reading of the lookups.
helper::UltimaPosicion UltimaPosicionDe(const Registro& r);
helper::FilaHistorico FilaHistoricoDe(const Registro& r);
procesadores::ReporteIntegracion ReporteDe(const Registro& r);
procesadores::Alerta AlertaDe(const Registro& r);
// What tells a device's alerts apart (the alert lookup's key beside the device): the GPS time as stored
// and the event. Built without the rest of the alert.
std::string ClaveAlertaDe(const Registro& r);
// The record's message as its history row holds it once written: what a later record of the same number
// in the batch finds stored.
helper::MensajeGuardado GuardadoDe(const Registro& r);

}  // namespace servicio
