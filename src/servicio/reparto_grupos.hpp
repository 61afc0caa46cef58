// How the device groups of one batch are shared out among parallel workers. Devices whose idents the
// database could take for the same one (its case-insensitive collation utf8mb4_general_ci: letter case,
// accents, trailing spaces) share one last-position row, so they go into one unit that a single worker
// runs group after group. Units are independent of each other.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace servicio {

// A unit: indexes of groups, in the order given, that run one after the other on one worker.
using UnidadGrupos = std::vector<size_t>;

// Whether the collation could find `a` and `b` equal. Conservative: ASCII letters compare without case,
// any character outside ASCII matches any single character, and trailing spaces are ignored.
bool PuedenCoincidir(const std::string& a, const std::string& b);

// The units for the groups with these idents. `pesos` (records per group) orders the units heaviest
// first, so that the longest one starts at once.
std::vector<UnidadGrupos> RepartirGrupos(const std::vector<std::string>& idents, const std::vector<size_t>& pesos);

}  // namespace servicio
