#include "servicio/arranque.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "helper/ultima_posicion.hpp"
#include "observabilidad/metrics.hpp"
#include "observabilidad/metrics_http.hpp"
#include "plataforma/dotenv.hpp"
#include "plataforma/log.hpp"
#include "plataforma/memoria.hpp"
#include "servicio/bucle.hpp"
#include "servicio/configuracion.hpp"
#include "servicio/dimension_servidor.hpp"
#include "servicio/parada.hpp"
#include "servicio/supervision.hpp"
#include "servicio/version.hpp"

namespace servicio {

using plataforma::Logf;

namespace {

constexpr std::string_view kMetricsPort = "8080";

// Connects one role at start-up, retrying every 5 seconds without end. False only when stopped meanwhile.
template <class LogFailure>
bool conectarConReintento(std::stop_token parada, const DBConfig& cfg, plataforma::DB& cell,
                          observabilidad::RolBd rol, LogFailure logFailure) {
  for (;;) {
    AvisarConectando(cfg);
    auto db = getDBConnection(cfg, observabilidad::ObservadorBd(rol));
    if (db) {
      cell = *db;
      applyPoolLimits(cell, kMaxOpenArranque);
      return true;
    }
    logFailure(db.error());
    if (!EsperarBD(parada, cfg, db.error(), std::chrono::seconds(5))) return false;
  }
}

// Whether ultima_posicion has the unique key the batch's last-position upsert needs. Without it (or when
// that cannot be told) each last position is an existence check and an update or an insert, and a line
// says how to make it one statement.
bool ultimaPosicionConClave(const plataforma::DB& dst) {
  auto clave = helper::TieneClaveUnica(dst);
  if (clave && *clave) return true;
  plataforma::LogAvisof("ultima_posicion no tiene una clave única en Reporte_IdDisp{}: cada posición se escribe con "
                        "una comprobación y una actualización o inserción; con la clave (ALTER TABLE ultima_posicion "
                        "ADD UNIQUE KEY (Reporte_IdDisp)) es una sola sentencia",
                        clave ? "" : fmt::format(" o no se pudo saber ({})", clave.error()));
  return false;
}

// The working directory's .env by its full name, so that the reason for a failure says where it looked.
std::string rutaDotEnv() {
  std::error_code ec;
  const auto dir = std::filesystem::current_path(ec);
  return ec ? std::string(".env") : (dir / ".env").string();
}

}  // namespace

int Run() {
  // Before the first line, and before .env, which could set the variable too.
  plataforma::SetLogPrioridades(plataforma::EsStreamDelJournal(std::getenv("JOURNAL_STREAM"), STDERR_FILENO));
  plataforma::DevolverBloquesGrandes();
  InstallStopHandlers();
  // The run's one stop: a stop signal requests it, and every loop and pause of the service holds its token.
  std::stop_source parada;
  VigilarSenales(parada);
  // .env comes before the metrics server's threads: setenv is not safe while another thread reads the
  // environment.
  if (auto dotEnv = plataforma::LoadDotEnv(rutaDotEnv()); !dotEnv) {
    // No .env is the usual case (every start under systemd); a reason is due only for a file that is
    // there and cannot be used, and then both lines are a warning.
    if (dotEnv.error().kind == plataforma::ErrorKind::NotFound) {
      plataforma::LogEstadof("No se pudo cargar el archivo .env (usando variables de entorno del sistema si existen)");
    } else {
      plataforma::LogAvisof("No se pudo cargar el archivo .env (usando variables de entorno del sistema si existen)");
      plataforma::LogAvisof("Motivo: {}", dotEnv.error());
    }
  }
  plataforma::SetLogInformativo(!logSilenciosoFromEnv());
  // An address that cannot be used serves nothing rather than every address.
  if (auto metricsAddress = metricsAddressFromEnv()) {
    observabilidad::StartMetricsServer(*metricsAddress, kMetricsPort);
  } else {
    plataforma::LogAvisof("Configuración: {}: /metrics no se sirve", metricsAddress.error());
  }
  ConfiguracionBucle cfg;
  cfg.srcTable = queueTableFromEnv();
  observabilidad::SetTablaCola(cfg.srcTable);
  cfg.srcCfg = getDBConfigFromEnv("SRC");
  cfg.dstCfg = getDBConfigFromEnv("DST");
  cfg.alertaCfg = getDBConfigFromEnv("ALERTA");
  plataforma::LogEstadof("Iniciando flespi-ingest {} (commit {}): BD origen {}, BD destino {}, BD alerta {}", Version(),
                         Commit(), ServidorParaElInicio(cfg.srcCfg), ServidorParaElInicio(cfg.dstCfg),
                         ServidorParaElInicio(cfg.alertaCfg));
  // The settings' mistakes follow, each on its line, before the first connection attempt, so that they
  // are on the first screen of the log; none of them stops the service, which goes on with what it was
  // given (or a setting's default).
  cfg.maxJsonBytes = maxJsonBytesFromEnv();
  const plataforma::Plazos plazos = plazosFromEnv();
  for (DBConfig* rol : {&cfg.srcCfg, &cfg.dstCfg, &cfg.alertaCfg}) rol->Plazos = plazos;
  cfg.pipeline = ajustesPipelineFromEnv();
  auto problemas = ProblemasDeConfiguracion({cfg.srcCfg, cfg.dstCfg, cfg.alertaCfg}, NombresDelEntorno());
  if (auto sufijo = ProblemaDelSufijoDeCola(tableNumFromEnv())) problemas.insert(problemas.begin(), *sufijo);
  for (const auto& problema : problemas) plataforma::LogAvisof("Configuración: {}", problema);
  AvisarProblemasDeConfiguracion(problemas);
  AvisarListo(parada.get_token());

  Conexiones conns;
  const bool conectado =
      conectarConReintento(parada.get_token(), cfg.srcCfg, conns.srcDB, observabilidad::RolBd::Src,
                           [](const auto& e) { Logf("Error conectando a BD origen: {} - reintentando en 5s", e); }) &&
      conectarConReintento(parada.get_token(), cfg.dstCfg, conns.dstDB, observabilidad::RolBd::Dst,
                           [](const auto& e) { Logf("Error conectando a BD destino: {} - reintentando en 5s", e); }) &&
      conectarConReintento(parada.get_token(), cfg.alertaCfg, conns.alertaDB, observabilidad::RolBd::Alerta,
                           [](const auto& e) { Logf("Error conectando a BD alerta: {} - reintentando en 5s", e); });
  // Which history tables exist: read once, and kept for the whole run.
  helper::TablasHistorico tablas;
  if (conectado) {
    cfg.pipeline.ultimaPosicionConClave = ultimaPosicionConClave(conns.dstDB);
    AvisarDimensionDelServidor(conns.dstDB, tablas);
  }
  const int estado = conectado ? RunPollLoop(conns, tablas, cfg, parada.get_token()) : 0;
  AvisarDetenido();
  plataforma::LogEstadof("flespi-ingest detenido");
  return estado;
}

}  // namespace servicio
