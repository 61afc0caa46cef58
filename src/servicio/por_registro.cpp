#include "servicio/por_registro.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/tablas_historico.hpp"
#include "observabilidad/metrics.hpp"
#include "plataforma/consultas_en_conjunto.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "plataforma/reintento.hpp"
#include "servicio/cierre.hpp"
#include "servicio/decision.hpp"
#include "servicio/parada.hpp"
#include "servicio/supervision.hpp"
#include "servicio/trabajadores.hpp"

namespace servicio {

namespace {

using plataforma::Consultar;

// Encoding or freeing a deeply nested message needs a deep stack, as on the batch worker.
constexpr size_t kPilaGrupo = size_t{64} << 20;
// Between the looks for a history row whose insert's answer was lost: the failed connection is never lent
// again, and while a failing node is being replaced (a proxy notices within about a second) the next one
// may fail too.
constexpr auto kPausaTrasPerdida = std::chrono::seconds(1);

bool parar(Registro& r, Paso paso, plataforma::Error error) {
  r.fallo = Fallo{paso, std::move(error)};
  return false;
}

helper::ClaveUltimaPosicion claveDe(const ContextoLote& lote) {
  return lote.ajustes.ultimaPosicionConClave ? helper::ClaveUltimaPosicion::Unica : helper::ClaveUltimaPosicion::Ninguna;
}

// The duplicate check, and the stored message's text for a number found stored.
bool comprobarExistencia(const ContextoLote& lote, Registro& r) {
  auto& dst = *lote.conns.dstDB;
  auto existe = helper::LeerNroMensaje(Consultar(dst, helper::ConsultaNroMensaje(r.dstTable, r.data.RecordSeqnum)));
  if (existe && *existe) {
    auto guardado =
        helper::LeerMensajeGuardado(Consultar(dst, helper::ConsultaMensajeGuardado(r.dstTable, r.data.RecordSeqnum)));
    if (!guardado) {
      helper::OlvidarSiFalta(guardado.error());
      return parar(r, Paso::Existencia, std::move(guardado.error()));
    }
    // The row left meanwhile: the message is new again.
    ConocerGuardado(r, std::move(*guardado));
    return true;
  }
  if (!existe) {
    helper::OlvidarSiFalta(existe.error());
    return parar(r, Paso::Existencia, std::move(existe.error()));
  }
  ConocerGuardado(r, std::nullopt);
  return true;
}

// Whether an alert that an earlier try may have written is stored. A failure that is not passing is the
// alert step's failure: logged, and the alert not written.
bool buscarAlerta(const ContextoLote& lote, Registro& r) {
  auto guardada = procesadores::AlertaGuardadaEn(
      Consultar(*lote.conns.alertaDB, procesadores::ConsultaAlertaGuardada(lote.alertaCfg.Database, AlertaDe(r))));
  if (guardada) {
    r.respuestas.alertaGuardada = *guardada;
    return true;
  }
  if (DetieneElRegistro(guardada.error())) return parar(r, Paso::AlertaGuardada, std::move(guardada.error()));
  r.pasos.busquedaAlerta = std::move(guardada.error());
  r.respuestas.alertaGuardada = true;
  return true;
}

// Every lookup of the record, before anything is written, so that a server that cannot answer now stops
// the record before its first write and the record is taken again whole.
bool consultar(const ContextoLote& lote, Registro& r) {
  auto& src = *lote.conns.srcDB;
  auto& alerta = *lote.conns.alertaDB;
  auto& resp = r.respuestas;
  const auto& d = r.data;
  auto numero = helper::NumeroPorReporte(Consultar(src, helper::ConsultaNumeroPorReporte(d.ReportCode)), DetieneElRegistro);
  if (!numero) return parar(r, Paso::Evento, std::move(numero.error()));
  resp.evento.eventNumber = std::move(*numero);
  if (helper::SinNumeroDeReporte(resp.evento.eventNumber) && r.entradas) {
    auto porEntradas = helper::NumeroPorEntradas(src, d.ReportCode, *r.entradas, DetieneElRegistro);
    if (!porEntradas) return parar(r, Paso::Evento, std::move(porEntradas.error()));
    if (*porEntradas) resp.evento.eventNumber = std::move(**porEntradas);
  }
  resp.evento.eventDescription = std::string(helper::kEventoSinCodificar);
  if (auto n = helper::NumeroConfigurable(resp.evento.eventNumber)) {
    const auto configuracion = Consultar(alerta, helper::ConsultaConfiguracionEvento(d.Ident, *n));
    auto texto = helper::DescripcionDe(configuracion, DetieneElRegistro);
    if (!texto) return parar(r, Paso::Evento, std::move(texto.error()));
    resp.evento.eventDescription = std::move(*texto);
    resp.alarma = procesadores::LeerAlarma(*n, configuracion, 1);
  } else {
    resp.alarma = procesadores::AlarmaDeEventoInvalido(procesadores::NumeroDeEvento(resp.evento.eventNumber).error());
  }
  resp.empresa = procesadores::LeerEmpresa(Consultar(alerta, procesadores::ConsultaEmpresa(d.Ident)));
  if (resp.empresa.fallo && DetieneElRegistro(*resp.empresa.fallo)) return parar(r, Paso::Empresa, *resp.empresa.fallo);
  if (resp.alarma.alarma == procesadores::Alarma::FalloConsulta && DetieneElRegistro(*resp.alarma.error)) {
    return parar(r, Paso::Alarma, *resp.alarma.error);
  }
  if (PreguntarReporteGuardado(r)) {
    resp.reporteGuardado = procesadores::ReporteGuardadoEn(Consultar(
        *lote.conns.dstDB, procesadores::ConsultaReporteGuardado(d.Ident, fmt::format("{}", d.RecordSeqnum))));
  }
  if (PreguntarAlertaGuardada(r) && !buscarAlerta(lote, r)) return false;
  return true;
}

void escribirReporte(const ContextoLote& lote, Registro& r) {
  const procesadores::ReporteIntegracion reporte = ReporteDe(r);
  // A deadlock or certification failure rolled the insert back: it is sent again, never stored twice.
  auto escrito = plataforma::ReintentarConflictos([&] {
    return procesadores::InsertarReportes(*lote.conns.dstDB, std::span<const procesadores::ReporteIntegracion>(&reporte, 1));
  });
  r.pasos.reporte = escrito ? Escritura{EstadoEscritura::Escrita, std::nullopt}
                            : Escritura{EstadoEscritura::Fallida, std::move(escrito.error())};
}

void escribirAlerta(const ContextoLote& lote, Registro& r) {
  const procesadores::Alerta alerta = AlertaDe(r);
  auto escrita = plataforma::ReintentarConflictos([&] {
    return procesadores::InsertarAlertas(*lote.conns.alertaDB, lote.alertaCfg.Database,
                                         std::span<const procesadores::Alerta>(&alerta, 1));
  });
  r.pasos.alerta = escrita ? Escritura{EstadoEscritura::Escrita, std::nullopt}
                           : Escritura{EstadoEscritura::Fallida, std::move(escrita.error())};
}

// The last position. False when the record stopped: a check of the device's row that the server could not
// answer says nothing of the row, and the record is taken again whole.
bool escribirPosicion(const ContextoLote& lote, Registro& r) {
  const helper::UltimaPosicion posicion = UltimaPosicionDe(r);
  if (auto fallo = helper::EscribirUltimaPosicion(lote.conns.dstDB, posicion, claveDe(lote), FechaGPSMaxima(lote.ajustes))) {
    if (fallo->enComprobacion && DetieneElRegistro(fallo->error)) return parar(r, Paso::UltimaPosicion, std::move(fallo->error));
    r.pasos.ultimaPosicion = std::move(fallo->error);
  }
  return true;
}

// What is missing of a message found stored: its last position (where its write in its turn would have left
// the row) unless this try wrote it already, its report and its alert.
void completar(const ContextoLote& lote, Registro& r, bool conPosicion) {
  if (conPosicion && r.plan.ultimaPosicion && !escribirPosicion(lote, r)) return;
  if (r.plan.reporte) escribirReporte(lote, r);
  if (r.plan.alerta) escribirAlerta(lote, r);
}

// The message stored under the number, asked after the history insert: the record's decision is taken
// again on it. False when the record stopped.
bool decidirDeNuevo(const ContextoLote& lote, Registro& r, helper::MensajeGuardado guardado) {
  ConocerGuardado(r, std::move(guardado));
  if (PreguntarAlertaGuardada(r) && !buscarAlerta(lote, r)) return false;
  r.plan = Decidir(r.respuestas);
  return true;
}

// After the history insert's answer was lost: the message stored under the number, asked on another
// connection a few times (the insert may have been committed all the same). Nothing when it is not stored,
// or could not be asked.
std::optional<helper::MensajeGuardado> buscarTrasPerdida(const ContextoLote& lote, Registro& r) {
  for (int i = 1; i <= kComprobacionesTrasPerdida; ++i) {
    auto guardado = helper::LeerMensajeGuardado(
        Consultar(*lote.conns.dstDB, helper::ConsultaMensajeGuardado(r.dstTable, r.data.RecordSeqnum)));
    if (guardado) return std::move(*guardado);
    r.pasos.comprobacionesTrasPerdida.push_back(std::move(guardado.error()));
    if (i < kComprobacionesTrasPerdida && !Dormir(lote.parada, kPausaTrasPerdida)) break;
  }
  return std::nullopt;
}

// The history row. False when the record goes no further as a new message: it failed, or its number turned
// out to be stored.
bool escribirHistorico(const ContextoLote& lote, Registro& r) {
  const helper::FilaHistorico fila = FilaHistoricoDe(r);
  auto insercion = helper::InsertarHistorico(*lote.conns.dstDB, r.dstTable, std::span<const helper::FilaHistorico>(&fila, 1));
  if (insercion && *insercion > 0) {
    r.pasos.historico = EstadoHistorico::Guardado;
    return true;
  }
  if (insercion) {
    // The unique key ignored it: another writer stored the number meanwhile.
    auto guardado = helper::LeerMensajeGuardado(
        Consultar(*lote.conns.dstDB, helper::ConsultaMensajeGuardado(r.dstTable, r.data.RecordSeqnum)));
    if (!guardado) return parar(r, Paso::Existencia, std::move(guardado.error()));
    if (!*guardado) return parar(r, Paso::Existencia, plataforma::Fail("el número se guardó y ya no está").error());
    if (decidirDeNuevo(lote, r, std::move(**guardado))) completar(lote, r, false);
    return false;
  }
  helper::OlvidarSiFalta(insercion.error());
  r.pasos.insercionFallida = insercion.error();
  // Treated as failed, a committed row would wait for a later pass to complete it: a row found stored
  // carries on at once.
  if (plataforma::RespuestaPerdida(insercion.error())) {
    if (auto guardado = buscarTrasPerdida(lote, r)) {
      if (EsEsteMensaje(*guardado, r)) {
        r.pasos.historico = EstadoHistorico::GuardadoSinRespuesta;
        return true;
      }
      if (decidirDeNuevo(lote, r, std::move(*guardado))) completar(lote, r, false);
      return false;
    }
  }
  return parar(r, Paso::Historico, std::move(insercion.error()));
}

// A new message: last position, history row, report, alert.
void escribir(const ContextoLote& lote, Registro& r) {
  if (!escribirPosicion(lote, r)) return;
  if (!escribirHistorico(lote, r)) return;
  if (r.plan.reporte) escribirReporte(lote, r);
  if (r.plan.alerta) {
    // An alert that the try whose answer was lost may have written is looked for first.
    if (r.pasos.historico == EstadoHistorico::GuardadoSinRespuesta) {
      auto guardada = procesadores::AlertaGuardadaEn(
          Consultar(*lote.conns.alertaDB, procesadores::ConsultaAlertaGuardada(lote.alertaCfg.Database, AlertaDe(r))));
      if (!guardada) {
        r.pasos.alerta = Escritura{EstadoEscritura::Fallida, std::move(guardada.error())};
        return;
      }
      if (*guardada) {
        r.pasos.alerta = Escritura{EstadoEscritura::YaEstaba, std::nullopt};
        return;
      }
    }
    escribirAlerta(lote, r);
  }
}

// The record's steps after its table: the duplicate check, the lookups, the decision, and what it says.
void procesar(const ContextoLote& lote, Registro& r) {
  if (!comprobarExistencia(lote, r)) return;
  if (NecesitaConsultas(r) && !consultar(lote, r)) return;
  r.plan = Decidir(r.respuestas);
  switch (r.plan.accion) {
    case Accion::Borrar: return;
    case Accion::Completar: completar(lote, r, true); return;
    case Accion::Escribir: escribir(lote, r); return;
  }
}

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
void procesarUnidad(const ContextoLote& lote, Unidad& u) {
  std::vector<bool> hecho(u.filas.size(), false);
  bool aplazar = false;
  for (size_t i = 0; i < u.filas.size(); ++i) {
    if (hecho[i]) continue;
    // A stop, a lost lock or a database that refuses every write waits for the record in flight, never cuts
    // one short; the records not begun are read again at the next pass.
    if (lote.Detenido() || aplazar) {
      lote.retenidas.Anotar(u.filas[i]->RecordID, Desenlace::Aplazada);
      continue;
    }
    const observabilidad::CronometroPaso cronometro;
    const int64_t ahora = static_cast<int64_t>(std::time(nullptr));
    Registro r = tomarRegistro(u, i, ahora);
    std::vector<Registro> mismaTabla;
    if (!r.fallo) {
      if (auto tabla = helper::AsegurarTablaHistorico(lote.conns.dstDB, r.dstTable); !tabla) {
        r.fallo = Fallo{Paso::Tabla, tabla.error()};
        for (size_t j = i + 1; j < u.filas.size(); ++j) {
          if (hecho[j] || "LOG_" + u.filas[j]->Ident != r.dstTable) continue;
          hecho[j] = true;
          Registro otro = tomarRegistro(u, j, ahora);
          otro.fallo = r.fallo;
          mismaTabla.push_back(std::move(otro));
        }
      } else {
        procesar(lote, r);
      }
    }
    std::vector<Registro*> cerrar{&r};
    for (auto& otro : mismaTabla) cerrar.push_back(&otro);
    Cerrar(lote, cerrar);
    aplazar = AplazaLosSiguientes(r);
    AvisarRegistro();
  }
}

// Runs `tarea` for every unit on up to `hilos` threads and returns when all have ended. With one thread
// the units run here, in order, and no thread is started.
template <class Tarea>
void enParalelo(std::span<Unidad* const> unidades, size_t hilos, Trabajadores* grupos, Tarea& tarea) {
  if (hilos <= 1) {
    for (Unidad* u : unidades) tarea(*u);
    return;
  }
  std::optional<Trabajadores> propios;
  if (grupos == nullptr) grupos = &propios.emplace(hilos, kPilaGrupo);
  for (Unidad* u : unidades) grupos->Lanzar([&tarea, u] { tarea(*u); });
  grupos->Esperar();
}

}  // namespace

void ProcesarPorRegistros(const ContextoLote& lote, std::span<Unidad* const> unidades) {
  auto procesarUna = [&](Unidad& u) { procesarUnidad(lote, u); };
  enParalelo(unidades, std::min(lote.ajustes.deviceWorkers, unidades.size()), lote.grupos, procesarUna);
}

}  // namespace servicio
