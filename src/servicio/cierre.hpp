// The closing step of records: how each ends (its lines written unless the backoff says they are no news,
// the backoff told, the counters moved), then one flag update for the stored rows and one deletion for the
// rows that leave the queue. A record that met a database refusing every write writes no line of its own:
// the pass is told, and stops. The batch as sets closes its records together; one record at a time, each is
// closed as it ends. Lines are written in the order the records are given: each device's in its order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "servicio/estado.hpp"
#include "servicio/pasada.hpp"
#include "servicio/registro.hpp"
#include "servicio/retenidas.hpp"

namespace servicio {

// Each record's outcome is told to the held-back rows (which say whether its lines are news) and to the pass.
void Cerrar(const ContextoLote& lote, Pasada& pasada, FilasRetenidas& retenidas, std::span<Registro* const> registros);

// The flag of the stored rows `ids`. An update that fails is tried again row by row within the pass, and a
// row's own update once more, so that only a row that cannot be flagged stays unflagged; a later pass finds
// its message stored and deletes it. Every failed update is seen: each row left unflagged gives one
// "Error batch update: ..." line and one count in errores, and an update that failed although every row
// could then be flagged gives one of its own. A single row's update is the batch's, so both ways of running
// a batch log and count alike. A source that refuses every write is not tried row by row: one line, one
// count, and the pass stops.
void MarcarProcesados(const ContextoLote& lote, Pasada& pasada, const std::vector<int64_t>& ids);

}  // namespace servicio
