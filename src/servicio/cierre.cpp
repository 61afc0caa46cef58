#include "servicio/cierre.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "observabilidad/metrics.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "servicio/cola.hpp"
#include "servicio/decision.hpp"
#include "servicio/fallo.hpp"
#include "servicio/lineas.hpp"

namespace servicio {

namespace {

plataforma::Status marcar(const ContextoLote& lote, std::span<const int64_t> ids) {
  auto r = lote.conns.srcDB->Exec(fmt::format(kMarcarProcesados, lote.srcTable, fmt::join(ids, ",")));
  if (!r) return plataforma::Fail(std::move(r.error()));
  return plataforma::Ok();
}

void fallaMarca(const plataforma::Error& error) {
  EscribirLineas({LineaDeMarcado(error)});
  observabilidad::IncErrores();
}

// The source refuses every write: the pass stops, and its rows are read again once it takes writes.
bool rechazaLaFuente(Pasada& pasada, const plataforma::Error& error) {
  if (plataforma::RechazoDelServidor(error).empty()) return false;
  pasada.AnotarRechazo(RechazoDeBase{"src", error});
  return true;
}

// The rows that leave the queue. A failure is not logged: a row left behind is found again later, and
// counted then.
void borrar(const ContextoLote& lote, Pasada& pasada, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  auto r = ids.size() == 1
               ? lote.conns.srcDB->Exec(fmt::format(kBorrarUna, lote.srcTable), {plataforma::Value::Int(ids[0])})
               : lote.conns.srcDB->Exec(fmt::format(kBorrarVarias, lote.srcTable, fmt::join(ids, ",")));
  if (!r) {
    rechazaLaFuente(pasada, r.error());
    return;
  }
  for (size_t n = 0; n < ids.size(); ++n) observabilidad::ContarMensaje(observabilidad::Resultado::Duplicado);
}

// The source refused every write earlier in this pass: its rows are left as they are, to be found stored
// and settled once it takes writes again.
bool fuenteRechazada(const Pasada& pasada) {
  auto rechazo = pasada.Rechazo();
  return rechazo && rechazo->base == "src";
}

}  // namespace

void MarcarProcesados(const ContextoLote& lote, Pasada& pasada, const std::vector<int64_t>& ids) {
  if (ids.empty() || fuenteRechazada(pasada)) return;
  auto todas = marcar(lote, ids);
  if (todas) return;
  if (rechazaLaFuente(pasada, todas.error())) {
    fallaMarca(todas.error());
    return;
  }
  bool alguna = false;  // a row that could not be flagged, whose own line stands for the update's
  for (int64_t id : ids) {
    const auto una = std::span<const int64_t>(&id, 1);
    auto r = marcar(lote, una);
    if (!r) r = marcar(lote, una);
    if (r) continue;
    alguna = true;
    fallaMarca(r.error());
  }
  if (!alguna) fallaMarca(todas.error());
}

void Cerrar(const ContextoLote& lote, Pasada& pasada, FilasRetenidas& retenidas, std::span<Registro* const> registros) {
  std::vector<int64_t> aMarcar, aBorrar;
  std::set<std::string> tablasEscritas;  // a history table that could not be made is logged once
  for (Registro* r : registros) {
    const Cierre c = CierreDe(*r);
    const bool noticia = retenidas.Anotar(r->id, c.desenlace, c.firma);
    if (c.desenlace == Desenlace::Rechazada) {
      if (auto rechazo = RechazoDe(*r)) pasada.AnotarRechazo(RechazoDeBase{std::string(BaseDe(rechazo->paso)), rechazo->error});
    } else if (r->fallo && r->fallo->paso == Paso::Tabla) {
      if (noticia && tablasEscritas.insert(r->dstTable).second) EscribirLineas(LineasDeTabla(r->dstTable, r->fallo->error));
      continue;
    } else if (noticia) {
      EscribirLineas(LineasDe(*r));
    }
    if (c.resultado == observabilidad::Resultado::Ilegible) {
      observabilidad::ContarIlegible(r->id);
    } else if (c.resultado) {
      observabilidad::ContarMensaje(*c.resultado);
    }
    if (c.guardado) {
      pasada.RegistrarGuardado(r->id);
      observabilidad::IncProcesados(1);
    }
    if (c.marcar) aMarcar.push_back(r->id);
    if (c.borrar) aBorrar.push_back(r->id);
  }
  MarcarProcesados(lote, pasada, aMarcar);
  borrar(lote, pasada, aBorrar);
}

}  // namespace servicio
