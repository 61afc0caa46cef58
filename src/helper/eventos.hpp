// Event resolution: the event number of a message (by its report code, else by its boolean "din." inputs)
// and the event text configured for its device. Reads lookup tables only; never writes, never logs. Every
// failure becomes "00" or "EVENTO SIN CODIFICAR", except those the caller names as ending the resolution:
// a server that could not answer now must not leave a stored message with the fixed values.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modelos/flespi_data.hpp"
#include "plataforma/db.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"

namespace helper {

// The number used when the report code gives none; a stored "00" counts as none too.
inline constexpr std::string_view kEventoSinNumero = "00";
// The text used when the device has no usable text for the event.
inline constexpr std::string_view kEventoSinCodificar = "EVENTO SIN CODIFICAR";

// The event's number and text, as every table written for the message stores them.
struct Evento {
  std::string eventNumber;
  std::string eventDescription;
};

// The number of the latest modelos_reportes row for the report code whose number is not NULL.
// No such row is the no-rows error.
plataforma::Result<std::string> GetEventNumber(const plataforma::DB& db, std::string_view reportCode);

// The number traduccion_subtrama gives to one digital input in one state; `valor` is bound with its own
// kind (a boolean reaches the server as 1 or 0). The definition that NumeroPorEntradas answers for many
// inputs at once.
plataforma::Result<std::string> GetEventNumberFromTraduccionValor(const plataforma::DB& db,
                                                                  std::string_view reportCode,
                                                                  std::string_view entrada,
                                                                  const plataforma::Value& valor);

// The number of the first of `entradas`, in their order, for which GetEventNumberFromTraduccionValor
// gives a non-empty text; nothing when none does. The same answer as asking input by input, in one
// statement for up to kEntradasPorConsulta inputs (the next ones are asked only when those give none). A
// failed statement counts as no number from its inputs.
inline constexpr size_t kEntradasPorConsulta = 8192;
std::optional<std::string> NumeroPorEntradas(const plataforma::DB& db, std::string_view reportCode,
                                             std::span<const modelos::EntradaDigital> entradas);

// The text the device's configuration gives to the event. `eventNumber` must read as a decimal 64-bit
// integer ("05" is 5); otherwise the result is an error and no query is made. An empty text is a result.
plataforma::Result<std::string> GetEventDescription(const plataforma::DB& db, std::string_view ident,
                                                    std::string_view eventNumber);

// Which lookup failures end the resolution instead of giving way to a fixed value.
using FalloQueDetiene = std::function<bool(const plataforma::Error&)>;

// Resolves the number and text of one message from its record and its digital inputs (as its decoding
// gave them). A lookup that fails in a way `detener` names ends the resolution with that failure; any
// other failure (a missing row among them) gives way to the fixed values.
plataforma::Result<Evento> ResolverEvento(const modelos::FlespiData& data,
                                          std::span<const modelos::EntradaDigital> entradas,
                                          const plataforma::DB& srcDB, const plataforma::DB& alertaDB,
                                          const FalloQueDetiene& detener);

// The lookups of ResolverEvento by their statements, for a caller that asked them for many messages at once.
inline constexpr std::string_view kConsultaNumeroPorReporte =
    "SELECT modrep_numeroevento FROM modelos_reportes WHERE modrep_reporte = ? "
    "AND modrep_numeroEvento IS NOT NULL ORDER BY MODREP_FECHAMODIFICA DESC LIMIT 1";
// The event's text and, from the same row, the device's alarm flag for it.
inline constexpr std::string_view kConsultaTextoYAlarma =
    "SELECT DispConf_Texto, dispconf_alarma FROM dispositivos_configuracion WHERE dispconf_dispid = ? "
    "AND DispConf_NroEvento = ? LIMIT 1";

// ResolverEvento with its answers given: `numeroPorReporte` is GetEventNumber's outcome for the message's
// report code, `texto` gives GetEventDescription's for a parsed event number. The din.* inputs are still
// asked on `srcDB` when the report code gives no number.
plataforma::Result<Evento> ResolverEventoCon(const modelos::FlespiData& data,
                                             std::span<const modelos::EntradaDigital> entradas,
                                             plataforma::Result<std::string> numeroPorReporte,
                                             const plataforma::DB& srcDB,
                                             const std::function<plataforma::Result<std::string>(int64_t)>& texto,
                                             const FalloQueDetiene& detener);

// The digital-input lookup (NumeroPorEntradas) of many messages as one statement: each message's answer,
// as asking it alone would give, in the order asked. A message with no inputs gets none without a
// statement. Any failure of the statement is returned: the caller asks message by message then.
struct PeticionEntradas {
  std::string_view reportCode;
  std::span<const modelos::EntradaDigital> entradas;
};
plataforma::Result<std::vector<std::optional<std::string>>> NumerosPorEntradasEnConjunto(
    const plataforma::DB& db, std::span<const PeticionEntradas> peticiones, const FalloQueDetiene& detener);

// Whether the event number from the report code leaves the digital inputs to be asked.
inline bool SinNumeroDeReporte(std::string_view eventNumber) {
  return eventNumber == kEventoSinNumero || eventNumber.empty();
}

// The event number alone, as ResolverEventoCon finds it.
plataforma::Result<std::string> NumeroDeEventoCon(const modelos::FlespiData& data,
                                                  std::span<const modelos::EntradaDigital> entradas,
                                                  plataforma::Result<std::string> numeroPorReporte,
                                                  const plataforma::DB& srcDB, const FalloQueDetiene& detener);

// GetEventDescription's number check, then `texto` for the parsed number.
plataforma::Result<std::string> DescripcionCon(std::string_view eventNumber,
                                               const std::function<plataforma::Result<std::string>(int64_t)>& texto);

// The same with no failure ending it: cannot fail.
Evento ResolverEvento(const modelos::FlespiData& data, std::span<const modelos::EntradaDigital> entradas,
                      const plataforma::DB& srcDB, const plataforma::DB& alertaDB);

}  // namespace helper
