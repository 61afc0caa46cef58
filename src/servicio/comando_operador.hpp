// What the operator's commands (migrar-historico, filas-retenidas) share: where they read the service's
// settings from, and how they print a line that may quote outside text. They read the settings the service
// reads, from the environment first and then from one file, so that they go to the databases the service
// uses and never to a guessed one.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plataforma/log.hpp"
#include "servicio/configuracion.hpp"

namespace servicio {

// A command's settings for one role (`prefijo`, the `base` database in its lines): the environment, then
// what it lacks from one file: `nombrado` when given, else `archivoDelServicio` when it exists, else .env in
// the working directory (as the service reads it outside systemd). A file that exists but cannot be read
// is not replaced by another: the command would go to a database the service does not use. Prints where
// the settings came from ("Settings: ..."); none, after the reason on standard error, when a file cannot
// be used or the role lacks a setting it needs (AjustesFaltantes): the commands then exit.
std::optional<DBConfig> AjustesDelRol(std::string_view comando, std::string_view prefijo, std::string_view base,
                                      const std::string& nombrado, std::string_view archivoDelServicio);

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
