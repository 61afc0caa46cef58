// What the operator's commands (migrar-historico, filas-retenidas) share: where they read the service's
// settings from, and how they print a line that may quote outside text. They read the settings the service
// reads, from the environment first and then from one file, so that they go to the databases the service
// uses and never to a guessed one.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plataforma/log.hpp"
#include "servicio/configuracion.hpp"

namespace servicio {

// The settings file read after the environment: `nombrado` when given, else `archivoDelServicio` when it
// exists, else .env in the working directory (as the service reads it outside systemd). A file that exists
// but cannot be read is not replaced by another: the command would go to a database the service does not use.
struct AjustesDelComando {
  std::string leido;  // the file read, or empty
  std::string error;  // why a file that is there (or was named) could not be used
};
AjustesDelComando CargarAjustesDelComando(const std::string& nombrado, std::string_view archivoDelServicio);

// The role's settings without which a command would guess where to go (HOST, USER, NAME), as variable
// names; a command that changes data does not take the client's defaults (the local server, the system
// account) as the service does.
std::vector<std::string> AjustesFaltantes(const DBConfig& cfg);

// One line of output, escaped as the service's log lines are: a table name, an ident or a text from the
// queue may hold a newline or a terminal's escape sequence.
template <class... Args>
void Linea(std::FILE* out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(out, "{}\n", plataforma::EscaparLinea(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace servicio
