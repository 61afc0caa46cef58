// The connection pool and statement execution over MariaDB Connector/C.
// Owns: opening connections with the service's settings, lending them to one statement at a time, the
// open/idle/lifetime limits, each connection's prepared statements, and deciding when a statement may
// safely run again on another connection.
// Must never: splice a parameter value into SQL text, turn on the client's own reconnect, or retry a
// statement whose execute may have reached the server.
#include "plataforma/db.hpp"

#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "plataforma/numeros_de_error.hpp"
#include "plataforma/sesion_mysql.hpp"

namespace plataforma {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBadConnRetries = 2;  // on a pooled or new connection, before one last try on a new one

// Prepared statements kept on one connection, by SQL text, the least recently used closed first when a
// new one does not fit. The server holds every one of them until it is closed, and its
// max_prepared_stmt_count (16382 by default) bounds them over all connections: with 3 pools of at most
// 50 connections and kSharedStatements + kDeviceStatements per connection the service holds at most
// 150 * 56 = 8400.
class StmtCache {
 public:
  explicit StmtCache(size_t capacity) : capacity_(capacity) {}
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() { Clear(); }

  // The statement prepared for `sql`, now the most recently used; nullptr when there is none.
  MYSQL_STMT* Find(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->st;
  }
  // Keeps `st` for `sql`, closing the least recently used statement when the cache is full.
  void Add(std::string_view sql, MYSQL_STMT* st) {
    lru_.push_front(Entry{std::string(sql), st});
    index_.emplace(lru_.front().sql, lru_.begin());
    if (lru_.size() > capacity_) {
      index_.erase(lru_.back().sql);
      mysql_stmt_close(lru_.back().st);
      lru_.pop_back();
    }
  }
  // Closes the statement kept for `sql`, if any.
  void Remove(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    mysql_stmt_close(it->second->st);
    lru_.erase(it->second);
    index_.erase(it);
  }
  void Clear() {
    index_.clear();
    for (Entry& e : lru_) mysql_stmt_close(e.st);
    lru_.clear();
  }
  size_t size() const { return lru_.size(); }

 private:
  struct Entry {
    std::string sql;
    MYSQL_STMT* st;
  };
  const size_t capacity_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view into lru_
};

// Statements shared by every device (lookups, last position, reports, alerts, queue statements), and
// statements on one device's own history table, kept apart so that a batch of many devices cannot push
// the shared ones out.
constexpr size_t kSharedStatements = 48;
constexpr size_t kDeviceStatements = 8;
// A statement with more parameters than this is one batch's (many rows, or many lookups at once): its
// text seldom comes again, and a kept one would hold its buffers for every parameter. It is closed
// after its execute.
constexpr size_t kMaxParametrosGuardados = 128;
constexpr std::string_view kDeviceTableMark = "`LOG_";

struct Conn {
  MYSQL* mysql = nullptr;
  Clock::time_point createdAt;
  bool directExecute = false;  // the server takes prepare and execute in one round trip
  bool broken = false;
  StmtCache shared{kSharedStatements};
  StmtCache device{kDeviceStatements};

  StmtCache& CacheFor(std::string_view sql) {
    return sql.find(kDeviceTableMark) == std::string_view::npos ? shared : device;
  }
};

// The server asks for the statement to be prepared again (its tables changed under it), or no longer
// knows it: nothing was executed.
bool NeedsPrepareAgain(unsigned code) { return code == ER_NEED_REPREPARE || code == ER_UNKNOWN_STMT_HANDLER; }

// The command could not be written: the server never saw it, so running it elsewhere is safe.
bool NotSent(unsigned code) { return code == CR_SERVER_GONE_ERROR; }

// Connector/C grows a connection's read buffer to the largest packet it has read (a result row holds a
// whole json_data) and never shrinks it. A connection that read more than this is closed when its
// statement is done instead of going back to the pool: every pooled connection would otherwise keep as
// much memory as the largest message it ever read, up to MAX_JSON_BYTES each. Real messages are a few
// kilobytes, so this costs a reconnection only after a message above it.
constexpr unsigned long kBufferDeLecturaRetenido = 1UL << 20;
bool BufferCrecido(const Conn& c) { return c.mysql->net.max_packet > kBufferDeLecturaRetenido; }

// A pooled connection the server has closed (or that carries unexpected data) shows as readable.
bool StillUsable(const Conn& c) { return SesionEnSilencio(c.mysql); }

}  // namespace

struct Pool::Impl {
  ConnectionSettings settings;
  unsigned port = 0;

  mutable std::mutex mu;
  std::condition_variable freed;
  std::deque<Conn*> idle;  // most recently returned at the back
  int numOpen = 0;         // idle + lent out + being opened
  int maxOpen = 0;
  int maxIdle = 2;
  std::chrono::milliseconds maxLifetime{0};
  bool closed = false;
  bool allowDirect = true;
  std::atomic<bool> useCache{true};  // read by statements without the lock
  uint64_t opened = 0, closedLifetime = 0, closedIdle = 0, closedLargeBuffer = 0;
  HealthObserver healthObserver;  // set before the pool is shared, read-only after

  // A success reached the server; a client-side failure (lost connection, no server) did not.
  template <class T>
  void NoteHealth(const Result<T>& r) {
    if (!healthObserver) return;
    if (r) {
      healthObserver(true);
    } else if (DelCliente(r.error().code)) {
      healthObserver(false);
    }
  }

  enum class Strategy { CachedOrNew, AlwaysNew };

  bool Expired(const Conn& c) const {
    return maxLifetime.count() > 0 && Clock::now() - c.createdAt >= maxLifetime;
  }

  static void Destroy(Conn* c) {
    if (c == nullptr) return;
    // Closing the connection frees its statements on the server and detaches them on the client, so
    // the cached statements are then released without a packet each.
    mysql_close(c->mysql);
    c->shared.Clear();
    c->device.Clear();
    delete c;
  }

  Result<Conn*> Connect() {
    auto m = AbrirSesion(settings, port);
    if (!m) {
      if (healthObserver && m.error().code != 0) healthObserver(false);  // refused logins count too
      return Fail(m.error());
    }
    auto* c = new Conn{};
    c->mysql = *m;
    c->createdAt = Clock::now();
    // MariaDB servers take a statement's prepare and execute in one packet exchange.
    c->directExecute = mariadb_connection(*m) != 0;
    return c;
  }

  // Lends a connection: an idle one when the strategy allows, else a new one, waiting while the
  // open limit is reached. A pooled connection found dead is discarded and reported as BadConnection.
  // A caller that needs a new connection while the limit is reached by idle ones retires the oldest
  // idle one instead of waiting for a release that may never come.
  Result<Conn*> Acquire(Strategy strategy) {
    std::unique_lock lock(mu);
    for (;;) {
      freed.wait(lock, [&] { return closed || !idle.empty() || maxOpen == 0 || numOpen < maxOpen; });
      if (closed) return Fail(MakeError("sql: database is closed", ErrorKind::Closed));
      if (strategy == Strategy::CachedOrNew && !idle.empty()) {
        Conn* c = idle.back();
        idle.pop_back();
        if (Expired(*c)) {
          --numOpen;
          ++closedLifetime;
          freed.notify_all();
          lock.unlock();
          Destroy(c);
          lock.lock();
          continue;
        }
        lock.unlock();
        if (!StillUsable(*c)) {
          Destroy(c);
          lock.lock();
          --numOpen;
          freed.notify_all();
          return Fail(MakeError("driver: bad connection", ErrorKind::BadConnection));
        }
        return c;
      }
      Conn* retirada = nullptr;
      if (maxOpen > 0 && numOpen >= maxOpen) {
        // Only idle connections can have woken this caller: the new one takes the oldest one's place.
        retirada = idle.front();
        idle.pop_front();
        ++closedIdle;
      } else {
        ++numOpen;
      }
      lock.unlock();
      Destroy(retirada);
      auto c = Connect();
      lock.lock();
      if (!c) {
        --numOpen;
        freed.notify_all();
        return Fail(c.error());
      }
      ++opened;
      return *c;
    }
  }

  void Release(Conn* c) {
    std::unique_lock lock(mu);
    if (c->broken) RetireIdleAfterLoss(lock);
    const bool grande = BufferCrecido(*c);
    const bool keep =
        !c->broken && !closed && !Expired(*c) && !grande && static_cast<int>(idle.size()) < maxIdle;
    if (keep) {
      idle.push_back(c);
      freed.notify_all();
      return;
    }
    if (!c->broken && !closed) {
      if (Expired(*c)) {
        ++closedLifetime;
      } else if (grande) {
        ++closedLargeBuffer;
      } else {
        ++closedIdle;
      }
    }
    --numOpen;
    freed.notify_all();
    lock.unlock();
    Destroy(c);
  }

  // A connection that broke on the network (the server or the path to it gone, or a statement cut by its
  // read time-out) says the idle ones may be dead too: a host that vanished without a reset leaves them
  // looking silent, and each would cost a statement its whole read time-out. They are closed; statements
  // open new ones as they need them. Called with the lock held; gives it back held.
  void RetireIdleAfterLoss(std::unique_lock<std::mutex>& lock) {
    std::deque<Conn*> retired;
    retired.swap(idle);
    numOpen -= static_cast<int>(retired.size());
    freed.notify_all();
    lock.unlock();
    for (Conn* old : retired) Destroy(old);
    lock.lock();
  }

  // Closes idle connections above the idle limit.
  void TrimIdle() {
    std::vector<Conn*> extra;
    {
      std::lock_guard lock(mu);
      while (static_cast<int>(idle.size()) > maxIdle) {
        extra.push_back(idle.front());
        idle.pop_front();
        --numOpen;
        ++closedIdle;
      }
      freed.notify_all();
    }
    for (Conn* c : extra) Destroy(c);
  }

  // Runs `op` on a lent connection; a BadConnection outcome (nothing reached the server) is run again,
  // twice on a pooled or new connection, then once on a new one.
  template <class T, class Op>
  Result<T> WithRetry(Op&& op) {
    Result<T> last = Fail("unreachable");
    for (int attempt = 0; attempt <= kBadConnRetries; ++attempt) {
      const Strategy s = attempt < kBadConnRetries ? Strategy::CachedOrNew : Strategy::AlwaysNew;
      auto c = Acquire(s);
      if (!c) {
        if (c.error().kind == ErrorKind::BadConnection) {
          last = Fail(c.error());
          continue;
        }
        return Fail(c.error());
      }
      last = op(**c);
      Release(*c);
      if (last || last.error().kind != ErrorKind::BadConnection) return last;
    }
    return last;
  }

  // Marks the connection unusable after a client-side (network) failure.
  static void NoteFailure(Conn& c, unsigned code) {
    if (SesionTerminada(code)) c.broken = true;
  }

  Result<ExecResult> RunText(Conn& c, std::string_view sql, size_t maxRows, std::vector<Row>* rows,
                             const std::function<void(Row&&)>* cadaFila = nullptr) {
    if (mysql_real_query(c.mysql, sql.data(), sql.size()) != 0) {
      unsigned code = mysql_errno(c.mysql);
      NoteFailure(c, code);
      return Fail(ClientError(c.mysql, NotSent(code) ? ErrorKind::BadConnection : ErrorKind::Generic));
    }
    ExecResult r;
    MYSQL_RES* res = mysql_use_result(c.mysql);
    if (res == nullptr) {
      if (mysql_field_count(c.mysql) != 0) {
        NoteFailure(c, mysql_errno(c.mysql));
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
      NoteFailure(c, code);
      return Fail(ClientError(c.mysql));
    }
    return r;
  }

  // Runs a parameterised statement on the connection's cached prepared statement for its text, preparing
  // one when there is none. A statement the server asks to prepare again is prepared again once.
  Result<ExecResult> RunPrepared(Conn& c, std::string_view sql, std::span<const Value> params, size_t maxRows,
                                 std::vector<Row>* rows) {
    ParamBinds binds;
    if (auto built = binds.Build(params); !built) return Fail(built.error());
    StmtCache& cache = c.CacheFor(sql);
    const bool guardar = useCache && params.size() <= kMaxParametrosGuardados;
    if (MYSQL_STMT* st = guardar ? cache.Find(sql) : nullptr) {
      auto r = ExecuteCached(c, st, binds, maxRows, rows);
      if (r || !NeedsPrepareAgain(r.error().code)) {
        if (!r) cache.Remove(sql);  // a statement that failed is not trusted again
        return r;
      }
      cache.Remove(sql);
      if (rows != nullptr) rows->clear();
    }
    MYSQL_STMT* st = mysql_stmt_init(c.mysql);
    if (st == nullptr) return Fail("out of memory preparing a statement");
    auto r = PrepareAndExecute(c, st, sql, binds, maxRows, rows);
    if (r && guardar) {
      cache.Add(sql, st);
    } else {
      mysql_stmt_close(st);
    }
    return r;
  }

  Result<ExecResult> ExecuteCached(Conn& c, MYSQL_STMT* st, ParamBinds& binds, size_t maxRows,
                                   std::vector<Row>* rows) {
    if (mysql_stmt_param_count(st) != binds.size()) {
      return Fail(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(st), binds.size()));
    }
    if (binds.size() > 0 && mysql_stmt_bind_param(st, binds.data())) return Fail(StmtError(st));
    if (mysql_stmt_execute(st) != 0) {
      unsigned code = mysql_stmt_errno(st);
      NoteFailure(c, code);
      return Fail(StmtError(st, NotSent(code) ? ErrorKind::BadConnection : ErrorKind::Generic));
    }
    return ReadOutcome(c, st, maxRows, rows);
  }

  Result<ExecResult> PrepareAndExecute(Conn& c, MYSQL_STMT* st, std::string_view sql, ParamBinds& binds,
                                       size_t maxRows, std::vector<Row>* rows) {
    int rc;
    if (c.directExecute && allowDirect) {
      unsigned int count = static_cast<unsigned int>(binds.size());
      mysql_stmt_attr_set(st, STMT_ATTR_PREBIND_PARAMS, &count);
      if (count > 0 && mysql_stmt_bind_param(st, binds.data())) return Fail(StmtError(st));
      rc = mariadb_stmt_execute_direct(st, sql.data(), sql.size());
    } else {
      if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
        unsigned code = mysql_stmt_errno(st);
        NoteFailure(c, code);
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
      NoteFailure(c, code);
      return Fail(StmtError(st, NotSent(code) ? ErrorKind::BadConnection : ErrorKind::Generic));
    }
    return ReadOutcome(c, st, maxRows, rows);
  }

  // The rows or the counts of an executed statement; rows not taken are dropped, so the statement can
  // run again and the connection go back to the pool.
  static Result<ExecResult> ReadOutcome(Conn& c, MYSQL_STMT* st, size_t maxRows, std::vector<Row>* rows) {
    ExecResult r;
    if (rows != nullptr) {
      if (auto fetched = FetchPreparedRows(st, maxRows, rows); !fetched) {
        NoteFailure(c, fetched.error().code);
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

  Result<ExecResult> Run(std::string_view sql, std::span<const Value> params, size_t maxRows,
                         std::vector<Row>* rows) {
    auto r = WithRetry<ExecResult>([&](Conn& c) -> Result<ExecResult> {
      if (rows != nullptr) rows->clear();
      if (params.empty()) return RunText(c, sql, maxRows, rows);
      return RunPrepared(c, sql, params, maxRows, rows);
    });
    NoteHealth(r);
    return r;
  }
};

Result<std::string> Row::Text(size_t i) const {
  if (i >= cols_.size()) return Fail(fmt::format("sql: column index {} out of range", i));
  if (!cols_[i]) {
    return Fail(MakeError(fmt::format("sql: Scan error on column index {}: converting NULL to string is unsupported", i),
                          ErrorKind::NullValue));
  }
  return *cols_[i];
}

Result<std::string> Row::TakeText(size_t i) {
  if (i >= cols_.size() || !cols_[i]) return Text(i);  // its errors
  return std::move(*cols_[i]);
}

Result<int64_t> Row::Int(size_t i) const {
  if (i >= cols_.size()) return Fail(fmt::format("sql: column index {} out of range", i));
  if (!cols_[i]) {
    return Fail(MakeError(fmt::format("sql: Scan error on column index {}: converting NULL to int64 is unsupported", i),
                          ErrorKind::NullValue));
  }
  const std::string& s = *cols_[i];
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Fail(fmt::format("sql: Scan error on column index {}: converting \"{}\" to int64: invalid syntax", i, s));
  }
  return v;
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

Result<std::shared_ptr<Pool>> Pool::Open(const ConnectionSettings& settings) {
  IniciarBibliotecaMysql();
  auto port = LeerPuerto(settings.port);
  if (!port) return Fail(port.error());
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->port = *port;
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Status Pool::Ping() {
  auto r = impl_->WithRetry<ExecResult>([](Conn& c) -> Result<ExecResult> {
    if (mysql_ping(c.mysql) != 0) {
      unsigned code = mysql_errno(c.mysql);
      Impl::NoteFailure(c, code);
      return Fail(ClientError(c.mysql, NotSent(code) ? ErrorKind::BadConnection : ErrorKind::Generic));
    }
    return ExecResult{};
  });
  impl_->NoteHealth(r);
  if (!r) return Fail(r.error());
  return Ok();
}

void Pool::Close() {
  std::deque<Conn*> idle;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    idle.swap(impl_->idle);
    impl_->numOpen -= static_cast<int>(idle.size());
    impl_->freed.notify_all();
  }
  for (Conn* c : idle) Impl::Destroy(c);
}

void Pool::SetMaxOpenConns(int n) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->maxOpen = n < 0 ? 0 : n;
    if (impl_->maxOpen > 0 && impl_->maxIdle > impl_->maxOpen) impl_->maxIdle = impl_->maxOpen;
    impl_->freed.notify_all();
  }
  impl_->TrimIdle();
}

void Pool::SetMaxIdleConns(int n) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->maxIdle = n < 0 ? 0 : n;
    if (impl_->maxOpen > 0 && impl_->maxIdle > impl_->maxOpen) impl_->maxIdle = impl_->maxOpen;
  }
  impl_->TrimIdle();
}

void Pool::SetConnMaxLifetime(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->maxLifetime = d;
}

void Pool::SetHealthObserver(HealthObserver observer) { impl_->healthObserver = std::move(observer); }

void Pool::SetDirectExecute(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->allowDirect = on;
}

void Pool::SetStatementCache(bool on) { impl_->useCache = on; }

Result<ExecResult> Pool::Exec(std::string_view sql, std::span<const Value> params) {
  return impl_->Run(sql, params, 0, nullptr);
}

Result<std::vector<Row>> Pool::Query(std::string_view sql, std::span<const Value> params) {
  std::vector<Row> rows;
  auto r = impl_->Run(sql, params, SIZE_MAX, &rows);
  if (!r) return Fail(r.error());
  return rows;
}

Status Pool::QueryEach(std::string_view sql, const std::function<void(Row&&)>& cadaFila) {
  Impl& p = *impl_;
  auto r = p.WithRetry<ExecResult>([&](Conn& c) { return p.RunText(c, sql, SIZE_MAX, nullptr, &cadaFila); });
  p.NoteHealth(r);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<Row> Pool::QueryRow(std::string_view sql, std::span<const Value> params) {
  std::vector<Row> rows;
  auto r = impl_->Run(sql, params, 1, &rows);
  if (!r) return Fail(r.error());
  if (rows.empty()) return Fail(NoRowsError());
  return std::move(rows.front());
}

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
    inicio = p.RunText(**c, "START TRANSACTION", 0, nullptr);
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
    auto commit = p.RunText(*conn, "COMMIT", 0, nullptr);
    p.NoteHealth(commit);
    if (!commit) fin = Fail(commit.error());
  } else {
    fin = std::move(cuerpoHecho);
    // A connection that broke has lost its transaction with it; any other is rolled back and lent again.
    if (!conn->broken && !p.RunText(*conn, "ROLLBACK", 0, nullptr)) conn->broken = true;
  }
  p.Release(conn);
  return fin;
}

Result<ExecResult> Transaccion::Exec(std::string_view sql, std::span<const Value> params) {
  auto& c = *static_cast<Conn*>(conn_);
  auto r = params.empty() ? pool_->RunText(c, sql, 0, nullptr) : pool_->RunPrepared(c, sql, params, 0, nullptr);
  pool_->NoteHealth(r);
  return r;
}

Result<std::vector<Row>> Transaccion::Query(std::string_view sql, std::span<const Value> params) {
  auto& c = *static_cast<Conn*>(conn_);
  std::vector<Row> rows;
  auto r = params.empty() ? pool_->RunText(c, sql, SIZE_MAX, &rows)
                          : pool_->RunPrepared(c, sql, params, SIZE_MAX, &rows);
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

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(impl_->mu);
  Stats s;
  s.open = impl_->numOpen;
  s.idle = static_cast<int>(impl_->idle.size());
  s.inUse = s.open - s.idle;
  s.opened = impl_->opened;
  s.closedLifetime = impl_->closedLifetime;
  s.closedIdle = impl_->closedIdle;
  s.closedLargeBuffer = impl_->closedLargeBuffer;
  return s;
}

std::string ConFilas(std::string_view insert, size_t filas) {
  const size_t abre = insert.find('(', insert.find("VALUES"));
  const size_t cierra = insert.rfind(')');
  const std::string_view lista = insert.substr(abre, cierra - abre + 1);
  std::string sql(insert.substr(0, abre));
  sql.reserve(abre + filas * (lista.size() + 2));
  for (size_t i = 0; i < filas; ++i) {
    if (i > 0) sql += ", ";
    sql.append(lista);
  }
  return sql;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char ch : name) {
    if (ch == '`') out.push_back('`');
    out.push_back(ch);
  }
  out.push_back('`');
  return out;
}

}  // namespace plataforma
