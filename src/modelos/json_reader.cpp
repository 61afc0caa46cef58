// The JSON reader: strict scanning of strings, numbers and literals, failure descriptions, and the
// allocation-free skipper, which walks nested values with a bit per open container instead of recursing,
// so no input can exhaust the stack; it stops at kMaxDepth open containers.
#include "modelos/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "modelos/utf8.hpp"

namespace modelos::json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Marks, for any 8 bytes, each byte below n (n <= 0x80). Only the lowest mark is reliable: a borrow can
// mark bytes above a true mark, never below one.
constexpr uint64_t BytesBelow(uint64_t x, unsigned n) { return (x - kOnes * n) & ~x & kHighBits; }
constexpr uint64_t BytesEqual(uint64_t x, unsigned char c) { return BytesBelow(x ^ (kOnes * c), 1); }

// Lower-cases the ASCII letters among 8 bytes that are all below 0x80 (no sum carries into the next byte).
constexpr uint64_t LowerAscii(uint64_t x) {
  const uint64_t atLeastA = x + kOnes * (0x80 - 'A');
  const uint64_t aboveZ = x + kOnes * (0x80 - 'Z' - 1);
  return x | (((atLeastA ^ aboveZ) & kHighBits) >> 2);
}

#if defined(__SSE2__)
// The 16 bytes at p, each cleared unless its index (0 to 31, from `indexes`) is below n (at most 32).
__m128i LoadBelow(const char* p, __m128i indexes, size_t n) {
  const __m128i keep = _mm_cmplt_epi8(indexes, _mm_set1_epi8(static_cast<char>(n)));
  return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), keep);
}

// Lower-cases the ASCII letters among 16 bytes that are all below 0x80.
__m128i LowerAscii(__m128i x) {
  const __m128i upper =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
  return _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

// Bytes that end a plain run inside a string: the quote, the backslash and the control characters.
constexpr bool IsStringSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

const char* FindStringSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, lastControl), x);  // x <= 0x1F, unsigned
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      const uint64_t marks = BytesEqual(x, '"') | BytesEqual(x, '\\') | BytesBelow(x, 0x20);
      if (marks != 0) return p + (std::countr_zero(marks) >> 3);
      p += 8;
    }
  }
  while (p != end && !IsStringSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool AllAscii(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if ((x & kHighBits) != 0) return false;
    p += 8;
  }
  while (p != end) {
    if (static_cast<unsigned char>(*p++) >= 0x80) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p, or -1 when they are not all there and valid.
int32_t Hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

std::string CharText(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 15], '\''};
}

// Walks the string at r.pos, handing its content to the sink as raw byte runs (still to be checked for
// UTF-8) and as code points from escapes (always scalar values).
template <class Sink>
bool WalkString(Reader& r, Sink& sink) {
  const char* p = r.pos + 1;
  for (;;) {
    const char* run = p;
    p = FindStringSpecial(p, r.end);
    if (p != run) sink.Raw(run, p);
    if (p == r.end) return FailEnd(r);
    if (*p == '"') {
      r.pos = p + 1;
      return true;
    }
    if (*p != '\\') return FailAt(r, p, "in string literal");
    if (p + 1 == r.end) return FailEnd(r);
    char32_t cp;
    switch (p[1]) {
      case '"': cp = '"'; break;
      case '\\': cp = '\\'; break;
      case '/': cp = '/'; break;
      case 'b': cp = '\b'; break;
      case 'f': cp = '\f'; break;
      case 'n': cp = '\n'; break;
      case 'r': cp = '\r'; break;
      case 't': cp = '\t'; break;
      case 'u': {
        const int32_t v = Hex4(p + 2, r.end);
        if (v < 0) {
          for (const char* q = p + 2; q != p + 6; ++q) {
            if (q == r.end) return FailEnd(r);
            if (HexDigit(*q) < 0) return FailAt(r, q, "in \\u hexadecimal character escape");
          }
        }
        p += 6;
        cp = static_cast<char32_t>(v);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate counts only together with an immediately following escaped low surrogate;
          // anything else leaves it unpaired, and the next escape is read on its own.
          const int32_t low = r.end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? Hex4(p + 2, r.end) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
            p += 6;
          } else {
            cp = utf8::kReplacement;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = utf8::kReplacement;
        }
        sink.CodePoint(cp);
        continue;
      }
      default: return FailAt(r, p + 1, "in string escape code");
    }
    sink.CodePoint(cp);
    p += 2;
  }
}

struct SkipSink {
  void Raw(const char*, const char*) {}
  void CodePoint(char32_t) {}
};

struct TextSink {
  std::string& out;

  void Raw(const char* p, const char* end) {
    if (AllAscii(p, end)) {
      out.append(p, end);
      return;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const auto* uend = reinterpret_cast<const unsigned char*>(end);
    while (u != uend) {
      const auto* start = u;
      while (u != uend && *u < 0x80) ++u;
      if (u != start) out.append(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(u));
      if (u == uend) break;
      const size_t n = utf8::SequenceLength(u, uend);
      if (n == 0) {
        utf8::Append(out, utf8::kReplacement);
        ++u;
      } else {
        out.append(reinterpret_cast<const char*>(u), n);
        u += n;
      }
    }
  }
  void CodePoint(char32_t cp) { utf8::Append(out, cp); }
};

// Only U+017F (long s) and U+212A (Kelvin sign) fold to ASCII letters under simple case folding; every
// other non-ASCII code point folds to something non-ASCII, so a name holding one matches no ASCII key.
int FoldToAscii(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? static_cast<int>(cp + ('a' - 'A')) : static_cast<int>(cp);
  if (cp == 0x17F) return 's';
  if (cp == 0x212A) return 'k';
  return -1;
}

struct FoldSink {
  char* buf;
  int cap;
  int len = 0;  // -1 once the name can match no ASCII key

  void Put(int c) {
    if (len < 0) return;
    if (c < 0 || len == cap) {
      len = -1;
      return;
    }
    buf[len++] = static_cast<char>(c);
  }
  void Raw(const char* p, const char* end) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const auto* uend = reinterpret_cast<const unsigned char*>(end);
    while (u != uend && len >= 0) {
      if (*u < 0x80) {
        Put(FoldToAscii(*u++));
        continue;
      }
      const size_t n = utf8::SequenceLength(u, uend);
      Put(n == 0 ? -1 : FoldToAscii(utf8::Decode(u, n)));
      u += n == 0 ? 1 : n;
    }
  }
  void CodePoint(char32_t cp) { Put(FoldToAscii(cp)); }
};

bool SkipMemberName(Reader& r) {
  if (r.pos == r.end) return FailEnd(r);
  if (*r.pos != '"') return FailAt(r, r.pos, "looking for beginning of object key string");
  if (!SkipString(r)) return false;
  SkipSpace(r);
  if (r.pos == r.end) return FailEnd(r);
  if (*r.pos != ':') return FailAt(r, r.pos, "after object key");
  ++r.pos;
  SkipSpace(r);
  return true;
}

}  // namespace

bool ReadMemberName(Reader& r, std::string& name) {
  if (r.pos == r.end) return FailEnd(r);
  if (*r.pos != '"') return FailAt(r, r.pos, "looking for beginning of object key string");
  if (!ReadString(r, name)) return false;
  SkipSpace(r);
  if (r.pos == r.end) return FailEnd(r);
  if (*r.pos != ':') return FailAt(r, r.pos, "after object key");
  ++r.pos;
  SkipSpace(r);
  return true;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::Invalid: break;
  }
  return "invalid value";
}

bool FailAt(Reader& r, const char* at, std::string_view context) {
  if (r.failure.empty()) {
    r.failure = "invalid character " + CharText(static_cast<unsigned char>(*at)) + " " + std::string(context) +
                " at offset " + std::to_string(r.Offset(at));
  }
  return false;
}

bool FailEnd(Reader& r) {
  if (r.failure.empty()) r.failure = "unexpected end of JSON input at offset " + std::to_string(r.Offset(r.end));
  return false;
}

bool FailDepth(Reader& r, const char* at) {
  if (r.failure.empty()) {
    r.failure = "exceeded max depth of " + std::to_string(kMaxDepth) + " nested objects and arrays at offset " +
                std::to_string(r.Offset(at));
  }
  return false;
}

bool FailValues(Reader& r, const char* at) {
  if (r.failure.empty()) {
    r.failure = "exceeded max of " + std::to_string(kMaxJsonValues) + " values at offset " +
                std::to_string(r.Offset(at));
  }
  return false;
}

bool ExpectEnd(Reader& r) {
  SkipSpace(r);
  if (r.pos != r.end) return FailAt(r, r.pos, "after top-level value");
  return true;
}

bool SkipString(Reader& r) {
  SkipSink sink;
  return WalkString(r, sink);
}

bool ReadString(Reader& r, std::string& out) {
  out.clear();
  // Fast path: no escapes and nothing to check but ASCII.
  const char* p = FindStringSpecial(r.pos + 1, r.end);
  if (p != r.end && *p == '"' && AllAscii(r.pos + 1, p)) {
    out.assign(r.pos + 1, p);
    r.pos = p + 1;
    return true;
  }
  TextSink sink{out};
  return WalkString(r, sink);
}

bool ReadFoldedName(Reader& r, FoldedName& out) {
  // Fast path: plain ASCII without escapes, lower-cased many bytes at a time.
  const char* p = r.pos + 1;
  const char* q = FindStringSpecial(p, r.end);
  if (q != r.end && *q == '"') {
    const size_t n = static_cast<size_t>(q - p);
    if (n <= kFoldedNameCap) {
#if defined(__SSE2__)
      if (r.end - p >= kFoldedNameCap) {
        // 32 bytes straight from the text, those past the name cleared, lower-cased in two registers.
        const __m128i lo = LoadBelow(p, _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), n);
        const __m128i hi =
            LoadBelow(p + 16, _mm_setr_epi8(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31), n);
        if (_mm_movemask_epi8(_mm_or_si128(lo, hi)) == 0) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out.words), LowerAscii(lo));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out.words + 2), LowerAscii(hi));
          out.len = static_cast<int>(n);
          r.pos = q + 1;
          return true;
        }
      }
#endif
      // Near the end of the text (or without SSE2): the same, a word at a time.
      uint64_t w[4] = {0, 0, 0, 0};
      std::memcpy(w, p, n);
      if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) == 0) {
        for (size_t i = 0; i < 4; ++i) out.words[i] = LowerAscii(w[i]);
        out.len = static_cast<int>(n);
        r.pos = q + 1;
        return true;
      }
    } else if (AllAscii(p, q)) {
      out.len = -1;
      r.pos = q + 1;
      return true;
    }
  }
  char buf[kFoldedNameCap];
  FoldSink sink{buf, kFoldedNameCap};
  if (!WalkString(r, sink)) return false;
  out.len = sink.len;
  std::memset(out.words, 0, sizeof out.words);
  if (sink.len > 0) std::memcpy(out.words, buf, static_cast<size_t>(sink.len));
  return true;
}

bool ScanNumber(Reader& r, NumberToken& out) {
  const char* p = r.pos;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  out.begin = r.pos;
  out.integral = true;
  out.negative = false;
  out.truncated = false;
  out.mantissa = 0;
  out.exponent = 0;
  int kept = 0;  // digits held in the mantissa
  auto take = [&](char c, bool fraction) {
    if (kept < 19) {
      out.mantissa = out.mantissa * 10 + static_cast<uint64_t>(c - '0');
      ++kept;
      if (fraction) --out.exponent;
    } else {
      out.truncated = true;
      if (!fraction) ++out.exponent;
    }
  };
  if (*p == '-') {
    out.negative = true;
    ++p;
    if (p == r.end) return FailEnd(r);
  }
  if (*p == '0') {
    ++p;
  } else if (digit(*p)) {
    while (p != r.end && digit(*p)) take(*p++, false);
  } else {
    return FailAt(r, p, "in numeric literal");
  }
  if (p != r.end && *p == '.') {
    out.integral = false;
    ++p;
    if (p == r.end) return FailEnd(r);
    if (!digit(*p)) return FailAt(r, p, "after decimal point in numeric literal");
    while (p != r.end && digit(*p)) take(*p++, true);
  }
  if (p != r.end && (*p == 'e' || *p == 'E')) {
    out.integral = false;
    ++p;
    bool negativeExponent = false;
    if (p != r.end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
    if (p == r.end) return FailEnd(r);
    if (!digit(*p)) return FailAt(r, p, "in exponent of numeric literal");
    int64_t e = 0;
    for (; p != r.end && digit(*p); ++p) e = std::min<int64_t>(e * 10 + (*p - '0'), 1'000'000'000);
    out.exponent += negativeExponent ? -e : e;
  }
  out.end = p;
  r.pos = p;
  return true;
}

bool NumberToInt64(const NumberToken& token, int64_t& out) {
  // An integral literal has no leading zeros, so more than 19 digits is always beyond the range.
  if (!token.integral || token.truncated) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (token.mantissa > kMax + (token.negative ? 1 : 0)) return false;
  out = token.negative ? static_cast<int64_t>(0 - token.mantissa) : static_cast<int64_t>(token.mantissa);
  return true;
}

bool NumberToDouble(const NumberToken& token, double& out) {
  // Exact fast path: a mantissa and a power of ten that are both exact doubles give a correctly rounded
  // quotient or product.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!token.truncated && token.mantissa <= (uint64_t{1} << 53) && token.exponent >= -22 && token.exponent <= 22) {
    double v = static_cast<double>(token.mantissa);
    v = token.exponent < 0 ? v / kPowers[-token.exponent] : v * kPowers[token.exponent];
    out = token.negative ? -v : v;
    return true;
  }
  double v;
  const auto res = std::from_chars(token.begin, token.end, v);
  if (res.ec == std::errc() && res.ptr == token.end) {
    if (std::isinf(v)) return false;
    out = v;
    return true;
  }
  // Out of range either way: tell overflow (refused) from underflow (zero) by the decimal exponent of the
  // first significant digit.
  const char* p = token.begin;
  const bool negative = *p == '-';
  if (negative) ++p;
  int64_t lead = 0;
  bool found = false;
  int64_t intDigits = 0;
  for (; p != token.end && *p >= '0' && *p <= '9'; ++p, ++intDigits) {
    if (!found && *p != '0') {
      found = true;
      lead = -intDigits;  // corrected below once the integer part's length is known
    }
  }
  if (found) {
    lead += intDigits - 1;
  } else if (p != token.end && *p == '.') {
    int64_t k = 0;
    for (++p; p != token.end && *p >= '0' && *p <= '9'; ++p) {
      ++k;
      if (!found && *p != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  while (p != token.end && *p != 'e' && *p != 'E') ++p;
  if (p != token.end) {
    ++p;
    const bool negExp = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    int64_t e = 0;
    for (; p != token.end; ++p) e = std::min<int64_t>(e * 10 + (*p - '0'), 1'000'000'000);
    lead += negExp ? -e : e;
  }
  if (found && lead >= 0) return false;
  out = negative ? -0.0 : 0.0;
  return true;
}

std::string NumberFound(const NumberToken& token) {
  constexpr size_t kShown = 40;
  const std::string_view text(token.begin, static_cast<size_t>(token.end - token.begin));
  if (text.size() <= kShown) return "number " + std::string(text);
  return "number " + std::string(text.substr(0, kShown)) + "...";
}

bool SkipLiteral(Reader& r, std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    const char* at = r.pos + i;
    if (at == r.end) return FailEnd(r);
    if (*at != word[i]) {
      return FailAt(r, at, "in literal " + std::string(word) + " (expecting '" + word[i] + "')");
    }
  }
  r.pos += word.size();
  return true;
}

namespace {

// SkipValue, and with kCheckNumbers CheckAnyValue.
template <bool kCheckNumbers>
bool SkipOrCheckValue(Reader& r, int depth, std::string* typeFailure, std::string_view where) {
  // One bit per container opened here: set for an object, clear for an array.
  uint64_t objectBits[(kMaxDepth + 63) / 64];
  int level = 0;
  auto isObject = [&](int l) { return (objectBits[l >> 6] >> (l & 63)) & 1; };
  for (;;) {
    // r.pos is at the start of a value.
    if (r.pos == r.end) return FailEnd(r);
    if (!CountValue(r, r.pos)) return false;
    bool valueDone = true;
    switch (*r.pos) {
      case '{':
      case '[': {
        if (depth + level + 1 > kMaxDepth) return FailDepth(r, r.pos);
        const bool object = *r.pos == '{';
        const uint64_t bit = uint64_t{1} << (level & 63);
        objectBits[level >> 6] = object ? (objectBits[level >> 6] | bit) : (objectBits[level >> 6] & ~bit);
        ++r.pos;
        SkipSpace(r);
        if (r.pos == r.end) return FailEnd(r);
        if (*r.pos == (object ? '}' : ']')) {
          ++r.pos;
        } else {
          ++level;
          if (object && !SkipMemberName(r)) return false;
          valueDone = false;
        }
        break;
      }
      case '"':
        if (!SkipString(r)) return false;
        break;
      case 't':
        if (!SkipLiteral(r, "true")) return false;
        break;
      case 'f':
        if (!SkipLiteral(r, "false")) return false;
        break;
      case 'n':
        if (!SkipLiteral(r, "null")) return false;
        break;
      default: {
        if (KindOf(*r.pos) != Kind::Number) return FailAt(r, r.pos, "looking for beginning of value");
        NumberToken token;
        if (!ScanNumber(r, token)) return false;
        if constexpr (kCheckNumbers) {
          double unused;
          if (!NumberToDouble(token, unused) && typeFailure->empty()) {
            *typeFailure = TypeFailureText(NumberFound(token), where, "float", r.Offset(token.begin));
          }
        }
      }
    }
    if (!valueDone) continue;
    // After a complete value: close containers until one goes on with another element.
    for (;;) {
      if (level == 0) return true;
      SkipSpace(r);
      if (r.pos == r.end) return FailEnd(r);
      const bool object = isObject(level - 1);
      if (*r.pos == ',') {
        ++r.pos;
        SkipSpace(r);
        if (object && !SkipMemberName(r)) return false;
        break;
      }
      if (*r.pos != (object ? '}' : ']')) {
        return FailAt(r, r.pos, object ? "after object key:value pair" : "after array element");
      }
      ++r.pos;
      --level;
    }
  }
}

}  // namespace

bool SkipValue(Reader& r, int depth) { return SkipOrCheckValue<false>(r, depth, nullptr, {}); }

bool CheckAnyValue(Reader& r, int depth, std::string& typeFailure, std::string_view where) {
  return SkipOrCheckValue<true>(r, depth, &typeFailure, where);
}

std::string TypeFailureText(std::string_view found, std::string_view where, std::string_view target,
                            size_t offset) {
  std::string text = "cannot store ";
  text.append(found).append(" in ").append(where).append(" (").append(target).append(") at offset ");
  text += std::to_string(offset);
  return text;
}

}  // namespace modelos::json
