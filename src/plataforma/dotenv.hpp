// The `.env` reader: parses a whole file by the rules the operator writes it to, then adds its variables to
// the process environment without replacing any that is already set. A file that cannot be read or that
// holds any error changes nothing.
//
// Rules: one assignment per statement, KEY=value or KEY: value, with an optional leading "export ";
// blank lines and lines starting with "#" are skipped; CR LF line ends are accepted. A key holds only
// letters, digits, "_" and ".". An unquoted value runs to the end of its line, trimmed, and " #" starts a
// comment in it. 'single-quoted' values are literal and may span lines. "double-quoted" values may span
// lines; in them \n and \r are line feed and carriage return and a backslash before any other character but
// "$" is dropped. Unquoted and double-quoted values replace $NAME and ${NAME} (NAME of A-Z, 0-9, "_") with
// the value NAME received earlier in the same file, or with nothing; \$ keeps the "$" and the name as they
// are. After a closing quote only blanks and a "#" comment may follow on that line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plataforma/error.hpp"

namespace plataforma {

// Variables in the order of their first assignment; a key assigned twice keeps its last value.
using DotEnvEntries = std::vector<std::pair<std::string, std::string>>;

// Parses a whole file's text; the error names the first offending line ("line 3: ...").
Result<DotEnvEntries> ParseDotEnv(std::string_view text);

// The largest .env read: a settings file is a few kilobytes.
inline constexpr size_t kMaxDotEnvBytes = size_t{1} << 20;

// Reads and parses `path`, then sets each variable that the environment does not hold yet.
// A missing or unreadable file is an error (of kind NotFound when there is no such file), and so is
// anything but a regular file of at most kMaxDotEnvBytes (a FIFO, a device such as /dev/zero, a directory:
// none is waited on or read) and any error of the text: then nothing is set. The error's text starts with
// `path`, then says what is wrong: "/srv/.env: line 3: ...".
Status LoadDotEnv(const std::string& path);

}  // namespace plataforma
