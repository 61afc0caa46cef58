#include "servicio/arranque.hpp"

#include <chrono>

#include "observabilidad/metrics.hpp"
#include "observabilidad/metrics_http.hpp"
#include "plataforma/dotenv.hpp"
#include "plataforma/log.hpp"
#include "servicio/bucle.hpp"
#include "servicio/configuracion.hpp"
#include "servicio/parada.hpp"

namespace servicio {

using plataforma::Logf;

namespace {

constexpr std::string_view kMetricsPort = "8080";

// Connects one role at start-up, retrying every 5 seconds without end. False only when stopped meanwhile.
template <class LogFailure>
bool conectarConReintento(const DBConfig& cfg, plataforma::DB& cell, observabilidad::RolBd rol,
                          LogFailure logFailure) {
  for (;;) {
    auto db = getDBConnection(cfg, observabilidad::ObservadorBd(rol));
    if (db) {
      cell = *db;
      applyPoolLimits(cell, kMaxOpenArranque);
      return true;
    }
    logFailure(db.error());
    if (!SleepUnlessStopped(std::chrono::seconds(5))) return false;
  }
}

}  // namespace

int Run() {
  InstallStopHandlers();
  observabilidad::StartMetricsServer(kMetricsPort);
  if (!plataforma::LoadDotEnv(".env")) {
    Logf("No se pudo cargar el archivo .env (usando variables de entorno del sistema si existen)");
  }
  plataforma::SetLogInformativo(!logSilenciosoFromEnv());
  ConfiguracionBucle cfg;
  cfg.srcTables = {queueTableFromEnv()};
  observabilidad::SetTablaCola(cfg.srcTables.front());
  cfg.srcCfg = getDBConfigFromEnv("SRC");
  cfg.dstCfg = getDBConfigFromEnv("DST");
  cfg.alertaCfg = getDBConfigFromEnv("ALERTA");

  Conexiones conns;
  const bool conectado =
      conectarConReintento(cfg.srcCfg, conns.srcDB, observabilidad::RolBd::Src,
                           [](const auto& e) { Logf("Error conectando a BD origen: {} - reintentando en 5s", e); }) &&
      conectarConReintento(cfg.dstCfg, conns.dstDB, observabilidad::RolBd::Dst,
                           [](const auto& e) { Logf("Error conectando a BD destino: {} - reintentando en 5s", e); }) &&
      conectarConReintento(cfg.alertaCfg, conns.alertaDB, observabilidad::RolBd::Alerta,
                           [](const auto& e) { Logf("Error conectando a BD alerta: {} - reintentando en 5s", e); });
  if (!conectado) return 0;
  return RunPollLoop(conns, cfg);
}

}  // namespace servicio
