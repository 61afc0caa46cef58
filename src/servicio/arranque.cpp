#include "servicio/arranque.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include "observabilidad/metrics.hpp"
#include "observabilidad/metrics_http.hpp"
#include "plataforma/dotenv.hpp"
#include "plataforma/log.hpp"
#include "plataforma/memoria.hpp"
#include "servicio/bucle.hpp"
#include "servicio/configuracion.hpp"
#include "servicio/parada.hpp"
#include "servicio/supervision.hpp"
#include "servicio/version.hpp"

namespace servicio {

using plataforma::Logf;

namespace {

constexpr std::string_view kMetricsPort = "8080";

// Connects one role at start-up, retrying every 5 seconds without end. False only when stopped meanwhile.
template <class LogFailure>
bool conectarConReintento(const DBConfig& cfg, plataforma::DB& cell, observabilidad::RolBd rol,
                          LogFailure logFailure) {
  for (;;) {
    AvisarConectando(cfg);
    auto db = getDBConnection(cfg, observabilidad::ObservadorBd(rol));
    if (db) {
      cell = *db;
      applyPoolLimits(cell, kMaxOpenArranque);
      return true;
    }
    logFailure(db.error());
    if (!EsperarBD(cfg, db.error(), std::chrono::seconds(5))) return false;
  }
}

// The working directory's .env by its full name, so that the reason for a failure says where it looked.
std::string rutaDotEnv() {
  std::error_code ec;
  const auto dir = std::filesystem::current_path(ec);
  return ec ? std::string(".env") : (dir / ".env").string();
}

}  // namespace

int Run() {
  plataforma::DevolverBloquesGrandes();
  InstallStopHandlers();
  // .env comes before the metrics server's threads: setenv is not safe while another thread reads the
  // environment.
  if (auto dotEnv = plataforma::LoadDotEnv(rutaDotEnv()); !dotEnv) {
    Logf("No se pudo cargar el archivo .env (usando variables de entorno del sistema si existen)");
    // No .env is the usual case (every start under systemd); a reason is due only for a file that is
    // there and cannot be used.
    if (dotEnv.error().kind != plataforma::ErrorKind::NotFound) Logf("Motivo: {}", dotEnv.error());
  }
  plataforma::SetLogInformativo(!logSilenciosoFromEnv());
  // An address that cannot be used serves nothing rather than every address.
  if (auto metricsAddress = metricsAddressFromEnv()) {
    observabilidad::StartMetricsServer(*metricsAddress, kMetricsPort);
  } else {
    Logf("Configuración: {}: /metrics no se sirve", metricsAddress.error());
  }
  ConfiguracionBucle cfg;
  cfg.srcTable = queueTableFromEnv();
  observabilidad::SetTablaCola(cfg.srcTable);
  cfg.srcCfg = getDBConfigFromEnv("SRC");
  cfg.dstCfg = getDBConfigFromEnv("DST");
  cfg.alertaCfg = getDBConfigFromEnv("ALERTA");
  Logf("Iniciando flespi-ingest {} (commit {}): BD origen {}, BD destino {}, BD alerta {}", Version(), Commit(),
       ServidorParaElInicio(cfg.srcCfg), ServidorParaElInicio(cfg.dstCfg), ServidorParaElInicio(cfg.alertaCfg));
  // The settings' mistakes follow, each on its line, before the first connection attempt, so that they
  // are on the first screen of the log; none of them stops the service, which goes on with what it was
  // given (or a setting's default).
  cfg.maxJsonBytes = maxJsonBytesFromEnv();
  const plataforma::Plazos plazos = plazosFromEnv();
  for (DBConfig* rol : {&cfg.srcCfg, &cfg.dstCfg, &cfg.alertaCfg}) rol->Plazos = plazos;
  cfg.pipeline = ajustesPipelineFromEnv();
  auto problemas = ProblemasDeConfiguracion({cfg.srcCfg, cfg.dstCfg, cfg.alertaCfg}, NombresDelEntorno());
  if (auto sufijo = ProblemaDelSufijoDeCola(tableNumFromEnv())) problemas.insert(problemas.begin(), *sufijo);
  for (const auto& problema : problemas) Logf("Configuración: {}", problema);
  AvisarProblemasDeConfiguracion(problemas);
  AvisarListo();

  Conexiones conns;
  const bool conectado =
      conectarConReintento(cfg.srcCfg, conns.srcDB, observabilidad::RolBd::Src,
                           [](const auto& e) { Logf("Error conectando a BD origen: {} - reintentando en 5s", e); }) &&
      conectarConReintento(cfg.dstCfg, conns.dstDB, observabilidad::RolBd::Dst,
                           [](const auto& e) { Logf("Error conectando a BD destino: {} - reintentando en 5s", e); }) &&
      conectarConReintento(cfg.alertaCfg, conns.alertaDB, observabilidad::RolBd::Alerta,
                           [](const auto& e) { Logf("Error conectando a BD alerta: {} - reintentando en 5s", e); });
  const int estado = conectado ? RunPollLoop(conns, cfg) : 0;
  AvisarDetenido();
  Logf("flespi-ingest detenido");
  return estado;
}

}  // namespace servicio
