#include "servicio/por_conjuntos.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/tablas_historico.hpp"
#include "plataforma/consultas_en_conjunto.hpp"
#include "plataforma/log.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "plataforma/reintento.hpp"
#include "servicio/cierre.hpp"
#include "servicio/clasificacion.hpp"
#include "servicio/decision.hpp"
#include "servicio/supervision.hpp"

namespace servicio {

namespace {

using plataforma::Consulta;
using plataforma::Result;
using plataforma::Row;

// The most text a batch may hold to run as sets: its decodings are all held at once.
constexpr size_t kBytesEnConjunto = size_t{2} << 20;

// One set lookup, with a keep-alive after it: a batch of slow statements is work, not a hang.
Result<std::vector<Result<Row>>> preguntar(plataforma::Sentencias& db, const std::vector<Consulta>& consultas) {
  auto filas = plataforma::ConsultarEnConjunto(db, consultas);
  AvisarRegistro();
  return filas;
}

// A failure of a set: the batch goes record by record.
plataforma::Status fallaDelConjunto(plataforma::Error e) { return plataforma::Fail(std::move(e)); }

// The batch's records, by unit, and those the lookups and writes are for.
struct Conjunto {
  std::vector<std::vector<Registro*>> porUnidad;  // every record, in each unit's order
  std::vector<Registro*> todos;                   // the same, unit after unit
  std::vector<Registro*> vivos;                   // those not stopped before the duplicate check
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
      if (nueva) it->second = helper::AsegurarTablaHistorico(lote.conns.dstDB, r.dstTable);
      if (!it->second) {
        r.fallo = Fallo{Paso::Tabla, it->second.error()};
        continue;
      }
      c.vivos.push_back(&r);
    }
  }
  return c;
}

// The duplicate check of every record, then the stored message of those found. A number met earlier in
// the batch is settled by decidir, once the earlier record's event is known.
plataforma::Status comprobarExistencias(const ContextoLote& lote, Conjunto& c) {
  auto& dst = *lote.conns.dstDB;
  std::vector<Consulta> consultas;
  for (Registro* r : c.vivos) consultas.push_back(helper::ConsultaNroMensaje(r->dstTable, r->data.RecordSeqnum));
  auto existen = preguntar(dst, consultas);
  if (!existen) {
    helper::OlvidarSiFalta(existen.error());
    return fallaDelConjunto(std::move(existen.error()));
  }
  std::vector<Registro*> encontrados;
  consultas.clear();
  for (size_t i = 0; i < c.vivos.size(); ++i) {
    auto existe = helper::LeerNroMensaje((*existen)[i]);
    if (!existe) return fallaDelConjunto(std::move(existe.error()));
    if (!*existe) continue;
    encontrados.push_back(c.vivos[i]);
    consultas.push_back(helper::ConsultaMensajeGuardado(c.vivos[i]->dstTable, c.vivos[i]->data.RecordSeqnum));
  }
  auto guardados = preguntar(dst, consultas);
  if (!guardados) return fallaDelConjunto(std::move(guardados.error()));
  for (size_t i = 0; i < encontrados.size(); ++i) {
    auto guardado = helper::LeerMensajeGuardado((*guardados)[i]);
    if (!guardado) return fallaDelConjunto(std::move(guardado.error()));
    ConocerGuardado(*encontrados[i], std::move(*guardado));
  }
  return plataforma::Ok();
}

// The event, company and alarm lookups of the records that need them, each one statement for the batch,
// read as a record alone reads them. A failure that would stop a record alone sends the batch record by
// record, where it stops only that record.
plataforma::Status consultar(const ContextoLote& lote, Conjunto& c) {
  auto& src = *lote.conns.srcDB;
  auto& alerta = *lote.conns.alertaDB;
  std::vector<Registro*> rs;
  for (Registro* r : c.vivos) {
    if (NecesitaConsultas(*r)) rs.push_back(r);
  }
  std::vector<Consulta> consultas;
  for (Registro* r : rs) consultas.push_back(helper::ConsultaNumeroPorReporte(r->data.ReportCode));
  auto porReporte = preguntar(src, consultas);
  if (!porReporte) return fallaDelConjunto(std::move(porReporte.error()));
  std::vector<helper::PeticionEntradas> peticiones;
  std::vector<Registro*> conPeticion;
  for (size_t i = 0; i < rs.size(); ++i) {
    auto numero = helper::NumeroPorReporte((*porReporte)[i], DetieneElRegistro);
    if (!numero) return fallaDelConjunto(std::move(numero.error()));
    rs[i]->respuestas.evento.eventNumber = std::move(*numero);
    if (helper::SinNumeroDeReporte(rs[i]->respuestas.evento.eventNumber) && rs[i]->entradas) {
      peticiones.push_back({rs[i]->data.ReportCode, *rs[i]->entradas});
      conPeticion.push_back(rs[i]);
    }
  }
  auto porEntradas = helper::NumerosPorEntradasEnConjunto(src, peticiones, DetieneElRegistro);
  AvisarRegistro();
  if (!porEntradas) return fallaDelConjunto(std::move(porEntradas.error()));
  for (size_t k = 0; k < conPeticion.size(); ++k) {
    if ((*porEntradas)[k]) conPeticion[k]->respuestas.evento.eventNumber = std::move(*(*porEntradas)[k]);
  }

  // The configuration row of each device's event (its text and alarm flag), and each device's company.
  consultas.clear();
  std::vector<Registro*> configurables;
  std::vector<int64_t> numeros;
  for (Registro* r : rs) {
    auto& resp = r->respuestas;
    resp.evento.eventDescription = std::string(helper::kEventoSinCodificar);
    if (auto n = helper::NumeroConfigurable(resp.evento.eventNumber)) {
      configurables.push_back(r);
      numeros.push_back(*n);
      consultas.push_back(helper::ConsultaConfiguracionEvento(r->data.Ident, *n));
    } else {
      resp.alarma = procesadores::AlarmaDeEventoInvalido(procesadores::NumeroDeEvento(resp.evento.eventNumber).error());
    }
  }
  auto configuraciones = preguntar(alerta, consultas);
  if (!configuraciones) return fallaDelConjunto(std::move(configuraciones.error()));
  for (size_t k = 0; k < configurables.size(); ++k) {
    auto& resp = configurables[k]->respuestas;
    auto texto = helper::DescripcionDe((*configuraciones)[k], DetieneElRegistro);
    if (!texto) return fallaDelConjunto(std::move(texto.error()));
    resp.evento.eventDescription = std::move(*texto);
    resp.alarma = procesadores::LeerAlarma(numeros[k], (*configuraciones)[k], 1);
  }
  consultas.clear();
  for (Registro* r : rs) consultas.push_back(procesadores::ConsultaEmpresa(r->data.Ident));
  auto empresas = preguntar(alerta, consultas);
  if (!empresas) return fallaDelConjunto(std::move(empresas.error()));
  for (size_t i = 0; i < rs.size(); ++i) {
    auto& resp = rs[i]->respuestas;
    resp.empresa = procesadores::LeerEmpresa((*empresas)[i]);
    if (resp.empresa.fallo && DetieneElRegistro(*resp.empresa.fallo)) return fallaDelConjunto(*resp.empresa.fallo);
    if (resp.alarma.alarma == procesadores::Alarma::FalloConsulta && DetieneElRegistro(*resp.alarma.error)) {
      return fallaDelConjunto(*resp.alarma.error);
    }
  }

  // The reports stored already, and for completions of an alarm, the alerts.
  consultas.clear();
  std::vector<Registro*> conEmpresa, completanAlerta;
  for (Registro* r : rs) {
    if (!PreguntarReporteGuardado(*r)) continue;
    conEmpresa.push_back(r);
    consultas.push_back(procesadores::ConsultaReporteGuardado(r->data.Ident, fmt::format("{}", r->data.RecordSeqnum)));
  }
  auto reportes = preguntar(*lote.conns.dstDB, consultas);
  if (!reportes) return fallaDelConjunto(std::move(reportes.error()));
  for (size_t k = 0; k < conEmpresa.size(); ++k) {
    conEmpresa[k]->respuestas.reporteGuardado = procesadores::ReporteGuardadoEn((*reportes)[k]);
  }
  consultas.clear();
  for (Registro* r : rs) {
    if (!PreguntarAlertaGuardada(*r)) continue;
    completanAlerta.push_back(r);
    consultas.push_back(procesadores::ConsultaAlertaGuardada(lote.alertaCfg.Database, AlertaDe(*r)));
  }
  auto alertas = preguntar(alerta, consultas);
  if (!alertas) return fallaDelConjunto(std::move(alertas.error()));
  for (size_t k = 0; k < completanAlerta.size(); ++k) {
    auto guardada = procesadores::AlertaGuardadaEn((*alertas)[k]);
    if (!guardada) return fallaDelConjunto(std::move(guardada.error()));
    completanAlerta[k]->respuestas.alertaGuardada = *guardada;
  }
  return plataforma::Ok();
}

// Each record's decision, in its unit's order: a number, a report or an alert that an earlier record of the
// batch writes is stored by the time a later one looks for it. A unit holds one device, so one history
// table.
void decidir(Conjunto& c) {
  for (const auto& deUnidad : c.porUnidad) {
    std::set<std::string> reportes, alertas;
    std::map<int64_t, const Registro*> nuevos;  // by number, the records that store it
    for (Registro* r : deUnidad) {
      if (r->fallo) continue;
      auto& resp = r->respuestas;
      if (resp.existencia == Existencia::Nueva) {
        if (auto it = nuevos.find(r->data.RecordSeqnum); it != nuevos.end()) ConocerGuardado(*r, GuardadoDe(*it->second));
      }
      auto nro = [r] { return fmt::format("{}", r->data.RecordSeqnum); };
      if (NecesitaConsultas(*r)) {
        if (PreguntarReporteGuardado(*r) && reportes.contains(nro())) resp.reporteGuardado = true;
        if (PreguntarAlertaGuardada(*r) && alertas.contains(ClaveAlertaDe(*r))) resp.alertaGuardada = true;
      }
      r->plan = Decidir(resp);
      if (r->plan.accion == Accion::Escribir) nuevos.try_emplace(r->data.RecordSeqnum, r);
      if (r->plan.reporte) reportes.insert(nro());
      if (r->plan.alerta) alertas.insert(ClaveAlertaDe(*r));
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
      auto guardadas = helper::InsertarHistorico(tx, tabla, filas);
      AvisarRegistro();
      if (!guardadas) return plataforma::Fail(std::move(guardadas.error()));
      // A row the unique key dropped was stored by another writer meanwhile: record by record tells which.
      if (*guardadas != filas.size()) return plataforma::Fail(std::string("historico ya guardado por otro"));
    }
    if (auto fallo = helper::EscribirUltimasPosiciones(tx, posiciones, clave, FechaGPSMaxima(lote.ajustes))) {
      return plataforma::Fail(std::move(fallo->error));
    }
    return procesadores::InsertarReportes(tx, reportes);
  });
  AvisarRegistro();
  if (!hecho) {
    helper::OlvidarSiFalta(hecho.error());
    return hecho;
  }
  for (size_t u : unidades) {
    for (Registro* r : c.porUnidad[u]) {
      if (r->fallo) continue;
      if (r->plan.accion == Accion::Escribir) r->pasos.historico = EstadoHistorico::Guardado;
      if (r->plan.reporte) r->pasos.reporte = Escritura{EstadoEscritura::Escrita, std::nullopt};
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
void escribirPorPartes(const ContextoLote& lote, Conjunto& c, std::span<const size_t> unidades, Escritos& e) {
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
  if (!plataforma::RechazoDelServidor(st.error()).empty()) {
    e.rechazo = st.error();
    e.rechazadas.insert(e.rechazadas.end(), unidades.begin(), unidades.end());
    return;
  }
  if (unidades.size() == 1 || EsPasajera(st.error()) || plataforma::RespuestaPerdida(st.error()) ||
      lote.parada.stop_requested()) {
    if (!e.motivo) e.motivo = st.error();
    e.aRegistros.insert(e.aRegistros.end(), unidades.begin(), unidades.end());
    return;
  }
  const size_t mitad = unidades.size() / 2;
  escribirPorPartes(lote, c, unidades.first(mitad), e);
  escribirPorPartes(lote, c, unidades.subspan(mitad), e);
}

// The batch's alerts as one statement. When it fails, each alert is written on its own, so that one the
// server refuses is told apart. Only when the statement's answer was lost (it may have been committed) are
// the alerts looked for first, all at once, before any of them is written again: an alert of this batch is
// never taken for another of the same device, second and event.
void escribirAlertas(const ContextoLote& lote, std::span<Registro* const> registros) {
  std::vector<Registro*> rs;
  std::vector<procesadores::Alerta> alertas;
  for (Registro* r : registros) {
    if (r->fallo || !r->plan.alerta) continue;
    rs.push_back(r);
    alertas.push_back(AlertaDe(*r));
  }
  if (alertas.empty()) return;
  auto& db = *lote.conns.alertaDB;
  const std::string& base = lote.alertaCfg.Database;
  auto todas = plataforma::ReintentarConflictos([&] { return procesadores::InsertarAlertas(db, base, alertas); });
  AvisarRegistro();
  if (todas) {
    for (Registro* r : rs) r->pasos.alerta = Escritura{EstadoEscritura::Escrita, std::nullopt};
    return;
  }
  // A database that refuses every write refuses each alert alike: none is sent again.
  if (!plataforma::RechazoDelServidor(todas.error()).empty()) {
    for (Registro* r : rs) r->pasos.alerta = Escritura{EstadoEscritura::Fallida, todas.error()};
    return;
  }
  std::vector<bool> yaEstan(rs.size(), false);
  if (plataforma::RespuestaPerdida(todas.error())) {
    std::vector<Consulta> consultas;
    for (const auto& a : alertas) consultas.push_back(procesadores::ConsultaAlertaGuardada(base, a));
    auto guardadas = preguntar(db, consultas);
    for (size_t k = 0; k < rs.size(); ++k) {
      auto guardada = guardadas ? procesadores::AlertaGuardadaEn((*guardadas)[k])
                                : Result<bool>(plataforma::Fail(guardadas.error()));
      if (!guardada) {
        rs[k]->pasos.alerta = Escritura{EstadoEscritura::Fallida, std::move(guardada.error())};
        yaEstan[k] = true;
      } else if (*guardada) {
        rs[k]->pasos.alerta = Escritura{EstadoEscritura::YaEstaba, std::nullopt};
        yaEstan[k] = true;
      }
    }
  }
  for (size_t k = 0; k < rs.size(); ++k) {
    if (yaEstan[k]) continue;
    auto una = plataforma::ReintentarConflictos([&] {
      return procesadores::InsertarAlertas(db, base, std::span<const procesadores::Alerta>(&alertas[k], 1));
    });
    rs[k]->pasos.alerta = una ? Escritura{EstadoEscritura::Escrita, std::nullopt}
                              : Escritura{EstadoEscritura::Fallida, std::move(una.error())};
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

std::vector<Unidad*> ProcesarEnConjunto(const ContextoLote& lote, std::span<Unidad* const> unidades) {
  if (unidades.empty()) return {};
  // For an operator who wonders where the sets' speed went.
  auto aRegistros = [&](std::vector<Unidad*> quedan, const plataforma::Error& motivo) {
    plataforma::LogInfof("Lote de {} {} registro a registro: {}", quedan.size(),
                         quedan.size() == 1 ? "dispositivo" : "dispositivos", motivo);
    return quedan;
  };
  // 1. The history tables, made before anything else.
  Conjunto c = prepararTablas(lote, unidades);
  // 2. The duplicate check and every lookup, each one statement for the batch; then each record's decision.
  if (auto st = comprobarExistencias(lote, c); !st) return aRegistros({unidades.begin(), unidades.end()}, st.error());
  if (auto st = consultar(lote, c); !st) return aRegistros({unidades.begin(), unidades.end()}, st.error());
  decidir(c);
  // A stop or a lost lock before the first write: the batch is left whole to the next pass or instance.
  if (lote.Detenido()) return {};
  // 3. History rows, last positions and reports in one destination transaction.
  std::vector<size_t> todas(unidades.size());
  for (size_t u = 0; u < todas.size(); ++u) todas[u] = u;
  Escritos escritos;
  escribirPorPartes(lote, c, todas, escritos);
  std::ranges::sort(escritos.escritas);
  std::vector<Registro*> cerrar;
  for (size_t u : escritos.escritas) cerrar.insert(cerrar.end(), c.porUnidad[u].begin(), c.porUnidad[u].end());
  // 4. The alerts.
  escribirAlertas(lote, cerrar);
  // Units the destination refused: nothing of them was written; they end as the refusal says (the pass
  // stops, their rows are read again once the destination takes writes).
  std::ranges::sort(escritos.rechazadas);
  for (size_t u : escritos.rechazadas) {
    for (Registro* r : c.porUnidad[u]) {
      if (!r->fallo) r->fallo = Fallo{Paso::Historico, *escritos.rechazo};
      cerrar.push_back(r);
    }
  }
  // 5. The closing step: each record's lines and outcome, the flags and the deletions.
  Cerrar(lote, cerrar);
  if (escritos.aRegistros.empty()) return {};
  std::ranges::sort(escritos.aRegistros);
  std::vector<Unidad*> quedan;
  for (size_t u : escritos.aRegistros) quedan.push_back(unidades[u]);
  return aRegistros(std::move(quedan), *escritos.motivo);
}

}  // namespace servicio
