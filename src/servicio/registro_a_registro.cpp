// The record-by-record pipeline: for each device group the history table, then for each record the
// duplicate check, the derived values, the lookups (event, integrating company, alarm), the last position,
// the history row, the integration report, the alert, the batch update and the counters, in that order. A
// message already in the history is completed instead. Owns which failure skips which later step, and
// which leaves the row for a later pass. Never holds more than one record's decoding per worker.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "helper/eventos.hpp"
#include "helper/historico.hpp"
#include "helper/tablas_historico.hpp"
#include "helper/ultima_posicion.hpp"
#include "observabilidad/metrics.hpp"
#include "plataforma/log.hpp"
#include "plataforma/reintento.hpp"
#include "procesadores/alertas.hpp"
#include "procesadores/integracion.hpp"
#include "servicio/clasificacion.hpp"
#include "servicio/instancia.hpp"
#include "servicio/parada.hpp"
#include "servicio/pasos.hpp"
#include "servicio/reparto_grupos.hpp"
#include "servicio/supervision.hpp"
#include "servicio/trabajadores.hpp"

namespace servicio {

using plataforma::Logf;
using plataforma::Value;

namespace {

constexpr std::string_view kDuplicateDelete = "DELETE FROM {} WHERE id = ?";
constexpr int64_t kDesfaseGPS = 10800;  // GPS times are stored three hours behind UTC
// Encoding or freeing a deeply nested message needs a deep stack, as on the batch worker.
constexpr size_t kPilaGrupo = size_t{64} << 20;

}  // namespace




// A failure of the history table or the history row holds the row back only when the row caused it, or
// when an unknown failure keeps repeating (retenidas.hpp); one that passes by itself brings the row back at
// the next pass, one that waiting does not cure leaves it to the sweep.
Desenlace desenlaceDe(const plataforma::Error& e) {
  switch (ClasificarError(e)) {
    case CausaFallo::Fila: return Desenlace::FalloDeLaFila;
    case CausaFallo::Desconocida: return Desenlace::FalloDesconocido;
    case CausaFallo::Ajena: return Desenlace::FalloAjeno;
    case CausaFallo::Conflicto:
    case CausaFallo::Pasajera: break;
  }
  return Desenlace::FalloPasajero;
}

// Outcomes that bring the row back at the very next pass: the device's newer rows wait for it.
bool seReleeEnseguida(Desenlace d) {
  return d == Desenlace::FalloPasajero || d == Desenlace::FalloDesconocido;
}

enum class Existencia { Nuevo, Duplicado, Fallo };


void escribirLineas(const std::vector<std::string>& lineas) {
  for (const auto& l : lineas) plataforma::LogLine(l);
}

// How the history insert ended, when it did not fail.
enum class Historico {
  Guardado,              // this insert stored the row
  GuardadoSinRespuesta,  // its answer was lost and the row was found stored, by it or by another writer
  YaGuardado,            // the unique key ignored it: another writer had already stored the message
};

// The duplicate check's statement: a row when the message's number is in the device's history. The number
// is bound as the decimal text the history insert stores for it, so the VARCHAR column is compared with
// text: exact for every 64-bit value, and served by the table's nro_mensaje key (an integer would make the
// server convert every row's text, reading the whole table, in double precision).
plataforma::Result<plataforma::Row> buscarNroMensaje(const Contexto& ctx, const QueuedRecord& rec) {
  return ctx.conns.dstDB->QueryRow(fmt::format(kDuplicateCheck, plataforma::QuoteIdentifier(ctx.dstTable)),
                                   {Value::Text(fmt::format("{}", rec.Data.RecordSeqnum))});
}

// Step 1: whether the message's number is already in the device's history.
Existencia comprobarDuplicado(const Contexto& ctx, const QueuedRecord& rec) {
  auto row = buscarNroMensaje(ctx, rec);
  if (row) return row->Int(0).value_or(0) == 1 ? Existencia::Duplicado : Existencia::Nuevo;
  if (row.error().IsNoRows()) return Existencia::Nuevo;
  helper::OlvidarSiFalta(ctx.dstTable, row.error());
  Logf("Error comprobando existencia en {}: {}", plataforma::Ajeno(ctx.dstTable), row.error());
  return Existencia::Fallo;
}

// Step 3a: the event. A lookup the server could not answer fails the record: the fixed values would be
// stored for good.
plataforma::Result<helper::Evento> resolverEvento(const Contexto& ctx, const QueuedRecord& rec) {
  auto evento = helper::ResolverEvento(rec.Data, rec.Entradas, ctx.conns.srcDB, ctx.conns.alertaDB, EsPasajera);
  if (!evento) Logf("Error resolviendo evento para {}: {}", plataforma::Ajeno(rec.Data.Ident), evento.error());
  return evento;
}

// Step 3b: the integrating company. Any other failure than a passing one means no company, as always.
plataforma::Result<std::optional<std::string>> buscarEmpresa(const Contexto& ctx, const QueuedRecord& rec) {
  auto empresa = procesadores::BuscarEmpresaIntegradora(ctx.conns.alertaDB, rec.Data.Ident);
  if (!empresa && !EsPasajera(empresa.error())) return std::optional<std::string>();
  return empresa;
}

// Step 3c: whether the event is an alarm. A failure is the alert step's failure; unless it is a passing
// one, the record goes on without an alert.
plataforma::Result<bool> consultarAlarma(const Contexto& ctx, const QueuedRecord& rec, const helper::Evento& ev) {
  auto alarma = procesadores::EsAlarma(ctx.conns.alertaDB, rec.Data.Ident, ev.eventNumber);
  if (alarma) return alarma;
  Logf("Error procesando alertas para {}: {}", plataforma::Ajeno(rec.Data.Ident), alarma.error());
  if (EsPasajera(alarma.error())) return alarma;
  return false;
}

// Step 3: every lookup of the record, before anything is written, so that a server that cannot answer
// now stops the record before its first write and the record is taken again whole. The lines of a lookup
// that stops the record are written at once.
plataforma::Result<Consultas> resolverConsultas(const Contexto& ctx, const QueuedRecord& rec) {
  Consultas c;
  auto evento = resolverEvento(ctx, rec);
  if (!evento) return plataforma::Fail(std::move(evento.error()));
  c.evento = std::move(*evento);
  {
    plataforma::LineasEnEspera lineas;
    auto empresa = buscarEmpresa(ctx, rec);
    if (!empresa) return plataforma::Fail(std::move(empresa.error()));
    c.empresa = std::move(*empresa);
    c.lineasEmpresa = lineas.Tomar();
  }
  {
    plataforma::LineasEnEspera lineas;
    auto alarma = consultarAlarma(ctx, rec, c.evento);
    if (!alarma) return plataforma::Fail(std::move(alarma.error()));
    c.alarma = *alarma;
    c.lineasAlarma = lineas.Tomar();
  }
  return c;
}

// The latest GPS time taken as a real fix: the host's clock plus the tolerance, in GPS time.
plataforma::TimeValue fechaGPSMaxima(const AjustesPipeline& ajustes) {
  const auto ahora = static_cast<int64_t>(std::time(nullptr));
  return plataforma::TimeValue::FromUnix(ahora - kDesfaseGPS + ajustes.futureFixTolerance.count());
}

helper::UltimaPosicion ultimaPosicionDe(const QueuedRecord& rec, const helper::Evento& ev, const ValoresDerivados& v) {
  const auto& d = rec.Data;
  return helper::UltimaPosicion{
      .idDisp = d.Ident, .velocidad = d.PositionSpeed, .rumbo = d.PositionDirection, .latitud = d.PositionLatitude,
      .longitud = d.PositionLongitude, .evento = ev.eventNumber, .eventoTexto = ev.eventDescription,
      .entradas = Value::Int(d.Din), .edadHoras = v.edadHoras, .completo = rec.RawJSON, .puerto = d.Peer, .pc = "",
      .nroMensaje = Value::Int(d.RecordSeqnum), .ignicion = v.ignicion, .direccion = "", .mileage = v.mileage,
      .fechaGPS = v.fechaGPS};
}

// Step 4: the device's last position, written before the history row and kept if that fails.
void escribirUltimaPosicion(const Contexto& ctx, const QueuedRecord& rec, const helper::Evento& ev,
                            const ValoresDerivados& v) {
  const auto& d = rec.Data;
  auto st = helper::PutUltimaPosicion(ctx.conns.dstDB, ultimaPosicionDe(rec, ev, v), fechaGPSMaxima(ctx.ajustes));
  if (!st) Logf("Error insertando/actualizando ultima_posicion para {}: {}", plataforma::Ajeno(d.Ident), st.error());
}

// Whether the message's history row is stored, asked on another connection after the insert's answer was
// lost: the insert may have been committed all the same. The failed connection is never lent again, so the
// pool opens or lends another; while a failing node is being replaced (the proxy notices within about a
// second) that may fail too, so the question is asked a few times.
bool historicoGuardadoTrasRespuestaPerdida(const Contexto& ctx, const QueuedRecord& rec) {
  constexpr int kIntentos = 5;
  constexpr auto kPausa = std::chrono::seconds(1);
  for (int i = 1; i <= kIntentos; ++i) {
    auto row = buscarNroMensaje(ctx, rec);
    if (row) return true;
    if (row.error().IsNoRows()) return false;
    Logf("Error comprobando {} tras perder la respuesta (intento {} de {}): {}", plataforma::Ajeno(ctx.dstTable), i,
         kIntentos, row.error());
    if (i < kIntentos && !SleepUnlessStopped(kPausa)) break;
  }
  return false;
}

// Step 5: the history row. Without it the message is not stored, and nothing after it may run.
plataforma::Result<Historico> escribirHistorico(const Contexto& ctx, const QueuedRecord& rec,
                                                const helper::Evento& ev, const ValoresDerivados& v) {
  auto insercion = helper::PutLogHistorico(ctx.conns.dstDB, ctx.dstTable, rec.Data, ev.eventNumber,
                                           ev.eventDescription, "", v.ignicion, v.mileage, v.edadHoras, v.fechaGPS);
  if (!insercion) {
    helper::OlvidarSiFalta(ctx.dstTable, insercion.error());
    // Treated as failed, a committed row would wait for a later pass to complete it: a row found stored
    // carries on at once.
    if (plataforma::RespuestaPerdida(insercion.error()) && historicoGuardadoTrasRespuestaPerdida(ctx, rec)) {
      Logf("Mensaje {} guardado en {} aunque se perdió la respuesta: se continúa", rec.Data.RecordSeqnum,
           plataforma::Ajeno(ctx.dstTable));
      observabilidad::ContarMensaje(observabilidad::Resultado::Almacenado);
      return Historico::GuardadoSinRespuesta;
    }
    Logf("Error insertando en {}: {}", plataforma::Ajeno(ctx.dstTable), insercion.error());
    observabilidad::ContarMensaje(observabilidad::Resultado::Fallido);
    return plataforma::Fail(std::move(insercion.error()));
  }
  if (*insercion == helper::Insercion::Ignorada) return Historico::YaGuardado;
  observabilidad::ContarMensaje(observabilidad::Resultado::Almacenado);
  return Historico::Guardado;
}

// The integration report of a message.
procesadores::ReporteIntegracion reporteDe(const modelos::FlespiData& d, const Consultas& c, const ValoresDerivados& v,
                                           const std::string& rawJSON) {
  return procesadores::ReporteIntegracion{
      .idDisp = d.Ident,
      .fechaGPS = v.fechaGPS,
      .velocidad = d.PositionSpeed,
      .rumbo = d.PositionDirection,
      .latitud = d.PositionLatitude,
      .longitud = d.PositionLongitude,
      .evento = c.evento.eventNumber,
      .eventoTexto = c.evento.eventDescription,
      .entradas = Value::Int(d.Din),
      .edadHoras = v.edadHoras,
      .completo = rawJSON,
      .puerto = d.Peer,
      .pc = "",
      .nroMensaje = fmt::format("{}", d.RecordSeqnum),
      .val1 = "",
      .val2 = "",
      .val3 = "",
      .direccion = "",
      .ignicion = v.ignicion,
  };
}

// The alert of a message; `completo` is its re-encoding.
procesadores::Alerta alertaDe(const modelos::FlespiData& d, const Consultas& c, const ValoresDerivados& v,
                              std::string completo) {
  return procesadores::Alerta{
      .dispID = d.Ident,
      .fechaGPS = FechaLocal(v.fechaGPS),
      .eventoTexto = c.evento.eventDescription,
      .evento = c.evento.eventNumber,
      .latitud = Coordenada(d.PositionLatitude),
      .longitud = Coordenada(d.PositionLongitude),
      .completo = std::move(completo),
      .direccion = "",
  };
}

// Step 6: the integration report, for devices of integrating companies; true when it was written. The
// report's own duplicate check makes it safe to write again.
plataforma::Result<bool> escribirIntegracion(const Contexto& ctx, const QueuedRecord& rec, const Consultas& c,
                                             const ValoresDerivados& v) {
  escribirLineas(c.lineasEmpresa);
  if (!c.empresa) return false;
  const auto& d = rec.Data;
  const procesadores::ReporteIntegracion r = reporteDe(d, c, v, rec.RawJSON);
  auto escrito = procesadores::GuardarReporteIntegracion(ctx.conns.dstDB, r, *c.empresa);
  if (!escrito) Logf("Error en integración para {}: {}", plataforma::Ajeno(d.Ident), escrito.error());
  return escrito;
}

// Step 7: the alert, when the event is an alarm; true when it was written. `buscarAntes` when an earlier
// try may have written it.
plataforma::Result<bool> escribirAlerta(const Contexto& ctx, const QueuedRecord& rec, const Consultas& c,
                                        const ValoresDerivados& v, bool buscarAntes) {
  escribirLineas(c.lineasAlarma);
  if (!c.alarma) return false;
  const auto& d = rec.Data;
  const procesadores::Alerta alerta = alertaDe(d, c, v, modelos::EncodeFlespiData(d));
  auto escrita = procesadores::GuardarAlerta(ctx.conns.alertaDB, ctx.alertaCfg.Database, alerta, buscarAntes);
  if (!escrita) Logf("Error procesando alertas para {}: {}", plataforma::Ajeno(d.Ident), escrita.error());
  return escrita;
}

// Whether a report or alert step failed in a way that a later pass can mend: the record is then left
// unflagged, and its completion writes what is missing. Any other failure was logged and is final.
bool quedaPendiente(const plataforma::Result<bool>& paso) { return !paso && EsPasajera(paso.error()); }

// Step 8: flag the record's queue row, and every row of the pass whose earlier update failed.
void actualizarLote(const Contexto& ctx, const QueuedRecord& rec) {
  const std::vector<int64_t> ids = ctx.pasada.IdsParaMarcar(rec.RecordID);
  auto r = ctx.conns.srcDB->Exec(fmt::format(kBatchUpdate, ctx.srcTable, fmt::join(ids, ",")));
  ctx.pasada.MarcadoTerminado(ids, r.has_value());
  if (!r) {
    Logf("Error batch update: {}", r.error());
    observabilidad::IncErrores();
  }
}

// The queue row of a message already stored leaves the queue. A failure is not logged: a row left behind
// is found to be a duplicate again later, and counted then.
void borrarDuplicado(const Contexto& ctx, const QueuedRecord& rec) {
  if (ctx.conns.srcDB->Exec(fmt::format(kDuplicateDelete, ctx.srcTable), {Value::Int(rec.RecordID)})) {
    observabilidad::ContarMensaje(observabilidad::Resultado::Duplicado);
  }
}

// A message already in the history: a resend, or a record cut short after its history row (a kill, a lost
// answer, a report or alert step that failed for a passing reason). What that record would have written
// and is missing is written now, then the queue row is deleted; a resend of a complete message writes
// nothing, and says nothing: its lookups' lines and the lines of a step that found its row written are
// dropped. Steps 6 and 7 decide by themselves what is missing.
Desenlace completarDuplicado(const Contexto& ctx, const QueuedRecord& rec, Consultas c, const ValoresDerivados& v) {
  c.lineasEmpresa.clear();
  c.lineasAlarma.clear();
  auto pasoCallado = [](auto paso) {
    plataforma::LineasEnEspera lineas;
    auto r = paso();
    if (r && !*r) lineas.Descartar();
    return r;
  };
  const auto informe = pasoCallado([&] { return escribirIntegracion(ctx, rec, c, v); });
  const auto alerta = pasoCallado([&] { return escribirAlerta(ctx, rec, c, v, true); });
  std::vector<std::string_view> escritos;
  if (informe && *informe) escritos.push_back("reporte de integración");
  if (alerta && *alerta) escritos.push_back("alerta");
  if (!escritos.empty()) {
    Logf("Mensaje {} completado en {}: {}", rec.Data.RecordSeqnum, plataforma::Ajeno(ctx.dstTable), fmt::join(escritos, ", "));
  }
  if (quedaPendiente(informe) || quedaPendiente(alerta)) return Desenlace::FalloPasajero;
  borrarDuplicado(ctx, rec);
  return Desenlace::Resuelta;
}

// Steps 1 to 9 for one record.
Desenlace procesarRegistro(const Contexto& ctx, const QueuedRecord& rec) {
  const Existencia existencia = comprobarDuplicado(ctx, rec);
  if (existencia == Existencia::Fallo) return Desenlace::FalloPasajero;
  const ValoresDerivados valores = DerivarValores(rec.Data, static_cast<int64_t>(std::time(nullptr)));
  const auto consultas = resolverConsultas(ctx, rec);
  if (!consultas) return Desenlace::FalloPasajero;
  if (existencia == Existencia::Duplicado) return completarDuplicado(ctx, rec, *consultas, valores);
  escribirUltimaPosicion(ctx, rec, consultas->evento, valores);
  // Only a stored message may be flagged: a record whose history row failed stays in the queue.
  const auto historico = escribirHistorico(ctx, rec, consultas->evento, valores);
  if (!historico) return desenlaceDe(historico.error());
  if (*historico == Historico::YaGuardado) return completarDuplicado(ctx, rec, *consultas, valores);
  const auto informe = escribirIntegracion(ctx, rec, *consultas, valores);
  const auto alerta = escribirAlerta(ctx, rec, *consultas, valores, *historico == Historico::GuardadoSinRespuesta);
  const bool pendiente = quedaPendiente(informe) || quedaPendiente(alerta);
  if (!pendiente) actualizarLote(ctx, rec);
  ctx.pasada.RegistrarTrabajo();
  observabilidad::IncProcesados(1);
  return pendiente ? Desenlace::FalloPasajero : Desenlace::Resuelta;
}

// Before step 1: the record's text decoded, once, for every step after. The batch has already checked
// the text, so this fails only if that check and the decoding ever disagree; the row is then held back
// as an undecodable one.
bool decodificar(QueuedRecord& rec, FilasRetenidas& retenidas) {
  if (rec.decodificado) return rec.legible;
  rec.Data = {};
  rec.decodificado = true;
  std::string err = modelos::DecodeFlespiData(rec.RawJSON, rec.Data, rec.Entradas);
  rec.legible = err.empty();
  if (err.empty()) return true;
  const std::string linea = fmt::format("Error parseando JSON en registro {}: {}", rec.RecordID, err);
  if (retenidas.Anotar(rec.RecordID, Desenlace::FalloDeLaFila, linea)) plataforma::LogLine(linea);
  observabilidad::ContarIlegible(rec.RecordID);
  return false;
}

// After the last step: nothing of the record is kept but its id.
void soltar(QueuedRecord& rec) {
  rec.Data = {};
  std::vector<modelos::EntradaDigital>().swap(rec.Entradas);
  std::string().swap(rec.RawJSON);
}

// One record with its log lines held back until the backoff has said whether they are news.
Desenlace procesarYAnotar(const Contexto& ctx, const QueuedRecord& rec) {
  plataforma::LineasEnEspera lineas;
  const Desenlace desenlace = procesarRegistro(ctx, rec);
  if (!ctx.retenidas.Anotar(rec.RecordID, desenlace, lineas.Texto())) lineas.Descartar();
  return desenlace;
}

// Step 0, once per device group: its history table. When it cannot be made, every row of the group
// failed that way; the lines are written once if that is news for any of the rows.
bool asegurarTabla(const std::string& dstTable, const std::vector<QueuedRecord>& records, Conexiones& conns,
                   FilasRetenidas& retenidas) {
  plataforma::LineasEnEspera lineas;
  auto st = helper::AsegurarTablaHistorico(conns.dstDB, dstTable);
  if (st) return true;
  Logf("No se pudo crear la tabla destino {}: {}", plataforma::Ajeno(dstTable), st.error());
  bool escribir = false;
  for (const auto& rec : records) {
    escribir = retenidas.Anotar(rec.RecordID, desenlaceDe(st.error()), lineas.Texto()) || escribir;
  }
  if (!escribir) lineas.Descartar();
  return false;
}

// Runs `tarea` for every unit on up to `hilos` threads and returns when all have ended. With one thread
// the units run here, in order, and no thread is started.
template <class Tarea>
void enParalelo(const std::vector<UnidadGrupos>& unidades, size_t hilos, Trabajadores* grupos, Tarea& tarea) {
  if (hilos <= 1) {
    for (const auto& unidad : unidades) tarea(unidad);
    return;
  }
  std::optional<Trabajadores> propios;
  if (grupos == nullptr) grupos = &propios.emplace(hilos, kPilaGrupo);
  for (const auto& unidad : unidades) grupos->Lanzar([&tarea, &unidad] { tarea(unidad); });
  grupos->Esperar();
}

// The groups `indices` record by record, on up to DEVICE_WORKERS threads.
void ProcesarPorRegistros(const ContextoLote& lote, Grouped& grouped, const std::vector<size_t>& indices) {
  std::vector<std::string> idents;
  std::vector<size_t> pesos;
  for (size_t g : indices) {
    idents.push_back(grouped[g].first);
    pesos.push_back(grouped[g].second.size());
  }
  std::vector<UnidadGrupos> unidades = RepartirGrupos(idents, pesos);
  for (auto& unidad : unidades) {
    for (auto& g : unidad) g = indices[g];
  }
  auto procesarUnidad = [&](const UnidadGrupos& unidad) {
    for (size_t g : unidad) {
      if (StopRequested() || LockPerdido()) return;
      const std::string dstTable = "LOG_" + grouped[g].first;
      std::vector<QueuedRecord>& records = grouped.Records(g);  // this worker's alone
      if (!asegurarTabla(dstTable, records, lote.conns, lote.retenidas)) continue;
      const Contexto ctx = lote.Para(dstTable);
      // After a record that is read again at the next pass, the device's newer records wait for that pass
      // too, where they follow it: a device's messages are stored in order wherever that is possible.
      bool aplazar = false;
      for (auto& rec : records) {
        // A stop or a lost lock waits for the record in flight, never cuts one short.
        if (StopRequested() || LockPerdido()) return;
        if (aplazar) {
          lote.retenidas.Anotar(rec.RecordID, Desenlace::Aplazada, "");
          soltar(rec);
          continue;
        }
        if (!decodificar(rec, lote.retenidas)) continue;
        {
          const observabilidad::CronometroPaso cronometro;
          aplazar = seReleeEnseguida(procesarYAnotar(ctx, rec));
        }
        soltar(rec);
        AvisarRegistro();
      }
    }
  };
  enParalelo(unidades, std::min(lote.ajustes.deviceWorkers, unidades.size()), lote.grupos, procesarUnidad);
}

}  // namespace servicio
