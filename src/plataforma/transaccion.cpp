// Transactions: one connection held from START TRANSACTION to its COMMIT or ROLLBACK, and the statements
// run on it meanwhile. Must never send a statement of the transaction on another connection, nor send one
// again once the transaction has begun.
#include "plataforma/db.hpp"

#include <cstdint>
#include <utility>

#include "plataforma/ejecucion.hpp"
#include "plataforma/pool.hpp"

namespace plataforma {

Status Pool::EnTransaccion(const std::function<Status(Transaccion&)>& cuerpo) {
  Impl& p = *impl_;
  // START TRANSACTION on a lent connection: a connection found broken before it is replaced, as for any
  // statement, and the transaction's statements then stay on the one that began it.
  Conn* conn = nullptr;
  Result<ExecResult> inicio = Fail("unreachable");
  for (int intento = 0; intento <= kBadConnRetries; ++intento) {
    auto c = p.Acquire(intento < kBadConnRetries ? Impl::Strategy::CachedOrNew : Impl::Strategy::AlwaysNew);
    if (!c) {
      inicio = Fail(c.error());
      if (c.error().kind == ErrorKind::BadConnection) continue;
      break;
    }
    inicio = RunText(**c, "START TRANSACTION", 0, nullptr);
    if (inicio) {
      conn = *c;
      break;
    }
    p.Release(*c);
    if (inicio.error().kind != ErrorKind::BadConnection) break;
  }
  p.NoteHealth(inicio);
  if (!conn) return Fail(inicio.error());

  Transaccion tx(impl_.get(), conn);
  Status cuerpoHecho = cuerpo(tx);
  Status fin = Ok();
  if (cuerpoHecho) {
    auto commit = RunText(*conn, "COMMIT", 0, nullptr);
    p.NoteHealth(commit);
    if (!commit) fin = Fail(commit.error());
  } else {
    fin = std::move(cuerpoHecho);
    // A connection that broke has lost its transaction with it; any other is rolled back and lent again.
    if (!conn->broken && !RunText(*conn, "ROLLBACK", 0, nullptr)) conn->broken = true;
  }
  p.Release(conn);
  return fin;
}

Result<ExecResult> Transaccion::Exec(std::string_view sql, std::span<const Value> params) {
  auto& c = *static_cast<Conn*>(conn_);
  auto r = params.empty() ? RunText(c, sql, 0, nullptr) : RunPrepared(*pool_, c, sql, params, 0, nullptr);
  pool_->NoteHealth(r);
  return r;
}

Result<std::vector<Row>> Transaccion::Query(std::string_view sql, std::span<const Value> params) {
  auto& c = *static_cast<Conn*>(conn_);
  std::vector<Row> rows;
  auto r = params.empty() ? RunText(c, sql, SIZE_MAX, &rows) : RunPrepared(*pool_, c, sql, params, SIZE_MAX, &rows);
  pool_->NoteHealth(r);
  if (!r) return Fail(r.error());
  return rows;
}

Result<Row> Transaccion::QueryRow(std::string_view sql, std::span<const Value> params) {
  auto rows = Query(sql, params);
  if (!rows) return Fail(std::move(rows.error()));
  if (rows->empty()) return Fail(NoRowsError());
  return std::move(rows->front());
}

}  // namespace plataforma
