// A single MariaDB Connector/C session held by its owner for as long as it likes.
// Owns: opening the session with the service's connection settings plus time-outs, running statements
// with bound parameters on it, and telling whether it still looks alive.
// Must never: reconnect (the client's own reconnect stays off), splice a parameter value into SQL text,
// or run a statement again after a failure.
#include "plataforma/dedicated_connection.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace plataforma {

namespace {

constexpr unsigned long kMaxPacket = 64UL << 20;
constexpr unsigned long kColumnBuffer = 512;  // enough for the short values read here; longer ones are fetched whole

Error sessionError(MYSQL* m) {
  unsigned code = mysql_errno(m);
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) {
    return MakeError(fmt::format("Error {}: {}", code, mysql_error(m)), ErrorKind::Generic, code);
  }
  return MakeError(fmt::format("Error {} ({}): {}", code, mysql_sqlstate(m), mysql_error(m)), ErrorKind::Generic,
                   code);
}

Error statementError(MYSQL_STMT* st) {
  unsigned code = mysql_stmt_errno(st);
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) {
    return MakeError(fmt::format("Error {}: {}", code, mysql_stmt_error(st)), ErrorKind::Generic, code);
  }
  return MakeError(fmt::format("Error {} ({}): {}", code, mysql_stmt_sqlstate(st), mysql_stmt_error(st)),
                   ErrorKind::Generic, code);
}

// The session is gone: a network failure, or the server's last word before it closed the session.
bool endsSession(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN;
}

// Parameters as Connector/C binds them, with the storage the binds point at.
struct Binds {
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<signed char> bools;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;

  Status Build(std::initializer_list<Value> params) {
    const size_t n = params.size();
    binds.assign(n, MYSQL_BIND{});
    ints.assign(n, 0);
    doubles.assign(n, 0);
    bools.assign(n, 0);
    texts.assign(n, std::string());
    lengths.assign(n, 0);
    size_t i = 0;
    for (const Value& v : params) {
      MYSQL_BIND& b = binds[i];
      switch (v.kind()) {
        case Value::Kind::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Kind::Int:
          ints[i] = v.AsInt();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Value::Kind::Float:
          doubles[i] = v.AsFloat();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Value::Kind::Bool:
          bools[i] = v.AsBool() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &bools[i];
          break;
        case Value::Kind::Text:
          texts[i] = v.AsText();
          break;
        case Value::Kind::Time: {
          auto text = RenderTimeUTC(v.AsTime());
          if (!text) return Fail(text.error());
          texts[i] = std::move(*text);
          break;
        }
      }
      if (v.kind() == Value::Kind::Text || v.kind() == Value::Kind::Time) {
        lengths[i] = texts[i].size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
        b.length = &lengths[i];
      }
      ++i;
    }
    return Ok();
  }
};

}  // namespace

struct DedicatedConnection::Impl {
  MYSQL* mysql = nullptr;
  bool direct = false;
  bool broken = false;

  ~Impl() {
    if (mysql != nullptr) mysql_close(mysql);
  }

  void noteFailure(unsigned code) {
    if (endsSession(code)) broken = true;
  }

  Result<Row> queryRow(std::string_view sql, std::initializer_list<Value> params) {
    if (broken) return Fail(MakeError("driver: bad connection", ErrorKind::BadConnection));
    Binds in;
    if (auto built = in.Build(params); !built) return Fail(built.error());
    MYSQL_STMT* st = mysql_stmt_init(mysql);
    if (st == nullptr) return Fail("out of memory preparing a statement");
    struct Closer {
      MYSQL_STMT* st;
      ~Closer() { mysql_stmt_close(st); }
    } closer{st};
    int rc;
    if (direct) {
      // MariaDB servers take the prepare and the execute in one round trip.
      unsigned int count = static_cast<unsigned int>(in.binds.size());
      mysql_stmt_attr_set(st, STMT_ATTR_PREBIND_PARAMS, &count);
      if (count > 0 && mysql_stmt_bind_param(st, in.binds.data())) return Fail(statementError(st));
      rc = mariadb_stmt_execute_direct(st, sql.data(), sql.size());
    } else {
      if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
        noteFailure(mysql_stmt_errno(st));
        return Fail(statementError(st));
      }
      if (mysql_stmt_param_count(st) != in.binds.size()) {
        return Fail(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(st), in.binds.size()));
      }
      if (!in.binds.empty() && mysql_stmt_bind_param(st, in.binds.data())) return Fail(statementError(st));
      rc = mysql_stmt_execute(st);
    }
    if (rc != 0) {
      noteFailure(mysql_stmt_errno(st));
      return Fail(statementError(st));
    }
    auto row = fetchFirst(st);
    if (!row) noteFailure(mysql_stmt_errno(st));
    mysql_stmt_free_result(st);
    return row;
  }

  // The first row, every column as text; the rest of the result is read and dropped.
  Result<Row> fetchFirst(MYSQL_STMT* st) {
    const unsigned ncols = mysql_stmt_field_count(st);
    if (ncols == 0) return Fail(NoRowsError());
    std::vector<MYSQL_BIND> out(ncols, MYSQL_BIND{});
    std::vector<std::string> buffers(ncols, std::string(kColumnBuffer, '\0'));
    std::vector<unsigned long> lengths(ncols, 0);
    std::vector<my_bool> nulls(ncols, 0);
    std::vector<my_bool> errors(ncols, 0);
    for (unsigned i = 0; i < ncols; ++i) {
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = buffers[i].data();
      out[i].buffer_length = kColumnBuffer;
      out[i].length = &lengths[i];
      out[i].is_null = &nulls[i];
      out[i].error = &errors[i];
    }
    if (mysql_stmt_bind_result(st, out.data())) return Fail(statementError(st));
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) return Fail(NoRowsError());
    if (rc == 1) return Fail(statementError(st));
    std::vector<std::optional<std::string>> cols(ncols);
    for (unsigned i = 0; i < ncols; ++i) {
      if (nulls[i]) continue;
      if (lengths[i] <= kColumnBuffer) {
        cols[i].emplace(buffers[i].data(), lengths[i]);
        continue;
      }
      std::string whole(lengths[i], '\0');
      MYSQL_BIND b{};
      unsigned long got = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = whole.size();
      b.length = &got;
      if (mysql_stmt_fetch_column(st, &b, i, 0)) return Fail(statementError(st));
      cols[i] = std::move(whole);
    }
    while (mysql_stmt_fetch(st) == 0) {
    }
    return Row(std::move(cols));
  }
};

DedicatedConnection::DedicatedConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DedicatedConnection::~DedicatedConnection() = default;

Result<std::unique_ptr<DedicatedConnection>> DedicatedConnection::Open(const ConnectionSettings& settings,
                                                                       Timeouts timeouts) {
  unsigned port = 0;
  if (!settings.port.empty()) {
    auto [p, ec] = std::from_chars(settings.port.data(), settings.port.data() + settings.port.size(), port);
    if (ec != std::errc() || p != settings.port.data() + settings.port.size() || port > 65535) {
      return Fail(fmt::format("invalid port \"{}\"", settings.port));
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->mysql = mysql_init(nullptr);
  if (impl->mysql == nullptr) return Fail("out of memory opening a connection");
  MYSQL* m = impl->mysql;
  unsigned proto = MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  unsigned long maxPacket = kMaxPacket;
  unsigned connectTimeout = static_cast<unsigned>(timeouts.connect.count());
  unsigned readWriteTimeout = static_cast<unsigned>(timeouts.readWrite.count());
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readWriteTimeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &readWriteTimeout);
  if (timeouts.serverIdle.count() > 0) {
    const std::string idle = fmt::format("SET SESSION wait_timeout = {}", timeouts.serverIdle.count());
    mysql_optionsv(m, MYSQL_INIT_COMMAND, idle.c_str());
  }
  const char* host = settings.host.empty() ? "127.0.0.1" : settings.host.c_str();
  const char* db = settings.database.empty() ? nullptr : settings.database.c_str();
  if (mysql_real_connect(m, host, settings.user.c_str(), settings.password.c_str(), db, port, nullptr, 0) == nullptr) {
    return Fail(sessionError(m));
  }
  int fd = static_cast<int>(mysql_get_socket(m));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  impl->direct = mariadb_connection(m) != 0;
  return std::unique_ptr<DedicatedConnection>(new DedicatedConnection(std::move(impl)));
}

uint64_t DedicatedConnection::Id() const { return mysql_thread_id(impl_->mysql); }

Result<Row> DedicatedConnection::QueryRow(std::string_view sql, std::initializer_list<Value> params) {
  return impl_->queryRow(sql, params);
}

bool DedicatedConnection::LooksAlive() const {
  if (impl_->broken) return false;
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(impl_->mysql));
  p.events = POLLIN;
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

}  // namespace plataforma
