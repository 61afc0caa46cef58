// Per-device history tables LOG_<ident> in the destination database: created on demand with one fixed
// layout, one row appended per new message. Both operations log their own failure and return it; the
// caller decides what to skip. Table names only ever enter SQL as quoted identifiers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "modelos/flespi_data.hpp"
#include "plataforma/db.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"

namespace helper {

// Makes sure the table exists; an existing table is left exactly as it is, whatever its layout.
plataforma::Status CreateTableIfNotExists(const plataforma::DB& db, std::string_view tableName);

// What the history insert did with the message's row.
enum class Insercion {
  Guardada,  // the row is stored
  Ignorada,  // the table's unique nro_mensaje key already holds the message's number: nothing was stored
};

// The insert's 23 parameters for one message; `completo` is the message's re-encoding.
std::vector<plataforma::Value> ParametrosHistorico(const modelos::FlespiData& data, std::string_view eventNumber,
                                                  std::string_view eventDescription, std::string_view direccion,
                                                  std::string_view ignicion, double mileage, double edadHoras,
                                                  const plataforma::TimeValue& fechaGPS, std::string completo);

// Many messages of one device (each ParametrosHistorico's values) as one insert inside the caller's
// transaction; the rows it stored. A message number the table already holds is not stored again, as in
// PutLogHistorico.
plataforma::Result<uint64_t> PutLogHistoricos(plataforma::Transaccion& tx, std::string_view tableName,
                                              std::span<const std::vector<plataforma::Value>> filas);

// Appends the message's row (INSERT IGNORE: values that do not fit their columns are adjusted by the
// server instead of failing, and a number already in the table's unique key is not stored again).
// Reporte_FechaServidor is always the server's NOW().
plataforma::Result<Insercion> PutLogHistorico(const plataforma::DB& db, std::string_view tableName,
                                              const modelos::FlespiData& data, std::string_view eventNumber,
                                              std::string_view eventDescription, std::string_view direccion,
                                              std::string_view ignicion, double mileage, double edadHoras,
                                              const plataforma::TimeValue& fechaGPS);

}  // namespace helper
