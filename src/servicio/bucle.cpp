#include "servicio/bucle.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "observabilidad/metrics.hpp"
#include "observabilidad/resumen.hpp"
#include "plataforma/log.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "servicio/instancia.hpp"
#include "servicio/lote.hpp"
#include "servicio/parada.hpp"
#include "servicio/pendientes.hpp"
#include "servicio/supervision.hpp"
#include "servicio/trabajadores.hpp"

namespace servicio {

using namespace std::chrono_literals;
using plataforma::Logf;

namespace {

// The batch worker's and the device groups' threads have a deep stack, so that encoding or freeing a
// deeply nested message can never overflow it; it is reserved, not used: only what a batch touches is
// resident.
constexpr size_t kPilaTrabajador = size_t{64} << 20;
constexpr auto kPausaSinTrabajo = 100ms;
constexpr auto kPausaReintento = 5s;

struct Rol {
  const char* nombre;  // as the log lines name it
  plataforma::DB& cell;
  const DBConfig& cfg;
  observabilidad::RolBd metrica;  // its bd_conectada series
};

// Pings a role's database; when it does not answer, closes the handle and reopens it, retrying every
// 5 seconds for as long as it takes. Returns false only when a stop was asked for meanwhile.
bool asegurarConexion(const Rol& rol, std::stop_token parada) {
  auto ping = rol.cell->Ping();
  if (ping) return true;
  Logf("{}DB ping error: {} - reconectando...", rol.nombre, ping.error());
  rol.cell->Close();
  rol.cell.reset();
  for (;;) {
    auto db = getDBConnection(rol.cfg, observabilidad::ObservadorBd(rol.metrica));
    if (db) {
      rol.cell = *db;
      applyPoolLimits(rol.cell, kMaxOpenReconexion);
      return true;
    }
    Logf("Reintento {}DB en 5s: {}", rol.nombre, db.error());
    if (!EsperarBD(parada, rol.cfg, db.error(), kPausaReintento)) return false;
  }
}

// An earlier run, or another instance, swept the queue past every pending row below the highest processed
// one, and counted those that it could not read: this run does not count them again. False when the queue
// could not be asked (the next pass asks again).
bool marcarIlegiblesDeAntes(const plataforma::DB& srcDB, const std::string& srcTable) {
  auto mayor = MayorIdProcesado(srcDB, srcTable);
  if (!mayor) return false;
  if (*mayor) observabilidad::IlegiblesYaContadosHasta(**mayor);
  return true;
}

}  // namespace

int RunPollLoop(Conexiones& conns, helper::TablasHistorico& tablas, const ConfiguracionBucle& cfg,
                std::stop_token parada) {
  // Threads that live as long as the loop: the batch worker's, and the device groups' and write sessions'
  // of every batch.
  Trabajadores lote(1, kPilaTrabajador);
  Trabajadores grupos(std::max({size_t{1}, cfg.pipeline.deviceWorkers, cfg.pipeline.writeSessions}), kPilaTrabajador);
  CursorCola cursor;
  ConteoPendientes pendientes;
  FilasRetenidas retenidas(cfg.srcTable);  // the queue's rows held back
  const Rol roles[] = {{"src", conns.srcDB, cfg.srcCfg, observabilidad::RolBd::Src},
                       {"dst", conns.dstDB, cfg.dstCfg, observabilidad::RolBd::Dst},
                       {"alerta", conns.alertaDB, cfg.alertaCfg, observabilidad::RolBd::Alerta}};
  Instancia instancia(cfg.srcCfg, cfg.srcTable);
  bool ilegiblesDeAntes = false;  // the unreadable rows that earlier runs met are marked as counted
  while (!parada.stop_requested()) {
    bool conectado = true;
    for (const Rol& rol : roles) conectado = conectado && asegurarConexion(rol, parada);
    if (!conectado) break;
    if (!instancia.Activa()) {  // standby: nothing is read from the queue
      ilegiblesDeAntes = false;  // the active instance goes on sweeping meanwhile
      EsperarVigilado(parada, "En espera: otra instancia procesa " + cfg.srcTable, kPausaEspera);
      continue;
    }
    if (!ilegiblesDeAntes) ilegiblesDeAntes = marcarIlegiblesDeAntes(conns.srcDB, cfg.srcTable);

    // The pass stops when the service stops or the lock is lost, whichever comes first.
    std::stop_source paradaPasada;
    const std::stop_callback alParar(parada, [&] { paradaPasada.request_stop(); });
    instancia.VigilarPasada(paradaPasada);
    Pasada pasada(paradaPasada.get_token());
    const ContextoLote contexto{.srcTable = cfg.srcTable, .conns = conns, .tablas = tablas, .alertaCfg = cfg.alertaCfg,
                                .ajustes = cfg.pipeline, .grupos = &grupos};
    ResultadoLote resultado;
    lote.Lanzar([&] { resultado = ProcesarLote(contexto, pasada, retenidas, cursor, cfg.maxJsonBytes); });
    lote.Esperar();
    instancia.TerminarPasada();
    // A pass that a database stopped leaves its batch where it was: the same rows are read again, in order.
    const std::optional<RechazoDeBase> rechazo = pasada.Rechazo();
    if (!rechazo) cursor = AvanzarCursor(cursor, resultado);
    if (!resultado.falloCola) {
      observabilidad::SetColaLegible(true);
    } else if (plataforma::ClasificarError(*resultado.falloCola) == plataforma::CausaFallo::Ajena) {
      observabilidad::SetColaLegible(false);
    }
    pendientes.ActualizarSiToca(conns.srcDB, cfg.srcTable, retenidas);
    observabilidad::SetFilasRetenidas(static_cast<int64_t>(retenidas.Cuantas()));
    AvisarPasada(cfg.srcTable, pasada.HuboTrabajo());
    observabilidad::ResumirMinuto(cfg.srcTable);
    if (rechazo) {
      // Every row would fail alike until the server takes writes again: one line, and a wait as for a
      // database that does not answer, not a failure per row at the poll rate.
      const std::string linea =
          fmt::format("{}DB rechaza las escrituras: {}; nuevo intento en 5s: {}", rechazo->base,
                      plataforma::RechazoDelServidor(rechazo->error), rechazo->error);
      Logf("{}", linea);
      EsperarVigilado(parada, linea, kPausaReintento);
    } else if (resultado.falloCola &&
               (plataforma::ClasificarError(*resultado.falloCola) == plataforma::CausaFallo::Ajena ||
                !plataforma::RechazoDelServidor(*resultado.falloCola).empty())) {
      // A queue table the service cannot read until someone mends the settings, the schema or a right:
      // waiting 5 s as for a database that does not answer, not ten passes a second.
      EsperarVigilado(parada, fmt::format("No se puede leer la cola {}: {}", cfg.srcTable, *resultado.falloCola),
                      kPausaReintento);
    } else if (!pasada.HuboTrabajo() && resultado.finDeCola) {
      // Without work and at the end of the queue. A pass that only stepped over held-back rows goes on at
      // once: the rows behind them are not kept waiting.
      Dormir(parada, kPausaSinTrabajo);
    }
  }
  return 0;
}

}  // namespace servicio
