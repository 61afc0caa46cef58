// Event resolution: the event number of a message (by its report code, else by its boolean "din." inputs)
// and the event text configured for its device. Reads lookup tables only; never writes, never logs. Every
// failure becomes "00" or "EVENTO SIN CODIFICAR", except those the caller names as ending the resolution:
// a server that could not answer now must not leave a stored message with the fixed values.
#pragma once

#include <functional>
#include <optional>
#include <vector>
#include <span>
#include <string>
#include <string_view>

#include "modelos/flespi_data.hpp"
#include "plataforma/consultas_en_conjunto.hpp"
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

// The text the device's configuration gives to the event. `eventNumber` must read as a decimal 64-bit
// integer ("05" is 5); otherwise the result is an error and no query is made. An empty text is a result.
plataforma::Result<std::string> GetEventDescription(const plataforma::DB& db, std::string_view ident,
                                                    std::string_view eventNumber);

// Which lookup failures end the resolution instead of giving way to a fixed value.
using FalloQueDetiene = std::function<bool(const plataforma::Error&)>;

// The resolution as steps, each the reading of one lookup's answer, so that a record alone and a batch ask
// the same lookups and read them alike:
//   1. the number by report code (ConsultaNumeroPorReporte, read by NumeroPorReporte);
//   2. when it gives none (SinNumeroDeReporte) and the message's inputs are known, its digital inputs
//      (NumeroPorEntradas alone, NumerosPorEntradasEnConjunto for many messages);
//   3. for a number that reads as an integer (NumeroConfigurable), the device's configuration of the event
//      (ConsultaConfiguracionEvento), whose text DescripcionDe reads and whose alarm flag the alert step
//      reads (procesadores::LeerAlarma).
plataforma::Consulta ConsultaNumeroPorReporte(std::string_view reportCode);
plataforma::Consulta ConsultaConfiguracionEvento(std::string_view ident, int64_t numero);

// The number the report code's lookup gives: its text (which may be "00" or empty); "00" for a failure
// (no row included); the failure itself when `detener` names it.
plataforma::Result<std::string> NumeroPorReporte(const plataforma::Result<plataforma::Row>& fila,
                                                 const FalloQueDetiene& detener);

// Whether the event number from the report code leaves the digital inputs to be asked.
inline bool SinNumeroDeReporte(std::string_view eventNumber) {
  return eventNumber == kEventoSinNumero || eventNumber.empty();
}

// The event number as the configuration is asked for it: nothing when it does not read as a decimal
// 64-bit integer ("05" is 5), and then no configuration is asked.
std::optional<int64_t> NumeroConfigurable(std::string_view eventNumber);

// The text the configuration row gives: its text (an empty one too); "EVENTO SIN CODIFICAR" for no row, a
// NULL or any failure but one that `detener` names, which is returned.
plataforma::Result<std::string> DescripcionDe(const plataforma::Result<plataforma::Row>& fila,
                                              const FalloQueDetiene& detener);

// The number of the first of `entradas`, in their order, for which GetEventNumberFromTraduccionValor gives
// a non-empty text; nothing when none does. The same answer as asking input by input, in one statement for
// up to kEntradasPorConsulta inputs (the next ones are asked only when those give none). A failed statement
// that `detener` names ends the walk with its failure; any other counts as no number from its inputs.
inline constexpr size_t kEntradasPorConsulta = 8192;
plataforma::Result<std::optional<std::string>> NumeroPorEntradas(plataforma::Sentencias& db,
                                                                 std::string_view reportCode,
                                                                 std::span<const modelos::EntradaDigital> entradas,
                                                                 const FalloQueDetiene& detener);

// The digital-input lookup of many messages as one statement: each message's answer, as NumeroPorEntradas
// alone would give it, in the order asked. A message with no inputs gets none without a statement. Any
// failure of the statement is returned.
struct PeticionEntradas {
  std::string_view reportCode;
  std::span<const modelos::EntradaDigital> entradas;
};
plataforma::Result<std::vector<std::optional<std::string>>> NumerosPorEntradasEnConjunto(
    plataforma::Sentencias& db, std::span<const PeticionEntradas> peticiones, const FalloQueDetiene& detener);

// The whole resolution for one message, its lookups asked one by one: a lookup that fails in a way
// `detener` names ends it with that failure; any other failure (a missing row among them) gives way to the
// fixed values. Without `entradas` (the message's generic decoding failed) the inputs are not asked.
plataforma::Result<Evento> ResolverEvento(const modelos::FlespiData& data,
                                          const std::optional<std::span<const modelos::EntradaDigital>>& entradas,
                                          const plataforma::DB& srcDB, const plataforma::DB& alertaDB,
                                          const FalloQueDetiene& detener);

// The same with no failure ending it: cannot fail.
Evento ResolverEvento(const modelos::FlespiData& data, std::span<const modelos::EntradaDigital> entradas,
                      const plataforma::DB& srcDB, const plataforma::DB& alertaDB);

}  // namespace helper
