// A failed step of a record, as a value: which step, and the error (its number and text). What the failure
// says about the queue row is asked of the one table of error numbers, with the step's scope: the steps on
// the device's own history table name a table made from the row's ident. The held-back rows' backoff keys
// on a failure's signature, never on the text of a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "plataforma/error.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "servicio/clasificacion.hpp"
#include "servicio/retenidas.hpp"

namespace servicio {

// The steps of a record that can fail.
enum class Paso {
  Lectura,         // reading the queue row: a NULL json_data, a text over MAX_JSON_BYTES
  Decodificacion,  // decoding its JSON
  Tabla,           // making the device's history table
  Existencia,      // the duplicate check, or reading the stored message
  Evento,          // the event lookups
  Empresa,         // the integrating company lookup
  Alarma,          // the alarm lookup
  AlertaGuardada,  // looking for an alert that an earlier try may have written
  UltimaPosicion,  // the last position's existence check, where the table has no unique key
  Historico,       // the history row
  Reporte,         // the integration report
  Alerta,          // the alert
};

struct Fallo {
  Paso paso;
  plataforma::Error error;
};

// Whether the step ran on the device's own history table.
bool EnTablaDelDispositivo(Paso paso);

// What the failure says about the row.
plataforma::CausaFallo CausaDe(const Fallo& fallo);

// How the row ends after the failure that stopped its record: held back when the row caused it (or an
// unknown failure keeps repeating), read again at the next pass when it passes by itself, left to the
// sweep when waiting does not cure it.
Desenlace DesenlaceDe(const Fallo& fallo);

// The failure as the backoff tells one from another: its step, its error number and its cause.
Firma FirmaDe(const Fallo& fallo);

// The database a step's statements run on, as the log names the handles: "src", "dst" or "alerta" (the
// event's lookups are named after the source, where they begin).
std::string_view BaseDe(Paso paso);

}  // namespace servicio
