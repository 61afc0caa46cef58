// The batch as sets: the same steps for every record of the batch at once. Each lookup is one statement
// for the whole batch; the history rows, last positions and reports commit in one destination
// transaction; then the alerts are one statement, then the queue rows are flagged with one update. What
// ends up in the tables, the log and the counters is what the record-by-record steps give; a set that
// fails hands the batch to them, so that a row at fault is found and ends as it always did.
#include "servicio/conjunto.hpp"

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
#include "observabilidad/metrics.hpp"
#include "plataforma/decimal.hpp"
#include "plataforma/log.hpp"
#include "procesadores/alertas.hpp"
#include "procesadores/integracion.hpp"
#include "servicio/clasificacion.hpp"
#include "servicio/instancia.hpp"
#include "servicio/parada.hpp"
#include "servicio/supervision.hpp"

namespace servicio {

using plataforma::Logf;
using plataforma::Value;

namespace {

// Each set lookup, with a keep-alive after it: a batch of slow statements is work, not a hang.
plataforma::Result<std::vector<std::optional<plataforma::Row>>> consultar(const plataforma::DB& db,
                                                                          std::span<const helper::Consulta> consultas) {
  auto filas = helper::ConsultarEnConjunto(db, consultas);
  AvisarRegistro();
  return filas;
}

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
plataforma::Status consultarEnConjunto(const ContextoLote& lote, std::vector<GrupoEnConjunto>& grupos) {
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
  auto existentes = consultar(lote.conns.dstDB, duplicados);
  if (!existentes) {
    // A missing table is made again by the steps that follow (whichever it was).
    for (auto& g : grupos) helper::OlvidarSiFalta(g.dstTable, existentes.error());
    return plataforma::Fail(std::move(existentes.error()));
  }
  auto porReporte = consultar(lote.conns.srcDB, numeros);
  if (!porReporte) return plataforma::Fail(std::move(porReporte.error()));

  // The event numbers; then each device's text and alarm flag for its number, and each device's company.
  std::vector<std::string> numerosEvento(todos.size());
  std::vector<helper::Consulta> textos, empresas;
  std::vector<std::optional<size_t>> lugarTexto(todos.size());
  std::vector<helper::PeticionEntradas> peticiones;
  std::vector<size_t> conPeticion;
  for (size_t i = 0; i < todos.size(); ++i) {
    Registro& r = *todos[i];
    r.duplicado = (*existentes)[i].has_value() && (*existentes)[i]->Int(0).value_or(0) == 1;
    auto porReporteDe = textoDe((*porReporte)[i], 0);
    numerosEvento[i] = porReporteDe ? std::move(*porReporteDe) : std::string(helper::kEventoSinNumero);
    if (helper::SinNumeroDeReporte(numerosEvento[i])) {
      peticiones.push_back({r.rec->Data.ReportCode, r.rec->Entradas});
      conPeticion.push_back(i);
    }
  }
  // The digital inputs of the messages whose report code gives no number.
  auto porEntradas = helper::NumerosPorEntradasEnConjunto(lote.conns.srcDB, peticiones, EsPasajera);
  AvisarRegistro();
  if (!porEntradas) return plataforma::Fail(std::move(porEntradas.error()));
  for (size_t k = 0; k < conPeticion.size(); ++k) {
    if ((*porEntradas)[k]) numerosEvento[conPeticion[k]] = std::move(*(*porEntradas)[k]);
  }
  for (size_t i = 0; i < todos.size(); ++i) {
    Registro& r = *todos[i];
    if (auto n = plataforma::ParseInt64(numerosEvento[i])) {
      lugarTexto[i] = textos.size();
      textos.push_back({std::string(helper::kConsultaTextoYAlarma), {Value::Text(r.rec->Data.Ident), Value::Int(*n)}});
    }
  }
  const std::string consultaEmpresa = std::string(procesadores::queryEmpresa) + "LIMIT 1";
  for (auto& g : grupos) empresas.push_back({consultaEmpresa, {Value::Text(g.registros.front().rec->Data.Ident)}});
  auto textosYAlarmas = consultar(lote.conns.alertaDB, textos);
  if (!textosYAlarmas) return plataforma::Fail(std::move(textosYAlarmas.error()));
  auto empresasDe = consultar(lote.conns.alertaDB, empresas);
  if (!empresasDe) return plataforma::Fail(std::move(empresasDe.error()));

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
        if (!empresa) return plataforma::Fail(std::move(empresa.error()));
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
          if (EsPasajera(alarma.error())) return plataforma::Fail(std::move(alarma.error()));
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
  auto reportados = consultar(lote.conns.dstDB, reportes);
  if (!reportados) return plataforma::Fail(std::move(reportados.error()));
  auto alertasGuardadas = consultar(lote.conns.alertaDB, alertas);
  if (!alertasGuardadas) return plataforma::Fail(std::move(alertasGuardadas.error()));

  // A message met again in the batch is a duplicate of the first; a stored message whose report or alert
  // is missing is completed record by record.
  size_t k = 0;
  for (auto& g : grupos) {
    std::set<int64_t> numerosDelLote;
    std::set<std::string> alertasDelLote;
    for (auto& r : g.registros) {
      const auto& d = r.rec->Data;
      const bool reportado = lugarReporte[k] && procesadores::YaReportadoEn((*reportados)[*lugarReporte[k]]);
      const std::string claveAlerta =
          r.consultas.alarma ? fmt::format("{}\x1f{}", FechaLocal(r.valores.fechaGPS), r.consultas.evento.eventNumber) : "";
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
        if (faltaReporte || faltaAlerta) {
          return plataforma::Fail(fmt::format("el mensaje {} de {} está guardado sin su {}", d.RecordSeqnum,
                                              plataforma::Ajeno(d.Ident), faltaReporte ? "reporte" : "alerta"));
        }
      }
      ++k;
    }
  }
  return plataforma::Ok();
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
        posiciones.push_back(ultimaPosicionDe(*r.rec, ev, v));
        if (r.consultas.empresa && !r.reportadoAntes) {
          informes.push_back(procesadores::ParametrosReporte(reporteDe(r.rec->Data, r.consultas, v, r.rec->RawJSON),
                                                             *r.consultas.empresa));
        }
      }
      auto guardadas = helper::PutLogHistoricos(tx, g.dstTable, filas);
      AvisarRegistro();  // a batch of slow statements is work, not a hang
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

// The batch's readable records by device group, each group's history table made first: DDL commits on
// its own, so it never runs inside the batch's transaction. A group whose table cannot be made has ended
// its rows that way already.
std::vector<GrupoEnConjunto> prepararGrupos(const ContextoLote& lote, Grouped& grouped, const std::vector<size_t>& indices) {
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
  return grupos;
}

// The re-encoding of every message to be stored, once, for its history row and its alert.
void codificar(std::vector<GrupoEnConjunto>& grupos) {
  for (auto& g : grupos) {
    for (auto& r : g.registros) {
      if (!r.duplicado) r.completo = modelos::EncodeFlespiData(r.rec->Data);
    }
  }
}

// The groups handed to the record-by-record steps, and why, for an operator who wonders where the sets'
// speed went.
std::vector<size_t> aRegistros(std::vector<size_t> grupos, const plataforma::Error& motivo) {
  plataforma::LogInfof("Lote de {} dispositivos registro a registro: {}", grupos.size(), motivo);
  return grupos;
}

void contarAlmacenados(const std::vector<GrupoEnConjunto>& grupos) {
  for (const auto& g : grupos) {
    for (const auto& r : g.registros) {
      if (!r.duplicado) observabilidad::ContarMensaje(observabilidad::Resultado::Almacenado);
    }
  }
}

}  // namespace

std::vector<size_t> ProcesarEnConjunto(const ContextoLote& lote, Grouped& grouped, const std::vector<size_t>& indices) {
  // 1. The records by device, each history table made.
  std::vector<GrupoEnConjunto> grupos = prepararGrupos(lote, grouped, indices);
  if (grupos.empty()) return {};
  std::vector<size_t> todos;
  for (const auto& g : grupos) todos.push_back(g.indice);
  // 2. Every lookup, one statement each for the batch; nothing is written yet.
  if (auto consultado = consultarEnConjunto(lote, grupos); !consultado) {
    return aRegistros(std::move(todos), consultado.error());
  }
  // A stop or a lost lock before the first write: the batch is left whole to the next pass or instance.
  if (StopRequested() || LockPerdido()) return {};
  // 3. History rows, last positions and reports in one destination transaction.
  codificar(grupos);
  if (auto escrito = escribirDestinoEnConjunto(lote, grupos); !escrito) {
    for (auto& g : grupos) helper::OlvidarSiFalta(g.dstTable, escrito.error());
    return aRegistros(std::move(todos), escrito.error());
  }
  contarAlmacenados(grupos);
  // 4. The alerts.
  escribirAlertasEnConjunto(lote, grupos);
  // 5. Each record's lines and outcome, then the flags and the duplicates' deletion.
  terminarEnConjunto(lote, grupos);
  return {};
}

// Whether the batch runs as sets: more than one record, and little enough text that every decoding can
// be held at once.
bool CabeEnConjunto(Grouped& grouped) {
  size_t registros = 0, bytes = 0;
  for (size_t g = 0; g < grouped.size(); ++g) {
    for (const auto& rec : grouped.Records(g)) {
      ++registros;
      bytes += rec.RawJSON.size();
    }
  }
  return registros > 1 && bytes <= kBytesEnConjunto;
}

}  // namespace servicio
