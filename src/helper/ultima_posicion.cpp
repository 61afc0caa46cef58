// Last-position writes. The UPDATE itself refuses a fix older than the stored one, so no reader ever sees
// the row move back, and weighs both fixes against the latest time taken as real, so that a bogus future
// fix neither moves the row nor, once stored, holds it. With the table's unique key the same rule is an
// upsert's conditional assignments; without it, an existence check picks the UPDATE or the INSERT. That
// check is a locking read (FOR UPDATE) inside the write's transaction: another writer's check or insert of
// the same device waits for it, or the server ends one of the two with a deadlock, which is sent again.
// Without an index on Reporte_IdDisp the locking read scans, and so locks, the whole table: writes without
// the key are taken one transaction at a time, which is why start-up recommends the key. The late write of a
// message stored already (its own failed for a passing reason) always takes the check and a conditional
// UPDATE of its own rule.
#include "helper/ultima_posicion.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "modelos/fecha_gps.hpp"
#include "plataforma/consultas_en_conjunto.hpp"
#include "plataforma/reintento.hpp"

namespace helper {

namespace {

using plataforma::Value;

constexpr std::string_view kSelectExiste = "SELECT 1 FROM ultima_posicion WHERE Reporte_IdDisp = ? LIMIT 1 FOR UPDATE";

// The table's keys: Table, Non_unique, Key_name, Seq_in_index, Column_name, ... one row per column of each.
constexpr std::string_view kClaves = "SHOW INDEX FROM ultima_posicion";

constexpr std::string_view kUpdate =
    "UPDATE ultima_posicion SET Reporte_FechaGPS = ?, Reporte_FechaServidor = NOW(), Reporte_Velocidad = ?, "
    "Reporte_Rumbo = ?, Reporte_Latitud = ?, Reporte_Longitud = ?, Reporte_Evento = ?, "
    "Reporte_EventoDescripcion = ?, Reporte_Entradas = ?, Reporte_Edad = ?, Reporte_Completo = ?, "
    "Reporte_Puerto = ?, Reporte_PC = ?, Reporte_NroMensaje = ?, Reporte_Ignicion = ?, Reporte_Direccion = ?, "
    "Reporte_Mileage = ? WHERE Reporte_IdDisp = ? AND (CAST(? AS DATETIME) > CAST(? AS DATETIME)) IS NOT TRUE "
    "AND (Reporte_FechaGPS > ? AND Reporte_FechaGPS <= ?) IS NOT TRUE";

// The same for a message stored already, whose write comes late, after its device's later messages may have
// been written: it takes the row only where its write in its turn would have left it, that is, from a stored
// real fix older than its own, from a stored NULL time or a stored fix past the latest real time, and, from a
// stored row without a position time or of the same fix, only when that row's message number is lower than
// its own (an earlier message's, which its write would have replaced; a later one's replaced it). Its own fix
// must be real: a message without a position time, or past the latest real time, never writes late.
constexpr std::string_view kUpdateSiEsMasNueva =
    "UPDATE ultima_posicion SET Reporte_FechaGPS = ?, Reporte_FechaServidor = NOW(), Reporte_Velocidad = ?, "
    "Reporte_Rumbo = ?, Reporte_Latitud = ?, Reporte_Longitud = ?, Reporte_Evento = ?, "
    "Reporte_EventoDescripcion = ?, Reporte_Entradas = ?, Reporte_Edad = ?, Reporte_Completo = ?, "
    "Reporte_Puerto = ?, Reporte_PC = ?, Reporte_NroMensaje = ?, Reporte_Ignicion = ?, Reporte_Direccion = ?, "
    "Reporte_Mileage = ? WHERE Reporte_IdDisp = ? AND CAST(? AS DATETIME) <= CAST(? AS DATETIME) "
    "AND (Reporte_FechaGPS IS NULL OR Reporte_FechaGPS > ? OR (Reporte_FechaGPS > ? AND Reporte_FechaGPS < ?) "
    "OR ((Reporte_FechaGPS <= ? OR Reporte_FechaGPS = ?) AND Reporte_NroMensaje < ?))";

constexpr std::string_view kInsert =
    "INSERT INTO ultima_posicion (Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, Reporte_Velocidad, "
    "Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud, Reporte_Evento, Reporte_EventoDescripcion, "
    "Reporte_Entradas, Reporte_Edad, Reporte_Completo, Reporte_Puerto, Reporte_PC, Reporte_NroMensaje, "
    "Reporte_Ignicion, Reporte_Direccion, Reporte_Mileage) "
    "VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

static_assert(std::ranges::count(kUpdate, '?') == 21);
static_assert(std::ranges::count(kUpdateSiEsMasNueva, '?') == 25);
static_assert(std::ranges::count(kInsert, '?') == 17);

// The latest GPS time a message without a position time can have.
constexpr plataforma::TimeValue kUltimaSinHora{modelos::kSinHoraDePosicionGPS, 0, false};

// The message's fix as the UPDATE's conditions weigh it: NULL for a message without a position time, which
// makes both conditions true whatever is stored, as is a stored NULL time ("(NULL > x) IS NOT TRUE").
Value limiteTemporal(const plataforma::TimeValue& fechaGPS) {
  if (fechaGPS.zero || fechaGPS.unixSeconds <= kUltimaSinHora.unixSeconds) return Value::Null();
  return Value::Time(fechaGPS);
}

// The upsert's rule. Each assignment takes the row's value only when the rule holds for it, weighed against
// the stored GPS time, which is assigned last so that every condition reads it as stored. The row's own fix
// is VALUES(Reporte_FechaGPS); a message without a position time has one at or before the first
// parameter's time (the zero time included), and only such a message has: the rule treats it as the NULL
// of the per-message UPDATE.
constexpr std::string_view kUpsertRegla =
    "(VALUES(Reporte_FechaGPS) <= CAST(? AS DATETIME) OR ((VALUES(Reporte_FechaGPS) > CAST(? AS DATETIME)) "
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
  std::string sql = filas == 1 ? std::string(kInsert) : plataforma::ConFilas(kInsert, filas);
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

void ponerInsercion(std::vector<Value>& params, const UltimaPosicion& f) {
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

plataforma::Status upsert(plataforma::Sentencias& db, std::span<const UltimaPosicion> filas,
                          const plataforma::TimeValue& fechaGPSMaxima) {
  std::vector<Value> params;
  params.reserve(filas.size() * 17 + std::size(kUpsertActualizadas) * 3);
  for (const auto& f : filas) ponerInsercion(params, f);
  for (size_t i = 0; i < std::size(kUpsertActualizadas); ++i) {
    params.push_back(Value::Time(kUltimaSinHora));
    params.push_back(Value::Time(fechaGPSMaxima));
    params.push_back(Value::Time(fechaGPSMaxima));
  }
  auto escrito = db.Exec(upsertSQL(filas.size()), params);
  if (!escrito) return plataforma::Fail(std::move(escrito.error()));
  return plataforma::Ok();
}

// The UPDATE when the device has a row, the INSERT otherwise. An UPDATE that changed nothing (an older fix,
// or the row gone meanwhile) is success.
plataforma::Status escribir(plataforma::Sentencias& db, const UltimaPosicion& p, bool existe,
                            const plataforma::TimeValue& fechaGPSMaxima) {
  std::vector<Value> params;
  plataforma::Result<plataforma::ExecResult> escrito;
  if (existe) {
    const Value limite = limiteTemporal(p.fechaGPS);
    params = {Value::Time(p.fechaGPS), Value::Float(p.velocidad), Value::Float(p.rumbo), Value::Float(p.latitud),
              Value::Float(p.longitud), Value::Text(p.evento), Value::Text(p.eventoTexto), p.entradas,
              Value::Float(p.edadHoras), Value::Text(p.completo), Value::Text(p.puerto), Value::Text(p.pc),
              p.nroMensaje, Value::Text(p.ignicion), Value::Text(p.direccion), Value::Float(p.mileage),
              Value::Text(p.idDisp), limite, Value::Time(fechaGPSMaxima)};
    if (p.soloSiEsMasNueva) {
      params.insert(params.end(), {Value::Time(fechaGPSMaxima), Value::Time(kUltimaSinHora), limite,
                                   Value::Time(kUltimaSinHora), limite, p.nroMensaje});
      escrito = db.Exec(kUpdateSiEsMasNueva, params);
    } else {
      params.insert(params.end(), {limite, Value::Time(fechaGPSMaxima)});
      escrito = db.Exec(kUpdate, params);
    }
  } else {
    ponerInsercion(params, p);
    escrito = db.Exec(kInsert, params);
  }
  if (!escrito) return plataforma::Fail(std::move(escrito.error()));
  return plataforma::Ok();
}

// Column names compare without regard to case.
bool mismaColumna(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                              std::tolower(static_cast<unsigned char>(y)); });
}

// The locking check of every device of `filas`, then an update of the device's row or an insert, message by
// message.
std::optional<FalloUltimaPosicion> comprobarYEscribir(plataforma::Sentencias& db, std::span<const UltimaPosicion> filas,
                                                      const plataforma::TimeValue& fechaGPSMaxima) {
  // Each device asked once, in the collation's terms: the server says which devices have a row.
  std::vector<plataforma::Consulta> consultas;
  consultas.reserve(filas.size());
  for (const auto& f : filas) consultas.push_back({std::string(kSelectExiste), {Value::Text(f.idDisp)}});
  plataforma::Result<std::vector<plataforma::Filas>> existen;
  if (filas.size() == 1) {
    auto una = plataforma::Consultar(db, consultas[0]);
    if (una) {
      existen = std::vector<plataforma::Filas>{std::move(*una)};
    } else {
      existen = plataforma::Fail(std::move(una.error()));
    }
  } else {
    existen = plataforma::ConsultarEnConjunto(db, consultas);
  }
  if (!existen) return FalloUltimaPosicion{std::move(existen.error()), true};
  // A device that gets its row from an earlier message of `filas` has it for the later ones. Idents that the
  // collation could take for one never meet in one call: the pipeline writes those a message at a time.
  std::vector<bool> existe(filas.size());
  for (size_t i = 0; i < filas.size(); ++i) {
    const auto& fila = (*existen)[i];
    existe[i] = !fila.empty() && fila.front().Int(0).value_or(0) == 1;
  }
  std::set<std::string, std::less<>> escritas;  // idents whose row this call wrote
  for (size_t i = 0; i < filas.size(); ++i) {
    const bool tieneFila = existe[i] || escritas.contains(filas[i].idDisp);
    if (auto st = escribir(db, filas[i], tieneFila, fechaGPSMaxima); !st) {
      return FalloUltimaPosicion{std::move(st.error()), false};
    }
    escritas.insert(filas[i].idDisp);
  }
  return std::nullopt;
}

}  // namespace

plataforma::Result<bool> TieneClaveUnica(const plataforma::DB& db) {
  auto filas = db->Query(kClaves);
  if (!filas) return plataforma::Fail(std::move(filas.error()));
  // A unique key whose only column is Reporte_IdDisp (the primary key included).
  std::map<std::string, std::vector<std::string>> unicas;
  for (const auto& fila : *filas) {
    if (fila.Int(1).value_or(1) != 0) continue;
    unicas[fila.Text(2).value_or("")].push_back(fila.Text(4).value_or(""));
  }
  for (const auto& [clave, columnas] : unicas) {
    if (columnas.size() == 1 && mismaColumna(columnas.front(), "Reporte_IdDisp")) return true;
  }
  return false;
}

std::optional<FalloUltimaPosicion> EscribirUltimasPosiciones(plataforma::Sentencias& db,
                                                            std::span<const UltimaPosicion> filas,
                                                            ClaveUltimaPosicion clave,
                                                            const plataforma::TimeValue& fechaGPSMaxima) {
  if (filas.empty()) return std::nullopt;
  if (clave == ClaveUltimaPosicion::Ninguna) return comprobarYEscribir(db, filas, fechaGPSMaxima);
  // With the key, each run of messages' own writes is one upsert; a run of late writes takes the check and
  // the conditional update, whose rule weighs the stored row's time and number together (an upsert's
  // assignments, applied one after the other, would read some of them already changed).
  for (size_t desde = 0; desde < filas.size();) {
    size_t hasta = desde + 1;
    while (hasta < filas.size() && filas[hasta].soloSiEsMasNueva == filas[desde].soloSiEsMasNueva) ++hasta;
    const auto tramo = filas.subspan(desde, hasta - desde);
    if (tramo.front().soloSiEsMasNueva) {
      if (auto fallo = comprobarYEscribir(db, tramo, fechaGPSMaxima)) return fallo;
    } else if (auto st = upsert(db, tramo, fechaGPSMaxima); !st) {
      return FalloUltimaPosicion{std::move(st.error()), false};
    }
    desde = hasta;
  }
  return std::nullopt;
}

std::optional<FalloUltimaPosicion> EscribirUltimaPosicion(const plataforma::DB& db, const UltimaPosicion& p,
                                                          ClaveUltimaPosicion clave,
                                                          const plataforma::TimeValue& fechaGPSMaxima) {
  const auto una = std::span<const UltimaPosicion>(&p, 1);
  if (clave == ClaveUltimaPosicion::Unica && !p.soloSiEsMasNueva) return EscribirUltimasPosiciones(*db, una, clave, fechaGPSMaxima);
  std::optional<FalloUltimaPosicion> fallo;
  auto hecho = plataforma::ReintentarConflictos([&]() -> plataforma::Status {
    fallo.reset();
    return db->EnTransaccion([&](plataforma::Transaccion& tx) -> plataforma::Status {
      fallo = EscribirUltimasPosiciones(tx, una, clave, fechaGPSMaxima);
      if (fallo) return plataforma::Fail(fallo->error);
      return plataforma::Ok();
    });
  });
  if (hecho) return std::nullopt;
  // The statement's own failure keeps where it happened; a failed START TRANSACTION or COMMIT is the write's.
  if (fallo) return fallo;
  return FalloUltimaPosicion{std::move(hecho.error()), false};
}

}  // namespace helper
