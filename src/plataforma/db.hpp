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
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/clave.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"

namespace plataforma {

// Where a connection whose host is empty goes.
inline constexpr std::string_view kHostLocal = "127.0.0.1";

// How long a session waits on the network before it gives up; zero waits without end (the client's
// default). A statement cut by its read or write time-out fails with the lost-connection error (2013): the
// server may have carried it out, so to the caller it is a lost reply.
// With a read time-out the server is also told to end any statement of the session that runs longer than
// nine tenths of it, and at least a second less (max_statement_time). A statement that is only slow (a lock
// wait, an ALTER queued ahead of it) then fails with the server's own answer (1969), and nothing of it was
// done; and a statement whose answer the network loses has been carried out or ended on the server by the
// time the client gives up on it, so no statement of the session runs on after its caller has moved on.
struct Plazos {
  std::chrono::seconds conectar{0};  // the TCP connect, and the server's greeting
  std::chrono::seconds leer{0};      // each wait for the server's answer
  std::chrono::seconds escribir{0};  // each wait to hand a packet to the network
};

// TLS of a role's sessions, as the MySQL clients name the modes (--ssl-mode).
enum class TlsMode {
  Disabled,        // no TLS, whatever the server offers
  Required,        // TLS or no session; the server's certificate is not checked unless a CA is given
  VerifyCa,        // TLS with a certificate signed by the CA (the system's authorities when none is given)
  VerifyIdentity,  // as VerifyCa, and the certificate names the host connected to
};

struct ConnectionSettings {
  std::string host;
  std::string port;  // text, as configured
  std::string user;
  Clave password;
  std::string database;
  TlsMode tlsMode = TlsMode::Disabled;
  std::string tlsCa;  // a CA file in PEM; empty: none
  Plazos plazos;
};

// One result row. Columns are read by index; a NULL read as text or integer is an error.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> cols) : cols_(std::move(cols)) {}

  size_t size() const { return cols_.size(); }
  bool IsNull(size_t i) const { return !cols_.at(i).has_value(); }
  // The column's text as the server sent it; an integer column gives its decimal digits.
  Result<std::string> Text(size_t i) const;
  // The same, moved out of the row (which is left with an empty text there): a long text is not copied.
  Result<std::string> TakeText(size_t i);
  // The column as a signed 64-bit integer; NULL or anything but an integer's text is an error.
  Result<int64_t> Int(size_t i) const;

 private:
  std::vector<std::optional<std::string>> cols_;
};

struct ExecResult {
  uint64_t affectedRows = 0;
  uint64_t lastInsertId = 0;
  unsigned warnings = 0;  // the warnings and notes the server counted for the statement (SHOW WARNINGS)
};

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
