// The batch worker: reads up to 100 unprocessed rows of one queue table from a cursor, and up to 100 rows
// that failed for a passing reason in the passes before, checks them and groups them by device, and hands
// the groups to the record pipeline. A row's size is known before its
// text is read: rows longer than MAX_JSON_BYTES, and rows held back, are never fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "servicio/estado.hpp"
#include "servicio/pasada.hpp"
#include "servicio/retenidas.hpp"

namespace servicio {

inline constexpr int kTamanoLote = 100;
// The most json_data text one batch fetches; past it the batch ends early (it always takes one row).
// Normal messages of about 1.5 KB never reach it; it keeps a queue of multi-megabyte rows from being
// held in memory a hundred at a time.
inline constexpr size_t kBytesPorLote = size_t{16} << 20;

// Where the next batch of a queue table starts. Each table is swept in id order; rows that stay
// unprocessed are met again once per sweep instead of blocking the front of the queue.
struct CursorCola {
  int64_t desdeId = 0;
};

struct ResultadoLote {
  int64_t filas = 0;       // pending rows the batch looked at, held-back and unreadable ones included
  int64_t maxId = 0;       // the batch covers every pending id up to this one
  bool cortado = false;    // ended early at kBytesPorLote: pending rows after maxId remain in this sweep
  bool finDeCola = false;  // it met the end of the queue: the sweep starts again from the first row
  // A statement on the queue table failed (and was logged): the batch read nothing.
  std::optional<plataforma::Error> falloCola;
};

// Rows that `retenidas` holds back are skipped without being read; how every other row ends is reported to
// them. Rows whose json_data is longer than `maxJsonBytes` are held back
// without being read. The rows they name for reading again are read too, besides the batch, and take their
// place among the batch's rows by id; they do not count in the result.
ResultadoLote ProcesarLote(const ContextoLote& lote, Pasada& pasada, FilasRetenidas& retenidas,
                           const CursorCola& cursor, size_t maxJsonBytes = kMaxJsonBytesDefault);

// The cursor after a batch: past the batch when it did not reach the end of the queue, back to the start
// otherwise.
CursorCola AvanzarCursor(const CursorCola& cursor, const ResultadoLote& lote);

}  // namespace servicio
