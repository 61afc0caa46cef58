// The JSON reader's building blocks: a cursor over one text that accepts exactly the RFC 8259 grammar and
// describes every failure with its byte offset. Skipping a value validates it without allocating and without
// recursion; nesting deeper than kMaxDepth, and a text of more than kMaxJsonValues values, are refused rather
// than followed. Private to modelos.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modelos/json_value.hpp"

namespace modelos::json {

// Open objects and arrays allowed around any point of a text; the outermost value counts as one.
inline constexpr int kMaxDepth = 10000;

struct Reader {
  const char* begin;
  const char* pos;
  const char* end;
  // The first syntax failure: the step that meets it returns false, as does every caller above it, and
  // the text is refused as a whole.
  std::string failure;
  // Values begun so far, against kMaxJsonValues.
  size_t values = 0;

  explicit Reader(std::string_view text)
      : begin(text.data()), pos(text.data()), end(text.data() + text.size()) {}
  size_t Offset(const char* at) const { return static_cast<size_t>(at - begin); }
};

inline void SkipSpace(Reader& r) {
  while (r.pos != r.end && (*r.pos == ' ' || *r.pos == '\n' || *r.pos == '\r' || *r.pos == '\t')) ++r.pos;
}

// What a value is, told by its first byte; type failures name it.
enum class Kind { Invalid, Null, Boolean, Number, String, Object, Array };
inline Kind KindOf(char first) {
  switch (first) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Boolean;
    case '"': return Kind::String;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '-': return Kind::Number;
    default: return first >= '0' && first <= '9' ? Kind::Number : Kind::Invalid;
  }
}
std::string_view KindName(Kind kind);

// Syntax failures; each records its description in r.failure and returns false.
bool FailAt(Reader& r, const char* at, std::string_view context);  // "invalid character 'x' <context>"
bool FailEnd(Reader& r);                                           // the text stopped inside a value
bool FailDepth(Reader& r, const char* at);
bool FailValues(Reader& r, const char* at);

// Counts the value that begins at `at`; false (and a failure) once the text holds more than kMaxJsonValues.
// Every value is counted once, where it begins, by whichever step reads or skips it.
inline bool CountValue(Reader& r, const char* at) { return ++r.values <= kMaxJsonValues || FailValues(r, at); }

// After the whole value: only whitespace may follow.
bool ExpectEnd(Reader& r);

// Strings; r.pos is at the opening quote and ends past the closing one. Invalid UTF-8 bytes and unpaired
// surrogate escapes each become one U+FFFD in what is read.
bool SkipString(Reader& r);
bool ReadString(Reader& r, std::string& out);  // replaces out's contents
// A member name folded by Unicode simple case folding, for matching against ASCII keys of at most
// kFoldedNameCap bytes: the folded bytes zero-padded in `words` (memory order), and `len` their count, or
// -1 when the name folds to something longer or not ASCII (it then matches no such key).
inline constexpr int kFoldedNameCap = 32;
struct FoldedName {
  uint64_t words[kFoldedNameCap / 8];
  int len;
};
bool ReadFoldedName(Reader& r, FoldedName& out);

// A member name into `name`, then the colon; r.pos is at the name's opening quote and ends at the value.
bool ReadMemberName(Reader& r, std::string& name);

// Numbers; r.pos is at the minus sign or first digit. Scanning also gathers what the fast conversions need.
struct NumberToken {
  const char* begin;
  const char* end;
  bool integral;     // optional minus and digits only: no fraction, no exponent
  bool negative;
  bool truncated;    // more than 19 digits: `mantissa` holds only the first 19
  uint64_t mantissa;  // the digits, fraction included, as one integer
  int64_t exponent;   // the value is mantissa * 10^exponent (unless truncated)
};
bool ScanNumber(Reader& r, NumberToken& out);
// False when the value is outside the 64-bit signed range (the token must be integral).
bool NumberToInt64(const NumberToken& token, int64_t& out);
// The nearest double; false when the magnitude is beyond the largest finite double. Values too small for
// a double become zero of the same sign.
bool NumberToDouble(const NumberToken& token, double& out);
// "number 12.5", shortened when the literal is long, for type failure descriptions.
std::string NumberFound(const NumberToken& token);

// true, false or null; r.pos is at its first letter.
bool SkipLiteral(Reader& r, std::string_view word);

// Skips one value at r.pos (whitespace before it already skipped), validating it. `depth` is the number
// of objects and arrays already open around it.
bool SkipValue(Reader& r, int depth);
// The same, also refusing what ReadAnyValue would refuse (a number beyond the largest finite double, as a
// type failure in `typeFailure` when still empty): ReadAnyValue's verdict without building the value.
bool CheckAnyValue(Reader& r, int depth, std::string& typeFailure, std::string_view where);

// Generic decoding, in json_value.cpp: one value at r.pos into `out` (which should be absent), objects
// with repeated names merged. A number beyond the largest finite double is a type failure: it is left
// absent, decoding goes on, and the first such failure is described in `typeFailure` (when still empty)
// as a failure to store it in `where`.
bool ReadAnyValue(Reader& r, int depth, JsonValue& out, std::string& typeFailure, std::string_view where);
// Keeps one member per name: the position where the name was first seen, the value it was given last.
void MergeRepeatedMembers(std::vector<std::pair<std::string, JsonValue>>& members);

// "cannot store <found> in <where> (<target>) at offset N".
std::string TypeFailureText(std::string_view found, std::string_view where, std::string_view target,
                            size_t offset);

}  // namespace modelos::json
