/*
 * Requires one optional sign followed only by digits before std::from_chars converts and checks
 * the range; from_chars alone would accept "12a" as 12 and refuse a leading "+".
 */
#include "plataforma/decimal.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace plataforma {

Result<int64_t> ParseInt64(std::string_view text) {
  auto fallo = [text](std::string_view motivo) { return Fail(fmt::format("parsing {:?}: {}", text, motivo)); };
  std::string_view digitos = text;
  const bool negativo = !digitos.empty() && digitos.front() == '-';
  if (!digitos.empty() && (digitos.front() == '+' || negativo)) digitos.remove_prefix(1);
  // A lone "+" or "-" ends here as invalid syntax, since removing the sign leaves nothing.
  if (digitos.empty()) return fallo("invalid syntax");
  for (char c : digitos) {
    if (c < '0' || c > '9') return fallo("invalid syntax");
  }
  // from_chars takes the minus sign itself, so the most negative value parses without overflow.
  const std::string_view numero = negativo ? text : digitos;
  int64_t valor = 0;
  auto [fin, ec] = std::from_chars(numero.data(), numero.data() + numero.size(), valor);
  // "9223372036854775808" passes the digit check and fails here, one past the largest value.
  if (ec == std::errc::result_out_of_range) return fallo("value out of range");
  if (ec != std::errc() || fin != numero.data() + numero.size()) return fallo("invalid syntax");
  return valor;
}

}  // namespace plataforma
