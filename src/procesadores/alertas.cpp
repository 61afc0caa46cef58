/*
 * Works out from a lookup's answer whether an event is an alarm, and builds the duplicate check
 * and the insert for alert rows. The functions either give a query or read a row already fetched;
 * InsertarAlertas alone sends a statement, through the Sentencias it is handed. Both statements
 * get the database name spliced into their text, while the alert's own values travel as bound
 * parameters. Nothing is kept between calls.
 */
#include "procesadores/alertas.hpp"

#include "plataforma/decimal.hpp"
#include "plataforma/value.hpp"

namespace procesadores {

namespace {

// The statement text with the alert database's name in place of its "%s".
std::string conBaseDeAlertas(std::string_view plantilla, std::string_view confDBSistema) {
  // Replaces the first mark only. Without one, marca + 2 would wrap round from npos to 1 and
  // append the template again from its second character, so both callers check for the mark at
  // compile time.
  const size_t marca = plantilla.find("%s");
  std::string sql;
  sql.reserve(plantilla.size() + confDBSistema.size());
  sql.append(plantilla.substr(0, marca)).append(confDBSistema).append(plantilla.substr(marca + 2));
  return sql;
}

}  // namespace

std::string AlertasInsertSQL(std::string_view confDBSistema) {
  static_assert(insertSQL.find("%s") != std::string_view::npos);
  return conBaseDeAlertas(insertSQL, confDBSistema);
}

plataforma::Result<int64_t> NumeroDeEvento(std::string_view evento) { return plataforma::ParseInt64(evento); }

RespuestaAlarma AlarmaDeEventoInvalido(plataforma::Error error) {
  return {Alarma::EventoInvalido, 0, std::move(error)};
}

RespuestaAlarma LeerAlarma(int64_t numEvento, const plataforma::Result<plataforma::Row>& fila, size_t columna) {
  if (!fila) {
    // No row is an answer in itself, so it carries no error; other failures keep theirs.
    if (fila.error().IsNoRows()) return {Alarma::SinConfiguracion, numEvento, std::nullopt};
    return {Alarma::FalloConsulta, numEvento, fila.error()};
  }
  // A NULL or non-integer flag fails the lookup like a failed query; it is not a missing row.
  auto alarma = fila->Int(columna);
  if (!alarma) return {Alarma::FalloConsulta, numEvento, std::move(alarma.error())};
  return {*alarma == 1 ? Alarma::EsAlarma : Alarma::NoEsAlarma, numEvento, std::nullopt};
}

plataforma::Consulta ConsultaAlertaGuardada(std::string_view confDBSistema, const Alerta& alerta) {
  static_assert(kAlertaGuardada.find("%s") != std::string_view::npos);
  using plataforma::Value;
  return {conBaseDeAlertas(kAlertaGuardada, confDBSistema),
          {Value::Text(alerta.dispID), Value::Text(alerta.fechaGPS), Value::Text(alerta.evento)}};
}

plataforma::Result<bool> AlertaGuardadaEn(const plataforma::Result<plataforma::Row>& fila) {
  if (fila) return true;
  if (fila.error().IsNoRows()) return false;
  return plataforma::Fail(fila.error());
}

plataforma::Status InsertarAlertas(plataforma::Sentencias& alertaDB, std::string_view confDBSistema,
                                   std::span<const Alerta> alertas) {
  using plataforma::Value;
  if (alertas.empty()) return plataforma::Ok();
  const std::string una = AlertasInsertSQL(confDBSistema);
  std::vector<Value> params;
  params.reserve(alertas.size() * 8);
  for (const auto& a : alertas) {
    // Follows the placeholders of insertSQL: eventoTexto comes before evento, and NOW() takes no
    // value, so nine columns need eight values a row and 3 alerts bind 24.
    params.insert(params.end(), {Value::Text(a.dispID), Value::Text(a.fechaGPS), Value::Text(a.eventoTexto),
                                 Value::Text(a.evento), Value::Text(a.latitud), Value::Text(a.longitud),
                                 Value::Text(a.completo), Value::Text(a.direccion)});
  }
  auto inserted = alertaDB.Exec(alertas.size() == 1 ? una : plataforma::ConFilas(una, alertas.size()), params);
  if (!inserted) return plataforma::Fail(std::move(inserted.error()));
  return plataforma::Ok();
}

}  // namespace procesadores
