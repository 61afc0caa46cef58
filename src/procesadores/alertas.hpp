// Alerts: decides from the device's event configuration whether a message's event is an alarm and, when
// it is, stores one row in the alert database's `alertas` table. A missing configuration or a flag other
// than 1 is no failure; this file never creates tables. The table has no message number, so an alert that
// may have been written by an earlier, interrupted try is first looked for by device, GPS date and event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <functional>
#include <span>
#include <vector>

#include "plataforma/db.hpp"
#include "plataforma/error.hpp"

namespace procesadores {

// The alarm flag of one device and event, read in the alert connection's own database. The blanks that end
// some lines below belong to the statement text.
inline constexpr std::string_view query = R"(
        SELECT dispconf_alarma 
        FROM dispositivos_configuracion 
        WHERE dispconf_dispid = ? AND DispConf_NroEvento = ?
        LIMIT 1
    )";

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
inline constexpr std::string_view existeSQL =
    "SELECT 1 FROM %s.alertas WHERE Alerta_DispID = ? AND Alerta_FechaGPS = ? AND Alerta_Evento = ? LIMIT 1";

// The insert statement for the alert database named confDBSistema.
std::string AlertasInsertSQL(std::string_view confDBSistema);

// The texts of one alert row, as ProcesarAlertas takes them.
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

// EsAlarma with its lookup's outcome for the parsed event number given by `consultar`, with the same lines.
plataforma::Result<bool> EsAlarmaCon(std::string_view dispID, std::string_view evento,
                                     const std::function<plataforma::Result<plataforma::Row>(int64_t)>& consultar);

// existeSQL for the alert database named confDBSistema.
std::string AlertaExisteSQL(std::string_view confDBSistema);

// Many alerts as one insert: one statement, stored all together or not at all.
plataforma::Status GuardarAlertas(const plataforma::DB& alertaDB, std::string_view confDBSistema,
                                  std::span<const Alerta> alertas);

// The alarm lookup, with ProcesarAlertas' lines: whether the device's configuration marks the event as an
// alarm. A malformed event and a failed lookup (other than no row) are returned after their line.
plataforma::Result<bool> EsAlarma(const plataforma::DB& alertaDB, std::string_view dispID, std::string_view evento);

// Inserts the alert: true when it was inserted. With `buscarAntes`, an alert of the same device, GPS date
// and event is looked for first, and when there is one nothing is written (false). A failed look or insert
// is returned; the insert's after its line.
plataforma::Result<bool> GuardarAlerta(const plataforma::DB& alertaDB, std::string_view confDBSistema,
                                       const Alerta& alerta, bool buscarAntes);

// Parses evento, looks up the alarm flag for dispID and that event, and stores the alert when the flag is 1.
// A malformed event, a failed lookup (other than no row) and a failed insert are returned after their line.
plataforma::Status ProcesarAlertas(const plataforma::DB& alertaDB, std::string_view confDBSistema,
                                   std::string_view dispID, std::string_view fechaGPS,
                                   std::string_view eventoTexto, std::string_view evento,
                                   std::string_view latitud, std::string_view longitud,
                                   std::string_view completo, std::string_view direccion);

}  // namespace procesadores
