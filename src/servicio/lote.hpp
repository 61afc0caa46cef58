// The batch worker: reads up to 100 unprocessed rows of one queue table from a cursor, decodes and groups
// them by device, and hands the groups to the record pipeline.
#pragma once

#include <cstdint>
#include <string>

#include "servicio/estado.hpp"
#include "servicio/retenidas.hpp"

namespace servicio {

inline constexpr int kTamanoLote = 100;

// Where the next batch of a queue table starts. Each table is swept in id order; rows that stay
// unprocessed are met again once per sweep instead of blocking the front of the queue.
struct CursorCola {
  int64_t desdeId = 0;
};

struct ResultadoLote {
  int filas = 0;         // rows the query delivered, unreadable and held-back ones included
  int64_t maxId = 0;     // highest id among them
};

// Rows that `retenidas` holds back are read but skipped; how every other row ends is reported to it.
ResultadoLote ProcesarLote(const std::string& srcTable, const CursorCola& cursor, Conexiones& conns,
                           const DBConfig& alertaCfg, Pasada& pasada, FilasRetenidas& retenidas,
                           const AjustesPipeline& ajustes = {});

// The cursor after a batch: past the batch when it was full, back to the start otherwise.
CursorCola AvanzarCursor(const CursorCola& cursor, const ResultadoLote& lote);

}  // namespace servicio
