#include "servicio/por_conjuntos.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plataforma/consultas_en_conjunto.hpp"
#include "plataforma/log.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "plataforma/reintento.hpp"
#include "servicio/bases.hpp"
#include "servicio/cierre.hpp"
#include "servicio/clasificacion.hpp"
#include "servicio/decision.hpp"
#include "servicio/supervision.hpp"
#include "servicio/trabajadores.hpp"

namespace servicio {

namespace {

using plataforma::Consulta;
using plataforma::Filas;
using plataforma::Result;

// The most text a batch may hold to run as sets: its decodings are all held at once.
constexpr size_t kBytesEnConjunto = size_t{2} << 20;

// A failure of a set: the batch goes record by record.
plataforma::Status fallaDelConjunto(plataforma::Error e) { return plataforma::Fail(std::move(e)); }

// The batch's records, by unit.
struct Conjunto {
  std::vector<std::vector<Registro*>> porUnidad;  // every record, in each unit's order
  std::vector<Registro*> todos;                   // the same, unit after unit
};

// Each history table made once, before the transaction: DDL commits on its own. A table that cannot be
// made stops its records.
Conjunto prepararTablas(const ContextoLote& lote, std::span<Unidad* const> unidades) {
  Conjunto c;
  std::map<std::string, plataforma::Status> tablas;
  for (Unidad* u : unidades) {
    auto& deUnidad = c.porUnidad.emplace_back();
    for (Registro& r : u->registros) {
      deUnidad.push_back(&r);
      c.todos.push_back(&r);
      if (r.fallo) continue;
      auto [it, nueva] = tablas.try_emplace(r.dstTable);
      if (nueva) it->second = lote.tablas.Asegurar(lote.conns.dstDB, r.dstTable);
      if (!it->second) r.fallo = Fallo{Paso::Tabla, it->second.error()};
    }
  }
  return c;
}

// What the decision asks of the records, round after round until it asks nothing more: every record's
// lookups of one kind in a round are one statement, with a keep-alive after it (a batch of slow statements
// is work, not a hang), and each answer goes back to its record; a failed statement is each of its lookups'
// answer. A failed statement, or an answer that stops a record (it would stop the record alone), is
// returned: the lookups before the decision then send the batch record by record, where it stops only that
// record. With more than one write session (WRITE_SESSIONS) a round's statements to different databases run
// at the same time, each database's one after another; the answers are handed back in the same order.
plataforma::Status preguntar(const ContextoLote& lote, Bases& bases, std::span<Registro* const> registros) {
  for (;;) {
    std::vector<std::pair<Registro*, Pregunta>> preguntas;
    for (Registro* r : registros) {
      for (Pregunta& p : PreguntasDe(*r, lote.alertaCfg.Database)) preguntas.emplace_back(r, std::move(p));
    }
    if (preguntas.empty()) return plataforma::Ok();
    // Only the earliest round: a record whose next lookups come later waits for the others to get there.
    const Ronda ronda = std::ranges::min(preguntas, {}, [](const auto& rp) { return rp.second.ronda; }).second.ronda;
    std::map<std::pair<Pregunta::Tipo, Base>, std::vector<size_t>> grupos;
    for (size_t i = 0; i < preguntas.size(); ++i) {
      const Pregunta& p = preguntas[i].second;
      if (p.ronda == ronda) grupos[{p.tipo, p.base}].push_back(i);
    }
    std::set<Base> deBases;
    for (const auto& [clave, lugares] : grupos) deBases.insert(clave.second);
    const std::vector<Base> porBase(deBases.begin(), deBases.end());
    std::map<std::pair<Pregunta::Tipo, Base>, Result<std::vector<Filas>>> respuestas;
    std::mutex respuestasMu;
    EnParalelo(porBase.size(), lote.ajustes.writeSessions > 1 ? porBase.size() : 1, lote.grupos, [&](size_t b) {
      for (const auto& [clave, lugares] : grupos) {
        if (clave.second != porBase[b]) continue;
        std::vector<Consulta> consultas;
        for (size_t i : lugares) consultas.push_back(preguntas[i].second.consulta);
        auto filas = plataforma::ConsultarEnConjunto(bases[clave.second], consultas);
        AvisarRegistro();
        std::lock_guard lock(respuestasMu);
        respuestas.emplace(clave, std::move(filas));
      }
    });
    std::optional<plataforma::Error> falla;
    for (const auto& [clave, lugares] : grupos) {
      auto& filas = respuestas.at(clave);
      if (!filas && !falla) falla = filas.error();
      for (size_t k = 0; k < lugares.size(); ++k) {
        auto& [r, p] = preguntas[lugares[k]];
        Aplicar(*r, p, filas ? Result<Filas>(std::move((*filas)[k])) : Result<Filas>(plataforma::Fail(filas.error())));
        if (r->fallo && !falla) falla = r->fallo->error;
      }
      if (falla) return fallaDelConjunto(std::move(*falla));
    }
  }
}

// Each record's decision, in its unit's order, seeing what the records before it write.
void decidir(Conjunto& c) {
  for (const auto& deUnidad : c.porUnidad) {
    LoAnterior antes;
    for (Registro* r : deUnidad) {
      if (r->fallo) continue;
      antes.Decidir(*r);
      antes.Anotar(*r);
    }
  }
}

// The destination's writes of the units `unidades` (places in c.porUnidad) in one transaction: each
// device's history rows as one insert, the last positions (of the new messages and of the completions) as
// one write in queue order, the reports as one insert.
plataforma::Status escribirDestino(const ContextoLote& lote, Conjunto& c, std::span<const size_t> unidades) {
  std::vector<helper::UltimaPosicion> posiciones;
  std::vector<procesadores::ReporteIntegracion> reportes;
  for (size_t u : unidades) {
    for (Registro* r : c.porUnidad[u]) {
      if (r->fallo) continue;
      if (r->plan.ultimaPosicion) posiciones.push_back(UltimaPosicionDe(*r));
      if (r->plan.reporte) reportes.push_back(ReporteDe(*r));
    }
  }
  if (posiciones.empty() && reportes.empty()) return plataforma::Ok();
  const auto clave = lote.ajustes.ultimaPosicionConClave ? helper::ClaveUltimaPosicion::Unica
                                                         : helper::ClaveUltimaPosicion::Ninguna;
  const plataforma::TimeValue fechaGPSMaxima = FechaGPSMaxima(lote.ajustes);
  auto hecho = lote.conns.dstDB->EnTransaccion([&](plataforma::Transaccion& tx) -> plataforma::Status {
    for (size_t u : unidades) {
      std::vector<helper::FilaHistorico> filas;
      std::string tabla;
      for (Registro* r : c.porUnidad[u]) {
        if (r->fallo || r->plan.accion != Accion::Escribir) continue;
        filas.push_back(FilaHistoricoDe(*r));
        tabla = r->dstTable;
      }
      if (filas.empty()) continue;
      helper::SentenciasHistorico historicos(tx, lote.tablas);
      auto guardadas = helper::InsertarHistorico(historicos, tabla, filas);
      AvisarRegistro();
      if (!guardadas) return plataforma::Fail(std::move(guardadas.error()));
      // A row the unique key dropped was stored by another writer meanwhile: record by record tells which.
      if (*guardadas != filas.size()) return plataforma::Fail(std::string("historico ya guardado por otro"));
    }
    if (auto fallo = helper::EscribirUltimasPosiciones(tx, posiciones, clave, fechaGPSMaxima)) {
      return plataforma::Fail(std::move(fallo->error));
    }
    return procesadores::InsertarReportes(tx, reportes);
  });
  AvisarRegistro();
  if (!hecho) return hecho;
  for (size_t u : unidades) {
    for (Registro* r : c.porUnidad[u]) {
      if (r->fallo) continue;
      if (r->plan.accion == Accion::Escribir) AnotarInsercion(*r, uint64_t{1});
      if (r->plan.reporte) r->pasos.reporte = EscrituraDe(hecho);
    }
  }
  return plataforma::Ok();
}

// What the destination's writes left: the units written, those the record-by-record steps take, and those
// that met a destination refusing every write.
struct Escritos {
  std::vector<size_t> escritas;
  std::vector<size_t> aRegistros;
  std::optional<plataforma::Error> motivo;  // why the first of those went record by record
  std::vector<size_t> rechazadas;
  std::optional<plataforma::Error> rechazo;
};

// The units written in one transaction; when a row makes it fail, in halves, so that the units that hold
// no such row are still written as sets and only the one at fault goes record by record, where its row
// fails as it always does. Nothing of a transaction that failed was written. A failure that only says the
// server could not answer now (or a COMMIT whose answer was lost) is not split: those units go record by
// record, which find what is stored and complete it. A destination that refuses every write (read-only,
// full) is no row's doing: nothing more is tried.
void escribirPorPartes(const ContextoLote& lote, const Pasada& pasada, Conjunto& c, std::span<const size_t> unidades,
                       Escritos& e) {
  if (unidades.empty()) return;
  if (e.rechazo) {
    e.rechazadas.insert(e.rechazadas.end(), unidades.begin(), unidades.end());
    return;
  }
  auto st = escribirDestino(lote, c, unidades);
  if (st) {
    e.escritas.insert(e.escritas.end(), unidades.begin(), unidades.end());
    return;
  }
  const bool pasajera = EsPasajera(st.error());
  const bool rechazo = !plataforma::RechazoDelServidor(st.error()).empty();
  const bool perdida = plataforma::RespuestaPerdida(st.error());
  if (rechazo) {
    e.rechazo = st.error();
    e.rechazadas.insert(e.rechazadas.end(), unidades.begin(), unidades.end());
    return;
  }
  if (unidades.size() == 1 || pasajera || perdida || pasada.Parada().stop_requested()) {
    if (!e.motivo) e.motivo = st.error();
    e.aRegistros.insert(e.aRegistros.end(), unidades.begin(), unidades.end());
    return;
  }
  const size_t mitad = unidades.size() / 2;
  escribirPorPartes(lote, pasada, c, unidades.first(mitad), e);
  escribirPorPartes(lote, pasada, c, unidades.subspan(mitad), e);
}

// The units written on several destination sessions at once, where the batch has devices enough to keep
// them busy (WRITE_SESSIONS, WRITE_SESSION_DEVICES): each session takes a share of consecutive units (a
// unit is never split) and writes it as escribirPorPartes does, in transactions of its own, so that a share
// whose transaction fails costs the others nothing. What the shares left is taken in share order, as one
// session would have left it.
Escritos escribirEnSesiones(const ContextoLote& lote, const Pasada& pasada, Conjunto& c) {
  const size_t n = c.porUnidad.size();
  const size_t sesiones =
      std::clamp<size_t>(n / std::max<size_t>(lote.ajustes.writeSessionDevices, 1), 1, lote.ajustes.writeSessions);
  std::vector<size_t> todas(n);
  std::iota(todas.begin(), todas.end(), size_t{0});
  std::vector<Escritos> partes(sesiones);
  EnParalelo(sesiones, sesiones, lote.grupos, [&](size_t p) {
    const size_t desde = n * p / sesiones, hasta = n * (p + 1) / sesiones;
    escribirPorPartes(lote, pasada, c, std::span(todas).subspan(desde, hasta - desde), partes[p]);
  });
  Escritos e;
  for (Escritos& parte : partes) {
    e.escritas.insert(e.escritas.end(), parte.escritas.begin(), parte.escritas.end());
    e.aRegistros.insert(e.aRegistros.end(), parte.aRegistros.begin(), parte.aRegistros.end());
    e.rechazadas.insert(e.rechazadas.end(), parte.rechazadas.begin(), parte.rechazadas.end());
    if (!e.motivo) e.motivo = std::move(parte.motivo);
    if (!e.rechazo) e.rechazo = std::move(parte.rechazo);
  }
  return e;
}

// Alerts as one statement, sent again when the server rolled it back for a conflict; a keep-alive after it.
plataforma::Status insertarAlertas(const ContextoLote& lote, std::span<const procesadores::Alerta> alertas) {
  auto escritas = plataforma::ReintentarConflictos(
      [&] { return procesadores::InsertarAlertas(*lote.conns.alertaDB, lote.alertaCfg.Database, alertas); });
  AvisarRegistro();
  return escritas;
}

// The batch's alerts as one statement, then what the decision makes of its answer (AnotarAlertas): the
// lookups it asks after a lost answer, all at once, and each alert still missing written on its own. An
// alert of this batch is never taken for another of the same device, second and event.
void escribirAlertas(const ContextoLote& lote, Bases& bases, std::span<Registro* const> registros) {
  std::vector<Registro*> rs;
  std::vector<procesadores::Alerta> alertas;
  for (Registro* r : registros) {
    if (r->fallo || !FaltaAlerta(*r)) continue;
    rs.push_back(r);
    alertas.push_back(AlertaDe(*r));
  }
  if (alertas.empty()) return;
  AnotarAlertas(rs, insertarAlertas(lote, alertas));
  (void)preguntar(lote, bases, rs);
  for (size_t k = 0; k < rs.size(); ++k) {
    if (FaltaAlerta(*rs[k])) rs[k]->pasos.alerta = EscrituraDe(insertarAlertas(lote, std::span(&alertas[k], 1)));
  }
}

}  // namespace

bool CabeEnConjunto(const Grouped& grouped) {
  size_t registros = 0, bytes = 0;
  for (const auto& [ident, records] : grouped) {
    for (const auto& rec : records) {
      ++registros;
      bytes += rec.RawJSON.size();
    }
  }
  return registros > 1 && bytes <= kBytesEnConjunto;
}

std::vector<Unidad*> ProcesarEnConjunto(const ContextoLote& lote, Pasada& pasada, FilasRetenidas& retenidas,
                                        std::span<Unidad* const> unidades) {
  if (unidades.empty()) return {};
  // For an operator who wonders where the sets' speed went.
  auto aRegistros = [&](std::vector<Unidad*> quedan, const plataforma::Error& motivo) {
    plataforma::LogInfof("Lote de {} {} registro a registro: {}", quedan.size(),
                         quedan.size() == 1 ? "dispositivo" : "dispositivos", motivo);
    return quedan;
  };
  // 1. The history tables, made before anything else.
  Conjunto c = prepararTablas(lote, unidades);
  // 2. Every lookup the decision asks, round by round, each kind one statement for the batch; then each
  // record's decision.
  Bases bases(lote);
  if (auto st = preguntar(lote, bases, c.todos); !st) {
    return aRegistros({unidades.begin(), unidades.end()}, st.error());
  }
  decidir(c);
  // A stop or a lost lock before the first write: the batch is left whole to the next pass or instance.
  if (pasada.Detenida()) return {};
  // 3. History rows, last positions and reports: one destination transaction a write session.
  Escritos escritos = escribirEnSesiones(lote, pasada, c);
  std::ranges::sort(escritos.escritas);
  std::vector<Registro*> cerrar;
  for (size_t u : escritos.escritas) cerrar.insert(cerrar.end(), c.porUnidad[u].begin(), c.porUnidad[u].end());
  // 4. The alerts.
  escribirAlertas(lote, bases, cerrar);
  // Units the destination refused: nothing of them was written; they end as the refusal says (the pass
  // stops, their rows are read again once the destination takes writes).
  std::ranges::sort(escritos.rechazadas);
  for (size_t u : escritos.rechazadas) {
    for (Registro* r : c.porUnidad[u]) {
      if (!r->fallo) AnotarInsercion(*r, plataforma::Fail(*escritos.rechazo));
      cerrar.push_back(r);
    }
  }
  // 5. The closing step: each record's lines and outcome, the flags and the deletions.
  Cerrar(lote, pasada, retenidas, cerrar);
  if (escritos.aRegistros.empty()) return {};
  std::ranges::sort(escritos.aRegistros);
  std::vector<Unidad*> quedan;
  for (size_t u : escritos.aRegistros) quedan.push_back(unidades[u]);
  return aRegistros(std::move(quedan), *escritos.motivo);
}

}  // namespace servicio
