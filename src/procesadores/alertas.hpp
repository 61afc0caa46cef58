// Alerts: how the device's event configuration says whether a message's event is an alarm, and the one row
// an alarm stores in the alert database's `alertas` table. A missing configuration or a flag other than 1 is
// no failure; this file runs no lookup, never creates tables and never logs. The table has no message
// number, so an alert that may have been written by an earlier, interrupted try is looked for by device, GPS
// date and event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <optional>
#include <span>
#include <vector>

#include "plataforma/consultas_en_conjunto.hpp"
#include "plataforma/db.hpp"
#include "plataforma/error.hpp"

namespace procesadores {

// "%s" is the alert database's configured name, put in as configured (it comes from the operator's
// ALERTA_DB_NAME, never from a message). Eight text parameters; NOW() is the server's clock.
inline constexpr std::string_view insertSQL = R"(
        INSERT INTO %s.alertas (
        Alerta_DispID, Alerta_FechaGPS, Alerta_FechaServidor, 
        Alerta_EventoDescripcion, Alerta_Evento, Alerta_Latitud, 
        Alerta_Longitud, Alerta_ReporteCompleto, Alerta_Direccion
        ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?)
    )";

// An alert already stored for the device, GPS date and event, read through the table's device key. "%s" is
// the alert database's configured name, as in insertSQL.
inline constexpr std::string_view kAlertaGuardada =
    "SELECT 1 FROM %s.alertas WHERE Alerta_DispID = ? AND Alerta_FechaGPS = ? AND Alerta_Evento = ? LIMIT 1";

// The insert statement for the alert database named confDBSistema.
std::string AlertasInsertSQL(std::string_view confDBSistema);

// The texts of one alert row.
struct Alerta {
  std::string dispID;
  std::string fechaGPS;
  std::string eventoTexto;
  std::string evento;
  std::string latitud;
  std::string longitud;
  std::string completo;
  std::string direccion;
};

// What the configuration says of a message's event.
enum class Alarma {
  EventoInvalido,    // the event number is not an integer: nothing was asked
  SinConfiguracion,  // no configuration row for the device and event
  FalloConsulta,     // the lookup failed, or its flag is NULL or not an integer
  NoEsAlarma,        // a flag other than 1
  EsAlarma,          // the flag is 1
};
struct RespuestaAlarma {
  Alarma alarma = Alarma::SinConfiguracion;
  int64_t numEvento = 0;                  // the parsed event number
  std::optional<plataforma::Error> error;  // for EventoInvalido and FalloConsulta
};

// The event number as the alarm lookup asks for it, or why it cannot be asked.
plataforma::Result<int64_t> NumeroDeEvento(std::string_view evento);
// How the answer of a lookup of the device's configuration row for `numEvento` reads, the flag being its
// column `columna`.
RespuestaAlarma LeerAlarma(int64_t numEvento, const plataforma::Result<plataforma::Row>& fila, size_t columna);
// The answer for an event number that does not parse.
RespuestaAlarma AlarmaDeEventoInvalido(plataforma::Error error);

// An alert already stored for the device, GPS date and event, and how its answer reads (a failure other
// than no row is returned).
plataforma::Consulta ConsultaAlertaGuardada(std::string_view confDBSistema, const Alerta& alerta);
plataforma::Result<bool> AlertaGuardadaEn(const plataforma::Result<plataforma::Row>& fila);

// Many alerts as one insert: one statement, stored all together or not at all; logs nothing. A deadlock
// or a certification failure that rolled it back is the caller's to send again.
plataforma::Status InsertarAlertas(plataforma::Sentencias& alertaDB, std::string_view confDBSistema,
                                   std::span<const Alerta> alertas);

}  // namespace procesadores
