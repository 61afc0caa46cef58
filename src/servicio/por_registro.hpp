// One record at a time: each record's lookups asked alone and in order, round after round as the decision
// asks them, then its writes, each committing on its own, then its closing step. The units of a batch run on
// up to DEVICE_WORKERS threads, a unit's records always in queue order on one of them. This is the batch's
// fallback when a set fails, the way of a batch too large to hold every decoding at once, and the reference
// the batch as sets is held equal to. It decides nothing itself: it runs what the decision asks and hands
// it back what the statements gave.
#pragma once

#include <span>

#include "servicio/estado.hpp"
#include "servicio/pasada.hpp"
#include "servicio/retenidas.hpp"
#include "servicio/unidad.hpp"

namespace servicio {

// The units, record by record. A unit's records are built from its rows as they come (so a worker never
// holds more than one record's decoding), unless the batch as sets built them already.
void ProcesarPorRegistros(const ContextoLote& lote, Pasada& pasada, FilasRetenidas& retenidas,
                          std::span<Unidad* const> unidades);

}  // namespace servicio
