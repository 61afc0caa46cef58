// Integration reports: one row of gps_reportes.reportes_integracion for a new message of a device whose
// vehicle is assigned to an integrating company. Owns the company lookup, the duplicate check and the
// insert, and how the lookups' answers read; it runs no lookup, never creates tables and never logs. The
// duplicate check makes the report repeatable: a record taken again after an interruption writes its
// report only when it is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <span>
#include <vector>

#include "plataforma/consultas_en_conjunto.hpp"
#include "plataforma/db.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"

namespace procesadores {

// The integrating company of a device, through its active assignment and active vehicle (alert database).
inline constexpr std::string_view queryEmpresa = R"(
        SELECT d.AsigIntIdEmpresa
        FROM gps.dispositivos AS a
        INNER JOIN gps.asignacion_dispositivo AS b ON a.IdDispositivo = b.AsigDisp_IdDispositivo AND AsigDisp_Estado = 1
        INNER JOIN gps.moviles AS c ON c.idMovil = b.AsigDisp_IdMovil AND c.Movil_Estado = 1
        INNER JOIN gps.asignacion_integracion AS d ON b.AsigDisp_IdMovil = d.AsigIntIdMovil
        WHERE a.Disp_ID = ?
    )";

// The same lookup for many devices at once (a batch's set form, see plataforma::Consulta): each device's
// ident compared to Disp_ID as the lookup alone compares it, so that every device gets its own rows; the
// join is planned once for the batch instead of once a device, which was most of its cost.
inline constexpr std::string_view queryEmpresas = R"(
        SELECT p.lugar_, d.AsigIntIdEmpresa
        FROM ({lugares}) AS p
        INNER JOIN gps.dispositivos AS a ON a.Disp_ID = ELT(p.lugar_ + 1, {claves})
        INNER JOIN gps.asignacion_dispositivo AS b ON a.IdDispositivo = b.AsigDisp_IdDispositivo AND AsigDisp_Estado = 1
        INNER JOIN gps.moviles AS c ON c.idMovil = b.AsigDisp_IdMovil AND c.Movil_Estado = 1
        INNER JOIN gps.asignacion_integracion AS d ON b.AsigDisp_IdMovil = d.AsigIntIdMovil
    )";

// A report already stored for the same device and message number (destination database).
inline constexpr std::string_view queryDup = R"(
        SELECT idreporte FROM gps_reportes.reportes_integracion
        WHERE Reporte_IdDisp = ? AND Reporte_NroMensaje = ? LIMIT 1
    )";

// 22 columns, 20 parameters: the server's NOW() and the constant 4 are written by the statement itself.
inline constexpr std::string_view queryInsert = R"(
        INSERT INTO gps_reportes.reportes_integracion (
        Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, Reporte_Velocidad, Reporte_Rumbo,
        Reporte_Latitud, Reporte_Longitud, Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas,
        Reporte_Edad, Reporte_Completo, Reporte_Puerto, Reporte_PC, Reporte_NroMensaje,
        Reporte_Val1, Reporte_Val2, Reporte_Val3, Reporte_RUS, Reporte_Direccion, Reporte_Ignicion, Reporte_IdEmpresa
        ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 4, ?, ?, ?)
    )";

// The report values of one message.
struct ReporteIntegracion {
  std::string idDisp;
  plataforma::TimeValue fechaGPS;
  double velocidad = 0;
  double rumbo = 0;
  double latitud = 0;
  double longitud = 0;
  std::string evento;
  std::string eventoTexto;
  plataforma::Value entradas = plataforma::Value::Null();  // bound with its own kind
  double edadHoras = 0;
  std::string completo;
  std::string puerto;
  std::string pc;
  std::string nroMensaje;  // decimal text, bound as text
  std::string val1;
  std::string val2;
  std::string val3;
  std::string direccion;
  std::string ignicion;
  std::string empresa;  // the integrating company's identifier (Reporte_IdEmpresa)
};

// The company lookup, and how its answer reads: the device's company identifier, or none (no row, a NULL,
// an empty text or the text "null"), with why there is none as the "no company" line says it; a failed
// query is there as such, for the caller to decide whether it means "no company".
plataforma::Consulta ConsultaEmpresa(std::string_view idDisp);
struct RespuestaEmpresa {
  std::optional<std::string> empresa;
  std::optional<plataforma::Error> fallo;  // the lookup failed other than by finding no row
  std::string motivo;                      // the error's text, or "<nil>"
};
RespuestaEmpresa LeerEmpresa(const plataforma::Result<plataforma::Row>& fila);

// The report's own duplicate check, and how its answer reads: stored only when a row with a positive
// idreporte came back; whatever else happened leaves the decision to the insert.
plataforma::Consulta ConsultaReporteGuardado(std::string_view idDisp, std::string_view nroMensaje);
bool ReporteGuardadoEn(const plataforma::Result<plataforma::Row>& fila);

// Many reports as one insert (for one report, queryInsert itself); logs nothing. A deadlock or a
// certification failure that rolled it back is the caller's to send again.
plataforma::Status InsertarReportes(plataforma::Sentencias& db, std::span<const ReporteIntegracion> reportes);

}  // namespace procesadores
