/*
 * Finds the settings of one database role for a command run by hand. At most one settings file is
 * loaded into the process environment, and the role is then read back from that environment by the
 * same function the service uses, so the file has to be loaded first. The role is handed over only
 * when the file step gave no error and the host, user and database name are all present; otherwise
 * the reason goes to standard error and the caller gets nothing.
 */
#include "servicio/comando_operador.hpp"

#include <filesystem>
#include <span>

#include <fmt/ranges.h>

#include "plataforma/dotenv.hpp"

namespace servicio {

namespace {

struct ArchivoLeido {
  std::string leido;  // the file read, or empty
  std::string error;  // why a file that is there (or was named) could not be used
};

// Tries the candidates in order and stops at the first that loads. Without a name, a missing
// service file leads on to .env, and if both are missing leido and error stay empty, which is not
// a failure.
ArchivoLeido cargar(const std::string& nombrado, std::string_view archivoDelServicio) {
  ArchivoLeido out;
  std::error_code ec;
  const auto aqui = std::filesystem::current_path(ec);
  const std::string candidatos[] = {std::string(archivoDelServicio), ec ? ".env" : (aqui / ".env").string()};
  for (const std::string& ruta : nombrado.empty() ? std::span<const std::string>(candidatos)
                                                  : std::span<const std::string>(&nombrado, 1)) {
    auto cargado = plataforma::LoadDotEnv(ruta);
    if (cargado) {
      out.leido = ruta;
      return out;
    }
    // A missing file is passed over only when the command chose the candidates itself; a file
    // named by the operator must load.
    if (cargado.error().kind != plataforma::ErrorKind::NotFound || !nombrado.empty()) {
      out.error = cargado.error().message;
      return out;
    }
  }
  return out;
}

}  // namespace

std::optional<DBConfig> AjustesDelRol(std::string_view comando, std::string_view prefijo, std::string_view base,
                                      const std::string& nombrado, std::string_view archivoDelServicio) {
  // A file adds only what the environment does not already hold.
  const ArchivoLeido archivo = cargar(nombrado, archivoDelServicio);
  if (!archivo.error.empty()) {
    Linea(stderr, "{}: cannot use the settings file: {}", comando, archivo.error);
    return std::nullopt;
  }
  DBConfig cfg = getDBConfigFromEnv(prefijo);
  if (const auto faltantes = AjustesFaltantes(cfg); !faltantes.empty()) {
    std::vector<std::string> leidas;
    for (auto ajuste : kAjustesPorRol) leidas.push_back(fmt::format("{}_DB_{}", prefijo, ajuste));
    // Printed directly, not through Linea, which would escape the newline inside this message; the
    // file's path is therefore escaped on its own.
    fmt::print(stderr,
               "{}: the {} database is not configured: {} unset or empty.\n"
               "It reads {} from the environment, then from {}.\n",
               comando, base, fmt::join(faltantes, ", "), fmt::join(leidas, ", "),
               archivo.leido.empty()
                   ? fmt::format("{} or .env in the working directory (neither is there)", archivoDelServicio)
                   : plataforma::EscaparLinea(archivo.leido));
    return std::nullopt;
  }
  Linea(stdout, "Settings: the environment{}", archivo.leido.empty() ? "" : ", then " + archivo.leido);
  return cfg;
}

std::vector<std::string> AjustesFaltantes(const DBConfig& cfg) {
  std::vector<std::string> faltan;
  const std::pair<std::string_view, const std::string*> requeridos[] = {
      {"HOST", &cfg.Host}, {"USER", &cfg.User}, {"NAME", &cfg.Database}};
  // Each name is built from the configuration's own prefix: an empty User under SRC gives
  // SRC_DB_USER.
  for (const auto& [ajuste, valor] : requeridos) {
    if (valor->empty()) faltan.push_back(fmt::format("{}_DB_{}", cfg.Prefijo, ajuste));
  }
  return faltan;
}

}  // namespace servicio
