// A single MariaDB Connector/C session held by its owner for as long as it likes.
// Owns: opening the session with the service's connection settings plus time-outs, running statements
// with bound parameters on it, and telling whether it still looks alive.
// Must never: reconnect (the client's own reconnect stays off), splice a parameter value into SQL text,
// or run a statement again after a failure.
#include "plataforma/dedicated_connection.hpp"

#include <mysql.h>
#include <mysqld_error.h>

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plataforma/errores_mysql.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "plataforma/sesion_mysql.hpp"

namespace plataforma {

struct DedicatedConnection::Impl {
  MYSQL* mysql = nullptr;
  bool direct = false;
  bool broken = false;

  ~Impl() {
    if (mysql != nullptr) mysql_close(mysql);
  }

  void noteFailure(unsigned code) {
    if (SesionTerminada(code)) broken = true;
  }

  Result<Row> queryRow(std::string_view sql, std::initializer_list<Value> params) {
    if (broken) return Fail(MakeError("driver: bad connection", ErrorKind::BadConnection));
    ParamBinds in;
    if (auto built = in.Build(std::span<const Value>(params.begin(), params.size())); !built) {
      return Fail(built.error());
    }
    MYSQL_STMT* st = mysql_stmt_init(mysql);
    if (st == nullptr) return Fail("out of memory preparing a statement");
    struct Closer {
      MYSQL_STMT* st;
      ~Closer() { mysql_stmt_close(st); }
    } closer{st};
    int rc;
    if (direct) {
      // MariaDB servers take the prepare and the execute in one round trip.
      unsigned int count = static_cast<unsigned int>(in.size());
      mysql_stmt_attr_set(st, STMT_ATTR_PREBIND_PARAMS, &count);
      if (count > 0 && mysql_stmt_bind_param(st, in.data())) return Fail(StmtError(st));
      rc = mariadb_stmt_execute_direct(st, sql.data(), sql.size());
    } else {
      if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
        noteFailure(mysql_stmt_errno(st));
        return Fail(StmtError(st));
      }
      if (mysql_stmt_param_count(st) != in.size()) {
        return Fail(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(st), in.size()));
      }
      if (in.size() > 0 && mysql_stmt_bind_param(st, in.data())) return Fail(StmtError(st));
      rc = mysql_stmt_execute(st);
    }
    if (rc != 0) {
      noteFailure(mysql_stmt_errno(st));
      return Fail(StmtError(st));
    }
    // The first row; the rest of the result is dropped with it.
    std::vector<Row> rows;
    auto fetched = FetchPreparedRows(st, 1, &rows);
    if (!fetched) noteFailure(fetched.error().code);
    mysql_stmt_free_result(st);
    if (!fetched) return Fail(fetched.error());
    if (rows.empty()) return Fail(NoRowsError());
    return std::move(rows.front());
  }
};

DedicatedConnection::DedicatedConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DedicatedConnection::~DedicatedConnection() = default;

Result<std::unique_ptr<DedicatedConnection>> DedicatedConnection::Open(const ConnectionSettings& settings,
                                                                       Timeouts timeouts) {
  IniciarBibliotecaMysql();
  auto port = LeerPuerto(settings.port);
  if (!port) return Fail(port.error());
  std::vector<std::string> alConectar;
  if (timeouts.serverIdle.count() > 0) {
    alConectar.push_back(fmt::format("SET SESSION wait_timeout = {}", timeouts.serverIdle.count()));
  }
  auto m = AbrirSesion(
      settings, *port,
      [&](MYSQL* m) {
        unsigned connectTimeout = static_cast<unsigned>(timeouts.connect.count());
        unsigned readWriteTimeout = static_cast<unsigned>(timeouts.readWrite.count());
        mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
        mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readWriteTimeout);
        mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &readWriteTimeout);
      },
      alConectar);
  if (!m) return Fail(m.error());
  auto impl = std::make_unique<Impl>();
  impl->mysql = *m;
  impl->direct = mariadb_connection(*m) != 0;
  return std::unique_ptr<DedicatedConnection>(new DedicatedConnection(std::move(impl)));
}

uint64_t DedicatedConnection::Id() const { return mysql_thread_id(impl_->mysql); }

Result<Row> DedicatedConnection::QueryRow(std::string_view sql, std::initializer_list<Value> params) {
  return impl_->queryRow(sql, params);
}

bool DedicatedConnection::LooksAlive() const {
  return !impl_->broken && SesionEnSilencio(impl_->mysql);
}

}  // namespace plataforma
