// The generic JSON value: what a member of any shape decodes to (absent, boolean, number, text, object,
// array). Used by the ignition field of the message record and by the event lookup's walk over the raw
// message. Numbers are always doubles here, as the message rules want.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modelos {

// The most values one JSON text may hold, for every decoder here: objects, arrays, strings, numbers,
// booleans and nulls, the outermost value included (member names are not values). A text with more is
// refused like a syntax failure, before it can cost more: decoding a flat array takes about 165 bytes per
// value at its peak, some eighty times the two bytes "0," of text, so a message at the limit costs about
// 3.3 MB however it is written (8 device workers at once: under 30 MB). A real message holds a few hundred.
inline constexpr size_t kMaxJsonValues = 20000;

struct JsonValue {
  enum class Kind { Absent, Bool, Number, Text, Object, Array };

  Kind kind = Kind::Absent;
  bool boolean = false;
  double number = 0;
  std::string text;
  // Object: members by name, each name once (a repeated name keeps its last value); order as first seen.
  std::vector<std::pair<std::string, JsonValue>> members;
  // Array: items in order.
  std::vector<JsonValue> items;

  bool IsBool() const { return kind == Kind::Bool; }
  bool IsTrue() const { return kind == Kind::Bool && boolean; }
};

bool operator==(const JsonValue& a, const JsonValue& b);

// A whole JSON text that must be an object (or null, which gives no members), decoded generically:
// member names exactly as written after escapes. Returns the failure's description, or empty on success.
std::string DecodeJsonObject(std::string_view json, std::vector<std::pair<std::string, JsonValue>>& out);

}  // namespace modelos
