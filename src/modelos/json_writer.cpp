// The JSON writer: numbers from std::to_chars' shortest digits laid out by the service's own notation rule,
// strings with exactly the escapes the stored form has always had, and generic values walked with an
// explicit stack so that a deeply nested value cannot exhaust the call stack.
#include "modelos/json_writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "modelos/utf8.hpp"

namespace modelos::json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

constexpr uint64_t BytesBelow(uint64_t x, unsigned n) { return (x - kOnes * n) & ~x & kHighBits; }
constexpr uint64_t BytesEqual(uint64_t x, unsigned char c) { return BytesBelow(x ^ (kOnes * c), 1); }

// Bytes that are not copied as they are: escapes, and non-ASCII bytes that need a UTF-8 check.
constexpr bool NeedsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

const unsigned char* FindNeedsCare(const unsigned char* p, const unsigned char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      const uint64_t marks = BytesBelow(x, 0x20) | BytesEqual(x, '"') | BytesEqual(x, '\\') | BytesEqual(x, '<') |
                             BytesEqual(x, '>') | BytesEqual(x, '&') | (x & kHighBits);
      if (marks != 0) return p + (std::countr_zero(marks) >> 3);
      p += 8;
    }
  }
  while (p != end && !NeedsCare(*p)) ++p;
  return p;
}

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

// Members of an object in ascending byte order of their names.
std::vector<uint32_t> SortedMembers(const JsonValue& object) {
  std::vector<uint32_t> order(object.members.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return object.members[a].first < object.members[b].first;
  });
  return order;
}

// Writes a value that holds no other values; false for an object or array.
bool AppendScalar(std::string& out, const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Absent: out += "null"; return true;
    case JsonValue::Kind::Bool: out += value.boolean ? "true" : "false"; return true;
    case JsonValue::Kind::Number: AppendNumber(out, value.number); return true;
    case JsonValue::Kind::Text: AppendString(out, value.text); return true;
    case JsonValue::Kind::Object:
    case JsonValue::Kind::Array: return false;
  }
  return true;
}

// Values with a few decimals, as most coordinates, speeds and voltages have: the smallest count of decimals
// d for which an integer m makes m / 10^d read back as |x| gives the shortest digits. While |x| * 10^d stays
// below 2^49 only the integer nearest to it can qualify, so the digits are also the closest ones, the very
// digits to_chars would give. False when the value is not of this kind.
bool AppendShortDecimal(std::string& out, double value) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-6 && magnitude < 1e15)) return false;
  for (int d = 1; d <= 22; ++d) {
    const double scaled = magnitude * kPowers[d];
    if (scaled >= 0x1p49) return false;
    const auto m = static_cast<int64_t>(scaled + 0.5);
    // Farther than a few units in the last place: no d-decimal number reads back as the value.
    if (std::fabs(static_cast<double>(m) - scaled) > scaled * 0x1p-50) continue;
    if (static_cast<double>(m) / kPowers[d] != magnitude) continue;
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, m);
    const int count = static_cast<int>(res.ptr - digits);
    if (value < 0) out += '-';
    if (count > d) {
      out.append(digits, static_cast<size_t>(count - d));
      out += '.';
      out.append(digits + count - d, static_cast<size_t>(d));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(d - count), '0');
      out.append(digits, static_cast<size_t>(count));
    }
    return true;
  }
  return false;
}

}  // namespace

void AppendInteger(std::string& out, int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void AppendNumber(std::string& out, double value) {
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const double magnitude = std::fabs(value);
  // Whole numbers of up to 2^53 are their own shortest digits.
  if (magnitude < 9007199254740992.0 && value == std::trunc(value)) {
    AppendInteger(out, static_cast<int64_t>(value));
    return;
  }
  if (AppendShortDecimal(out, value)) return;
  // "-d.ddde-XX": the shortest digits and the decimal exponent of the first one.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exponent);

  if (magnitude >= 1e-6 && magnitude < 1e21) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits, static_cast<size_t>(count));
    } else if (point >= count) {
      out.append(digits, static_cast<size_t>(count));
      out.append(static_cast<size_t>(point - count), '0');
    } else {
      out.append(digits, static_cast<size_t>(point));
      out += '.';
      out.append(digits + point, static_cast<size_t>(count - point));
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits + 1, static_cast<size_t>(count - 1));
  }
  out += exponent < 0 ? "e-" : "e+";
  AppendInteger(out, exponent < 0 ? -exponent : exponent);
}

void AppendString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out += '"';
  while (p != end) {
    const auto* run = p;
    p = FindNeedsCare(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    if (*p < 0x80) {
      AppendEscapedAscii(out, *p++);
      continue;
    }
    const size_t n = utf8::SequenceLength(p, end);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out += '"';
}

void AppendValue(std::string& out, const JsonValue& value) {
  if (AppendScalar(out, value)) return;
  struct Frame {
    const JsonValue* container;
    std::vector<uint32_t> order;  // objects only
    size_t next = 0;
  };
  std::vector<Frame> open;
  auto enter = [&](const JsonValue& container) {
    if (container.kind == JsonValue::Kind::Object) {
      out += '{';
      open.push_back(Frame{&container, SortedMembers(container)});
    } else {
      out += '[';
      open.push_back(Frame{&container, {}});
    }
  };
  enter(value);
  while (!open.empty()) {
    Frame& frame = open.back();
    const JsonValue& container = *frame.container;
    const bool object = container.kind == JsonValue::Kind::Object;
    const size_t size = object ? container.members.size() : container.items.size();
    if (frame.next == size) {
      out += object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (frame.next > 0) out += ',';
    const JsonValue* child;
    if (object) {
      const auto& member = container.members[frame.order[frame.next]];
      AppendString(out, member.first);
      out += ':';
      child = &member.second;
    } else {
      child = &container.items[frame.next];
    }
    ++frame.next;
    if (!AppendScalar(out, *child)) enter(*child);  // may move `frame`; not used after this
  }
}

}  // namespace modelos::json
