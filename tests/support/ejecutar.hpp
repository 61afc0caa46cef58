// Runs a command to its end and keeps what it printed: for tests of the command line, of the unit file and
// of the Debian package, which look at a program's output and exit status rather than at a running service.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct Salida {
  int estado = -1;  // exit status; 128+N when killed by signal N; -1 when it could not be started
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up in PATH) with these arguments, in `dir` when not empty, with the test's environment.
Salida Ejecutar(const std::vector<std::string>& argv, const std::string& dir = "");

// Runs a shell command line with none of this process's descriptors beyond the standard three (a database
// server that scripts/dev-db starts must not inherit the test's client sockets) and returns its exit
// status, or -1 when it did not exit normally.
int EjecutarShell(const std::string& comando);

}  // namespace testsupport
