// The batch as sets: the same decisions as one record at a time, carried out for the whole batch at once.
// The decision's lookups of each round are asked for every record together, each kind one statement for the
// batch (each record's answer is the lookup's own: a part of a UNION ALL per key), and handed back to it;
// what a record would have seen of the records before it in the batch is the decision's too (LoAnterior);
// the history rows, last positions and reports commit in one destination transaction, or, for a batch of
// many devices, in one on each of several sessions at once, each over its own share of the devices;
// then the alerts are one statement, and the closing step flags the stored rows with one update and
// deletes the others with one delete. A set that fails leaves nothing written: a lookup's sends the batch
// record by record; the transaction's is tried again in halves, so that only the device whose row is at
// fault goes record by record, where the row ends as it always does.
#pragma once

#include <span>
#include <vector>

#include "servicio/estado.hpp"
#include "servicio/pasada.hpp"
#include "servicio/retenidas.hpp"
#include "servicio/unidad.hpp"

namespace servicio {

// Whether the batch runs as sets: more than one record, and little enough text that every decoding can
// be held at once.
bool CabeEnConjunto(const Grouped& grouped);

// The units (each of one device, their records built) as sets. Returns the units left to the
// record-by-record steps: none when the sets did it all; every one when a lookup failed; those whose
// transaction did not commit (then nothing of it was written, or, if its answer was lost, the
// record-by-record steps find the stored messages and complete them). On a stop before the first write
// nothing is done and nothing is returned: the rows are left to the next pass.
std::vector<Unidad*> ProcesarEnConjunto(const ContextoLote& lote, Pasada& pasada, FilasRetenidas& retenidas,
                                        std::span<Unidad* const> unidades);

}  // namespace servicio
