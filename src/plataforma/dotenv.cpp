// The `.env` parser works on the whole text at once, statement by statement, so that quoted values may span
// lines; expansion and escapes are applied in one pass, so an expanded value is never expanded again.
#include "plataforma/dotenv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unordered_map>

#include "plataforma/archivo.hpp"

namespace plataforma {

namespace {

// White space inside a line; a stray CR (one not ending a line) counts as such.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Narrower than isKeyChar: a key may hold lower-case letters and ".", but "$" cannot name it.
// "$Home" looks up "H" and leaves "ome" as text.
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Makes "\n" the one line ending the parser has to know, inside quoted values too. Only a CR
// directly before the LF goes, so the number of lines, and with it the line in an error, stays the
// same.
std::string withoutCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// One pass over text_, with pos_ as the shared cursor: each reading method starts at pos_ and
// leaves it after what it consumed. Keys and raw values are views into text_, so text_ must not
// change while a statement is being read.
class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  Result<DotEnvEntries> Run() {
    // Refused up front because setenv takes C strings: a value would be cut at the NUL without any
    // error.
    if (const size_t nul = text_.find('\0'); nul != std::string::npos) return Fail(errorAt(nul, "a NUL byte"));
    while (true) {
      while (!atEnd() && (isBlank(peek()) || peek() == '\n')) ++pos_;
      if (atEnd()) break;
      if (peek() == '#') {
        skipLine();
        continue;
      }
      if (auto st = statement(); !st) return Fail(st.error());
    }
    // Moves the entries out while index_ still refers to them, so a Parser is good for one Run.
    return std::move(entries_);
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skipBlanks() {
    while (!atEnd() && isBlank(peek())) ++pos_;
  }
  void skipLine() {
    while (!atEnd() && peek() != '\n') ++pos_;
  }

  // Offset of the first character of the line holding `at`. The search starts at `at` - 1, so a
  // newline standing at `at` itself is not taken for the line's start.
  size_t lineStart(size_t at) const {
    const size_t newline = text_.rfind('\n', at == 0 ? 0 : at - 1);
    return at == 0 || newline == std::string::npos ? 0 : newline + 1;
  }

  // Errors name the line and what is wrong with it, and quote nothing of the text: any of it may be a secret.
  Error errorAt(size_t at, std::string_view what) const {
    const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return MakeError(fmt::format("line {}: {}", line, what));
  }

  Status statement() {
    const size_t start = pos_;
    // "export" is a prefix only when a blank follows; "export=1" and "exported=1" assign keys of
    // those names.
    if (std::string_view(text_).substr(pos_).starts_with("export") && pos_ + 6 < text_.size() &&
        isBlank(text_[pos_ + 6])) {
      pos_ += 6;
      skipBlanks();
    }

    const size_t keyStart = pos_;
    while (!atEnd() && peek() != '=' && peek() != ':' && peek() != '\n') ++pos_;
    // The first separator ends the key and later ones belong to the value: "URL=a:b=c" gives URL
    // the value "a:b=c".
    if (atEnd() || peek() == '\n') return Fail(errorAt(start, "no \"=\" or \":\" after the key"));
    const std::string_view key = trimBlanks(std::string_view(text_).substr(keyStart, pos_ - keyStart));
    ++pos_;  // the separator
    if (key.empty()) return Fail(errorAt(start, "an assignment without a key"));
    // The "key" may be a mistyped value, a password among them: the line says where, never what.
    if (auto bad = std::find_if_not(key.begin(), key.end(), isKeyChar); bad != key.end()) {
      // Works because key is a view into text_, so the difference is an offset in the text. For
      // "export A-B=1" on the first line the "-" is at offset 8, reported as column 9.
      const size_t column = static_cast<size_t>(&*bad - text_.data()) - lineStart(start) + 1;
      return Fail(errorAt(start, fmt::format("a key may hold only letters, digits, \"_\" and \".\" (column {})", column)));
    }

    skipBlanks();
    Result<std::string> value;
    if (atEnd() || peek() == '\n') {
      value = std::string();
    } else if (peek() == '\'') {
      value = singleQuoted(start);
    } else if (peek() == '"') {
      value = doubleQuoted(start);
    } else {
      value = unquoted();
    }
    if (!value) return Fail(value.error());
    assign(std::string(key), std::move(*value));
    return Ok();
  }

  // The content is taken as it stands, line breaks included, with no escapes and no expansion. A
  // single quote therefore cannot appear inside.
  Result<std::string> singleQuoted(size_t start) {
    const size_t open = pos_++;
    const size_t close = text_.find('\'', pos_);
    if (close == std::string::npos) return Fail(errorAt(start, "a single quote that is never closed"));
    std::string value = text_.substr(open + 1, close - open - 1);
    pos_ = close + 1;
    if (auto rest = afterClosingQuote(start); !rest) return Fail(rest.error());
    return value;
  }

  Result<std::string> doubleQuoted(size_t start) {
    // A backslash skips the character after it, so \" does not close the value. With a backslash
    // as the last character pos_ lands one past the size, which is why atEnd compares with >=.
    const size_t open = pos_++;
    while (!atEnd() && peek() != '"') pos_ += peek() == '\\' ? 2 : 1;
    if (atEnd()) return Fail(errorAt(start, "a double quote that is never closed"));
    const std::string_view raw = std::string_view(text_).substr(open + 1, pos_ - open - 1);
    ++pos_;
    if (auto rest = afterClosingQuote(start); !rest) return Fail(rest.error());
    return expand(raw, true);
  }

  Result<std::string> unquoted() {
    // A "#" starts a comment only after a blank: "A=x#y" keeps "x#y", "A=x #y" gives "x", and "A=
    // #y" gives an empty value. Looking one character back is in range because the separator was
    // already consumed.
    const size_t valueStart = pos_;
    while (!atEnd() && peek() != '\n' && !(peek() == '#' && isBlank(text_[pos_ - 1]))) ++pos_;
    const std::string_view raw = trimBlanks(std::string_view(text_).substr(valueStart, pos_ - valueStart));
    skipLine();
    return expand(raw, false);
  }

  Status afterClosingQuote(size_t start) {
    skipBlanks();
    if (atEnd() || peek() == '\n') return Ok();
    if (peek() == '#') {
      skipLine();
      return Ok();
    }
    return Fail(errorAt(start, "text after the closing quote"));
  }

  // Escapes (double-quoted values only) and $NAME / ${NAME} expansion, left to right in one pass.
  std::string expand(std::string_view raw, bool doubleQuoted) const {
    std::string out;
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
      const char c = raw[i];
      // Outside double quotes only "\$" is an escape, so an unquoted C:\new keeps its backslash,
      // while in double quotes "\n" becomes a line break. A double-quoted backslash before other
      // characters is dropped ("\t" gives "t"), and one that ends the text stays.
      if (c == '\\' && i + 1 < raw.size() && (doubleQuoted || raw[i + 1] == '$')) {
        const char next = raw[i + 1];
        out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);  // "\$" leaves the "$" unexpanded
        i += 2;
      } else if (c == '$') {
        i = expandName(raw, i, out);
      } else {
        out.push_back(c);
        ++i;
      }
    }
    return out;
  }

  // raw[at] is a "$": appends the named value, or the "$" alone when no name follows. Returns where to go on.
  size_t expandName(std::string_view raw, size_t at, std::string& out) const {
    const bool braced = at + 1 < raw.size() && raw[at + 1] == '{';
    const size_t nameStart = at + (braced ? 2 : 1);
    size_t nameEnd = nameStart;
    while (nameEnd < raw.size() && isNameChar(raw[nameEnd])) ++nameEnd;
    const bool closed = !braced || (nameEnd < raw.size() && raw[nameEnd] == '}');
    // Without a usable name only the "$" is written and the rest is read as ordinary text, so
    // "${a}" and an unclosed "${A" come out unchanged.
    if (nameEnd == nameStart || !closed) {
      out.push_back('$');
      return at + 1;
    }
    // Looks only at entries assigned earlier in this text, not at the process environment; an
    // unknown name adds nothing. The entry being read is not stored yet, so "A=1" followed by
    // "A=${A}2" gives "12".
    if (auto it = index_.find(std::string(raw.substr(nameStart, nameEnd - nameStart))); it != index_.end()) {
      out += entries_[it->second].second;
    }
    return nameEnd + (braced ? 1 : 0);
  }

  // A repeated key takes the last value but keeps its first place in the order.
  void assign(std::string key, std::string value) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    // The index is filled first, while key is still intact and entries_.size() is the place the
    // new entry is about to take.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }

  std::string text_;
  size_t pos_ = 0;
  DotEnvEntries entries_;
  std::unordered_map<std::string, size_t> index_;  // key -> its place in entries_
};

}  // namespace

Result<DotEnvEntries> ParseDotEnv(std::string_view text) { return Parser(withoutCrLf(text)).Run(); }

Status LoadDotEnv(const std::string& path) {
  auto file = LeerArchivoAcotado(path, kMaxDotEnvBytes);
  if (!file) return Fail(file.error());
  if (file->excede) return Fail(fmt::format("{}: larger than {} bytes", path, kMaxDotEnvBytes));
  // The whole text is parsed before the first setenv, so a syntax error leaves the environment
  // untouched.
  auto entries = ParseDotEnv(file->texto);
  if (!entries) return Fail(fmt::format("{}: {}", path, entries.error()));
  for (const auto& [key, value] : *entries) {
    // The 0 keeps a variable that is already set, even to an empty value. Values expanded from
    // that name still use the file's text, not the one kept. A failure here leaves the earlier
    // variables set.
    if (::setenv(key.c_str(), value.c_str(), 0) != 0) {
      return Fail(fmt::format("setting {}: {}", key, std::system_category().message(errno)));
    }
  }
  return Ok();
}

}  // namespace plataforma
