// A statement parameter with the kind the caller chose: null, 64-bit integer, 64-bit float, text,
// time value or boolean. Each kind reaches the server as itself; nothing here renders a value into SQL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "plataforma/error.hpp"

namespace plataforma {

// An instant: seconds since the Unix epoch plus nanoseconds (0..999,999,999). The zero time value is
// distinct from the epoch and is sent as "0000-00-00".
struct TimeValue {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;
  bool zero = false;

  static TimeValue Zero() { return TimeValue{0, 0, true}; }
  static TimeValue FromUnix(int64_t seconds, int32_t nanos = 0) { return TimeValue{seconds, nanos, false}; }
};

// The text a time value is sent as: UTC "YYYY-MM-DD HH:MM:SS[.fraction]", the date alone at exactly
// UTC midnight, "0000-00-00" for the zero time; a year outside 1..9999 is an error.
Result<std::string> RenderTimeUTC(const TimeValue& t);

class Value {
 public:
  enum class Kind { Null, Int, Float, Text, Time, Bool };

  static Value Null() { return Value(std::monostate{}); }
  static Value Int(int64_t v) { return Value(v); }
  static Value Float(double v) { return Value(v); }
  static Value Text(std::string v) { return Value(std::move(v)); }
  static Value Time(TimeValue v) { return Value(v); }
  static Value Bool(bool v) { return Value(v); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  const TimeValue& AsTime() const { return std::get<TimeValue>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }

 private:
  using Storage = std::variant<std::monostate, int64_t, double, std::string, TimeValue, bool>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

}  // namespace plataforma
