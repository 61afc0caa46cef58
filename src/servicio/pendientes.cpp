#include "servicio/pendientes.hpp"

#include <fmt/format.h>

#include "observabilidad/metrics.hpp"

namespace servicio {

namespace {
// Served by the queue's index on proceso_parseado: only the unprocessed rows' index entries are read.
constexpr std::string_view kContarPendientes = "SELECT COUNT(*) FROM {} WHERE proceso_parseado = 0";
}  // namespace

plataforma::Result<int64_t> ContarPendientes(const plataforma::DB& srcDB, const std::string& srcTable) {
  auto row = srcDB->QueryRow(fmt::format(kContarPendientes, srcTable));
  if (!row) return plataforma::Fail(row.error());
  return row->Int(0);
}

void ConteoPendientes::ActualizarSiToca(const plataforma::DB& srcDB, const std::string& srcTable,
                                        std::chrono::steady_clock::time_point ahora) {
  if (ultimo_ && ahora - *ultimo_ < kIntervaloPendientes) return;
  ultimo_ = ahora;
  if (!srcDB) return;
  if (auto n = ContarPendientes(srcDB, srcTable)) observabilidad::SetColaPendientes(*n);
}

}  // namespace servicio
