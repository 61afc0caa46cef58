#include "procesadores/integracion.hpp"

#include <iterator>
#include <optional>

#include "plataforma/log.hpp"
#include "plataforma/reintento.hpp"

namespace procesadores {

namespace {

using plataforma::Value;

// True only for a stored report with a positive idreporte; whatever fails here leaves the decision to
// the insert, so the error is dropped.
bool yaReportado(const plataforma::DB& db, const ReporteIntegracion& r) {
  auto row = db->QueryRow(queryDup, {Value::Text(r.idDisp), Value::Text(r.nroMensaje)});
  if (!row) return false;
  auto existe = row->Int(0);
  return existe && *existe > 0;
}

}  // namespace

plataforma::Result<std::optional<std::string>> EmpresaIntegradoraDe(const std::string& idDisp,
                                                                    plataforma::Result<plataforma::Row> row) {
  auto sinEmpresa = [&](const auto& causa) {
    plataforma::LogInfof("No se encontró empresa integradora para {}: {}", plataforma::Ajeno(idDisp), causa);
    return std::optional<std::string>();
  };
  if (!row && !row.error().IsNoRows()) {
    // A failed lookup is an error line, also in a quiet log.
    plataforma::Logf("No se encontró empresa integradora para {}: {}", plataforma::Ajeno(idDisp), row.error());
    return plataforma::Fail(std::move(row.error()));
  }
  if (!row) return sinEmpresa(row.error());
  auto empresa = row->Text(0);
  if (!empresa) return sinEmpresa(empresa.error());
  if (empresa->empty() || *empresa == "null") return sinEmpresa("<nil>");
  return std::optional<std::string>(std::move(*empresa));
}

plataforma::Result<std::optional<std::string>> BuscarEmpresaIntegradora(const plataforma::DB& alertaDB,
                                                                        const std::string& idDisp) {
  return EmpresaIntegradoraDe(idDisp, alertaDB->QueryRow(queryEmpresa, {Value::Text(idDisp)}));
}

bool YaReportadoEn(const std::optional<plataforma::Row>& row) {
  if (!row) return false;
  auto existe = row->Int(0);
  return existe && *existe > 0;
}

std::vector<plataforma::Value> ParametrosReporte(const ReporteIntegracion& reporte, std::string empresaIntegrador) {
  return {
      Value::Text(reporte.idDisp),      Value::Time(reporte.fechaGPS),   Value::Float(reporte.velocidad),
      Value::Float(reporte.rumbo),      Value::Float(reporte.latitud),   Value::Float(reporte.longitud),
      Value::Text(reporte.evento),      Value::Text(reporte.eventoTexto), reporte.entradas,
      Value::Float(reporte.edadHoras),  Value::Text(reporte.completo),   Value::Text(reporte.puerto),
      Value::Text(reporte.pc),          Value::Text(reporte.nroMensaje), Value::Text(reporte.val1),
      Value::Text(reporte.val2),        Value::Text(reporte.val3),       Value::Text(reporte.direccion),
      Value::Text(reporte.ignicion),    Value::Text(std::move(empresaIntegrador)),
  };
}

plataforma::Status GuardarReportesIntegracion(plataforma::Transaccion& tx,
                                              std::span<const std::vector<plataforma::Value>> reportes) {
  if (reportes.empty()) return plataforma::Ok();
  std::vector<Value> params;
  params.reserve(reportes.size() * 20);
  for (const auto& r : reportes) params.insert(params.end(), r.begin(), r.end());
  auto inserted = tx.Exec(plataforma::ConFilas(queryInsert, reportes.size()), params);
  if (!inserted) return plataforma::Fail(std::move(inserted.error()));
  return plataforma::Ok();
}

plataforma::Result<bool> GuardarReporteIntegracion(const plataforma::DB& db, const ReporteIntegracion& reporte,
                                                   std::string empresaIntegrador) {
  if (yaReportado(db, reporte)) {
    plataforma::LogInfof("Reporte integración duplicado para {} nroMensaje {}", plataforma::Ajeno(reporte.idDisp), reporte.nroMensaje);
    return false;
  }

  const std::vector<Value> params = ParametrosReporte(reporte, std::move(empresaIntegrador));
  // A deadlock or certification failure rolled the insert back: it is sent again, never stored twice.
  auto inserted = plataforma::ReintentarConflictos([&] { return db->Exec(queryInsert, params); });
  if (!inserted) {
    plataforma::Logf("Error insertando reporte integración para {}: {}", plataforma::Ajeno(reporte.idDisp), inserted.error());
    return plataforma::Fail(std::move(inserted.error()));
  }
  plataforma::LogInfof("Integración guardada para {}", plataforma::Ajeno(reporte.idDisp));
  return true;
}

plataforma::Status ProcesarIntegracion(const plataforma::DB& db, const ReporteIntegracion& reporte,
                                       const plataforma::DB& alertaDB) {
  auto empresa = BuscarEmpresaIntegradora(alertaDB, reporte.idDisp);
  if (!empresa || !*empresa) return plataforma::Ok();
  auto guardado = GuardarReporteIntegracion(db, reporte, std::move(**empresa));
  if (!guardado) return plataforma::Fail(std::move(guardado.error()));
  return plataforma::Ok();
}

}  // namespace procesadores
