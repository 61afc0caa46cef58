// One database session of its own, outside every pool, for state that lives exactly as long as one server
// session (a named lock). Unlike a pool it never reconnects and never runs a statement again elsewhere:
// once broken it stays broken, and its owner decides whether to open another (a new session would not hold
// what the old one held). Not for concurrent use: its owner serialises calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "plataforma/connection_settings.hpp"
#include "plataforma/error.hpp"
#include "plataforma/row.hpp"
#include "plataforma/value.hpp"

namespace plataforma {

class DedicatedConnection {
 public:
  // These replace the settings' time-outs: a session held for what it holds on the server must learn
  // sooner than a pool's statements that the server no longer answers.
  struct Timeouts {
    std::chrono::seconds connect{5};
    std::chrono::seconds readWrite{10};
    // The server ends the session after this long without a statement (its wait_timeout), and with it
    // whatever the session held, also when the client's host died without a word; 0 keeps the server's
    // default (hours).
    std::chrono::seconds serverIdle{0};
  };

  // Connects with the same settings as a pool's connections (TCP, TLS as the settings ask, utf8mb4,
  // keep-alive).
  static Result<std::unique_ptr<DedicatedConnection>> Open(const ConnectionSettings& settings, Timeouts timeouts);
  static Result<std::unique_ptr<DedicatedConnection>> Open(const ConnectionSettings& settings) {
    return Open(settings, Timeouts{});
  }
  ~DedicatedConnection();
  DedicatedConnection(const DedicatedConnection&) = delete;
  DedicatedConnection& operator=(const DedicatedConnection&) = delete;

  // The server's id of this session, as CONNECTION_ID() and information_schema.PROCESSLIST give it.
  uint64_t Id() const;

  // The first row of a statement with bound parameters (a server-side prepared statement); the other
  // rows are discarded. No row at all is the NoRows error. A network failure marks the session broken.
  Result<Row> QueryRow(std::string_view sql, std::initializer_list<Value> params);

  // Without a round trip: false once a statement met a network failure, or when the server has closed the
  // session or sent something unasked (it does both when the session is killed or the server stops).
  bool LooksAlive() const;

 private:
  struct Impl;
  explicit DedicatedConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plataforma
