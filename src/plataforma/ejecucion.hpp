// Running one statement on a connection the pool lent: as plain text when it has no parameters, as a
// server-side prepared statement (kept in the connection's statement cache) when it has some. Only the
// platform layer includes this header; the pool's and a transaction's statements both come through here.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "plataforma/error.hpp"
#include "plataforma/pool.hpp"
#include "plataforma/row.hpp"
#include "plataforma/value.hpp"

namespace plataforma {

// A statement that met a broken connection before its execute was sent runs again this many times on a
// pooled or new connection, then once more on a new one.
inline constexpr int kBadConnRetries = 2;

// Each outcome of these marks `c` broken after a network failure, and is of kind BadConnection only when
// the server cannot have seen the statement. Rows, when asked for (`rows`, or `cadaFila` one at a time), are
// read up to `maxRows`; the rest are dropped with the result.
Result<ExecResult> RunText(Conn& c, std::string_view sql, size_t maxRows, std::vector<Row>* rows,
                           const std::function<void(Row&&)>* cadaFila = nullptr);
// Runs a parameterised statement on the connection's cached prepared statement for its text, preparing
// one when there is none. A statement the server asks to prepare again is prepared again once.
Result<ExecResult> RunPrepared(const Pool::Impl& p, Conn& c, std::string_view sql, std::span<const Value> params,
                               size_t maxRows, std::vector<Row>* rows);

}  // namespace plataforma
