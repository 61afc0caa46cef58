// The history table's layout and its insert. The layout is fixed: every device's table is created with
// exactly these 25 columns, six keys and options, and the insert names 24 of them.
#include "helper/historico.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "observabilidad/metrics.hpp"
#include "plataforma/log.hpp"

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

std::string text(std::string_view s) { return std::string(s); }

}  // namespace

plataforma::Status CreateTableIfNotExists(const plataforma::DB& db, std::string_view tableName) {
  auto created = db->Exec(statementFor(kCreateTablePrefix, tableName, kCreateTableLayout));
  if (!created) {
    plataforma::Logf("Error creando tabla {}: {}", plataforma::Ajeno(tableName), created.error());
    return plataforma::Fail(std::move(created.error()));
  }
  // A table that already existed gives the note 1050 (Table already exists); a new one gives none. The
  // count assumes the server's default sql_notes=1: without notes every existing table would count.
  if (created->warnings == 0) observabilidad::ContarTablaHistoricoCreada();
  return plataforma::Ok();
}

std::vector<plataforma::Value> ParametrosHistorico(const modelos::FlespiData& data, std::string_view eventNumber,
                                                  std::string_view eventDescription, std::string_view direccion,
                                                  std::string_view ignicion, double mileage, double edadHoras,
                                                  const plataforma::TimeValue& fechaGPS, std::string completo) {
  using plataforma::Value;
  // Each value keeps its own kind; the server converts it into the column's type (floats into VARCHAR
  // and INT columns, integers into VARCHAR columns, "SI"/"NO" into the INT Reporte_Ignicion as 0).
  return {
      Value::Text(data.Ident),                        // Reporte_IdDisp
      Value::Time(fechaGPS),                          // Reporte_FechaGPS
      Value::Float(data.PositionSpeed),               // Reporte_Velocidad
      Value::Float(data.PositionDirection),           // Reporte_Rumbo
      Value::Float(data.PositionLatitude),            // Reporte_Latitud
      Value::Float(data.PositionLongitude),           // Reporte_Longitud
      Value::Text(text(eventNumber)),                 // Reporte_Evento
      Value::Text(text(eventDescription)),            // Reporte_EventoDescripcion
      Value::Int(data.Din),                           // Reporte_Entradas
      Value::Float(edadHoras),                        // Reporte_Edad
      Value::Text(std::move(completo)),               // Reporte_Completo: the re-encoding, not the raw text
      Value::Text(data.Peer),                         // Reporte_Puerto
      Value::Text(std::string()),                     // Reporte_PC
      Value::Null(),                                  // Reporte_AlertaProcesada
      Value::Int(data.RecordSeqnum),                  // Reporte_NroMensaje
      Value::Text(data.OnewireSensorTemperature1),    // Reporte_Val1
      Value::Null(),                                  // Reporte_Val2
      Value::Null(),                                  // Reporte_Val3
      Value::Null(),                                  // Reporte_Val4
      Value::Float(data.PositionDirection),           // Reporte_RUS
      Value::Text(text(direccion)),                   // Reporte_Direccion
      Value::Text(text(ignicion)),                    // Reporte_Ignicion
      Value::Float(mileage),                          // Reporte_Mileage
  };
}

plataforma::Result<uint64_t> PutLogHistoricos(plataforma::Transaccion& tx, std::string_view tableName,
                                              std::span<const std::vector<plataforma::Value>> filas) {
  if (filas.empty()) return uint64_t{0};
  std::vector<plataforma::Value> params;
  params.reserve(filas.size() * 23);
  for (const auto& f : filas) params.insert(params.end(), f.begin(), f.end());
  const std::string sql =
      plataforma::ConFilas(statementFor(kInsertPrefix, tableName, kInsertColumnsAndValues), filas.size());
  auto inserted = tx.Exec(sql, params);
  if (!inserted) return plataforma::Fail(std::move(inserted.error()));
  return inserted->affectedRows;
}

plataforma::Result<Insercion> PutLogHistorico(const plataforma::DB& db, std::string_view tableName,
                                              const modelos::FlespiData& data, std::string_view eventNumber,
                                              std::string_view eventDescription, std::string_view direccion,
                                              std::string_view ignicion, double mileage, double edadHoras,
                                              const plataforma::TimeValue& fechaGPS) {
  const std::vector<plataforma::Value> params =
      ParametrosHistorico(data, eventNumber, eventDescription, direccion, ignicion, mileage, edadHoras, fechaGPS,
                          modelos::EncodeFlespiData(data));
  auto inserted = db->Exec(statementFor(kInsertPrefix, tableName, kInsertColumnsAndValues), params);
  if (!inserted) {
    plataforma::Logf("Error insertando en {}: {}", plataforma::Ajeno(tableName), inserted.error());
    return plataforma::Fail(std::move(inserted.error()));
  }
  // Under IGNORE a value that does not fit is adjusted and the row still stored; the one row IGNORE drops
  // is one whose message number the unique key already holds.
  return inserted->affectedRows == 0 ? Insercion::Ignorada : Insercion::Guardada;
}

}  // namespace helper
