// What a statement gives back: the rows of a query, read by column as text or integer, and the counts of
// a statement without rows. Values only: a row holds copies of its columns' texts, so nothing here touches
// a session; a NULL is never read as an empty text or a zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plataforma/error.hpp"

namespace plataforma {

// One result row. Columns are read by index; a NULL read as text or integer is an error.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> cols) : cols_(std::move(cols)) {}

  size_t size() const { return cols_.size(); }
  bool IsNull(size_t i) const { return !cols_.at(i).has_value(); }
  // The column's text as the server sent it; an integer column gives its decimal digits.
  Result<std::string> Text(size_t i) const;
  // The same, moved out of the row (which is left with an empty text there): a long text is not copied.
  Result<std::string> TakeText(size_t i);
  // The column as a signed 64-bit integer; NULL or anything but an integer's text is an error.
  Result<int64_t> Int(size_t i) const;

 private:
  std::vector<std::optional<std::string>> cols_;
};

struct ExecResult {
  uint64_t affectedRows = 0;
  uint64_t lastInsertId = 0;
  unsigned warnings = 0;  // the warnings and notes the server counted for the statement (SHOW WARNINGS)
};

}  // namespace plataforma
