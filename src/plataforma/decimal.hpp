// Strict decimal integers, as event numbers are written: an optional "+" or "-", one or more digits and
// nothing else, within the signed 64-bit range; leading zeros are allowed.
#pragma once

#include <cstdint>
#include <string_view>

#include "plataforma/error.hpp"

namespace plataforma {

// The value, or an error reading `parsing "12a": invalid syntax` or `parsing "...": value out of range`
// (the text is quoted and escaped, so a line break in it cannot split a log line).
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace plataforma
