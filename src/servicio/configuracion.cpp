#include "servicio/configuracion.hpp"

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
}  // namespace

DBConfig getDBConfigFromEnv(std::string_view prefix) {
  auto var = [prefix](std::string_view name) { return envOrEmpty(fmt::format("{}_DB_{}", prefix, name)); };
  return DBConfig{var("HOST"), var("PORT"), var("USER"), var("PASS"), var("NAME")};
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
  plataforma::Logf("FUTURE_FIX_TOLERANCE inválido: \"{}\" (se usa {})", text, kFutureFixToleranceDefault.count());
  return kFutureFixToleranceDefault;
}

AjustesPipeline ajustesPipelineFromEnv() { return {deviceWorkersFromEnv(), futureFixToleranceFromEnv()}; }

plataforma::Result<plataforma::DB> getDBConnection(const DBConfig& cfg, plataforma::Pool::HealthObserver health) {
  auto pool = plataforma::Pool::Open({cfg.Host, cfg.Port, cfg.User, cfg.Password, cfg.Database});
  if (!pool) {
    if (health) health(false);
    return plataforma::Fail(plataforma::MakeError(withoutPassword(pool.error().message, cfg.Password)));
  }
  if (health) (*pool)->SetHealthObserver(std::move(health));
  if (auto ping = (*pool)->Ping(); !ping) {
    (*pool)->Close();
    return plataforma::Fail(plataforma::MakeError(withoutPassword(ping.error().message, cfg.Password)));
  }
  return *pool;
}

void applyPoolLimits(const plataforma::DB& db, int maxOpen) {
  db->SetMaxOpenConns(maxOpen);
  db->SetMaxIdleConns(10);
  db->SetConnMaxLifetime(std::chrono::minutes(30));
}

}  // namespace servicio
