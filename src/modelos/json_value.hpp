// The generic JSON value: what a member of any shape decodes to (absent, boolean, number, text, object,
// array). Used by the ignition field of the message record and by the event lookup's walk over the raw
// message. Numbers are always doubles here, as the message rules want.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modelos {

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
