#include "servicio/pendientes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "observabilidad/metrics.hpp"

namespace servicio {

namespace {
// Served by the queue's index on proceso_parseado alone: only the unprocessed rows' index entries are read,
// and InnoDB keeps the id in each of them.
constexpr std::string_view kContarPendientes =
    "SELECT COUNT(*), MIN(id), MAX(id) FROM {} WHERE proceso_parseado = 0";
// The pending ids after one, in order, a page at a time: past the rows held back at the front of the queue.
constexpr std::string_view kPendientesDesde =
    "SELECT id FROM {} WHERE proceso_parseado = 0 AND id > ? ORDER BY id LIMIT 10000";
constexpr size_t kPaginaPendientes = 10000;
// The end of the queue's processed rows, from the same index.
constexpr std::string_view kMayorProcesado = "SELECT MAX(id) FROM {} WHERE proceso_parseado = 1";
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

plataforma::Result<Pendientes> SinRetenidas(const Pendientes& p, const FilasRetenidas& retenidas,
                                            const plataforma::DB& srcDB, const std::string& srcTable) {
  Pendientes out = p;
  // A held-back row that has just left the queue is forgotten only at the end of the sweep: never below 0.
  out.filas = std::max<int64_t>(0, p.filas - static_cast<int64_t>(retenidas.Cuantas()));
  if (!p.menorId || !retenidas.EstaRetenida(*p.menorId)) return out;
  const std::string sql = fmt::format(kPendientesDesde, srcTable);
  for (int64_t desde = *p.menorId;;) {
    auto ids = srcDB->Query(sql, {plataforma::Value::Int(desde)});
    if (!ids) return plataforma::Fail(std::move(ids.error()));
    for (const auto& row : *ids) {
      auto id = row.Int(0);
      if (!id) return plataforma::Fail(std::move(id.error()));
      if (!retenidas.EstaRetenida(*id)) {
        out.menorId = *id;
        return out;
      }
      desde = *id;
    }
    if (ids->size() < kPaginaPendientes) break;
  }
  // Every pending row is held back.
  out.menorId.reset();
  out.mayorId.reset();
  return out;
}

plataforma::Result<std::optional<int64_t>> MayorIdProcesado(const plataforma::DB& srcDB, const std::string& srcTable) {
  auto row = srcDB->QueryRow(fmt::format(kMayorProcesado, srcTable));
  if (!row) return plataforma::Fail(std::move(row.error()));
  if (row->IsNull(0)) return std::optional<int64_t>();
  auto id = row->Int(0);
  if (!id) return plataforma::Fail(std::move(id.error()));
  return std::optional<int64_t>(*id);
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
                                        const FilasRetenidas& retenidas, std::chrono::steady_clock::time_point ahora) {
  if (ultimo_ && ahora - *ultimo_ < kIntervaloPendientes) return;
  ultimo_ = ahora;
  if (!srcDB) return;
  auto todas = ContarPendientes(srcDB, srcTable);
  if (!todas) return;
  auto p = SinRetenidas(*todas, retenidas, srcDB, srcTable);
  if (!p) return;
  observabilidad::SetColaPendientes(p->filas);
  observabilidad::SetColaPendienteDesde(edad_.Observar(*p, ahora));
}

}  // namespace servicio
