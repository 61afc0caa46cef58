#include "servicio/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "observabilidad/metrics.hpp"
#include "servicio/por_conjuntos.hpp"
#include "servicio/por_registro.hpp"
#include "servicio/unidad.hpp"

namespace servicio {

void ProcesarGrupos(const ContextoLote& lote, Pasada& pasada, FilasRetenidas& retenidas, Grouped& grouped) {
  std::vector<Unidad> unidades = UnidadesDe(grouped);
  std::vector<Unidad*> porRegistros;
  if (!CabeEnConjunto(grouped) || pasada.Detenida()) {
    for (auto& u : unidades) porRegistros.push_back(&u);
    ProcesarPorRegistros(lote, pasada, retenidas, porRegistros);
    return;
  }
  // Each record decoded once, for the sets and for the steps that may follow them. Devices that the
  // database could take for one another go record by record: each is then checked and written in queue
  // order, as it would be alone.
  const int64_t ahora = static_cast<int64_t>(std::time(nullptr));
  std::vector<Unidad*> enConjunto;
  for (auto& u : unidades) {
    for (QueuedRecord* fila : u.filas) u.registros.push_back(ConstruirRegistro(std::move(*fila), ahora));
    (u.grupos == 1 ? enConjunto : porRegistros).push_back(&u);
  }
  const auto inicio = std::chrono::steady_clock::now();
  std::vector<Unidad*> quedan = ProcesarEnConjunto(lote, pasada, retenidas, enConjunto);
  if (quedan.empty() && !enConjunto.empty()) {
    // Each record's share of the batch's time, as its steps' time.
    size_t enSets = 0;
    for (Unidad* u : enConjunto) enSets += u->registros.size();
    const auto porRegistro = (std::chrono::steady_clock::now() - inicio) / std::max<size_t>(enSets, 1);
    for (size_t n = 0; n < enSets; ++n) observabilidad::ObservarPaso(porRegistro);
  }
  porRegistros.insert(porRegistros.end(), quedan.begin(), quedan.end());
  if (!porRegistros.empty()) ProcesarPorRegistros(lote, pasada, retenidas, porRegistros);
}

}  // namespace servicio
