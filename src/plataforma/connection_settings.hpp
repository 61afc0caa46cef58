// What a database session is opened with: the address, the account, the database, TLS and the network
// time-outs, as the configuration gives them for one role. Plain values: nothing here opens, checks or
// prints anything, so every part of the platform layer can take them without taking the pool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "plataforma/clave.hpp"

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

}  // namespace plataforma
