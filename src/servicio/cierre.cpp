#include "servicio/cierre.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "observabilidad/metrics.hpp"
#include "servicio/clasificacion.hpp"
#include "servicio/decision.hpp"
#include "servicio/lineas.hpp"

namespace servicio {

namespace {

plataforma::Status marcar(const ContextoLote& lote, std::span<const int64_t> ids) {
  auto r = lote.conns.srcDB->Exec(fmt::format(kBatchUpdate, lote.srcTable, fmt::join(ids, ",")));
  if (!r) return plataforma::Fail(std::move(r.error()));
  return plataforma::Ok();
}

void marcarFila(const ContextoLote& lote, int64_t id) {
  auto r = marcar(lote, std::span<const int64_t>(&id, 1));
  if (!r && EsPasajera(r.error())) r = marcar(lote, std::span<const int64_t>(&id, 1));
  if (r) return;
  EscribirLineas({LineaDeMarcado(r.error())});
  observabilidad::IncErrores();
}

// The rows that leave the queue. A failure is not logged: a row left behind is found again later, and
// counted then.
void borrar(const ContextoLote& lote, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  auto r = ids.size() == 1
               ? lote.conns.srcDB->Exec(fmt::format(kDuplicateDelete, lote.srcTable), {plataforma::Value::Int(ids[0])})
               : lote.conns.srcDB->Exec(fmt::format(kDuplicatesDelete, lote.srcTable, fmt::join(ids, ",")));
  if (!r) return;
  for (size_t n = 0; n < ids.size(); ++n) observabilidad::ContarMensaje(observabilidad::Resultado::Duplicado);
}

}  // namespace

void MarcarProcesados(const ContextoLote& lote, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  if (ids.size() == 1) {
    marcarFila(lote, ids[0]);
    return;
  }
  if (marcar(lote, ids)) return;
  for (int64_t id : ids) marcarFila(lote, id);
}

void Cerrar(const ContextoLote& lote, std::span<Registro* const> registros) {
  std::vector<int64_t> aMarcar, aBorrar;
  std::set<std::string> tablasEscritas;  // a history table that could not be made is logged once
  for (Registro* r : registros) {
    const Cierre c = CierreDe(*r);
    const bool noticia = lote.retenidas.Anotar(r->id, c.desenlace, c.firma);
    if (r->fallo && r->fallo->paso == Paso::Tabla) {
      if (noticia && tablasEscritas.insert(r->dstTable).second) EscribirLineas(LineasDeTabla(r->dstTable, r->fallo->error));
      continue;
    }
    if (noticia) EscribirLineas(LineasDe(*r));
    if (c.resultado == observabilidad::Resultado::Ilegible) {
      observabilidad::ContarIlegible(r->id);
    } else if (c.resultado) {
      observabilidad::ContarMensaje(*c.resultado);
    }
    if (c.guardado) {
      lote.pasada.RegistrarGuardado(r->id);
      observabilidad::IncProcesados(1);
    }
    if (c.marcar) aMarcar.push_back(r->id);
    if (c.borrar) aBorrar.push_back(r->id);
  }
  MarcarProcesados(lote, aMarcar);
  borrar(lote, aBorrar);
}

}  // namespace servicio
