// Event resolution: three lookups on the deployment's tables and the procedure that chains them.
// Nothing here logs or caches; the procedure turns every lookup error into its fixed values, unless the
// caller names it as one that ends the resolution.
#include "helper/eventos.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plataforma/decimal.hpp"

namespace helper {

namespace {

constexpr std::string_view kSelectNumeroPorReporte =
    "SELECT modrep_numeroevento FROM modelos_reportes WHERE modrep_reporte = ? "
    "AND modrep_numeroEvento IS NOT NULL ORDER BY MODREP_FECHAMODIFICA DESC LIMIT 1";

constexpr std::string_view kSelectNumeroPorEntrada =
    "SELECT evento FROM traduccion_subtrama WHERE tipo_trama = ? AND entrada = ? AND valor = ? LIMIT 1";

// Every row of the report code for the inputs named, with the place in the true inputs' list (valor 1)
// or the false inputs' list (valor 0) of the first input the row's entrada is equal to. FIELD compares
// as `entrada = ?` does, in the column's collation ("DIN.1" and "din.1 " are equal to "din.1"), so the
// server says which input a row answers. Each list is padded with NULLs (equal to nothing) to a power
// of two, so that few statement texts exist: {0} and {1} are the lists' placeholders, {2} both lists'.
constexpr std::string_view kSelectNumerosPorEntradas =
    "SELECT id, valor, evento, CASE valor WHEN 1 THEN FIELD(entrada, {0}) WHEN 0 THEN FIELD(entrada, {1}) "
    "ELSE 0 END FROM traduccion_subtrama WHERE tipo_trama = ? AND entrada IN ({2})";

constexpr std::string_view kSelectTextoEvento =
    "SELECT DispConf_Texto FROM dispositivos_configuracion WHERE dispconf_dispid = ? "
    "AND DispConf_NroEvento = ? LIMIT 1";

// The event's text and, from the same row, the device's alarm flag for it: one lookup serves the event
// text and the alert step, so both read the same configuration row.
constexpr std::string_view kSelectConfiguracionEvento =
    "SELECT DispConf_Texto, dispconf_alarma FROM dispositivos_configuracion WHERE dispconf_dispid = ? "
    "AND DispConf_NroEvento = ? LIMIT 1";

// The single column of the first row as text; a NULL is an error like any other.
plataforma::Result<std::string> queryText(const plataforma::DB& db, std::string_view sql,
                                          std::initializer_list<plataforma::Value> params) {
  auto row = db->QueryRow(sql, params);
  if (!row) return plataforma::Fail(std::move(row.error()));
  return row->Text(0);
}

std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// One statement for one run of inputs: the number of the first of them that gives one.
//
// Asked one by one, an input's answer is the first row its lookup reads through the (tipo_trama,
// entrada, valor) key: of the rows equal to it, the one with the lowest id, since the key orders equal
// entries by the primary key. Inputs whose names the collation takes for one (and with the same value)
// read the same rows and get the same answer, so only the first of them in the message's order matters,
// and that is the one FIELD names.
// One statement for one run of inputs, and how to read its rows.
struct Tanda {
  std::string sql;
  std::vector<plataforma::Value> params;
  std::vector<size_t> verdaderas, falsas;  // places in the run's inputs, by value
};

Tanda tandaDe(std::string_view reportCode, std::span<const modelos::EntradaDigital> entradas) {
  Tanda t;
  for (size_t i = 0; i < entradas.size(); ++i) (entradas[i].valor ? t.verdaderas : t.falsas).push_back(i);
  const size_t ancho = std::bit_ceil(std::max(t.verdaderas.size(), t.falsas.size()));
  t.params.reserve(4 * ancho + 1);
  auto lista = [&](const std::vector<size_t>& lugares) {
    for (size_t k = 0; k < ancho; ++k) {
      t.params.push_back(k < lugares.size() ? plataforma::Value::Text(entradas[lugares[k]].nombre)
                                            : plataforma::Value::Null());
    }
  };
  lista(t.verdaderas);
  lista(t.falsas);
  t.params.push_back(plataforma::Value::Text(std::string(reportCode)));
  lista(t.verdaderas);
  lista(t.falsas);
  t.sql = fmt::format(kSelectNumerosPorEntradas, placeholders(ancho), placeholders(ancho), placeholders(2 * ancho));
  return t;
}

// The number of the first input of the run that gives one, from the rows of its statement. `columna` is
// where the statement's own columns begin.
std::optional<std::string> primerNumero(const Tanda& t, size_t entradas, std::span<const plataforma::Row* const> rows,
                                        size_t columna) {
  // For each input FIELD names: its first row's id and number (NULL: none).
  struct Primera {
    int64_t id = INT64_MAX;
    std::optional<std::string> evento;
  };
  std::vector<Primera> primeras(entradas);
  for (const plataforma::Row* row : rows) {
    auto id = row->Int(columna);
    auto valor = row->Int(columna + 1);
    auto lugar = row->Int(columna + 3);
    if (!id || !valor || !lugar || *lugar < 1) continue;
    const auto& lugares = *valor == 1 ? t.verdaderas : t.falsas;
    if (static_cast<size_t>(*lugar) > lugares.size()) continue;
    Primera& p = primeras[lugares[static_cast<size_t>(*lugar) - 1]];
    if (*id >= p.id) continue;
    p.id = *id;
    p.evento = row->IsNull(columna + 2) ? std::nullopt : std::optional<std::string>(*row->Text(columna + 2));
  }
  for (auto& p : primeras) {
    if (p.evento && !p.evento->empty()) return std::move(p.evento);
  }
  return std::nullopt;
}

// One statement for one run of inputs: the number of the first of them that gives one.
//
// Asked one by one, an input's answer is the first row its lookup reads through the (tipo_trama,
// entrada, valor) key: of the rows equal to it, the one with the lowest id, since the key orders equal
// entries by the primary key. Inputs whose names the collation takes for one (and with the same value)
// read the same rows and get the same answer, so only the first of them in the message's order matters,
// and that is the one FIELD names.
plataforma::Result<std::optional<std::string>> numeroDeUnaTanda(plataforma::Sentencias& db,
                                                                std::string_view reportCode,
                                                                std::span<const modelos::EntradaDigital> entradas) {
  const Tanda t = tandaDe(reportCode, entradas);
  auto rows = db.Query(t.sql, t.params);
  if (!rows) return plataforma::Fail(std::move(rows.error()));
  std::vector<const plataforma::Row*> punteros;
  for (const auto& row : *rows) punteros.push_back(&row);
  return primerNumero(t, entradas.size(), punteros, 0);
}

bool ningunoDetiene(const plataforma::Error&) { return false; }

// A lookup's text answer; a failure that does not stop the record (no row, a NULL) reads as `sinValor`.
plataforma::Result<std::string> textoO(const plataforma::Result<plataforma::Row>& fila, const FalloQueDetiene& detener,
                                       std::string_view sinValor) {
  auto texto = fila ? fila->Text(0) : plataforma::Result<std::string>(plataforma::Fail(fila.error()));
  if (texto) return texto;
  if (detener(texto.error())) return plataforma::Fail(std::move(texto.error()));
  return std::string(sinValor);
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
  return queryText(db, kSelectTextoEvento, {plataforma::Value::Text(std::string(ident)), plataforma::Value::Int(*number)});
}

plataforma::Consulta ConsultaNumeroPorReporte(std::string_view reportCode) {
  return {std::string(kSelectNumeroPorReporte), {plataforma::Value::Text(std::string(reportCode))}};
}

plataforma::Consulta ConsultaConfiguracionEvento(std::string_view ident, int64_t numero) {
  return {std::string(kSelectConfiguracionEvento),
          {plataforma::Value::Text(std::string(ident)), plataforma::Value::Int(numero)}};
}

plataforma::Result<std::string> NumeroPorReporte(const plataforma::Result<plataforma::Row>& fila,
                                                 const FalloQueDetiene& detener) {
  return textoO(fila, detener, kEventoSinNumero);
}

std::optional<int64_t> NumeroConfigurable(std::string_view eventNumber) {
  auto numero = plataforma::ParseInt64(eventNumber);
  if (!numero) return std::nullopt;
  return *numero;
}

plataforma::Result<std::string> DescripcionDe(const plataforma::Result<plataforma::Row>& fila,
                                              const FalloQueDetiene& detener) {
  return textoO(fila, detener, kEventoSinCodificar);
}

plataforma::Result<std::optional<std::string>> NumeroPorEntradas(plataforma::Sentencias& db,
                                                                 std::string_view reportCode,
                                                                 std::span<const modelos::EntradaDigital> entradas,
                                                                 const FalloQueDetiene& detener) {
  for (size_t desde = 0; desde < entradas.size(); desde += kEntradasPorConsulta) {
    const size_t n = std::min(kEntradasPorConsulta, entradas.size() - desde);
    auto numero = numeroDeUnaTanda(db, reportCode, entradas.subspan(desde, n));
    if (!numero) {
      if (detener(numero.error())) return plataforma::Fail(std::move(numero.error()));
      continue;
    }
    if (*numero) return numero;
  }
  return std::optional<std::string>{};
}

plataforma::Result<std::vector<std::optional<std::string>>> NumerosPorEntradasEnConjunto(
    plataforma::Sentencias& db, std::span<const PeticionEntradas> peticiones, const FalloQueDetiene& detener) {
  std::vector<std::optional<std::string>> numeros(peticiones.size());
  std::string sql;
  std::vector<plataforma::Value> params;
  std::vector<Tanda> tandas(peticiones.size());
  for (size_t i = 0; i < peticiones.size(); ++i) {
    const auto& p = peticiones[i];
    if (p.entradas.empty()) continue;
    if (p.entradas.size() > kEntradasPorConsulta) {
      // More inputs than one statement takes: asked on its own, run by run.
      auto numero = NumeroPorEntradas(db, p.reportCode, p.entradas, detener);
      if (!numero) return plataforma::Fail(std::move(numero.error()));
      numeros[i] = std::move(*numero);
      continue;
    }
    tandas[i] = tandaDe(p.reportCode, p.entradas);
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "(SELECT ? AS lugar_, " + tandas[i].sql.substr(std::string_view("SELECT ").size()) + ")";
    params.push_back(plataforma::Value::Int(static_cast<int64_t>(i)));
    params.insert(params.end(), tandas[i].params.begin(), tandas[i].params.end());
  }
  if (sql.empty()) return numeros;
  auto rows = db.Query(sql, params);
  if (!rows) return plataforma::Fail(std::move(rows.error()));
  std::vector<std::vector<const plataforma::Row*>> porPeticion(peticiones.size());
  for (const auto& row : *rows) {
    auto lugar = row.Int(0);
    if (lugar && *lugar >= 0 && static_cast<size_t>(*lugar) < peticiones.size()) {
      porPeticion[static_cast<size_t>(*lugar)].push_back(&row);
    }
  }
  for (size_t i = 0; i < peticiones.size(); ++i) {
    if (tandas[i].sql.empty()) continue;
    numeros[i] = primerNumero(tandas[i], peticiones[i].entradas.size(), porPeticion[i], 1);
  }
  return numeros;
}

plataforma::Result<Evento> ResolverEvento(const modelos::FlespiData& data,
                                          const std::optional<std::span<const modelos::EntradaDigital>>& entradas,
                                          const plataforma::DB& srcDB, const plataforma::DB& alertaDB,
                                          const FalloQueDetiene& detener) {
  auto numero = NumeroPorReporte(plataforma::Consultar(*srcDB, ConsultaNumeroPorReporte(data.ReportCode)), detener);
  if (!numero) return plataforma::Fail(std::move(numero.error()));
  Evento evento;
  evento.eventNumber = std::move(*numero);
  if (SinNumeroDeReporte(evento.eventNumber) && entradas) {
    auto porEntradas = NumeroPorEntradas(*srcDB, data.ReportCode, *entradas, detener);
    if (!porEntradas) return plataforma::Fail(std::move(porEntradas.error()));
    if (*porEntradas) evento.eventNumber = std::move(**porEntradas);
  }
  evento.eventDescription = std::string(kEventoSinCodificar);
  if (auto n = NumeroConfigurable(evento.eventNumber)) {
    auto texto = DescripcionDe(plataforma::Consultar(*alertaDB, ConsultaConfiguracionEvento(data.Ident, *n)), detener);
    if (!texto) return plataforma::Fail(std::move(texto.error()));
    evento.eventDescription = std::move(*texto);
  }
  return evento;
}

Evento ResolverEvento(const modelos::FlespiData& data, std::span<const modelos::EntradaDigital> entradas,
                      const plataforma::DB& srcDB, const plataforma::DB& alertaDB) {
  return *ResolverEvento(data, std::optional<std::span<const modelos::EntradaDigital>>(entradas), srcDB, alertaDB,
                         ningunoDetiene);
}

}  // namespace helper
