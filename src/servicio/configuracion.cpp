#include "servicio/configuracion.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "plataforma/log.hpp"

namespace servicio {

namespace {
std::string envOrEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Client errors should never carry the password, but an operator's log must not depend on that.
std::string withoutPassword(std::string message, const std::string& password) {
  if (password.empty()) return message;
  for (size_t at = message.find(password); at != std::string::npos; at = message.find(password, at + 3)) {
    message.replace(at, password.size(), "***");
  }
  return message;
}

std::string variable(std::string_view prefix, std::string_view ajuste) { return fmt::format("{}_DB_{}", prefix, ajuste); }

// "A", "A y B", "A, B y C": the role's variables named by their settings.
std::string enumerar(std::string_view prefix, const std::vector<std::string_view>& ajustes) {
  std::string out;
  for (size_t i = 0; i < ajustes.size(); ++i) {
    if (i > 0) out += i + 1 == ajustes.size() ? " y " : ", ";
    out += variable(prefix, ajustes[i]);
  }
  return out;
}

// The port's text as the client reads it: digits only, at most 65535 (0 and empty are the client's default).
std::optional<unsigned> puertoDelCliente(std::string_view text) {
  unsigned n = 0;
  if (text.empty()) return 0u;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n > 65535) return std::nullopt;
  return n;
}

// The settings that a failed connection points at, by the server's or client's error number; none for a
// failure that may pass by itself (a server down or unreachable).
std::vector<std::string_view> ajustesARevisar(unsigned code) {
  switch (code) {
    case 1045:  // access denied: wrong user or password
    case 1698:  // access denied to an account that logs in by another means (unix_socket)
      return {"USER", "PASS"};
    case 1044:  // the account may not use that database
      return {"USER", "NAME"};
    case 1049:  // unknown database
      return {"NAME"};
    case 2005:  // unknown server host
      return {"HOST"};
    default:
      return {};
  }
}

plataforma::Error conPista(const DBConfig& cfg, plataforma::Error e, const std::vector<std::string_view>& ajustes) {
  e.message = withoutPassword(std::move(e.message), cfg.Password);
  if (!ajustes.empty()) e.message += "; revise " + enumerar(cfg.Prefijo, ajustes);
  return e;
}

// The name Connector/C logs in with when no user is given: the system account that runs the process.
std::string usuarioDelSistema() {
  if (geteuid() == 0) return "root";
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return "?";
}

}  // namespace

std::vector<std::string> VariablesConocidas() {
  std::vector<std::string> out;
  for (auto prefix : kPrefijosRol) {
    for (auto ajuste : kAjustesPorRol) out.push_back(variable(prefix, ajuste));
  }
  out.insert(out.end(), std::begin(kAjustesGenerales), std::end(kAjustesGenerales));
  return out;
}

DBConfig getDBConfigFromEnv(std::string_view prefix) {
  auto var = [prefix](std::string_view name) { return envOrEmpty(variable(prefix, name)); };
  return DBConfig{std::string(prefix), var("HOST"), var("PORT"), var("USER"), var("PASS"), var("NAME")};
}

size_t DistanciaDeEdicion(std::string_view a, std::string_view b) {
  // Optimal string alignment: Levenshtein's table plus the swap of two neighbouring characters, the
  // commonest slip of a typing hand ("HSOT").
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cambio = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cambio});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::vector<std::string> NombresDelEntorno() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv = *e;
    out.emplace_back(kv.substr(0, kv.find('=')));
  }
  return out;
}

std::vector<std::string> ProblemasDeConfiguracion(const std::vector<DBConfig>& roles,
                                                  const std::vector<std::string>& nombresEntorno) {
  std::vector<std::string> problemas;
  for (const DBConfig& cfg : roles) {
    const std::string& p = cfg.Prefijo;
    if (cfg.Host.empty()) {
      problemas.push_back(fmt::format("{} no está definida o está vacía: se usa el servidor local ({})",
                                      variable(p, "HOST"), plataforma::kHostLocal));
    }
    if (const auto puerto = puertoDelCliente(cfg.Port); !cfg.Port.empty() && (!puerto || *puerto == 0)) {
      problemas.push_back(fmt::format("{} \"{}\" no es un número de 1 a 65535: {}", variable(p, "PORT"), cfg.Port,
                                      puerto ? "el cliente usa el puerto por defecto (3306)"
                                             : "no se podrá conectar hasta corregirla"));
    }
    if (cfg.User.empty()) {
      problemas.push_back(fmt::format("{} no está definida o está vacía: el cliente usa el nombre de la cuenta del "
                                      "sistema ({})",
                                      variable(p, "USER"), usuarioDelSistema()));
    }
    if (cfg.Database.empty()) {
      problemas.push_back(fmt::format("{} no está definida o está vacía: las conexiones no tienen base de datos "
                                      "por defecto y las consultas a sus tablas fallan",
                                      variable(p, "NAME")));
    }
  }
  const std::vector<std::string> conocidas = VariablesConocidas();
  std::vector<std::string> desconocidas;
  for (const auto& nombre : nombresEntorno) {
    const bool deUnRol = std::ranges::any_of(
        kPrefijosRol, [&](std::string_view prefix) { return nombre.starts_with(variable(prefix, "")); });
    if (deUnRol && std::ranges::find(conocidas, nombre) == conocidas.end()) desconocidas.push_back(nombre);
  }
  std::ranges::sort(desconocidas);  // the environment's order is nobody's
  for (const auto& nombre : desconocidas) {
    // The first of the closest names wins: the list puts the role variables before the others.
    auto cercana = std::ranges::min_element(conocidas, {}, [&](const std::string& c) {
      return DistanciaDeEdicion(nombre, c);
    });
    problemas.push_back(
        fmt::format("{} no es una variable del servicio y se ignora (¿quiso decir {}?)", nombre, *cercana));
  }
  return problemas;
}

std::string queueTableFromEnv() {
  const std::string tableNum = envOrEmpty("SRC_DB_NAME_TABLE_PORT");
  return fmt::format("flespi_{}", tableNum.empty() ? std::string_view("1") : std::string_view(tableNum));
}

bool logSilenciosoFromEnv() { return envOrEmpty("LOG_SILENCIOSO") == "1"; }

std::optional<size_t> parseDeviceWorkers(std::string_view text) {
  size_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < 1 || n > kDeviceWorkersMax) return std::nullopt;
  return n;
}

size_t deviceWorkersFromEnv() {
  const std::string text = envOrEmpty("DEVICE_WORKERS");
  if (text.empty()) return kDeviceWorkersDefault;
  if (auto n = parseDeviceWorkers(text)) return *n;
  plataforma::Logf("DEVICE_WORKERS inválido: \"{}\" (se usa {})", text, kDeviceWorkersDefault);
  return kDeviceWorkersDefault;
}

plataforma::Result<plataforma::DB> getDBConnection(const DBConfig& cfg, plataforma::Pool::HealthObserver health) {
  auto pool = plataforma::Pool::Open({cfg.Host, cfg.Port, cfg.User, cfg.Password, cfg.Database});
  if (!pool) {
    if (health) health(false);
    // The pool refuses only settings it cannot use, before any connection: the port's text.
    const bool puertoInvalido = !puertoDelCliente(cfg.Port);
    return plataforma::Fail(conPista(cfg, pool.error(), puertoInvalido ? std::vector<std::string_view>{"PORT"}
                                                                       : std::vector<std::string_view>{}));
  }
  if (health) (*pool)->SetHealthObserver(std::move(health));
  if (auto ping = (*pool)->Ping(); !ping) {
    (*pool)->Close();
    return plataforma::Fail(conPista(cfg, ping.error(), ajustesARevisar(ping.error().code)));
  }
  return *pool;
}

void applyPoolLimits(const plataforma::DB& db, int maxOpen) {
  db->SetMaxOpenConns(maxOpen);
  db->SetMaxIdleConns(10);
  db->SetConnMaxLifetime(std::chrono::minutes(30));
}

}  // namespace servicio
