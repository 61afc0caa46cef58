// Reading a result row's columns as the service's types, with the errors a caller logs: a NULL, a column
// that is not there, or a text that is not an integer. Never turns a NULL into a value.
#include "plataforma/row.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace plataforma {

Result<std::string> Row::Text(size_t i) const {
  if (i >= cols_.size()) return Fail(fmt::format("sql: column index {} out of range", i));
  if (!cols_[i]) {
    return Fail(MakeError(fmt::format("sql: Scan error on column index {}: converting NULL to string is unsupported", i),
                          ErrorKind::NullValue));
  }
  return *cols_[i];
}

Result<std::string> Row::TakeText(size_t i) {
  if (i >= cols_.size() || !cols_[i]) return Text(i);  // its errors
  return std::move(*cols_[i]);
}

Result<int64_t> Row::Int(size_t i) const {
  if (i >= cols_.size()) return Fail(fmt::format("sql: column index {} out of range", i));
  if (!cols_[i]) {
    return Fail(MakeError(fmt::format("sql: Scan error on column index {}: converting NULL to int64 is unsupported", i),
                          ErrorKind::NullValue));
  }
  const std::string& s = *cols_[i];
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Fail(fmt::format("sql: Scan error on column index {}: converting \"{}\" to int64: invalid syntax", i, s));
  }
  return v;
}

}  // namespace plataforma
