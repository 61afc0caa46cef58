#include "servicio/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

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
#include "servicio/reparto_grupos.hpp"
#include "servicio/trabajadores.hpp"

namespace servicio {

using plataforma::Logf;
using plataforma::Value;

namespace {

constexpr std::string_view kDuplicateCheck = "SELECT 1 FROM {} WHERE Reporte_NroMensaje = ? LIMIT 1";
constexpr std::string_view kDuplicateDelete = "DELETE FROM {} WHERE id = ?";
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
};

// A failure of the history table or the history row holds the row back only when the row caused it, or
// when an unknown failure keeps repeating (retenidas.hpp).
Desenlace desenlaceDe(const plataforma::Error& e) {
  switch (ClasificarError(e)) {
    case CausaFallo::Fila: return Desenlace::FalloDeLaFila;
    case CausaFallo::Desconocida: return Desenlace::FalloDesconocido;
    case CausaFallo::Conflicto:
    case CausaFallo::Pasajera: break;
  }
  return Desenlace::FalloPasajero;
}

enum class Existencia { Nuevo, Duplicado, Fallo };

// The duplicate check's statement: a row when the message's number is in the device's history. The number
// is bound as the decimal text the history insert stores for it, so the VARCHAR column is compared with
// text: exact for every 64-bit value, and served by the table's nro_mensaje key (an integer would make the
// server convert every row's text, reading the whole table, in double precision).
plataforma::Result<plataforma::Row> buscarNroMensaje(const Contexto& ctx, const QueuedRecord& rec) {
  return ctx.conns.dstDB->QueryRow(fmt::format(kDuplicateCheck, plataforma::QuoteIdentifier(ctx.dstTable)),
                                   {Value::Text(fmt::format("{}", rec.Data.RecordSeqnum))});
}

// Step 1: a message number already in the device's history is a duplicate; its queue row is deleted.
Existencia comprobarDuplicado(const Contexto& ctx, const QueuedRecord& rec) {
  auto row = buscarNroMensaje(ctx, rec);
  if (row) {
    int64_t existe = row->Int(0).value_or(0);
    if (existe == 1) {
      // A failure is not logged: a row left behind is found to be a duplicate again later, and counted then.
      if (ctx.conns.srcDB->Exec(fmt::format(kDuplicateDelete, ctx.srcTable), {Value::Int(rec.RecordID)})) {
        observabilidad::ContarMensaje(observabilidad::Resultado::Duplicado);
      }
      return Existencia::Duplicado;
    }
    return Existencia::Nuevo;
  }
  if (row.error().IsNoRows()) return Existencia::Nuevo;
  helper::OlvidarSiFalta(ctx.dstTable, row.error());
  Logf("Error comprobando existencia en {}: {}", plataforma::Ajeno(ctx.dstTable), row.error());
  return Existencia::Fallo;
}

// Step 4: the device's last position, written before the history row and kept if that fails.
void escribirUltimaPosicion(const Contexto& ctx, const QueuedRecord& rec, const helper::Evento& ev,
                            const ValoresDerivados& v) {
  const auto& d = rec.Data;
  auto st = helper::PutUltimaPosicion(ctx.conns.dstDB, d.Ident, d.PositionSpeed, d.PositionDirection,
                                      d.PositionLatitude, d.PositionLongitude, ev.eventNumber, ev.eventDescription,
                                      Value::Int(d.Din), v.edadHoras, rec.RawJSON, d.Peer, "",
                                      Value::Int(d.RecordSeqnum), v.ignicion, "", v.mileage, v.fechaGPS);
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
plataforma::Status escribirHistorico(const Contexto& ctx, const QueuedRecord& rec, const helper::Evento& ev,
                                     const ValoresDerivados& v) {
  auto st = helper::PutLogHistorico(ctx.conns.dstDB, ctx.dstTable, rec.Data, ev.eventNumber, ev.eventDescription,
                                    "", v.ignicion, v.mileage, v.edadHoras, v.fechaGPS);
  if (!st) {
    helper::OlvidarSiFalta(ctx.dstTable, st.error());
    // Treated as failed, a committed row would make the message a duplicate in a later pass, deleted
    // without its report and alert: a row found stored carries on as stored.
    if (plataforma::RespuestaPerdida(st.error()) && historicoGuardadoTrasRespuestaPerdida(ctx, rec)) {
      Logf("Mensaje {} guardado en {} aunque se perdió la respuesta: se continúa", rec.Data.RecordSeqnum,
           plataforma::Ajeno(ctx.dstTable));
      observabilidad::ContarMensaje(observabilidad::Resultado::Almacenado);
      return plataforma::Ok();
    }
    Logf("Error insertando en {}: {}", plataforma::Ajeno(ctx.dstTable), st.error());
    observabilidad::ContarMensaje(observabilidad::Resultado::Fallido);
    return st;
  }
  observabilidad::ContarMensaje(observabilidad::Resultado::Almacenado);
  return st;
}

// Step 6: the integration report, for devices of integrating companies.
void escribirIntegracion(const Contexto& ctx, const QueuedRecord& rec, const helper::Evento& ev,
                         const ValoresDerivados& v) {
  const auto& d = rec.Data;
  procesadores::ReporteIntegracion r{
      .idDisp = d.Ident,
      .fechaGPS = v.fechaGPS,
      .velocidad = d.PositionSpeed,
      .rumbo = d.PositionDirection,
      .latitud = d.PositionLatitude,
      .longitud = d.PositionLongitude,
      .evento = ev.eventNumber,
      .eventoTexto = ev.eventDescription,
      .entradas = Value::Int(d.Din),
      .edadHoras = v.edadHoras,
      .completo = rec.RawJSON,
      .puerto = d.Peer,
      .pc = "",
      .nroMensaje = fmt::format("{}", d.RecordSeqnum),
      .val1 = "",
      .val2 = "",
      .val3 = "",
      .direccion = "",
      .ignicion = v.ignicion,
  };
  if (auto st = procesadores::ProcesarIntegracion(ctx.conns.dstDB, r, ctx.conns.alertaDB); !st) {
    Logf("Error en integración para {}: {}", plataforma::Ajeno(d.Ident), st.error());
  }
}

// Step 7: the alert, when the device's configuration marks the event as an alarm.
void escribirAlerta(const Contexto& ctx, const QueuedRecord& rec, const helper::Evento& ev,
                    const ValoresDerivados& v) {
  const auto& d = rec.Data;
  const std::string completo = modelos::EncodeFlespiData(d);
  auto st = procesadores::ProcesarAlertas(ctx.conns.alertaDB, ctx.alertaCfg.Database, d.Ident, FechaLocal(v.fechaGPS),
                                          ev.eventDescription, ev.eventNumber, Coordenada(d.PositionLatitude),
                                          Coordenada(d.PositionLongitude), completo, "");
  if (!st) Logf("Error procesando alertas para {}: {}", plataforma::Ajeno(d.Ident), st.error());
}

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

// Steps 1 to 9 for one record.
Desenlace procesarRegistro(const Contexto& ctx, const QueuedRecord& rec) {
  switch (comprobarDuplicado(ctx, rec)) {
    case Existencia::Duplicado: return Desenlace::Resuelta;
    case Existencia::Fallo: return Desenlace::FalloPasajero;
    case Existencia::Nuevo: break;
  }
  const ValoresDerivados valores = DerivarValores(rec.Data, static_cast<int64_t>(std::time(nullptr)));
  const helper::Evento evento = helper::ResolverEvento(rec.Data, rec.Entradas, ctx.conns.srcDB, ctx.conns.alertaDB);
  escribirUltimaPosicion(ctx, rec, evento, valores);
  // Only a stored message may be flagged: a record whose history row failed stays in the queue.
  if (auto st = escribirHistorico(ctx, rec, evento, valores); !st) return desenlaceDe(st.error());
  escribirIntegracion(ctx, rec, evento, valores);
  escribirAlerta(ctx, rec, evento, valores);
  actualizarLote(ctx, rec);
  ctx.pasada.RegistrarTrabajo();
  observabilidad::IncProcesados(1);
  return Desenlace::Resuelta;
}

// Before step 1: the record's text decoded, once, for every step after. The batch has already checked
// the text, so this fails only if that check and the decoding ever disagree; the row is then held back
// as an undecodable one.
bool decodificar(QueuedRecord& rec, FilasRetenidas& retenidas) {
  rec.Data = {};
  std::string err = modelos::DecodeFlespiData(rec.RawJSON, rec.Data, rec.Entradas);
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
void procesarYAnotar(const Contexto& ctx, const QueuedRecord& rec) {
  plataforma::LineasEnEspera lineas;
  const Desenlace desenlace = procesarRegistro(ctx, rec);
  if (!ctx.retenidas.Anotar(rec.RecordID, desenlace, lineas.Texto())) lineas.Descartar();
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

// The batch's groups in units that may run at the same time (see reparto_grupos.hpp).
std::vector<UnidadGrupos> repartir(const Grouped& grouped) {
  std::vector<std::string> idents;
  std::vector<size_t> pesos;
  for (const auto& [ident, records] : grouped) {
    idents.push_back(ident);
    pesos.push_back(records.size());
  }
  return RepartirGrupos(idents, pesos);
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

void ProcesarGrupos(const std::string& srcTable, Grouped& grouped, Conexiones& conns,
                    const DBConfig& alertaCfg, Pasada& pasada, FilasRetenidas& retenidas) {
  static const size_t maxTrabajadores = deviceWorkersFromEnv();
  const std::vector<UnidadGrupos> unidades = repartir(grouped);
  auto procesarUnidad = [&](const UnidadGrupos& unidad) {
    for (size_t g : unidad) {
      if (StopRequested() || LockPerdido()) return;
      const std::string dstTable = "LOG_" + grouped[g].first;
      std::vector<QueuedRecord>& records = grouped.Records(g);  // this worker's alone
      if (!asegurarTabla(dstTable, records, conns, retenidas)) continue;
      const Contexto ctx{srcTable, dstTable, conns, alertaCfg, pasada, retenidas};
      for (auto& rec : records) {
        // A stop or a lost lock waits for the record in flight, never cuts one short.
        if (StopRequested() || LockPerdido()) return;
        if (!decodificar(rec, retenidas)) continue;
        {
          const observabilidad::CronometroPaso cronometro;
          procesarYAnotar(ctx, rec);
        }
        soltar(rec);
      }
    }
  };
  enParalelo(unidades, std::min(maxTrabajadores, unidades.size()), procesarUnidad);
}

}  // namespace servicio
