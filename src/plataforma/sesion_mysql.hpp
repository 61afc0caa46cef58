// What the pools' connections and the dedicated session share over MariaDB Connector/C: opening a session
// with the service's settings, parameter binds and reading rows as text.
// Only the platform layer includes this header.
#pragma once

#include <mysql.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/connection_settings.hpp"
#include "plataforma/error.hpp"
#include "plataforma/row.hpp"
#include "plataforma/value.hpp"

namespace plataforma {

// How long the server lets a statement run on a session with the read time-out `leer` (see Plazos): a tenth
// of it less, at least a second less so that the server's answer comes back in time, and never less than half.
std::chrono::duration<double> LimiteDelServidor(std::chrono::seconds leer);

// Once per process, before the first session.
void IniciarBibliotecaMysql();

// The configured port as a number; 0 (the client's default) when empty.
Result<unsigned> LeerPuerto(const std::string& port);

// A new session: TCP, TLS and authentication as AplicarSeguridad sets them and Conectar confirms them,
// utf8mb4, 64 MiB packets, the client's own reconnect off, TCP keep-alive on, and the settings' time-outs
// (aplicarPlazos). `opciones`, when given, sets further options before the connect; `alConectar` are
// statements of our own making (no parameters) run once the session is up, after the server's statement
// limit. A refused connect carries the server's or client's error number.
Result<MYSQL*> AbrirSesion(const ConnectionSettings& settings, unsigned port,
                           const std::function<void(MYSQL*)>& opciones = {},
                           const std::vector<std::string>& alConectar = {});

// True while nothing has arrived unasked on the session's socket: a session the server has closed, or
// that carries unexpected data, shows as readable.
bool SesionEnSilencio(MYSQL* m);

// Statement parameters in the form Connector/C binds them; owns the memory the binds point at.
class ParamBinds {
 public:
  Status Build(std::span<const Value> params);
  MYSQL_BIND* data() { return binds_.empty() ? nullptr : binds_.data(); }
  size_t size() const { return binds_.size(); }

 private:
  void setText(size_t i, const std::string& s) {
    lengths_[i] = s.size();
    binds_[i].buffer_type = MYSQL_TYPE_STRING;
    binds_[i].buffer = const_cast<char*>(s.data());
    binds_[i].buffer_length = s.size();
    binds_[i].length = &lengths_[i];
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<int64_t> ints_;
  std::vector<double> doubles_;
  std::vector<signed char> bools_;
  std::vector<unsigned long> lengths_;
  std::vector<std::string> times_;
};

// Reads every column of up to `maxRows` rows of an executed prepared statement, as text (the client
// converts numbers to digits); rows beyond are left for mysql_stmt_free_result to drop.
Status FetchPreparedRows(MYSQL_STMT* st, size_t maxRows, std::vector<Row>* out);

}  // namespace plataforma
