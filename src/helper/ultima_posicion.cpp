// Last-position write: an existence check, then one UPDATE or one INSERT. The two are separate statements
// without a lock; a single batch worker writes each device's messages in turn, so they do not race here.
// The UPDATE itself refuses a fix older than the stored one, so no reader ever sees the row move back, and
// weighs both fixes against the latest time taken as real, so that a bogus future fix neither moves the
// row nor, once stored, holds it.
#include "helper/ultima_posicion.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace helper {

namespace {

constexpr std::string_view kSelectExiste = "SELECT 1 FROM ultima_posicion WHERE Reporte_IdDisp = ? LIMIT 1";

constexpr std::string_view kUpdate =
    "UPDATE ultima_posicion SET Reporte_FechaGPS = ?, Reporte_FechaServidor = NOW(), Reporte_Velocidad = ?, "
    "Reporte_Rumbo = ?, Reporte_Latitud = ?, Reporte_Longitud = ?, Reporte_Evento = ?, "
    "Reporte_EventoDescripcion = ?, Reporte_Entradas = ?, Reporte_Edad = ?, Reporte_Completo = ?, "
    "Reporte_Puerto = ?, Reporte_PC = ?, Reporte_NroMensaje = ?, Reporte_Ignicion = ?, Reporte_Direccion = ?, "
    "Reporte_Mileage = ? WHERE Reporte_IdDisp = ? AND (CAST(? AS DATETIME) > CAST(? AS DATETIME)) IS NOT TRUE "
    "AND (Reporte_FechaGPS > ? AND Reporte_FechaGPS <= ?) IS NOT TRUE";

constexpr std::string_view kInsert =
    "INSERT INTO ultima_posicion (Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, Reporte_Velocidad, "
    "Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud, Reporte_Evento, Reporte_EventoDescripcion, "
    "Reporte_Entradas, Reporte_Edad, Reporte_Completo, Reporte_Puerto, Reporte_PC, Reporte_NroMensaje, "
    "Reporte_Ignicion, Reporte_Direccion, Reporte_Mileage) "
    "VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

static_assert(std::ranges::count(kUpdate, '?') == 21);
static_assert(std::ranges::count(kInsert, '?') == 17);

// The GPS time is the position time moved back three hours, so a message without a position time
// (absent, 0 or negative) arrives at or before this instant. It carries no fix to compare.
constexpr int64_t kSinHoraDePosicion = -10800;

// The message's fix as the UPDATE's conditions weigh it: NULL for a message without a position time, which
// makes both conditions true whatever is stored, as is a stored NULL time ("(NULL > x) IS NOT TRUE"). The
// message's fix must not be past the latest real time, and the stored one must not be newer than the
// message's unless it is itself past that time. Equal times update, so of two messages with the same fix
// the one processed last is shown.
plataforma::Value limiteTemporal(const plataforma::TimeValue& fechaGPS) {
  if (fechaGPS.zero || fechaGPS.unixSeconds <= kSinHoraDePosicion) return plataforma::Value::Null();
  return plataforma::Value::Time(fechaGPS);
}

// Whether the device has a row. Any failure of the check (no row, a lost connection, a missing table)
// reads as "no row": the write that follows reports what is really wrong.
bool rowExists(const plataforma::DB& db, std::string_view idDisp) {
  int64_t existe = 0;
  auto row = db->QueryRow(kSelectExiste, {plataforma::Value::Text(std::string(idDisp))});
  if (row) {
    if (auto value = row->Int(0)) existe = *value;
  }
  return existe == 1;
}

// The upsert of PutUltimasPosiciones. Each assignment takes the row's value only when the update's rule
// holds for it, weighed against the stored GPS time, which is assigned last so that every condition reads
// it as stored. The row's own fix is VALUES(Reporte_FechaGPS); a message without a position time has one at
// or before 1969-12-31 21:00:00 (the zero time included), and only such a message has: the rule treats it
// as the NULL of the per-message UPDATE.
constexpr std::string_view kUpsertRegla =
    "(VALUES(Reporte_FechaGPS) <= '1969-12-31 21:00:00' OR ((VALUES(Reporte_FechaGPS) > CAST(? AS DATETIME)) "
    "IS NOT TRUE AND (Reporte_FechaGPS > VALUES(Reporte_FechaGPS) AND Reporte_FechaGPS <= CAST(? AS DATETIME)) "
    "IS NOT TRUE))";
constexpr std::string_view kUpsertActualizadas[] = {
    "Reporte_FechaServidor", "Reporte_Velocidad", "Reporte_Rumbo",   "Reporte_Latitud",
    "Reporte_Longitud",      "Reporte_Evento",    "Reporte_EventoDescripcion", "Reporte_Entradas",
    "Reporte_Edad",          "Reporte_Completo",  "Reporte_Puerto",  "Reporte_PC",
    "Reporte_NroMensaje",    "Reporte_Ignicion",  "Reporte_Direccion", "Reporte_Mileage",
    "Reporte_FechaGPS",  // last: the conditions before it read the stored time
};

std::string upsertSQL(size_t filas) {
  // kInsert's rows, then the rule.
  std::string sql = plataforma::ConFilas(kInsert, filas);
  sql += " ON DUPLICATE KEY UPDATE ";
  bool primera = true;
  for (std::string_view col : kUpsertActualizadas) {
    if (!primera) sql += ", ";
    primera = false;
    const std::string valor = col == "Reporte_FechaServidor" ? std::string("NOW()") : "VALUES(" + std::string(col) + ")";
    sql.append(col).append(" = IF(").append(kUpsertRegla).append(", ").append(valor).append(", ").append(col).append(")");
  }
  return sql;
}

}  // namespace

plataforma::Status PutUltimasPosiciones(plataforma::Transaccion& tx, std::span<const UltimaPosicion> filas,
                                        const plataforma::TimeValue& fechaGPSMaxima) {
  using plataforma::Value;
  if (filas.empty()) return plataforma::Ok();
  std::vector<Value> params;
  params.reserve(filas.size() * 17 + std::size(kUpsertActualizadas) * 2);
  for (const auto& f : filas) {
    params.push_back(Value::Text(f.idDisp));
    params.push_back(Value::Time(f.fechaGPS));
    params.push_back(Value::Float(f.velocidad));
    params.push_back(Value::Float(f.rumbo));
    params.push_back(Value::Float(f.latitud));
    params.push_back(Value::Float(f.longitud));
    params.push_back(Value::Text(f.evento));
    params.push_back(Value::Text(f.eventoTexto));
    params.push_back(f.entradas);
    params.push_back(Value::Float(f.edadHoras));
    params.push_back(Value::Text(f.completo));
    params.push_back(Value::Text(f.puerto));
    params.push_back(Value::Text(f.pc));
    params.push_back(f.nroMensaje);
    params.push_back(Value::Text(f.ignicion));
    params.push_back(Value::Text(f.direccion));
    params.push_back(Value::Float(f.mileage));
  }
  for (size_t i = 0; i < std::size(kUpsertActualizadas); ++i) {
    params.push_back(Value::Time(fechaGPSMaxima));
    params.push_back(Value::Time(fechaGPSMaxima));
  }
  auto escrito = tx.Exec(upsertSQL(filas.size()), params);
  if (!escrito) return plataforma::Fail(std::move(escrito.error()));
  return plataforma::Ok();
}

plataforma::Status PutUltimaPosicion(const plataforma::DB& db, const UltimaPosicion& p,
                                     const plataforma::TimeValue& fechaGPSMaxima) {
  using plataforma::Value;
  auto text = [](std::string_view s) { return Value::Text(std::string(s)); };

  plataforma::Result<plataforma::ExecResult> written;
  if (rowExists(db, p.idDisp)) {
    written = db->Exec(kUpdate, {Value::Time(p.fechaGPS), Value::Float(p.velocidad), Value::Float(p.rumbo),
                                 Value::Float(p.latitud), Value::Float(p.longitud), text(p.evento), text(p.eventoTexto),
                                 p.entradas, Value::Float(p.edadHoras), text(p.completo), text(p.puerto), text(p.pc),
                                 p.nroMensaje, text(p.ignicion), text(p.direccion), Value::Float(p.mileage),
                                 text(p.idDisp), limiteTemporal(p.fechaGPS), Value::Time(fechaGPSMaxima),
                                 limiteTemporal(p.fechaGPS), Value::Time(fechaGPSMaxima)});
  } else {
    written = db->Exec(kInsert, {text(p.idDisp), Value::Time(p.fechaGPS), Value::Float(p.velocidad),
                                 Value::Float(p.rumbo), Value::Float(p.latitud), Value::Float(p.longitud), text(p.evento),
                                 text(p.eventoTexto), p.entradas, Value::Float(p.edadHoras), text(p.completo),
                                 text(p.puerto), text(p.pc), p.nroMensaje, text(p.ignicion), text(p.direccion),
                                 Value::Float(p.mileage)});
  }
  // An UPDATE that changed nothing (an older fix, or the row gone meanwhile) is success, and says nothing.
  if (!written) return plataforma::Fail(std::move(written.error()));
  return plataforma::Ok();
}

}  // namespace helper
