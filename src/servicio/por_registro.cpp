#include "servicio/por_registro.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "observabilidad/metrics.hpp"
#include "plataforma/reintento.hpp"
#include "servicio/bases.hpp"
#include "servicio/cierre.hpp"
#include "servicio/decision.hpp"
#include "servicio/parada.hpp"
#include "servicio/supervision.hpp"
#include "servicio/trabajadores.hpp"

namespace servicio {

namespace {

// Before a lookup is asked again (the look for a history row whose insert's answer was lost): the failed
// connection is never lent again, and while a failing node is being replaced (a proxy notices within about
// a second) the next one may fail too.
constexpr auto kPausaAntesDeRepetir = std::chrono::seconds(1);

// The steps of a unit's records, on the statements of the batch.
class Ejecutor {
 public:
  Ejecutor(const ContextoLote& lote, const Pasada& pasada) : lote_(lote), pasada_(pasada), bases_(lote) {}

  // The record's steps after its table: its lookups, its decision, and what it says.
  void procesar(Registro& r, const LoAnterior& antes) {
    preguntar(r);
    if (r.fallo) return;
    antes.Decidir(r);
    switch (r.plan.accion) {
      case Accion::Borrar: return;
      case Accion::Completar: return completar(r);
      case Accion::Escribir: return escribir(r, antes);
    }
  }

 private:
  // What the decision asks, one lookup after another, until it asks nothing more or a lookup stops the
  // record.
  void preguntar(Registro& r) {
    const std::string& baseAlertas = lote_.alertaCfg.Database;
    for (auto preguntas = PreguntasDe(r, baseAlertas); !preguntas.empty(); preguntas = PreguntasDe(r, baseAlertas)) {
      for (const Pregunta& p : preguntas) {
        if (p.intento > 0 && !Dormir(pasada_.Parada(), kPausaAntesDeRepetir)) return SinRespuesta(r, p);
        Aplicar(r, p, plataforma::Consultar(bases_[p.base], p.consulta));
        if (r.fallo) return;
      }
    }
  }

  // A new message: last position, history row, report, alert.
  void escribir(Registro& r, const LoAnterior& antes) {
    if (!escribirPosicion(r)) return;
    if (!escribirHistorico(r, antes)) return;
    if (r.plan.reporte) escribirReporte(r);
    if (FaltaAlerta(r)) escribirAlerta(r);
  }

  // What is missing of a message found stored: its last position (where its write in its turn would have
  // left the row), its report and its alert.
  void completar(Registro& r) {
    if (r.plan.ultimaPosicion && !escribirPosicion(r)) return;
    if (r.plan.reporte) escribirReporte(r);
    if (FaltaAlerta(r)) escribirAlerta(r);
  }

  // False when the record stopped.
  bool escribirPosicion(Registro& r) {
    const auto clave = lote_.ajustes.ultimaPosicionConClave ? helper::ClaveUltimaPosicion::Unica
                                                            : helper::ClaveUltimaPosicion::Ninguna;
    AnotarUltimaPosicion(r, helper::EscribirUltimaPosicion(lote_.conns.dstDB, UltimaPosicionDe(r), clave,
                                                           FechaGPSMaxima(lote_.ajustes)));
    return !r.fallo;
  }

  // The history row, and what the decision asks when the insert did not say it stored it. True when the
  // record goes on as a new message; otherwise it stopped, or it was decided again on what is stored and
  // completed.
  bool escribirHistorico(Registro& r, const LoAnterior& antes) {
    const helper::FilaHistorico fila = FilaHistoricoDe(r);
    AnotarInsercion(r, helper::InsertarHistorico(bases_[Base::Historicos], r.dstTable,
                                                 std::span<const helper::FilaHistorico>(&fila, 1)));
    preguntar(r);
    if (r.fallo) return false;
    if (HistoricoGuardado(r)) return true;
    antes.Decidir(r);
    completar(r);
    return false;
  }

  // A deadlock or certification failure rolled an insert back: it is sent again, never stored twice.
  void escribirReporte(Registro& r) {
    const procesadores::ReporteIntegracion reporte = ReporteDe(r);
    r.pasos.reporte = EscrituraDe(plataforma::ReintentarConflictos([&] {
      return procesadores::InsertarReportes(*lote_.conns.dstDB,
                                            std::span<const procesadores::ReporteIntegracion>(&reporte, 1));
    }));
  }

  void escribirAlerta(Registro& r) {
    const procesadores::Alerta alerta = AlertaDe(r);
    r.pasos.alerta = EscrituraDe(plataforma::ReintentarConflictos([&] {
      return procesadores::InsertarAlertas(*lote_.conns.alertaDB, lote_.alertaCfg.Database,
                                           std::span<const procesadores::Alerta>(&alerta, 1));
    }));
  }

  const ContextoLote& lote_;
  const Pasada& pasada_;
  Bases bases_;
};

// A record built anew for these steps: what the batch as sets may have asked is dropped.
Registro tomarRegistro(Unidad& u, size_t i, int64_t ahora) {
  if (u.registros.empty()) return ConstruirRegistro(std::move(*u.filas[i]), ahora);
  Registro r = std::move(u.registros[i]);
  if (!r.fallo || r.fallo->paso != Paso::Decodificacion) r.fallo.reset();
  r.respuestas = {};
  r.plan = {};
  r.pasos = {};
  return r;
}

// A unit's records in queue order. A history table that cannot be made ends every record of the unit that
// it would hold at once, its lines written once. After a record that is read again at the next pass, the
// unit's newer records wait for that pass too, where they follow it: a device's messages are stored in
// order wherever that is possible.
void procesarUnidad(const ContextoLote& lote, Pasada& pasada, FilasRetenidas& retenidas, Unidad& u) {
  Ejecutor ejecutor(lote, pasada);
  LoAnterior antes;
  std::vector<bool> hecho(u.filas.size(), false);
  bool aplazar = false;
  for (size_t i = 0; i < u.filas.size(); ++i) {
    if (hecho[i]) continue;
    // A stop, a lost lock or a database that refuses every write waits for the record in flight, never cuts
    // one short; the records not begun are read again at the next pass.
    if (pasada.Detenida() || aplazar) {
      retenidas.Anotar(u.filas[i]->RecordID, Desenlace::Aplazada);
      continue;
    }
    const observabilidad::CronometroPaso cronometro;
    const int64_t ahora = static_cast<int64_t>(std::time(nullptr));
    Registro r = tomarRegistro(u, i, ahora);
    std::vector<Registro> mismaTabla;
    if (!r.fallo) {
      if (auto tabla = lote.tablas.Asegurar(lote.conns.dstDB, r.dstTable); !tabla) {
        r.fallo = Fallo{Paso::Tabla, tabla.error()};
        for (size_t j = i + 1; j < u.filas.size(); ++j) {
          if (hecho[j] || "LOG_" + u.filas[j]->Ident != r.dstTable) continue;
          hecho[j] = true;
          Registro otro = tomarRegistro(u, j, ahora);
          otro.fallo = r.fallo;
          mismaTabla.push_back(std::move(otro));
        }
      } else {
        ejecutor.procesar(r, antes);
      }
    }
    std::vector<Registro*> cerrar{&r};
    for (auto& otro : mismaTabla) cerrar.push_back(&otro);
    Cerrar(lote, pasada, retenidas, cerrar);
    antes.Anotar(r);
    aplazar = AplazaLosSiguientes(r);
    AvisarRegistro();
  }
}

}  // namespace

void ProcesarPorRegistros(const ContextoLote& lote, Pasada& pasada, FilasRetenidas& retenidas,
                          std::span<Unidad* const> unidades) {
  EnParalelo(unidades.size(), std::min(lote.ajustes.deviceWorkers, unidades.size()), lote.grupos,
             [&](size_t i) { procesarUnidad(lote, pasada, retenidas, *unidades[i]); });
}

}  // namespace servicio
