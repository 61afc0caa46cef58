// Errors as values for every fallible operation of the service: a kind that callers may test for
// (a missing row, a broken connection) and the message text that log lines print with "%v".
// Nothing here throws.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace plataforma {

enum class ErrorKind {
  Generic,        // any failure without a kind of its own
  NoRows,         // a single-row query found no row
  BadConnection,  // the connection broke before the statement was executed: safe to run again
  NullValue,      // a NULL was read into a text or integer target
  Closed,         // the pool was closed
  NotFound,       // a file that does not exist
  SinTls,         // the settings ask for TLS and the server offered none: the session was given up unused
};

struct Error {
  ErrorKind kind = ErrorKind::Generic;
  std::string message;
  // The server's or the client library's error number (1213 for a deadlock, 2013 for a lost
  // connection, ...); 0 for errors of our own making.
  unsigned code = 0;

  bool IsNoRows() const { return kind == ErrorKind::NoRows; }
};

inline constexpr std::string_view kNoRowsMessage = "sql: no rows in result set";

inline Error MakeError(std::string message, ErrorKind kind = ErrorKind::Generic, unsigned code = 0) {
  return Error{kind, std::move(message), code};
}
inline Error NoRowsError() { return Error{ErrorKind::NoRows, std::string(kNoRowsMessage), 0}; }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(MakeError(std::move(message)));
}

}  // namespace plataforma

// "{}" of an Error prints its message text, as "%v" does in the log lines.
template <>
struct fmt::formatter<plataforma::Error> : fmt::formatter<std::string_view> {
  auto format(const plataforma::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
