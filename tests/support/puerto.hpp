// Ports of the tests: whether a listening port belongs to the service under test, and listeners of the
// tests' own stand-ins on a free loopback port. Other programs on a shared machine may hold the metrics
// port, and then /metrics tells nothing about the service that the test started.
#pragma once

#include <string_view>

namespace testsupport {

// True when a child process of this test listens on TCP `port`.
bool PuertoDeUnHijo(int port);

// A listening socket on a free port of 127.0.0.1, and a pipe whose write end tells the accepting thread to
// stop. Throws (naming `quien`) when either cannot be had: a test's stand-in without them cannot run.
struct Escucha {
  int socket = -1;
  int puerto = 0;
  int parar[2] = {-1, -1};
};
Escucha EscucharEnLoopback(std::string_view quien);
// Closes what EscucharEnLoopback opened.
void CerrarEscucha(Escucha& e);

}  // namespace testsupport
