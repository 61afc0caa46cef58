// Event resolution: three lookups on the deployment's tables and the procedure that chains them.
// Nothing here logs or caches; the procedure turns every lookup error into its fixed values, unless the
// caller names it as one that ends the resolution.
#include "helper/eventos.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "modelos/json_value.hpp"
#include "plataforma/decimal.hpp"

namespace helper {

namespace {

constexpr std::string_view kSelectNumeroPorReporte =
    "SELECT modrep_numeroevento FROM modelos_reportes WHERE modrep_reporte = ? "
    "AND modrep_numeroEvento IS NOT NULL ORDER BY MODREP_FECHAMODIFICA DESC LIMIT 1";

constexpr std::string_view kSelectNumeroPorEntrada =
    "SELECT evento FROM traduccion_subtrama WHERE tipo_trama = ? AND entrada = ? AND valor = ? LIMIT 1";

constexpr std::string_view kSelectTextoEvento =
    "SELECT DispConf_Texto FROM dispositivos_configuracion WHERE dispconf_dispid = ? "
    "AND DispConf_NroEvento = ? LIMIT 1";

// The single column of the first row as text; a NULL is an error like any other.
plataforma::Result<std::string> queryText(const plataforma::DB& db, std::string_view sql,
                                          std::initializer_list<plataforma::Value> params) {
  auto row = db->QueryRow(sql, params);
  if (!row) return plataforma::Fail(std::move(row.error()));
  return row->Text(0);
}

bool isDigitalInput(const std::string& key, const modelos::JsonValue& value) {
  return key.size() > kPrefijoEntrada.size() && key.starts_with(kPrefijoEntrada) && value.IsBool();
}

// The first non-empty number that a boolean "din." key of the raw message gives; `fallback` when none does
// or the raw text is not a JSON object. A lookup failure that `detener` names ends the walk.
plataforma::Result<std::string> numberFromDigitalInputs(const plataforma::DB& srcDB, std::string_view reportCode,
                                                        std::string_view rawJSON, std::string fallback,
                                                        const FalloQueDetiene& detener) {
  std::vector<std::pair<std::string, modelos::JsonValue>> members;
  if (!modelos::DecodeJsonObject(rawJSON, members).empty()) return fallback;

  for (const auto& [key, value] : members) {
    if (!isDigitalInput(key, value)) continue;
    auto number = GetEventNumberFromTraduccionValor(srcDB, reportCode, key, plataforma::Value::Bool(value.boolean));
    if (number && !number->empty()) return std::move(*number);
    if (!number && detener(number.error())) return plataforma::Fail(std::move(number.error()));
  }
  return fallback;
}

}  // namespace

plataforma::Result<std::string> GetEventNumber(const plataforma::DB& db, std::string_view reportCode) {
  return queryText(db, kSelectNumeroPorReporte, {plataforma::Value::Text(std::string(reportCode))});
}

plataforma::Result<std::string> GetEventNumberFromTraduccionValor(const plataforma::DB& db,
                                                                  std::string_view reportCode,
                                                                  std::string_view entrada,
                                                                  const plataforma::Value& valor) {
  return queryText(db, kSelectNumeroPorEntrada,
                   {plataforma::Value::Text(std::string(reportCode)), plataforma::Value::Text(std::string(entrada)),
                    valor});
}

plataforma::Result<std::string> GetEventDescription(const plataforma::DB& db, std::string_view ident,
                                                    std::string_view eventNumber) {
  auto number = plataforma::ParseInt64(eventNumber);
  if (!number) {
    return plataforma::Fail(fmt::format("eventNumber no es un número válido: {}", number.error()));
  }
  return queryText(db, kSelectTextoEvento,
                   {plataforma::Value::Text(std::string(ident)), plataforma::Value::Int(*number)});
}

plataforma::Result<Evento> ResolverEvento(const modelos::FlespiData& data, std::string_view rawJSON,
                                          const plataforma::DB& srcDB, const plataforma::DB& alertaDB,
                                          const FalloQueDetiene& detener) {
  Evento evento;

  auto number = GetEventNumber(srcDB, data.ReportCode);
  if (!number && detener(number.error())) return plataforma::Fail(std::move(number.error()));
  evento.eventNumber = number ? std::move(*number) : std::string(kEventoSinNumero);

  if (evento.eventNumber == kEventoSinNumero || evento.eventNumber.empty()) {
    auto porEntradas = numberFromDigitalInputs(srcDB, data.ReportCode, rawJSON, std::move(evento.eventNumber), detener);
    if (!porEntradas) return plataforma::Fail(std::move(porEntradas.error()));
    evento.eventNumber = std::move(*porEntradas);
  }

  auto description = GetEventDescription(alertaDB, data.Ident, evento.eventNumber);
  if (!description && detener(description.error())) return plataforma::Fail(std::move(description.error()));
  evento.eventDescription = description ? std::move(*description) : std::string(kEventoSinCodificar);
  return evento;
}

Evento ResolverEvento(const modelos::FlespiData& data, std::string_view rawJSON, const plataforma::DB& srcDB,
                      const plataforma::DB& alertaDB) {
  return *ResolverEvento(data, rawJSON, srcDB, alertaDB, [](const plataforma::Error&) { return false; });
}

}  // namespace helper
