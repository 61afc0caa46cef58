#include "servicio/pendientes.hpp"

#include <fmt/format.h>

#include "observabilidad/metrics.hpp"

namespace servicio {

namespace {
// Served by the queue's index on proceso_parseado alone: only the unprocessed rows' index entries are read,
// and InnoDB keeps the id in each of them.
constexpr std::string_view kContarPendientes =
    "SELECT COUNT(*), MIN(id), MAX(id) FROM {} WHERE proceso_parseado = 0";
}  // namespace

plataforma::Result<Pendientes> ContarPendientes(const plataforma::DB& srcDB, const std::string& srcTable) {
  auto row = srcDB->QueryRow(fmt::format(kContarPendientes, srcTable));
  if (!row) return plataforma::Fail(row.error());
  auto filas = row->Int(0);
  if (!filas) return plataforma::Fail(filas.error());
  Pendientes p;
  p.filas = *filas;
  if (!row->IsNull(1) && !row->IsNull(2)) {
    auto menor = row->Int(1);
    auto mayor = row->Int(2);
    if (!menor) return plataforma::Fail(menor.error());
    if (!mayor) return plataforma::Fail(mayor.error());
    p.menorId = *menor;
    p.mayorId = *mayor;
  }
  return p;
}

std::optional<EdadPendientes::Instante> EdadPendientes::Observar(const Pendientes& p, Instante ahora) {
  if (!p.menorId || !p.mayorId) {
    // Nothing pending: every row seen so far is done, and new ones get higher ids.
    marcas_.clear();
    return std::nullopt;
  }
  if (marcas_.empty() || *p.mayorId > marcas_.back().mayorId) marcas_.push_back({*p.mayorId, ahora});
  // The first mark that reaches the lowest pending id tells since when that row was pending; the marks
  // before it concern rows that are done.
  while (marcas_.size() > 1 && marcas_.front().mayorId < *p.menorId) marcas_.pop_front();
  if (marcas_.size() > kMaximoMarcas) marcas_.erase(marcas_.begin() + 1);
  return marcas_.front().desde;
}

void ConteoPendientes::ActualizarSiToca(const plataforma::DB& srcDB, const std::string& srcTable,
                                        std::chrono::steady_clock::time_point ahora) {
  if (ultimo_ && ahora - *ultimo_ < kIntervaloPendientes) return;
  ultimo_ = ahora;
  if (!srcDB) return;
  auto p = ContarPendientes(srcDB, srcTable);
  if (!p) return;
  observabilidad::SetColaPendientes(p->filas);
  observabilidad::SetColaPendienteDesde(edad_.Observar(*p, ahora));
}

}  // namespace servicio
