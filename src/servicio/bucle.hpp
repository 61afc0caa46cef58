// The poll loop: each pass pings the source, destination and alert databases (reopening any that fails),
// checks that this instance still holds the queue's lock, runs the queue table's batch worker, and pauses
// 100 ms when no record was carried through. Returns only when a stop is requested on `parada`.
#pragma once

#include <stop_token>
#include <string>

#include "servicio/estado.hpp"

namespace servicio {

struct ConfiguracionBucle {
  DBConfig srcCfg;
  DBConfig dstCfg;
  DBConfig alertaCfg;
  std::string srcTable;  // the queue table: SRC_DB_NAME_TABLE_PORT
  size_t maxJsonBytes = kMaxJsonBytesDefault;  // MAX_JSON_BYTES
  AjustesPipeline pipeline;
};

// `tablas`: the catalogue of the destination's history tables, kept for the whole run.
int RunPollLoop(Conexiones& conns, helper::TablasHistorico& tablas, const ConfiguracionBucle& cfg,
                std::stop_token parada);

}  // namespace servicio
