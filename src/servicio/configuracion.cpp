#include "servicio/configuracion.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plataforma/http_server.hpp"
#include "plataforma/log.hpp"

namespace servicio {

namespace {
// Connector/C's CR_SSL_CONNECTION_ERROR: the TLS handshake or the check of the server's certificate failed.
constexpr unsigned kErrorTls = 2026;

std::string envOrEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// A password file is a few bytes; anything much longer is not one.
constexpr size_t kMaxArchivoClave = 64 * 1024;

bool igualSinMayusculas(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::pair<std::string_view, plataforma::TlsMode> kModosTls[] = {
    {"disabled", plataforma::TlsMode::Disabled},
    {"required", plataforma::TlsMode::Required},
    {"verify-ca", plataforma::TlsMode::VerifyCa},
    {"verify-identity", plataforma::TlsMode::VerifyIdentity},
};
}  // namespace

std::optional<plataforma::TlsMode> parseTlsMode(std::string_view text) {
  if (text.empty()) return plataforma::TlsMode::Disabled;
  for (const auto& [name, mode] : kModosTls) {
    if (igualSinMayusculas(text, name)) return mode;
  }
  return std::nullopt;
}

std::string_view nombreTlsMode(plataforma::TlsMode mode) {
  for (const auto& [name, m] : kModosTls) {
    if (m == mode) return name;
  }
  return "?";
}

plataforma::Result<std::string> leerArchivoClave(const std::string& path) {
  auto failure = [&path](int err) { return plataforma::Fail(fmt::format("{}: {}", path, std::strerror(err))); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::string text;
  char buf[4096];
  while (text.size() <= kMaxArchivoClave) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return failure(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.size() > kMaxArchivoClave) {
    return plataforma::Fail(fmt::format("{}: más de {} bytes, no es un archivo de contraseña", path, kMaxArchivoClave));
  }
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

DBConfig getDBConfigFromEnv(std::string_view prefix) {
  auto name = [prefix](std::string_view suffix) { return fmt::format("{}_DB_{}", prefix, suffix); };
  auto var = [&](std::string_view suffix) { return envOrEmpty(name(suffix)); };
  DBConfig cfg{var("HOST"), var("PORT"), var("USER"), var("PASS"), var("NAME")};
  std::vector<std::string> problemas;

  if (const std::string file = var("PASS_FILE"); !file.empty()) {
    if (!cfg.Password.empty()) {
      problemas.push_back(fmt::format("{} y {} no pueden usarse a la vez", name("PASS"), name("PASS_FILE")));
    } else if (auto password = leerArchivoClave(file)) {
      cfg.Password = std::move(*password);
    } else {
      problemas.push_back(fmt::format("no se pudo leer {}: {}", name("PASS_FILE"), password.error()));
    }
  }

  const std::string mode = var("SSL_MODE");
  const auto tls = parseTlsMode(mode);
  if (tls) {
    cfg.Tls = *tls;
  } else {
    problemas.push_back(fmt::format("{} inválido: \"{}\" (disabled, required, verify-ca o verify-identity)",
                                    name("SSL_MODE"), mode));
  }
  cfg.TlsCa = var("SSL_CA");
  if (!cfg.TlsCa.empty() && tls == plataforma::TlsMode::Disabled) {
    problemas.push_back(fmt::format("{} pide {} required, verify-ca o verify-identity", name("SSL_CA"), name("SSL_MODE")));
  }
  cfg.Invalida = fmt::format("{}", fmt::join(problemas, "; "));
  return cfg;
}

plataforma::ConnectionSettings ajustesConexion(const DBConfig& cfg) {
  return {cfg.Host, cfg.Port, cfg.User, cfg.Password, cfg.Database, cfg.Tls, cfg.TlsCa, cfg.Plazos};
}

plataforma::Result<std::string> metricsAddressFromEnv() {
  std::string address = envOrEmpty("METRICS_ADDRESS");
  if (!plataforma::IsListenAddress(address)) {
    return plataforma::Fail(fmt::format("METRICS_ADDRESS inválida: \"{}\" (una dirección {} numérica, o vacía para todas)",
                                        address, plataforma::HttpServerHasIPv6() ? "IPv4 o IPv6" : "IPv4"));
  }
  return address;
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

std::optional<size_t> parseMaxJsonBytes(std::string_view text) {
  size_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < 1 || n > kMaxJsonBytesMax) return std::nullopt;
  return n;
}

size_t maxJsonBytesFromEnv() {
  const std::string text = envOrEmpty("MAX_JSON_BYTES");
  if (text.empty()) return kMaxJsonBytesDefault;
  if (auto n = parseMaxJsonBytes(text)) return *n;
  plataforma::Logf("MAX_JSON_BYTES inválido: \"{}\" (se usa {})", plataforma::Ajeno(text), kMaxJsonBytesDefault);
  return kMaxJsonBytesDefault;
}

std::optional<std::chrono::seconds> parseFutureFixTolerance(std::string_view text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < 0 || n > kFutureFixToleranceMax.count()) {
    return std::nullopt;
  }
  return std::chrono::seconds(n);
}

std::chrono::seconds futureFixToleranceFromEnv() {
  const std::string text = envOrEmpty("FUTURE_FIX_TOLERANCE");
  if (text.empty()) return kFutureFixToleranceDefault;
  if (auto n = parseFutureFixTolerance(text)) return *n;
  plataforma::Logf("FUTURE_FIX_TOLERANCE inválido: \"{}\" (se usa {})", plataforma::Ajeno(text), kFutureFixToleranceDefault.count());
  return kFutureFixToleranceDefault;
}

AjustesPipeline ajustesPipelineFromEnv() { return {deviceWorkersFromEnv(), futureFixToleranceFromEnv()}; }

std::optional<std::chrono::seconds> parsePlazo(std::string_view text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < 1 || n > kPlazoMaximo.count()) return std::nullopt;
  return std::chrono::seconds(n);
}

namespace {
std::chrono::seconds plazoFromEnv(const char* name, std::chrono::seconds porDefecto) {
  const std::string text = envOrEmpty(name);
  if (text.empty()) return porDefecto;
  if (auto plazo = parsePlazo(text)) return *plazo;
  plataforma::Logf("{} inválido: \"{}\" (se usa {})", name, text, porDefecto.count());
  return porDefecto;
}
}  // namespace

plataforma::Plazos plazosFromEnv() {
  return plataforma::Plazos{.conectar = plazoFromEnv("DB_CONNECT_TIMEOUT", kPlazoConectarDefault),
                            .leer = plazoFromEnv("DB_READ_TIMEOUT", kPlazoLeerDefault),
                            .escribir = plazoFromEnv("DB_WRITE_TIMEOUT", kPlazoEscribirDefault)};
}

plataforma::Result<plataforma::DB> getDBConnection(const DBConfig& cfg, plataforma::Pool::HealthObserver health) {
  if (!cfg.Invalida.empty()) {
    if (health) health(false);
    return plataforma::Fail(cfg.Invalida);
  }
  auto pool = plataforma::Pool::Open(ajustesConexion(cfg));
  if (!pool) {
    if (health) health(false);
    return plataforma::Fail(plataforma::SinSecreto(plataforma::MakeError(pool.error().message), cfg.Password));
  }
  if (health) (*pool)->SetHealthObserver(std::move(health));
  if (auto ping = (*pool)->Ping(); !ping) {
    (*pool)->Close();
    std::string message = ping.error().message;
    // A refused handshake says what the certificate lacked; the line also says what was asked of it.
    if (ping.error().code == kErrorTls) {
      message += fmt::format(" (TLS {}, CA {})", nombreTlsMode(cfg.Tls),
                             cfg.TlsCa.empty() ? std::string("del sistema") : cfg.TlsCa);
    }
    return plataforma::Fail(plataforma::MakeError(std::move(message)));
  }
  return *pool;
}

void applyPoolLimits(const plataforma::DB& db, int maxOpen) {
  db->SetMaxOpenConns(maxOpen);
  db->SetMaxIdleConns(10);
  db->SetConnMaxLifetime(std::chrono::minutes(30));
}

}  // namespace servicio
