#include "procesadores/alertas.hpp"

#include "plataforma/decimal.hpp"
#include "plataforma/log.hpp"
#include "plataforma/reintento.hpp"
#include "plataforma/value.hpp"

namespace procesadores {

std::string AlertasInsertSQL(std::string_view confDBSistema) {
  constexpr size_t marca = insertSQL.find("%s");
  static_assert(marca != std::string_view::npos);
  std::string sql;
  sql.reserve(insertSQL.size() + confDBSistema.size());
  sql.append(insertSQL.substr(0, marca)).append(confDBSistema).append(insertSQL.substr(marca + 2));
  return sql;
}

plataforma::Status ProcesarAlertas(const plataforma::DB& alertaDB, std::string_view confDBSistema,
                                   std::string_view dispID, std::string_view fechaGPS,
                                   std::string_view eventoTexto, std::string_view evento,
                                   std::string_view latitud, std::string_view longitud,
                                   std::string_view completo, std::string_view direccion) {
  using plataforma::Value;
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
  auto row = alertaDB->QueryRow(query, {Value::Text(std::string(dispID)), Value::Int(*numEvento)});
  if (!row) {
    if (!row.error().IsNoRows()) return falloConsulta(std::move(row.error()));
    plataforma::LogInfof("No se encontró configuración de alarma para dispID={}, evento={}", plataforma::Ajeno(dispID),
                         *numEvento);
    return plataforma::Ok();
  }
  // A NULL or non-integer flag fails the lookup like a failed query; it is not a missing row.
  auto alarma = row->Int(0);
  if (!alarma) return falloConsulta(std::move(alarma.error()));
  if (*alarma != 1) {
    plataforma::LogInfof("No es alarma para dispID={}, evento={}", plataforma::Ajeno(dispID), *numEvento);
    return plataforma::Ok();
  }

  const Value params[] = {Value::Text(std::string(dispID)),    Value::Text(std::string(fechaGPS)),
                          Value::Text(std::string(eventoTexto)), Value::Text(std::string(evento)),
                          Value::Text(std::string(latitud)),     Value::Text(std::string(longitud)),
                          Value::Text(std::string(completo)),    Value::Text(std::string(direccion))};
  const std::string sql = AlertasInsertSQL(confDBSistema);
  // A deadlock or certification failure rolled the insert back: it is sent again, never stored twice.
  auto inserted = plataforma::ReintentarConflictos([&] { return alertaDB->Exec(sql, params); });
  if (!inserted) {
    plataforma::Logf("No se pudo guardar la alerta: {}", inserted.error());
    return plataforma::Fail(std::move(inserted.error()));
  }
  return plataforma::Ok();
}

}  // namespace procesadores
