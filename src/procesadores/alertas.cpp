#include "procesadores/alertas.hpp"

#include "plataforma/decimal.hpp"
#include "plataforma/log.hpp"
#include "plataforma/reintento.hpp"
#include "plataforma/value.hpp"

namespace procesadores {

namespace {

// The statement text with the alert database's name in place of its "%s".
std::string conBaseDeAlertas(std::string_view plantilla, std::string_view confDBSistema) {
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

plataforma::Result<bool> EsAlarmaCon(std::string_view dispID, std::string_view evento,
                                     const std::function<plataforma::Result<plataforma::Row>(int64_t)>& consultar) {
  plataforma::LogInfof("ProcesarAlertas: dispID={}, evento={}", plataforma::Ajeno(dispID), plataforma::Ajeno(evento));

  auto numEvento = plataforma::ParseInt64(evento);
  if (!numEvento) {
    plataforma::Logf("Error convirtiendo evento a int: {}", numEvento.error());
    return plataforma::Fail(std::move(numEvento.error()));
  }

  auto falloConsulta = [](plataforma::Error err) {
    plataforma::Logf("Error consultando dispconf_alarma: {}", err);
    return plataforma::Fail(std::move(err));
  };
  auto row = consultar(*numEvento);
  if (!row) {
    if (!row.error().IsNoRows()) return falloConsulta(std::move(row.error()));
    plataforma::LogInfof("No se encontró configuración de alarma para dispID={}, evento={}", plataforma::Ajeno(dispID), *numEvento);
    return false;
  }
  // A NULL or non-integer flag fails the lookup like a failed query; it is not a missing row.
  auto alarma = row->Int(0);
  if (!alarma) return falloConsulta(std::move(alarma.error()));
  if (*alarma != 1) {
    plataforma::LogInfof("No es alarma para dispID={}, evento={}", plataforma::Ajeno(dispID), *numEvento);
    return false;
  }
  return true;
}

plataforma::Result<bool> EsAlarma(const plataforma::DB& alertaDB, std::string_view dispID, std::string_view evento) {
  return EsAlarmaCon(dispID, evento, [&](int64_t numEvento) {
    return alertaDB->QueryRow(query, {plataforma::Value::Text(std::string(dispID)), plataforma::Value::Int(numEvento)});
  });
}

std::string AlertaExisteSQL(std::string_view confDBSistema) { return conBaseDeAlertas(existeSQL, confDBSistema); }

std::vector<plataforma::Value> ParametrosAlerta(const Alerta& alerta) {
  using plataforma::Value;
  return {Value::Text(alerta.dispID),   Value::Text(alerta.fechaGPS), Value::Text(alerta.eventoTexto),
          Value::Text(alerta.evento),   Value::Text(alerta.latitud),  Value::Text(alerta.longitud),
          Value::Text(alerta.completo), Value::Text(alerta.direccion)};
}

plataforma::Status GuardarAlertas(const plataforma::DB& alertaDB, std::string_view confDBSistema,
                                  std::span<const Alerta> alertas) {
  if (alertas.empty()) return plataforma::Ok();
  const std::string sql = plataforma::ConFilas(AlertasInsertSQL(confDBSistema), alertas.size());
  std::vector<plataforma::Value> params;
  params.reserve(alertas.size() * 8);
  for (const auto& alerta : alertas) {
    auto p = ParametrosAlerta(alerta);
    params.insert(params.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
  }
  // One statement, so one commit: all of them or none. A deadlock or certification failure rolled it
  // back: it is sent again.
  auto inserted = plataforma::ReintentarConflictos([&] { return alertaDB->Exec(sql, params); });
  if (!inserted) return plataforma::Fail(std::move(inserted.error()));
  return plataforma::Ok();
}

plataforma::Result<bool> GuardarAlerta(const plataforma::DB& alertaDB, std::string_view confDBSistema,
                                       const Alerta& alerta, bool buscarAntes) {
  using plataforma::Value;
  if (buscarAntes) {
    static_assert(existeSQL.find("%s") != std::string_view::npos);
    auto row = alertaDB->QueryRow(conBaseDeAlertas(existeSQL, confDBSistema),
                                  {Value::Text(alerta.dispID), Value::Text(alerta.fechaGPS), Value::Text(alerta.evento)});
    if (row) return false;
    if (!row.error().IsNoRows()) return plataforma::Fail(std::move(row.error()));
  }
  const std::vector<Value> params = ParametrosAlerta(alerta);
  const std::string sql = AlertasInsertSQL(confDBSistema);
  // A deadlock or certification failure rolled the insert back: it is sent again, never stored twice.
  auto inserted = plataforma::ReintentarConflictos([&] { return alertaDB->Exec(sql, params); });
  if (!inserted) {
    plataforma::Logf("No se pudo guardar la alerta: {}", inserted.error());
    return plataforma::Fail(std::move(inserted.error()));
  }
  return true;
}

plataforma::Status ProcesarAlertas(const plataforma::DB& alertaDB, std::string_view confDBSistema,
                                   std::string_view dispID, std::string_view fechaGPS,
                                   std::string_view eventoTexto, std::string_view evento,
                                   std::string_view latitud, std::string_view longitud,
                                   std::string_view completo, std::string_view direccion) {
  auto alarma = EsAlarma(alertaDB, dispID, evento);
  if (!alarma) return plataforma::Fail(std::move(alarma.error()));
  if (!*alarma) return plataforma::Ok();
  const Alerta alerta{std::string(dispID),   std::string(fechaGPS), std::string(eventoTexto),
                      std::string(evento),   std::string(latitud),  std::string(longitud),
                      std::string(completo), std::string(direccion)};
  auto guardada = GuardarAlerta(alertaDB, confDBSistema, alerta, false);
  if (!guardada) return plataforma::Fail(std::move(guardada.error()));
  return plataforma::Ok();
}

}  // namespace procesadores
