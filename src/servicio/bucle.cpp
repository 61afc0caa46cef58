#include "servicio/bucle.hpp"

#include <chrono>
#include <map>
#include <semaphore>

#include "observabilidad/metrics.hpp"
#include "plataforma/log.hpp"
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

constexpr int kWorkerSlots = 10;
constexpr size_t kPilaTrabajador = size_t{64} << 20;  // reserved, not used: only what a batch touches is resident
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
bool asegurarConexion(const Rol& rol) {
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
    if (!EsperarBD(rol.cfg, db.error(), kPausaReintento)) return false;
  }
}

// Gives the worker's slot back when the worker ends, however it ends.
class SlotGuard {
 public:
  explicit SlotGuard(std::counting_semaphore<kWorkerSlots>& sem) : sem_(sem) {}
  ~SlotGuard() { sem_.release(); }

 private:
  std::counting_semaphore<kWorkerSlots>& sem_;
};

}  // namespace

int RunPollLoop(Conexiones& conns, const ConfiguracionBucle& cfg) {
  std::counting_semaphore<kWorkerSlots> workerSem(kWorkerSlots);
  Trabajadores wg(kWorkerSlots, kPilaTrabajador);
  std::map<std::string, CursorCola> cursores;
  ConteoPendientes pendientes;
  const Rol roles[] = {{"src", conns.srcDB, cfg.srcCfg, observabilidad::RolBd::Src},
                       {"dst", conns.dstDB, cfg.dstCfg, observabilidad::RolBd::Dst},
                       {"alerta", conns.alertaDB, cfg.alertaCfg, observabilidad::RolBd::Alerta}};
  // The service serves exactly one queue table, and holds that table's lock.
  Instancia instancia(cfg.srcCfg, cfg.srcTables.front());
  std::map<std::string, FilasRetenidas> retenidas;  // beside each cursor: the queue's rows held back
  for (const auto& tabla : cfg.srcTables) retenidas.try_emplace(tabla, tabla);
  while (!StopRequested()) {
    bool conectado = true;
    for (const Rol& rol : roles) conectado = conectado && asegurarConexion(rol);
    if (!conectado) break;
    if (!instancia.Activa()) {  // standby: nothing is read from the queue
      EsperarVigilado("En espera: otra instancia procesa " + cfg.srcTables.front(), kPausaEspera);
      continue;
    }

    Pasada pasada;
    std::vector<ResultadoLote> lotes(cfg.srcTables.size());
    for (size_t i = 0; i < cfg.srcTables.size(); ++i) {
      workerSem.acquire();
      const CursorCola cursor = cursores[cfg.srcTables[i]];
      wg.Lanzar([&, i, cursor] {
        SlotGuard slot(workerSem);
        lotes[i] = ProcesarLote(cfg.srcTables[i], cursor, conns, cfg.alertaCfg, pasada,
                                retenidas.at(cfg.srcTables[i]), cfg.pipeline, cfg.maxJsonBytes);
      });
    }
    wg.Esperar();
    for (size_t i = 0; i < cfg.srcTables.size(); ++i) {
      auto& cursor = cursores[cfg.srcTables[i]];
      cursor = AvanzarCursor(cursor, lotes[i]);
    }
    pendientes.ActualizarSiToca(conns.srcDB, cfg.srcTables.front());
    observabilidad::SetFilasRetenidas(static_cast<int64_t>(retenidas.at(cfg.srcTables.front()).Cuantas()));
    AvisarPasada(cfg.srcTables, pasada.HuboTrabajo());
    if (!pasada.HuboTrabajo()) SleepUnlessStopped(kPausaSinTrabajo);
  }
  return 0;
}

}  // namespace servicio
