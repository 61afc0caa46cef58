/*
 * Turns a batch's device groups into units: RepartirGrupos receives each group's ident and row
 * count and returns sets of group indices, and each set becomes one Unidad pointing at rows that
 * stay in `grouped`.
 */
#include "servicio/unidad.hpp"

#include <algorithm>
#include <string>

#include "servicio/reparto_grupos.hpp"

namespace servicio {

std::vector<Unidad> UnidadesDe(Grouped& grouped) {
  std::vector<std::string> idents;
  std::vector<size_t> pesos;
  for (const auto& [ident, records] : grouped) {
    idents.push_back(ident);
    pesos.push_back(records.size());
  }
  std::vector<Unidad> unidades;
  for (const UnidadGrupos& grupos : RepartirGrupos(idents, pesos)) {
    Unidad u;
    u.grupos = grupos.size();
    for (size_t g : grupos) {
      for (auto& rec : grouped.Records(g)) u.filas.push_back(&rec);
    }
    // Rows were appended group by group, so groups with ids 1, 4 and 2, 3 stand as 1, 4, 2, 3
    // until this sort.
    std::ranges::stable_sort(u.filas, {}, &QueuedRecord::RecordID);
    unidades.push_back(std::move(u));
  }
  return unidades;
}

}  // namespace servicio
