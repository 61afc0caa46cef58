#include "servicio/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "helper/consultas_en_conjunto.hpp"
#include "helper/eventos.hpp"
#include "helper/historico.hpp"
#include "helper/tablas_historico.hpp"
#include "helper/ultima_posicion.hpp"
#include "plataforma/decimal.hpp"
#include "observabilidad/metrics.hpp"
#include "plataforma/log.hpp"
#include "plataforma/reintento.hpp"
#include "procesadores/alertas.hpp"
#include "procesadores/integracion.hpp"
#include "servicio/clasificacion.hpp"
#include "servicio/instancia.hpp"
#include "servicio/parada.hpp"
#include "servicio/reparto_grupos.hpp"
#include "servicio/supervision.hpp"
#include "servicio/trabajadores.hpp"

namespace servicio {

using plataforma::Logf;
using plataforma::Value;

namespace {

constexpr std::string_view kDuplicateCheck = "SELECT 1 FROM {} WHERE Reporte_NroMensaje = ? LIMIT 1";
constexpr std::string_view kDuplicateDelete = "DELETE FROM {} WHERE id = ?";
constexpr std::string_view kDuplicatesDelete = "DELETE FROM {} WHERE id IN ({})";
constexpr std::string_view kBatchUpdate = "UPDATE {} SET proceso_parseado = 1 WHERE id IN ({})";
constexpr int64_t kDesfaseGPS = 10800;  // GPS times are stored three hours behind UTC
// Reserved, not used: encoding a deeply nested message needs a deep stack, as on the batch worker.
constexpr size_t kPilaGrupo = size_t{64} << 20;

// Everything one record's steps need, so that each step is one call with the record's context.
struct Contexto {
  const std::string& srcTable;
  const std::string& dstTable;
  Conexiones& conns;
  const DBConfig& alertaCfg;
  Pasada& pasada;
  FilasRetenidas& retenidas;
  const AjustesPipeline& ajustes;
};

// What a batch's steps share: the same for every device group.
struct ContextoLote {
  const std::string& srcTable;
  Conexiones& conns;
  const DBConfig& alertaCfg;
  Pasada& pasada;
  FilasRetenidas& retenidas;
  const AjustesPipeline& ajustes;

  Contexto Para(const std::string& dstTable) const {
    return Contexto{srcTable, dstTable, conns, alertaCfg, pasada, retenidas, ajustes};
  }
};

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

// What the record's writes depend on, looked up before the first of them. The lines a lookup logs are
// held until its step runs, so that the log shows them where the step's lines always were, and not at all
// for a record that stops before that step.
struct Consultas {
  helper::Evento evento;
  std::optional<std::string> empresa;  // the integrating company, when the device has one
  bool alarma = false;                 // the device's configuration marks the event as an alarm
  std::vector<std::string> lineasEmpresa;  // the company lookup's lines, for the report step
  std::vector<std::string> lineasAlarma;   // the alarm lookup's lines, for the alert step
};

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

// Step 4: the device's last position, written before the history row and kept if that fails.
void escribirUltimaPosicion(const Contexto& ctx, const QueuedRecord& rec, const helper::Evento& ev,
                            const ValoresDerivados& v) {
  const auto& d = rec.Data;
  auto st = helper::PutUltimaPosicion(ctx.conns.dstDB, d.Ident, d.PositionSpeed, d.PositionDirection,
                                      d.PositionLatitude, d.PositionLongitude, ev.eventNumber, ev.eventDescription,
                                      Value::Int(d.Din), v.edadHoras, rec.RawJSON, d.Peer, "",
                                      Value::Int(d.RecordSeqnum), v.ignicion, "", v.mileage, v.fechaGPS,
                                      fechaGPSMaxima(ctx.ajustes));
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
void enParalelo(const std::vector<UnidadGrupos>& unidades, size_t hilos, Tarea& tarea) {
  if (hilos <= 1) {
    for (const auto& unidad : unidades) tarea(unidad);
    return;
  }
  Trabajadores trabajadores(hilos, kPilaGrupo);
  for (const auto& unidad : unidades) trabajadores.Lanzar([&tarea, &unidad] { tarea(unidad); });
  trabajadores.Esperar();
}

// ---------------------------------------------------------------------------------------------------------
// The batch as sets. The same steps for every record of the batch at once: each lookup is one statement
// for the whole batch, the history rows, last positions and reports commit in one destination transaction,
// then the alerts are one statement, then the queue rows are flagged with one update. What ends up in the
// tables, the log and the counters is what the steps above, record by record, give; a set that fails hands
// the batch to them, so that a row at fault is found and ends as it always did.

// The most text a batch may hold to run as sets: its decodings are all held at once.
constexpr size_t kBytesEnConjunto = size_t{2} << 20;

// One record as the set steps carry it: its queue row, what is derived from it and looked up for it, and
// its re-encoding, made once for the history row and the alert.
struct Registro {
  QueuedRecord* rec = nullptr;
  ValoresDerivados valores;
  Consultas consultas;
  std::string completo;
  bool duplicado = false;       // its number is stored already, or earlier in the batch
  bool reportadoAntes = false;  // its report was found stored: the report step writes nothing
  bool pendiente = false;       // its alert failed for a passing reason: read again at the next pass
  std::vector<std::string> lineasAlerta;  // its alert step's lines, when that step ran on its own
};

struct GrupoEnConjunto {
  size_t indice = 0;  // in the batch
  std::string dstTable;
  std::vector<Registro> registros;
};

std::string sinBlancosAlFinal(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A set lookup's answer for one record, as its lookup alone would have returned it.
plataforma::Result<plataforma::Row> comoConsulta(const std::optional<plataforma::Row>& fila) {
  if (!fila) return plataforma::Fail(plataforma::NoRowsError());
  return *fila;
}

plataforma::Result<std::string> textoDe(const std::optional<plataforma::Row>& fila, size_t columna) {
  if (!fila) return plataforma::Fail(plataforma::NoRowsError());
  return fila->Text(columna);
}

// The lookups of the whole batch (duplicates, events, companies, alarms, stored reports), with each
// record's lookup lines held as the record-by-record steps hold them. False when a set failed, or a
// record's answer says it must go record by record (a failure that passes, or a stored message whose
// report or alert is missing): nothing was written.
bool consultarEnConjunto(const ContextoLote& lote, std::vector<GrupoEnConjunto>& grupos) {
  using plataforma::Value;
  std::vector<Registro*> todos;
  for (auto& g : grupos) {
    for (auto& r : g.registros) todos.push_back(&r);
  }
  // Whether each message number is in its device's history; and each report code's event number.
  std::vector<helper::Consulta> duplicados, numeros;
  for (auto& g : grupos) {
    const std::string sql = fmt::format(kDuplicateCheck, plataforma::QuoteIdentifier(g.dstTable));
    for (auto& r : g.registros) {
      duplicados.push_back({sql, {Value::Text(fmt::format("{}", r.rec->Data.RecordSeqnum))}});
      numeros.push_back({std::string(helper::kConsultaNumeroPorReporte), {Value::Text(r.rec->Data.ReportCode)}});
    }
  }
  auto existentes = helper::ConsultarEnConjunto(lote.conns.dstDB, duplicados);
  if (!existentes) {
    // A missing table is made again by the steps that follow (whichever it was).
    for (auto& g : grupos) helper::OlvidarSiFalta(g.dstTable, existentes.error());
    return false;
  }
  auto porReporte = helper::ConsultarEnConjunto(lote.conns.srcDB, numeros);
  if (!porReporte) return false;

  // The event numbers; then each device's text and alarm flag for its number, and each device's company.
  std::vector<std::string> numerosEvento(todos.size());
  std::vector<helper::Consulta> textos, empresas;
  std::vector<std::optional<size_t>> lugarTexto(todos.size());
  for (size_t i = 0; i < todos.size(); ++i) {
    Registro& r = *todos[i];
    r.duplicado = (*existentes)[i].has_value() && (*existentes)[i]->Int(0).value_or(0) == 1;
    auto numero = helper::NumeroDeEventoCon(r.rec->Data, r.rec->Entradas, textoDe((*porReporte)[i], 0),
                                            lote.conns.srcDB, EsPasajera);
    if (!numero) return false;
    numerosEvento[i] = std::move(*numero);
    if (auto n = plataforma::ParseInt64(numerosEvento[i])) {
      lugarTexto[i] = textos.size();
      textos.push_back({std::string(helper::kConsultaTextoYAlarma), {Value::Text(r.rec->Data.Ident), Value::Int(*n)}});
    }
  }
  const std::string consultaEmpresa = sinBlancosAlFinal(procesadores::queryEmpresa) + " LIMIT 1";
  for (auto& g : grupos) empresas.push_back({consultaEmpresa, {Value::Text(g.registros.front().rec->Data.Ident)}});
  auto textosYAlarmas = helper::ConsultarEnConjunto(lote.conns.alertaDB, textos);
  if (!textosYAlarmas) return false;
  auto empresasDe = helper::ConsultarEnConjunto(lote.conns.alertaDB, empresas);
  if (!empresasDe) return false;

  // Each record's lookups as the record-by-record steps make them, lines included.
  size_t i = 0;
  for (size_t gi = 0; gi < grupos.size(); ++gi) {
    for (auto& r : grupos[gi].registros) {
      const std::optional<plataforma::Row> sinFila;
      const auto& filaTexto = lugarTexto[i] ? (*textosYAlarmas)[*lugarTexto[i]] : sinFila;
      const auto& d = r.rec->Data;
      r.consultas.evento.eventNumber = numerosEvento[i];
      auto descripcion = helper::DescripcionCon(numerosEvento[i], [&](int64_t) { return textoDe(filaTexto, 0); });
      r.consultas.evento.eventDescription =
          descripcion ? std::move(*descripcion) : std::string(helper::kEventoSinCodificar);
      {
        plataforma::LineasEnEspera lineas;
        auto empresa = procesadores::EmpresaIntegradoraDe(d.Ident, comoConsulta((*empresasDe)[gi]));
        if (!empresa) return false;
        r.consultas.empresa = std::move(*empresa);
        r.consultas.lineasEmpresa = lineas.Tomar();
      }
      {
        plataforma::LineasEnEspera lineas;
        auto alarma = procesadores::EsAlarmaCon(d.Ident, r.consultas.evento.eventNumber, [&](int64_t) {
          if (!filaTexto) return plataforma::Result<plataforma::Row>(plataforma::Fail(plataforma::NoRowsError()));
          // The flag alone, as the alarm lookup reads it.
          std::vector<std::optional<std::string>> col(1);
          if (!filaTexto->IsNull(1)) col[0] = *filaTexto->Text(1);
          return plataforma::Result<plataforma::Row>(plataforma::Row(std::move(col)));
        });
        if (!alarma) {
          Logf("Error procesando alertas para {}: {}", plataforma::Ajeno(d.Ident), alarma.error());
          if (EsPasajera(alarma.error())) return false;
        }
        r.consultas.alarma = alarma && *alarma;
        r.consultas.lineasAlarma = lineas.Tomar();
      }
      ++i;
    }
  }

  // Which reports are stored, and for stored messages with an alarm, which alerts.
  std::vector<helper::Consulta> reportes, alertas;
  std::vector<std::optional<size_t>> lugarReporte(todos.size()), lugarAlerta(todos.size());
  for (size_t k = 0; k < todos.size(); ++k) {
    const Registro& r = *todos[k];
    const auto& d = r.rec->Data;
    if (r.consultas.empresa) {
      lugarReporte[k] = reportes.size();
      reportes.push_back({std::string(procesadores::queryDup), {Value::Text(d.Ident), Value::Text(fmt::format("{}", d.RecordSeqnum))}});
    }
    if (r.duplicado && r.consultas.alarma) {
      lugarAlerta[k] = alertas.size();
      alertas.push_back({procesadores::AlertaExisteSQL(lote.alertaCfg.Database),
                         {Value::Text(d.Ident), Value::Text(FechaLocal(r.valores.fechaGPS)),
                          Value::Text(r.consultas.evento.eventNumber)}});
    }
  }
  auto reportados = helper::ConsultarEnConjunto(lote.conns.dstDB, reportes);
  if (!reportados) return false;
  auto alertasGuardadas = helper::ConsultarEnConjunto(lote.conns.alertaDB, alertas);
  if (!alertasGuardadas) return false;

  // A message met again in the batch is a duplicate of the first; a stored message whose report or alert
  // is missing is completed record by record.
  size_t k = 0;
  for (auto& g : grupos) {
    std::set<int64_t> numerosDelLote;
    std::set<std::string> alertasDelLote;
    for (auto& r : g.registros) {
      const auto& d = r.rec->Data;
      const bool reportado = lugarReporte[k] && procesadores::YaReportadoEn((*reportados)[*lugarReporte[k]]);
      const std::string claveAlerta = fmt::format("{}\x1f{}", FechaLocal(r.valores.fechaGPS), r.consultas.evento.eventNumber);
      const bool enLote = numerosDelLote.contains(d.RecordSeqnum);
      if (!r.duplicado && !enLote) {
        r.reportadoAntes = reportado;
        numerosDelLote.insert(d.RecordSeqnum);
        if (r.consultas.alarma) alertasDelLote.insert(claveAlerta);
      } else {
        r.duplicado = true;
        const bool faltaReporte = r.consultas.empresa && !reportado && !enLote;
        const bool alertaGuardada = (lugarAlerta[k] && (*alertasGuardadas)[*lugarAlerta[k]]) || alertasDelLote.contains(claveAlerta);
        const bool faltaAlerta = r.consultas.alarma && !alertaGuardada;
        if (faltaReporte || faltaAlerta) return false;
      }
      ++k;
    }
  }
  return true;
}

// The destination's writes of the batch in one transaction: each device's history rows as one insert,
// the last positions as one upsert, the reports as one insert.
plataforma::Status escribirDestinoEnConjunto(const ContextoLote& lote, std::vector<GrupoEnConjunto>& grupos) {
  const plataforma::TimeValue maxima = fechaGPSMaxima(lote.ajustes);
  return lote.conns.dstDB->EnTransaccion([&](plataforma::Transaccion& tx) -> plataforma::Status {
    std::vector<helper::UltimaPosicion> posiciones;
    std::vector<std::vector<Value>> informes;
    for (auto& g : grupos) {
      std::vector<std::vector<Value>> filas;
      for (auto& r : g.registros) {
        if (r.duplicado) continue;
        const auto& d = r.rec->Data;
        const auto& v = r.valores;
        const auto& ev = r.consultas.evento;
        filas.push_back(helper::ParametrosHistorico(d, ev.eventNumber, ev.eventDescription, "", v.ignicion, v.mileage,
                                                    v.edadHoras, v.fechaGPS, r.completo));
        posiciones.push_back(helper::UltimaPosicion{
            .idDisp = d.Ident, .velocidad = d.PositionSpeed, .rumbo = d.PositionDirection,
            .latitud = d.PositionLatitude, .longitud = d.PositionLongitude, .evento = ev.eventNumber,
            .eventoTexto = ev.eventDescription, .entradas = Value::Int(d.Din), .edadHoras = v.edadHoras,
            .completo = r.rec->RawJSON, .puerto = d.Peer, .pc = "", .nroMensaje = Value::Int(d.RecordSeqnum),
            .ignicion = v.ignicion, .direccion = "", .mileage = v.mileage, .fechaGPS = v.fechaGPS});
        if (r.consultas.empresa && !r.reportadoAntes) {
          informes.push_back(procesadores::ParametrosReporte(reporteDe(r.rec->Data, r.consultas, v, r.rec->RawJSON),
                                                             *r.consultas.empresa));
        }
      }
      auto guardadas = helper::PutLogHistoricos(tx, g.dstTable, filas);
      if (!guardadas) return plataforma::Fail(std::move(guardadas.error()));
      // A row the unique key dropped was stored by another writer meanwhile: record by record tells which.
      if (*guardadas != filas.size()) return plataforma::Fail(std::string("historico ya guardado por otro"));
    }
    if (auto st = helper::PutUltimasPosiciones(tx, posiciones, maxima); !st) return st;
    return procesadores::GuardarReportesIntegracion(tx, informes);
  });
}

// The batch's alerts as one statement. When it fails, each alert is written on its own, as the alert step
// writes it, so that one the server refuses is told apart and one that may be stored is looked for first.
void escribirAlertasEnConjunto(const ContextoLote& lote, std::vector<GrupoEnConjunto>& grupos) {
  std::vector<procesadores::Alerta> alertas;
  for (auto& g : grupos) {
    for (auto& r : g.registros) {
      if (!r.duplicado && r.consultas.alarma) alertas.push_back(alertaDe(r.rec->Data, r.consultas, r.valores, r.completo));
    }
  }
  if (alertas.empty()) return;
  if (procesadores::GuardarAlertas(lote.conns.alertaDB, lote.alertaCfg.Database, alertas)) return;
  for (auto& g : grupos) {
    const Contexto ctx = lote.Para(g.dstTable);
    for (auto& r : g.registros) {
      if (r.duplicado || !r.consultas.alarma) continue;
      Consultas sinLineas = r.consultas;
      sinLineas.lineasAlarma.clear();
      plataforma::LineasEnEspera lineas;
      const auto escrita = escribirAlerta(ctx, *r.rec, sinLineas, r.valores, true);
      r.pendiente = quedaPendiente(escrita);
      r.lineasAlerta = lineas.Tomar();
    }
  }
}

// After the writes: each record's lines, in its device's order, and how it ended; then the flags of the
// stored rows in one update and the duplicates' queue rows in one delete.
void terminarEnConjunto(const ContextoLote& lote, std::vector<GrupoEnConjunto>& grupos) {
  std::vector<int64_t> marcar, borrar;
  for (auto& g : grupos) {
    for (auto& r : g.registros) {
      const auto& d = r.rec->Data;
      if (r.duplicado) {
        lote.retenidas.Anotar(r.rec->RecordID, Desenlace::Resuelta, "");
        borrar.push_back(r.rec->RecordID);
        continue;
      }
      plataforma::LineasEnEspera lineas;
      escribirLineas(r.consultas.lineasEmpresa);
      if (r.consultas.empresa) {
        if (r.reportadoAntes) {
          plataforma::LogInfof("Reporte integración duplicado para {} nroMensaje {}", plataforma::Ajeno(d.Ident), d.RecordSeqnum);
        } else {
          plataforma::LogInfof("Integración guardada para {}", plataforma::Ajeno(d.Ident));
        }
      }
      escribirLineas(r.consultas.lineasAlarma);
      escribirLineas(r.lineasAlerta);
      if (!r.pendiente) {
        for (int64_t id : lote.pasada.IdsParaMarcar(r.rec->RecordID)) marcar.push_back(id);
      }
      lote.pasada.RegistrarTrabajo();
      observabilidad::IncProcesados(1);
      const Desenlace desenlace = r.pendiente ? Desenlace::FalloPasajero : Desenlace::Resuelta;
      if (!lote.retenidas.Anotar(r.rec->RecordID, desenlace, lineas.Texto())) lineas.Descartar();
    }
  }
  if (!marcar.empty()) {
    auto r = lote.conns.srcDB->Exec(fmt::format(kBatchUpdate, lote.srcTable, fmt::join(marcar, ",")));
    lote.pasada.MarcadoTerminado(marcar, r.has_value());
    if (!r) {
      Logf("Error batch update: {}", r.error());
      observabilidad::IncErrores();
    }
  }
  if (!borrar.empty()) {
    // A failure is not logged: a row left behind is found to be a duplicate again later, and counted then.
    if (lote.conns.srcDB->Exec(fmt::format(kDuplicatesDelete, lote.srcTable, fmt::join(borrar, ",")))) {
      for (size_t n = 0; n < borrar.size(); ++n) observabilidad::ContarMensaje(observabilidad::Resultado::Duplicado);
    }
  }
}

// The groups `indices` of the batch as sets. Returns the groups left to the record-by-record steps: none
// when the sets did it all, every one when a set failed before anything was written, or when the
// destination's transaction did not commit (then nothing of it was written, or, if its answer was lost,
// the record-by-record steps find the stored messages and complete them).
std::vector<size_t> procesarEnConjunto(const ContextoLote& lote, Grouped& grouped, const std::vector<size_t>& indices) {
  std::vector<GrupoEnConjunto> grupos;
  const int64_t ahora = static_cast<int64_t>(std::time(nullptr));
  for (size_t g : indices) {
    GrupoEnConjunto grupo{g, "LOG_" + grouped[g].first, {}};
    if (!asegurarTabla(grupo.dstTable, grouped.Records(g), lote.conns, lote.retenidas)) continue;
    for (auto& rec : grouped.Records(g)) {
      if (!rec.legible) continue;
      Registro r;
      r.rec = &rec;
      r.valores = DerivarValores(rec.Data, ahora);
      grupo.registros.push_back(std::move(r));
    }
    if (!grupo.registros.empty()) grupos.push_back(std::move(grupo));
  }
  if (grupos.empty()) return {};
  std::vector<size_t> todos;
  for (const auto& g : grupos) todos.push_back(g.indice);
  if (!consultarEnConjunto(lote, grupos)) return todos;
  if (StopRequested() || LockPerdido()) return {};
  for (auto& g : grupos) {
    for (auto& r : g.registros) {
      if (!r.duplicado) r.completo = modelos::EncodeFlespiData(r.rec->Data);
    }
  }
  if (auto escrito = escribirDestinoEnConjunto(lote, grupos); !escrito) {
    for (auto& g : grupos) helper::OlvidarSiFalta(g.dstTable, escrito.error());
    return todos;
  }
  size_t guardados = 0;
  for (auto& g : grupos) {
    for (auto& r : g.registros) {
      if (r.duplicado) continue;
      observabilidad::ContarMensaje(observabilidad::Resultado::Almacenado);
      ++guardados;
    }
  }
  escribirAlertasEnConjunto(lote, grupos);
  terminarEnConjunto(lote, grupos);
  (void)guardados;
  return {};
}

}  // namespace

ValoresDerivados DerivarValores(const modelos::FlespiData& data, int64_t ahoraUnix) {
  ValoresDerivados v;
  const int64_t ts = data.PositionTimestamp;
  if (ts > 0) v.edadHoras = (static_cast<double>(ahoraUnix) - static_cast<double>(ts)) / 3600.0;
  v.ignicion = data.EngineIgnitionStatus.IsTrue() ? "SI" : "NO";
  v.mileage = data.VehicleMileage;
  int64_t gps = 0;
  // A position time near the lower end of the range cannot move back: keep it out of range so that
  // writing it fails instead of wrapping around.
  if (__builtin_sub_overflow(ts, kDesfaseGPS, &gps)) gps = INT64_MIN;
  v.fechaGPS = plataforma::TimeValue::FromUnix(gps);
  return v;
}

std::string FechaLocal(const plataforma::TimeValue& t) {
  const std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int64_t>(local.tm_year) + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string Coordenada(double v) { return fmt::format("{:f}", v); }

namespace {

// Whether the batch runs as sets: more than one record, and little enough text that every decoding can
// be held at once.
bool enConjunto(Grouped& grouped) {
  size_t registros = 0, bytes = 0;
  for (size_t g = 0; g < grouped.size(); ++g) {
    for (const auto& rec : grouped.Records(g)) {
      ++registros;
      bytes += rec.RawJSON.size();
    }
  }
  return registros > 1 && bytes <= kBytesEnConjunto;
}

// The groups `indices` record by record, on up to DEVICE_WORKERS threads.
void procesarPorRegistros(const ContextoLote& lote, Grouped& grouped, const std::vector<size_t>& indices) {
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
  enParalelo(unidades, std::min(lote.ajustes.deviceWorkers, unidades.size()), procesarUnidad);
}

}  // namespace

void ProcesarGrupos(const std::string& srcTable, Grouped& grouped, Conexiones& conns,
                    const DBConfig& alertaCfg, Pasada& pasada, FilasRetenidas& retenidas,
                    const AjustesPipeline& ajustes) {
  const ContextoLote lote{srcTable, conns, alertaCfg, pasada, retenidas, ajustes};
  std::vector<size_t> porRegistros(grouped.size());
  for (size_t g = 0; g < grouped.size(); ++g) porRegistros[g] = g;
  if (enConjunto(grouped) && !StopRequested() && !LockPerdido()) {
    // Each record decoded once, in its device's order, for the sets and for the steps that may follow them.
    size_t registros = 0;
    for (size_t g = 0; g < grouped.size(); ++g) {
      for (auto& rec : grouped.Records(g)) {
        if (decodificar(rec, retenidas)) ++registros;
      }
    }
    const auto inicio = std::chrono::steady_clock::now();
    std::vector<size_t> quedan = procesarEnConjunto(lote, grouped, porRegistros);
    // Each record's share of the batch's time, as its steps' time.
    if (quedan.empty() && registros > 0) {
      const auto porRegistro = (std::chrono::steady_clock::now() - inicio) / registros;
      for (size_t n = 0; n < registros; ++n) observabilidad::ObservarPaso(porRegistro);
    }
    for (size_t g = 0; g < grouped.size(); ++g) {
      if (std::ranges::find(quedan, g) != quedan.end()) continue;
      for (auto& rec : grouped.Records(g)) soltar(rec);
    }
    AvisarRegistro();
    porRegistros = std::move(quedan);
  }
  if (!porRegistros.empty()) procesarPorRegistros(lote, grouped, porRegistros);
}

}  // namespace servicio
