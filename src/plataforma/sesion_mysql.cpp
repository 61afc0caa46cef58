// Opening a session the one way every connection of the service is opened, and moving values in and out of
// Connector/C's binds. Must never turn on the client's own reconnect, or run a statement on a session
// before its connect (and with it the TLS that the settings ask for) is confirmed.
#include "plataforma/sesion_mysql.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "plataforma/errores_mysql.hpp"
#include "plataforma/seguridad_mysql.hpp"

namespace plataforma {

namespace {
constexpr unsigned long kMaxPacket = 64UL << 20;
std::once_flag libraryInit;

// Connector/C waits once per option, with no retry of its own: a read that gets nothing for `leer` seconds
// ends the statement with error 2013 (measured: a 3 s read time-out cuts a statement after 3.00 s). The
// server's greeting is read under the connect time-out.
void aplicarPlazos(MYSQL* m, const Plazos& plazos) {
  const auto aplicar = [m](mysql_option opcion, std::chrono::seconds plazo) {
    if (plazo.count() <= 0) return;
    unsigned segundos = static_cast<unsigned>(plazo.count());
    mysql_optionsv(m, opcion, &segundos);
  };
  aplicar(MYSQL_OPT_CONNECT_TIMEOUT, plazos.conectar);
  aplicar(MYSQL_OPT_READ_TIMEOUT, plazos.leer);
  aplicar(MYSQL_OPT_WRITE_TIMEOUT, plazos.escribir);
}
}  // namespace

std::chrono::duration<double> LimiteDelServidor(std::chrono::seconds leer) {
  const std::chrono::duration<double> plazo = leer;
  return plazo - std::min(std::max(plazo / 10, std::chrono::duration<double>(1)), plazo / 2);
}

void IniciarBibliotecaMysql() {
  std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
}

Result<unsigned> LeerPuerto(const std::string& port) {
  unsigned n = 0;
  if (port.empty()) return n;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || p != port.data() + port.size() || n > 65535) {
    return Fail(fmt::format("invalid port \"{}\"", port));
  }
  return n;
}

Result<MYSQL*> AbrirSesion(const ConnectionSettings& settings, unsigned port,
                           const std::function<void(MYSQL*)>& opciones, const std::vector<std::string>& alConectar) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Fail("out of memory opening a connection");
  unsigned proto = MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  unsigned long maxPacket = kMaxPacket;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
  if (auto seguridad = AplicarSeguridad(m, settings); !seguridad) {
    mysql_close(m);
    return Fail(seguridad.error());
  }
  aplicarPlazos(m, settings.plazos);
  if (opciones) opciones(m);
  if (auto conectada = Conectar(m, settings, port); !conectada) {
    mysql_close(m);
    return Fail(conectada.error());
  }
  // Run here rather than as the client's init commands, which it runs inside the connect: only a session
  // whose TLS is confirmed carries a statement.
  std::vector<std::string> sentencias;
  if (settings.plazos.leer.count() > 0) {
    // A number of our own making: these statements take no parameters.
    sentencias.push_back(
        fmt::format("SET SESSION max_statement_time = {:.3f}", LimiteDelServidor(settings.plazos.leer).count()));
  }
  sentencias.insert(sentencias.end(), alConectar.begin(), alConectar.end());
  for (const auto& sentencia : sentencias) {
    if (mysql_real_query(m, sentencia.data(), sentencia.size()) != 0) {
      Error e = ClientError(m);
      mysql_close(m);
      return Fail(std::move(e));
    }
  }
  int fd = static_cast<int>(mysql_get_socket(m));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return m;
}

bool SesionEnSilencio(MYSQL* m) {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(m));
  p.events = POLLIN;
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

Status ParamBinds::Build(std::span<const Value> params) {
  binds_.assign(params.size(), MYSQL_BIND{});
  ints_.assign(params.size(), 0);
  doubles_.assign(params.size(), 0);
  bools_.assign(params.size(), 0);
  lengths_.assign(params.size(), 0);
  times_.resize(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds_[i];
    const Value& v = params[i];
    switch (v.kind()) {
      case Value::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::Int:
        ints_[i] = v.AsInt();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
        break;
      case Value::Kind::Float:
        doubles_[i] = v.AsFloat();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles_[i];
        break;
      case Value::Kind::Bool:
        bools_[i] = v.AsBool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools_[i];
        break;
      case Value::Kind::Text:
        setText(i, v.AsText());
        break;
      case Value::Kind::Time: {
        auto text = RenderTimeUTC(v.AsTime());
        if (!text) return Fail(text.error());
        times_[i] = std::move(*text);
        setText(i, times_[i]);
        break;
      }
    }
  }
  return Ok();
}

Status FetchPreparedRows(MYSQL_STMT* st, size_t maxRows, std::vector<Row>* out) {
  const unsigned ncols = mysql_stmt_field_count(st);
  if (ncols == 0) return Ok();
  std::vector<MYSQL_BIND> binds(ncols, MYSQL_BIND{});
  std::vector<std::string> buffers(ncols, std::string(256, '\0'));
  std::vector<unsigned long> lengths(ncols, 0);
  std::vector<my_bool> nulls(ncols, 0);
  std::vector<my_bool> errors(ncols, 0);
  for (unsigned i = 0; i < ncols; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  if (mysql_stmt_bind_result(st, binds.data())) return Fail(StmtError(st));
  while (out->size() < maxRows) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // The server's error in place of a row (a statement it ended part-way) is left on the connection.
    if (rc == 1) {
      return Fail(mysql_stmt_errno(st) == 0 && mysql_errno(st->mysql) != 0 ? ClientError(st->mysql) : StmtError(st));
    }
    std::vector<std::optional<std::string>> cols(ncols);
    for (unsigned i = 0; i < ncols; ++i) {
      if (nulls[i]) continue;
      const unsigned long len = lengths[i];
      if (len <= buffers[i].size()) {
        cols[i].emplace(buffers[i].data(), len);
        continue;
      }
      // Longer than the buffer: fetch the whole column into a buffer of its size.
      std::string whole(len, '\0');
      MYSQL_BIND b{};
      unsigned long got = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = len;
      b.length = &got;
      if (mysql_stmt_fetch_column(st, &b, i, 0)) return Fail(StmtError(st));
      cols[i] = std::move(whole);
    }
    out->emplace_back(std::move(cols));
  }
  return Ok();
}

}  // namespace plataforma
