/*
 * Builds the company lookup and the duplicate check, reads their answers, and inserts integration
 * reports. The company LeerEmpresa returns is what a report's empresa field holds.
 * InsertarReportes does not look for duplicates itself, so ReporteGuardadoEn has to be consulted
 * before it.
 */
#include "procesadores/integracion.hpp"

#include <iterator>
#include <optional>


namespace procesadores {

namespace {

using plataforma::Value;

// Keeps the order of the 20 placeholders in queryInsert: values are bound by position, so two
// swapped texts would compile and land in the wrong columns. The constant 4 falls between val3 and
// direccion and takes no value.
void ponerParametros(std::vector<Value>& params, const ReporteIntegracion& r) {
  params.insert(params.end(),
                {Value::Text(r.idDisp), Value::Time(r.fechaGPS), Value::Float(r.velocidad), Value::Float(r.rumbo),
                 Value::Float(r.latitud), Value::Float(r.longitud), Value::Text(r.evento), Value::Text(r.eventoTexto),
                 r.entradas, Value::Float(r.edadHoras), Value::Text(r.completo), Value::Text(r.puerto),
                 Value::Text(r.pc), Value::Text(r.nroMensaje), Value::Text(r.val1), Value::Text(r.val2),
                 Value::Text(r.val3), Value::Text(r.direccion), Value::Text(r.ignicion), Value::Text(r.empresa)});
}

}  // namespace

plataforma::Consulta ConsultaEmpresa(std::string_view idDisp) {
  return {std::string(queryEmpresa), {Value::Text(std::string(idDisp))}, queryEmpresas};
}

RespuestaEmpresa LeerEmpresa(const plataforma::Result<plataforma::Row>& fila) {
  if (!fila) {
    RespuestaEmpresa r{std::nullopt, std::nullopt, fila.error().message};
    if (!fila.error().IsNoRows()) r.fallo = fila.error();
    return r;
  }
  auto empresa = fila->Text(0);
  // A column that cannot be read as text, such as a NULL, counts as no company: motivo says why
  // and fallo stays empty.
  if (!empresa) return {std::nullopt, std::nullopt, empresa.error().message};
  if (empresa->empty() || *empresa == "null") return {std::nullopt, std::nullopt, "<nil>"};
  return {std::move(*empresa), std::nullopt, ""};
}

plataforma::Consulta ConsultaReporteGuardado(std::string_view idDisp, std::string_view nroMensaje) {
  return {std::string(queryDup), {Value::Text(std::string(idDisp)), Value::Text(std::string(nroMensaje))}};
}

bool ReporteGuardadoEn(const plataforma::Result<plataforma::Row>& fila) {
  // A failed check reads as not stored, so an error here does not hold the report back.
  if (!fila) return false;
  auto existe = fila->Int(0);
  return existe && *existe > 0;
}

plataforma::Status InsertarReportes(plataforma::Sentencias& db, std::span<const ReporteIntegracion> reportes) {
  if (reportes.empty()) return plataforma::Ok();
  std::vector<Value> params;
  params.reserve(reportes.size() * 20);
  for (const auto& r : reportes) ponerParametros(params, r);
  auto inserted = db.Exec(reportes.size() == 1 ? std::string(queryInsert) : plataforma::ConFilas(queryInsert, reportes.size()),
                          params);
  if (!inserted) return plataforma::Fail(std::move(inserted.error()));
  return plataforma::Ok();
}

}  // namespace procesadores
