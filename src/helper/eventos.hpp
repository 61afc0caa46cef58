// Event resolution: the event number of a message (by its report code, else by its boolean "din." inputs)
// and the event text configured for its device, as lookups (their statements and how their answers read)
// that the record's decision asks. Reads lookup tables only; never runs a statement, never logs. Every
// failure reads as "00" or "EVENTO SIN CODIFICAR", except those the caller names as ending the resolution:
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
#include "plataforma/error.hpp"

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

// Which lookup failures end the resolution instead of giving way to a fixed value.
using FalloQueDetiene = std::function<bool(const plataforma::Error&)>;

// The resolution as steps, each one lookup's statement and the reading of its answer, so that a record alone
// and a batch ask the same lookups and read them alike:
//   1. the number by report code (ConsultaNumeroPorReporte, read by NumeroPorReporte);
//   2. when it gives none (SinNumeroDeReporte) and the message's inputs are known, its digital inputs, in
//      runs of up to kEntradasPorConsulta (ConsultaNumeroPorEntradas, read by NumeroPorEntradas), the next
//      run asked only when those before give no number;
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

// The digital-input lookup. Its definition is input by input: the first of the message's inputs, in their
// order, for which "SELECT evento FROM traduccion_subtrama WHERE tipo_trama = ? AND entrada = ? AND valor = ?
// LIMIT 1" (the value bound with its own kind: a boolean reaches the server as 1 or 0) gives a non-empty
// text. One statement gives the same answer for a run of up to kEntradasPorConsulta inputs.
inline constexpr size_t kEntradasPorConsulta = 8192;
// How many runs, so how many statements at most, `entradas` inputs take.
size_t TandasDeEntradas(size_t entradas);
// The statement of the run `tanda` of `entradas`.
plataforma::Consulta ConsultaNumeroPorEntradas(std::string_view reportCode,
                                               std::span<const modelos::EntradaDigital> entradas, size_t tanda);
// The number its rows give: the first input of the run that gives one; nothing when none does, or when the
// statement failed other than in a way `detener` names (the next run is asked); that failure itself.
plataforma::Result<std::optional<std::string>> NumeroPorEntradas(std::span<const modelos::EntradaDigital> entradas,
                                                                 size_t tanda,
                                                                 const plataforma::Result<plataforma::Filas>& filas,
                                                                 const FalloQueDetiene& detener);

}  // namespace helper
