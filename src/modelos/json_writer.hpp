// The JSON writer: the one way this service writes a number, a text or a generic value, byte for byte,
// because the written text is stored and compared. It never fails and never recurses into nested values.
// Private to modelos.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "modelos/json_value.hpp"

namespace modelos::json {

void AppendInteger(std::string& out, int64_t value);

// Shortest digits that read back as the same double; plain notation when 1e-6 <= |x| < 1e21, else
// exponent notation (1e-7, 1.2345e-7, 1e+21). Zero is 0 and negative zero -0. Infinities and NaN, which
// decoding never yields, are written null.
void AppendNumber(std::string& out, double value);

// A quoted string: \" \\ \b \f \n \r \t, \u00xx for other control characters, \u003c \u003e \u0026 for
// < > &, \u2028 \u2029, and \ufffd for each byte that is not part of valid UTF-8; all else as is.
void AppendString(std::string& out, std::string_view text);

// Absent as null; objects with their members sorted by name in byte order, at every level.
void AppendValue(std::string& out, const JsonValue& value);

}  // namespace modelos::json
