// The MySQL client layer: a pool of connections per database, statements with typed parameters, and
// typed reading of result rows. This is the only code that speaks to MariaDB Connector/C; everything above
// it uses Pool, Value, Row and Error.
//
// Statements with parameters run as server-side prepared statements on one pooled connection; each
// connection keeps a bounded number of them by SQL text, so a repeated statement is only executed
// (one round trip, no new parse). Statements without parameters run as plain text.
// A statement that meets a broken connection before its execute was sent is run again (twice on a pooled
// or new connection, then once on a new one); a failure after that reaches the caller at once. A connection
// that breaks on the network also retires the idle ones, which may be as dead as it is.
// The password is a Clave: it reaches the authentication and nothing else, so no error or statement holds
// it, and the server's and the client's error texts are passed on as they come.
//
// The parts, each in a file of its own: what a session is opened with (connection_settings.hpp) and what
// a statement gives back (row.hpp), both included here; the connections and their limits (pool.cpp), each
// connection's prepared statements (statement_cache), running one statement (ejecucion) and transactions
// (transaccion.cpp), which share the pool's inside through pool.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/connection_settings.hpp"
#include "plataforma/error.hpp"
#include "plataforma/row.hpp"
#include "plataforma/value.hpp"

namespace plataforma {

class Transaccion;

// What runs statements: a pool (on any of its connections) or a transaction (on its one connection). A
// writer or lookup that takes this runs the same inside a batch's transaction and on its own.
class Sentencias {
 public:
  virtual ~Sentencias() = default;
  virtual Result<ExecResult> Exec(std::string_view sql, std::span<const Value> params) = 0;
  virtual Result<std::vector<Row>> Query(std::string_view sql, std::span<const Value> params) = 0;
  // The first row; the rest are discarded. No row at all is the NoRows error.
  virtual Result<Row> QueryRow(std::string_view sql, std::span<const Value> params) = 0;
};

class Pool : public Sentencias {
 public:
  // Makes no connection: the first statement or Ping opens one. Refuses settings it cannot use.
  static Result<std::shared_ptr<Pool>> Open(const ConnectionSettings& settings);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Status Ping();
  // Closes idle connections now and busy ones as they come back; later calls fail.
  void Close();

  void SetMaxOpenConns(int n);   // 0: no limit. Callers wait while n connections are open.
  void SetMaxIdleConns(int n);   // at most n idle connections are kept; 0 keeps none
  void SetConnMaxLifetime(std::chrono::milliseconds d);  // 0: no limit
  // On by default: on MariaDB servers a parameterised statement's prepare and execute travel together
  // (one round trip). Off forces prepare, then execute; benchmarks compare the two.
  void SetDirectExecute(bool on);
  // On by default: each connection keeps its prepared statements for reuse. Off closes each one after
  // its execute; benchmarks compare the two.
  void SetStatementCache(bool on);

  // Told, on the calling thread, whether the server could be reached: true after every ping or statement
  // that got the server's answer, false when a connection could not be opened or broke. A statement the
  // server refused (a SQL error) tells nothing either way. Set before the pool is shared; keep it cheap.
  using HealthObserver = std::function<void(bool reached)>;
  void SetHealthObserver(HealthObserver observer);

  Result<ExecResult> Exec(std::string_view sql, std::span<const Value> params = {}) override;
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Value> params) {
    return Exec(sql, std::span<const Value>(params.begin(), params.size()));
  }
  Result<std::vector<Row>> Query(std::string_view sql, std::span<const Value> params = {}) override;
  Result<std::vector<Row>> Query(std::string_view sql, std::initializer_list<Value> params) {
    return Query(sql, std::span<const Value>(params.begin(), params.size()));
  }
  // A statement without parameters whose rows are handed to `cadaFila` one at a time as they arrive, never
  // all held at once: for answers of many rows. A failure after some rows were handed returns the error.
  Status QueryEach(std::string_view sql, const std::function<void(Row&&)>& cadaFila);
  // The first row; the rest are discarded. No row at all is the NoRows error.
  Result<Row> QueryRow(std::string_view sql, std::span<const Value> params = {}) override;
  Result<Row> QueryRow(std::string_view sql, std::initializer_list<Value> params) {
    return QueryRow(sql, std::span<const Value>(params.begin(), params.size()));
  }

  // Runs `cuerpo` in one transaction on one connection: START TRANSACTION, its statements, then COMMIT
  // when it succeeds and ROLLBACK when it fails (the first failure is returned). A connection found broken
  // before the transaction began is replaced, as for any statement; after that nothing is sent again. A
  // COMMIT whose answer was lost comes back as that error: the transaction may or may not have been
  // committed, and only the data can tell.
  Status EnTransaccion(const std::function<Status(Transaccion&)>& cuerpo);

  struct Stats {
    int open = 0;
    int idle = 0;
    int inUse = 0;
    uint64_t opened = 0;         // connections opened since the pool was created
    uint64_t closedLifetime = 0; // closed for being past their lifetime
    uint64_t closedIdle = 0;     // closed for exceeding the idle limit
    uint64_t closedLargeBuffer = 0;  // closed after reading a large row, to give back the buffer it grew
  };
  Stats GetStats() const;

  struct Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Statements inside one transaction, on the one connection that holds it. Statements with parameters run
// as prepared statements, as Pool's do; none is run again on another connection, since the transaction
// lives on this one.
class Transaccion : public Sentencias {
 public:
  Result<ExecResult> Exec(std::string_view sql, std::span<const Value> params = {}) override;
  Result<std::vector<Row>> Query(std::string_view sql, std::span<const Value> params = {}) override;
  Result<Row> QueryRow(std::string_view sql, std::span<const Value> params = {}) override;

 private:
  friend class Pool;
  Transaccion(Pool::Impl* pool, void* conn) : pool_(pool), conn_(conn) {}
  Pool::Impl* pool_;
  void* conn_;
};

using DB = std::shared_ptr<Pool>;

// An INSERT's statement with its one VALUES list repeated `filas` times: the same insert for many rows.
std::string ConFilas(std::string_view insert, size_t filas);

// "`name`" with every backquote inside doubled: a table name from outside input can never end the quoting.
std::string QuoteIdentifier(std::string_view name);

}  // namespace plataforma
