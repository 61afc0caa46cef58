// Statement execution on a lent connection: prepare, bind, execute, fetch, and running a statement again
// on another connection when the one it met broke before its execute was sent.
// Must never splice a parameter value into SQL text, or run again a statement whose execute may have
// reached the server.
#include "plataforma/ejecucion.hpp"

#include <mysqld_error.h>
#include <errmsg.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "plataforma/errores_mysql.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "plataforma/sesion_mysql.hpp"

namespace plataforma {

namespace {

// The server asks for the statement to be prepared again (its tables changed under it), or no longer
// knows it: nothing was executed.
bool needsPrepareAgain(unsigned code) { return code == ER_NEED_REPREPARE || code == ER_UNKNOWN_STMT_HANDLER; }

// The command could not be written: the server never saw it, so running it elsewhere is safe.
bool notSent(unsigned code) { return code == CR_SERVER_GONE_ERROR; }

// Marks the connection unusable after a client-side (network) failure.
void noteFailure(Conn& c, unsigned code) {
  if (SesionTerminada(code)) c.broken = true;
}

// The rows or the counts of an executed statement; rows not taken are dropped, so the statement can
// run again and the connection go back to the pool.
Result<ExecResult> readOutcome(Conn& c, MYSQL_STMT* st, size_t maxRows, std::vector<Row>* rows) {
  ExecResult r;
  if (rows != nullptr) {
    if (auto fetched = FetchPreparedRows(st, maxRows, rows); !fetched) {
      noteFailure(c, fetched.error().code);
      mysql_stmt_free_result(st);
      return Fail(fetched.error());
    }
  } else {
    r.affectedRows = mysql_stmt_affected_rows(st);
    r.lastInsertId = mysql_stmt_insert_id(st);
    r.warnings = mysql_warning_count(c.mysql);
  }
  mysql_stmt_free_result(st);
  return r;
}

Result<ExecResult> executeCached(Conn& c, MYSQL_STMT* st, ParamBinds& binds, size_t maxRows,
                                 std::vector<Row>* rows) {
  if (mysql_stmt_param_count(st) != binds.size()) {
    return Fail(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(st), binds.size()));
  }
  if (binds.size() > 0 && mysql_stmt_bind_param(st, binds.data())) return Fail(StmtError(st));
  if (mysql_stmt_execute(st) != 0) {
    unsigned code = mysql_stmt_errno(st);
    noteFailure(c, code);
    return Fail(StmtError(st, notSent(code) ? ErrorKind::BadConnection : ErrorKind::Generic));
  }
  return readOutcome(c, st, maxRows, rows);
}

Result<ExecResult> prepareAndExecute(bool allowDirect, Conn& c, MYSQL_STMT* st, std::string_view sql,
                                     ParamBinds& binds, size_t maxRows, std::vector<Row>* rows) {
  int rc;
  if (c.directExecute && allowDirect) {
    unsigned int count = static_cast<unsigned int>(binds.size());
    mysql_stmt_attr_set(st, STMT_ATTR_PREBIND_PARAMS, &count);
    if (count > 0 && mysql_stmt_bind_param(st, binds.data())) return Fail(StmtError(st));
    rc = mariadb_stmt_execute_direct(st, sql.data(), sql.size());
  } else {
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      unsigned code = mysql_stmt_errno(st);
      noteFailure(c, code);
      // The execute was not sent yet: a broken connection here is safe to retry.
      const bool broken = code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST;
      return Fail(StmtError(st, broken ? ErrorKind::BadConnection : ErrorKind::Generic));
    }
    if (mysql_stmt_param_count(st) != binds.size()) {
      return Fail(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(st), binds.size()));
    }
    if (binds.size() > 0 && mysql_stmt_bind_param(st, binds.data())) return Fail(StmtError(st));
    rc = mysql_stmt_execute(st);
  }
  if (rc != 0) {
    unsigned code = mysql_stmt_errno(st);
    noteFailure(c, code);
    return Fail(StmtError(st, notSent(code) ? ErrorKind::BadConnection : ErrorKind::Generic));
  }
  return readOutcome(c, st, maxRows, rows);
}

// Runs `op` on a lent connection; a BadConnection outcome (nothing reached the server) is run again,
// twice on a pooled or new connection, then once on a new one.
template <class T, class Op>
Result<T> withRetry(Pool::Impl& p, Op&& op) {
  Result<T> last = Fail("unreachable");
  for (int attempt = 0; attempt <= kBadConnRetries; ++attempt) {
    const auto s = attempt < kBadConnRetries ? Pool::Impl::Strategy::CachedOrNew : Pool::Impl::Strategy::AlwaysNew;
    auto c = p.Acquire(s);
    if (!c) {
      if (c.error().kind == ErrorKind::BadConnection) {
        last = Fail(c.error());
        continue;
      }
      return Fail(c.error());
    }
    last = op(**c);
    p.Release(*c);
    if (last || last.error().kind != ErrorKind::BadConnection) return last;
  }
  return last;
}

Result<ExecResult> run(Pool::Impl& p, std::string_view sql, std::span<const Value> params, size_t maxRows,
                       std::vector<Row>* rows) {
  auto r = withRetry<ExecResult>(p, [&](Conn& c) -> Result<ExecResult> {
    if (rows != nullptr) rows->clear();
    if (params.empty()) return RunText(c, sql, maxRows, rows);
    return RunPrepared(p, c, sql, params, maxRows, rows);
  });
  p.NoteHealth(r);
  return r;
}

}  // namespace

Result<ExecResult> RunText(Conn& c, std::string_view sql, size_t maxRows, std::vector<Row>* rows,
                           const std::function<void(Row&&)>* cadaFila) {
  if (mysql_real_query(c.mysql, sql.data(), sql.size()) != 0) {
    unsigned code = mysql_errno(c.mysql);
    noteFailure(c, code);
    return Fail(ClientError(c.mysql, notSent(code) ? ErrorKind::BadConnection : ErrorKind::Generic));
  }
  ExecResult r;
  MYSQL_RES* res = mysql_use_result(c.mysql);
  if (res == nullptr) {
    if (mysql_field_count(c.mysql) != 0) {
      noteFailure(c, mysql_errno(c.mysql));
      return Fail(ClientError(c.mysql));
    }
    r.affectedRows = mysql_affected_rows(c.mysql);
    r.lastInsertId = mysql_insert_id(c.mysql);
    r.warnings = mysql_warning_count(c.mysql);
    return r;
  }
  const unsigned ncols = mysql_num_fields(res);
  MYSQL_ROW row;
  const bool leer = rows != nullptr || cadaFila != nullptr;
  size_t leidas = 0;
  while (leer && leidas < maxRows && (row = mysql_fetch_row(res)) != nullptr) {
    const unsigned long* lens = mysql_fetch_lengths(res);
    std::vector<std::optional<std::string>> cols(ncols);
    for (unsigned i = 0; i < ncols; ++i) {
      if (row[i] != nullptr) cols[i].emplace(row[i], lens[i]);
    }
    ++leidas;
    if (cadaFila != nullptr) {
      (*cadaFila)(Row(std::move(cols)));
    } else {
      rows->emplace_back(std::move(cols));
    }
  }
  // Freeing an unbuffered result reads and drops the rows not taken.
  mysql_free_result(res);
  if (unsigned code = mysql_errno(c.mysql); code != 0) {
    noteFailure(c, code);
    return Fail(ClientError(c.mysql));
  }
  return r;
}

Result<ExecResult> RunPrepared(const Pool::Impl& p, Conn& c, std::string_view sql, std::span<const Value> params,
                               size_t maxRows, std::vector<Row>* rows) {
  ParamBinds binds;
  if (auto built = binds.Build(params); !built) return Fail(built.error());
  StatementCache& cache = c.statements;
  const bool guardar = p.useCache && StatementCache::Keeps(params.size());
  if (MYSQL_STMT* st = guardar ? cache.Find(sql) : nullptr) {
    auto r = executeCached(c, st, binds, maxRows, rows);
    if (r || !needsPrepareAgain(r.error().code)) {
      if (!r) cache.Remove(sql);  // a statement that failed is not trusted again
      return r;
    }
    cache.Remove(sql);
    if (rows != nullptr) rows->clear();
  }
  MYSQL_STMT* st = mysql_stmt_init(c.mysql);
  if (st == nullptr) return Fail("out of memory preparing a statement");
  auto r = prepareAndExecute(p.allowDirect, c, st, sql, binds, maxRows, rows);
  if (r && guardar) {
    cache.Add(sql, st);
  } else {
    mysql_stmt_close(st);
  }
  return r;
}

Status Pool::Ping() {
  auto r = withRetry<ExecResult>(*impl_, [](Conn& c) -> Result<ExecResult> {
    if (mysql_ping(c.mysql) != 0) {
      unsigned code = mysql_errno(c.mysql);
      noteFailure(c, code);
      return Fail(ClientError(c.mysql, notSent(code) ? ErrorKind::BadConnection : ErrorKind::Generic));
    }
    return ExecResult{};
  });
  impl_->NoteHealth(r);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<ExecResult> Pool::Exec(std::string_view sql, std::span<const Value> params) {
  return run(*impl_, sql, params, 0, nullptr);
}

Result<std::vector<Row>> Pool::Query(std::string_view sql, std::span<const Value> params) {
  std::vector<Row> rows;
  auto r = run(*impl_, sql, params, SIZE_MAX, &rows);
  if (!r) return Fail(r.error());
  return rows;
}

Status Pool::QueryEach(std::string_view sql, const std::function<void(Row&&)>& cadaFila) {
  Impl& p = *impl_;
  auto r = withRetry<ExecResult>(p, [&](Conn& c) { return RunText(c, sql, SIZE_MAX, nullptr, &cadaFila); });
  p.NoteHealth(r);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<Row> Pool::QueryRow(std::string_view sql, std::span<const Value> params) {
  std::vector<Row> rows;
  auto r = run(*impl_, sql, params, 1, &rows);
  if (!r) return Fail(r.error());
  if (rows.empty()) return Fail(NoRowsError());
  return std::move(rows.front());
}

}  // namespace plataforma
