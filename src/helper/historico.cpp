// The history table's layout and its insert. The layout is fixed: every device's table is created with
// exactly these 25 columns, six keys and options, and the insert names 24 of them.
#include "helper/historico.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "observabilidad/metrics.hpp"

namespace helper {

namespace {

constexpr std::string_view kCreateTablePrefix = "CREATE TABLE IF NOT EXISTS ";

// Everything after the table name: 25 column definitions, six keys and the table options. nro_mensaje
// serves the pipeline's duplicate check and makes the history insert repeatable: it is unique, so a
// message stored once is never stored again, whoever inserts it a second time. Tables created before it
// was unique (or before it existed) get it from migrar-historico.
constexpr std::string_view kCreateTableLayout =
    " ("
    "IdReporte INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "Reporte_IdDisp VARCHAR(30) DEFAULT NULL, "
    "Reporte_FechaGPS DATETIME DEFAULT NULL, "
    "Reporte_FechaServidor DATETIME DEFAULT NULL, "
    "Reporte_Velocidad DECIMAL(18,2) DEFAULT '0.00', "
    "Reporte_Rumbo INT DEFAULT '0', "
    "Reporte_Latitud VARCHAR(50) DEFAULT '0', "
    "Reporte_Longitud VARCHAR(50) DEFAULT '0', "
    "Reporte_Evento VARCHAR(50) DEFAULT NULL, "
    "Reporte_EventoDescripcion VARCHAR(255) DEFAULT NULL, "
    "Reporte_Entradas VARCHAR(255) DEFAULT NULL, "
    "Reporte_Edad DECIMAL(10,2) DEFAULT NULL, "
    "Reporte_Completo TEXT DEFAULT NULL, "
    "Reporte_Puerto VARCHAR(45) DEFAULT NULL, "
    "Reporte_PC VARCHAR(45) DEFAULT NULL, "
    "Reporte_AlertaProcesada VARCHAR(45) DEFAULT NULL, "
    "Reporte_NroMensaje VARCHAR(45) DEFAULT NULL, "
    "Reporte_Val1 VARCHAR(45) DEFAULT NULL, "
    "Reporte_Val2 VARCHAR(45) DEFAULT NULL, "
    "Reporte_Val3 VARCHAR(45) DEFAULT NULL, "
    "Reporte_Val4 VARCHAR(45) DEFAULT NULL, "
    "Reporte_RUS VARCHAR(45) DEFAULT NULL, "
    "Reporte_Direccion VARCHAR(255) DEFAULT NULL, "
    "Reporte_Ignicion INT DEFAULT NULL, "
    "Reporte_Mileage DECIMAL(10,1) DEFAULT NULL, "
    "UNIQUE KEY (IdReporte), "
    "KEY id_disp (Reporte_IdDisp), "
    "KEY fecha1 (Reporte_FechaServidor), "
    "KEY fecha2 (Reporte_FechaGPS), "
    "KEY puerto (Reporte_Puerto), "
    "UNIQUE KEY nro_mensaje (Reporte_NroMensaje)"
    ") ENGINE=INNODB DEFAULT CHARSET=utf8 COLLATE=utf8_unicode_ci;";

constexpr std::string_view kInsertPrefix = "INSERT IGNORE INTO ";

// Everything after the table name: the 24 written columns and 23 placeholders, NOW() third.
constexpr std::string_view kInsertColumnsAndValues =
    " (Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, Reporte_Velocidad, Reporte_Rumbo, "
    "Reporte_Latitud, Reporte_Longitud, Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas, "
    "Reporte_Edad, Reporte_Completo, Reporte_Puerto, Reporte_PC, Reporte_AlertaProcesada, "
    "Reporte_NroMensaje, Reporte_Val1, Reporte_Val2, Reporte_Val3, Reporte_Val4, Reporte_RUS, "
    "Reporte_Direccion, Reporte_Ignicion, Reporte_Mileage) "
    "VALUES (?, ?,NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

static_assert(std::ranges::count(kInsertColumnsAndValues, '?') == 23);

std::string statementFor(std::string_view prefix, std::string_view tableName, std::string_view rest) {
  std::string sql;
  const std::string quoted = plataforma::QuoteIdentifier(tableName);
  sql.reserve(prefix.size() + quoted.size() + rest.size());
  sql.append(prefix).append(quoted).append(rest);
  return sql;
}

// The insert's 23 parameters for one row.
void ponerParametros(std::vector<plataforma::Value>& params, const FilaHistorico& f) {
  using plataforma::Value;
  auto text = [](std::string_view v) { return Value::Text(std::string(v)); };
  const modelos::FlespiData& data = f.data;
  // Each value keeps its own kind; the server converts it into the column's type (floats into VARCHAR
  // and INT columns, integers into VARCHAR columns, "SI"/"NO" into the INT Reporte_Ignicion as 0).
  params.push_back(Value::Text(data.Ident));                      // Reporte_IdDisp
  params.push_back(Value::Time(f.fechaGPS));                      // Reporte_FechaGPS
  params.push_back(Value::Float(data.PositionSpeed));             // Reporte_Velocidad
  params.push_back(Value::Float(data.PositionDirection));         // Reporte_Rumbo
  params.push_back(Value::Float(data.PositionLatitude));          // Reporte_Latitud
  params.push_back(Value::Float(data.PositionLongitude));         // Reporte_Longitud
  params.push_back(text(f.eventNumber));                          // Reporte_Evento
  params.push_back(text(f.eventDescription));                     // Reporte_EventoDescripcion
  params.push_back(Value::Int(data.Din));                         // Reporte_Entradas
  params.push_back(Value::Float(f.edadHoras));                    // Reporte_Edad
  params.push_back(text(f.completo));                             // Reporte_Completo: the re-encoding
  params.push_back(Value::Text(data.Peer));                       // Reporte_Puerto
  params.push_back(Value::Text(std::string()));                   // Reporte_PC
  params.push_back(Value::Null());                                // Reporte_AlertaProcesada
  params.push_back(Value::Int(data.RecordSeqnum));                // Reporte_NroMensaje
  params.push_back(Value::Text(data.OnewireSensorTemperature1));  // Reporte_Val1
  params.push_back(Value::Null());                                // Reporte_Val2
  params.push_back(Value::Null());                                // Reporte_Val3
  params.push_back(Value::Null());                                // Reporte_Val4
  params.push_back(Value::Float(data.PositionDirection));         // Reporte_RUS
  params.push_back(text(f.direccion));                            // Reporte_Direccion
  params.push_back(text(f.ignicion));                             // Reporte_Ignicion
  params.push_back(Value::Float(f.mileage));                      // Reporte_Mileage
}

// The most bytes Reporte_Completo (TEXT) holds.
constexpr size_t kMaxTexto = 65535;

}  // namespace

plataforma::Consulta ConsultaNroMensaje(std::string_view tableName, int64_t nroMensaje) {
  return {fmt::format(kConsultaNroMensaje, plataforma::QuoteIdentifier(tableName)),
          {plataforma::Value::Text(fmt::format("{}", nroMensaje))}};
}

plataforma::Consulta ConsultaMensajeGuardado(std::string_view tableName, int64_t nroMensaje) {
  return {fmt::format(kConsultaMensajeGuardado, plataforma::QuoteIdentifier(tableName)),
          {plataforma::Value::Text(fmt::format("{}", nroMensaje))}};
}

plataforma::Result<bool> LeerNroMensaje(const plataforma::Result<plataforma::Row>& fila) {
  if (fila) return fila->Int(0).value_or(0) == 1;
  if (fila.error().IsNoRows()) return false;
  return plataforma::Fail(fila.error());
}

plataforma::Result<std::optional<MensajeGuardado>> LeerMensajeGuardado(const plataforma::Result<plataforma::Row>& fila) {
  if (!fila) {
    if (fila.error().IsNoRows()) return std::optional<MensajeGuardado>();
    return plataforma::Fail(fila.error());
  }
  auto texto = [&](size_t i) { return fila->IsNull(i) ? std::optional<std::string>() : std::optional(*fila->Text(i)); };
  MensajeGuardado m;
  m.completo = texto(0).value_or("");
  m.evento = texto(1);
  m.eventoTexto = texto(2);
  if (!fila->IsNull(3)) {
    auto segundos = fila->Int(3);
    if (!segundos) return plataforma::Fail(std::move(segundos.error()));
    m.fechaGPS = plataforma::TimeValue::FromUnix(*segundos);
  }
  return std::optional<MensajeGuardado>(std::move(m));
}

std::string ComoSeGuarda(std::string_view completo) {
  std::string comoSeGuarda;
  comoSeGuarda.reserve(std::min(completo.size(), kMaxTexto));
  for (size_t i = 0; i < completo.size();) {
    const auto lead = static_cast<unsigned char>(completo[i]);
    const size_t largo = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view caracter = completo.substr(i, largo);
    const std::string_view guardable = largo == 4 ? std::string_view("?") : caracter;
    if (comoSeGuarda.size() + guardable.size() > kMaxTexto) break;
    comoSeGuarda.append(guardable);
    i += largo;
  }
  return comoSeGuarda;
}

bool MismoMensaje(std::string_view guardado, std::string_view completo) {
  return guardado == completo || guardado == ComoSeGuarda(completo);
}

std::string SentenciaCrearTabla(std::string_view tableName) {
  return statementFor(kCreateTablePrefix, tableName, kCreateTableLayout);
}

plataforma::Status CrearTablaSiNoExiste(plataforma::Sentencias& db, std::string_view tableName) {
  auto created = db.Exec(SentenciaCrearTabla(tableName), {});
  if (!created) return plataforma::Fail(std::move(created.error()));
  // A table that already existed gives the note 1050 (Table already exists); a new one gives none. The
  // count assumes the server's default sql_notes=1: without notes every existing table would count.
  if (created->warnings == 0) observabilidad::ContarTablaHistoricoCreada();
  return plataforma::Ok();
}

plataforma::Result<uint64_t> InsertarHistorico(plataforma::Sentencias& db, std::string_view tableName,
                                               std::span<const FilaHistorico> filas) {
  if (filas.empty()) return uint64_t{0};
  std::vector<plataforma::Value> params;
  params.reserve(filas.size() * 23);
  for (const auto& f : filas) ponerParametros(params, f);
  const std::string una = statementFor(kInsertPrefix, tableName, kInsertColumnsAndValues);
  auto inserted = db.Exec(filas.size() == 1 ? una : plataforma::ConFilas(una, filas.size()), params);
  if (!inserted) return plataforma::Fail(std::move(inserted.error()));
  return inserted->affectedRows;
}

}  // namespace helper
