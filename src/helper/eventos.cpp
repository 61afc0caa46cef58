// Event resolution: the lookups on the deployment's event tables, their statements and the reading of their
// answers. Nothing here runs a statement, logs or caches.
#include "helper/eventos.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plataforma/decimal.hpp"

namespace helper {

namespace {

constexpr std::string_view kSelectNumeroPorReporte =
    "SELECT modrep_numeroevento FROM modelos_reportes WHERE modrep_reporte = ? "
    "AND modrep_numeroEvento IS NOT NULL ORDER BY MODREP_FECHAMODIFICA DESC LIMIT 1";

// Every row of the report code for the inputs named, with the place in the true inputs' list (valor 1)
// or the false inputs' list (valor 0) of the first input the row's entrada is equal to. FIELD compares
// as `entrada = ?` does, in the column's collation ("DIN.1" and "din.1 " are equal to "din.1"), so the
// server says which input a row answers. Each list is padded with NULLs (equal to nothing) to a power
// of two, so that few statement texts exist: {0} and {1} are the lists' placeholders, {2} both lists'.
constexpr std::string_view kSelectNumerosPorEntradas =
    "SELECT id, valor, evento, CASE valor WHEN 1 THEN FIELD(entrada, {0}) WHEN 0 THEN FIELD(entrada, {1}) "
    "ELSE 0 END FROM traduccion_subtrama WHERE tipo_trama = ? AND entrada IN ({2})";

// The event's text and, from the same row, the device's alarm flag for it: one lookup serves the event
// text and the alert step, so both read the same configuration row.
constexpr std::string_view kSelectConfiguracionEvento =
    "SELECT DispConf_Texto, dispconf_alarma FROM dispositivos_configuracion WHERE dispconf_dispid = ? "
    "AND DispConf_NroEvento = ? LIMIT 1";

// The same for many devices and events at once (a batch's set form, see plataforma::Consulta): each place's
// ident and number compared as the lookup alone compares its parameters, and its rows in the order of the
// key the lookup reads them through (equal keys by id), so that a place's first row is the lookup's row.
constexpr std::string_view kSelectConfiguracionesEvento =
    "SELECT p.lugar_, c.DispConf_Texto, c.dispconf_alarma FROM ({lugares}) AS p "
    "INNER JOIN dispositivos_configuracion AS c ON c.dispconf_dispid = ELT(p.lugar_ + 1, {claves}) "
    "AND c.DispConf_NroEvento = CAST(ELT(p.lugar_ + 1, {claves2}) AS SIGNED) ORDER BY p.lugar_, c.dispconf_id";

std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// One run of inputs by value: the places of the true inputs and of the false ones, which the statement's
// FIELD lists name in that order.
struct Tanda {
  std::vector<size_t> verdaderas, falsas;
};

Tanda tandaDe(std::span<const modelos::EntradaDigital> entradas) {
  Tanda t;
  for (size_t i = 0; i < entradas.size(); ++i) (entradas[i].valor ? t.verdaderas : t.falsas).push_back(i);
  return t;
}

std::span<const modelos::EntradaDigital> entradasDeTanda(std::span<const modelos::EntradaDigital> entradas, size_t tanda) {
  const size_t desde = std::min(entradas.size(), tanda * kEntradasPorConsulta);
  return entradas.subspan(desde, std::min(kEntradasPorConsulta, entradas.size() - desde));
}

// The number of the first input of the run that gives one, from the rows of its statement.
//
// Asked one by one, an input's answer is the first row its lookup reads through the (tipo_trama,
// entrada, valor) key: of the rows equal to it, the one with the lowest id, since the key orders equal
// entries by the primary key. Inputs whose names the collation takes for one (and with the same value)
// read the same rows and get the same answer, so only the first of them in the message's order matters,
// and that is the one FIELD names.
std::optional<std::string> primerNumero(const Tanda& t, size_t entradas, const plataforma::Filas& rows) {
  // For each input FIELD names: its first row's id and number (NULL: none).
  struct Primera {
    int64_t id = INT64_MAX;
    std::optional<std::string> evento;
  };
  std::vector<Primera> primeras(entradas);
  for (const plataforma::Row& row : rows) {
    auto id = row.Int(0);
    auto valor = row.Int(1);
    auto lugar = row.Int(3);
    if (!id || !valor || !lugar || *lugar < 1) continue;
    const auto& lugares = *valor == 1 ? t.verdaderas : t.falsas;
    if (static_cast<size_t>(*lugar) > lugares.size()) continue;
    Primera& p = primeras[lugares[static_cast<size_t>(*lugar) - 1]];
    if (*id >= p.id) continue;
    p.id = *id;
    p.evento = row.IsNull(2) ? std::nullopt : std::optional<std::string>(*row.Text(2));
  }
  for (auto& p : primeras) {
    if (p.evento && !p.evento->empty()) return std::move(p.evento);
  }
  return std::nullopt;
}

// A lookup's text answer; a failure that does not stop the record (no row, a NULL) reads as `sinValor`.
plataforma::Result<std::string> textoO(const plataforma::Result<plataforma::Row>& fila, const FalloQueDetiene& detener,
                                       std::string_view sinValor) {
  auto texto = fila ? fila->Text(0) : plataforma::Result<std::string>(plataforma::Fail(fila.error()));
  if (texto) return texto;
  if (detener(texto.error())) return plataforma::Fail(std::move(texto.error()));
  return std::string(sinValor);
}

}  // namespace

plataforma::Consulta ConsultaNumeroPorReporte(std::string_view reportCode) {
  return {std::string(kSelectNumeroPorReporte), {plataforma::Value::Text(std::string(reportCode))}};
}

plataforma::Consulta ConsultaConfiguracionEvento(std::string_view ident, int64_t numero) {
  return {std::string(kSelectConfiguracionEvento),
          {plataforma::Value::Text(std::string(ident)), plataforma::Value::Int(numero)},
          kSelectConfiguracionesEvento};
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

size_t TandasDeEntradas(size_t entradas) { return (entradas + kEntradasPorConsulta - 1) / kEntradasPorConsulta; }

plataforma::Consulta ConsultaNumeroPorEntradas(std::string_view reportCode,
                                               std::span<const modelos::EntradaDigital> entradas, size_t tanda) {
  const auto run = entradasDeTanda(entradas, tanda);
  const Tanda t = tandaDe(run);
  const size_t ancho = std::bit_ceil(std::max(t.verdaderas.size(), t.falsas.size()));
  plataforma::Consulta c;
  c.params.reserve(4 * ancho + 1);
  auto lista = [&](const std::vector<size_t>& lugares) {
    for (size_t k = 0; k < ancho; ++k) {
      c.params.push_back(k < lugares.size() ? plataforma::Value::Text(run[lugares[k]].nombre)
                                            : plataforma::Value::Null());
    }
  };
  lista(t.verdaderas);
  lista(t.falsas);
  c.params.push_back(plataforma::Value::Text(std::string(reportCode)));
  lista(t.verdaderas);
  lista(t.falsas);
  c.sql = fmt::format(kSelectNumerosPorEntradas, placeholders(ancho), placeholders(ancho), placeholders(2 * ancho));
  return c;
}

plataforma::Result<std::optional<std::string>> NumeroPorEntradas(std::span<const modelos::EntradaDigital> entradas,
                                                                 size_t tanda,
                                                                 const plataforma::Result<plataforma::Filas>& filas,
                                                                 const FalloQueDetiene& detener) {
  if (!filas) {
    if (detener(filas.error())) return plataforma::Fail(filas.error());
    return std::optional<std::string>{};
  }
  const auto run = entradasDeTanda(entradas, tanda);
  return primerNumero(tandaDe(run), run.size(), *filas);
}

}  // namespace helper
