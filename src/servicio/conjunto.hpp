// A batch written as sets (see conjunto.cpp): a handful of statements and one commit per database for
// the whole batch, with the record-by-record steps as its fallback.
#pragma once

#include <cstddef>
#include <vector>

#include "servicio/pasos.hpp"

namespace servicio {

// Whether the batch runs as sets: more than one record, and little enough text that every decoding can
// be held at once.
bool CabeEnConjunto(Grouped& grouped);

// The groups `indices` of the batch, their records decoded, as sets. Returns the groups left to the
// record-by-record steps: none when the sets did it all, every one when a set failed before anything was
// written, or when the destination's transaction did not commit (then nothing of it was written, or, if
// its answer was lost, the record-by-record steps find the stored messages and complete them).
std::vector<size_t> ProcesarEnConjunto(const ContextoLote& lote, Grouped& grouped, const std::vector<size_t>& indices);

}  // namespace servicio
