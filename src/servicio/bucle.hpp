// The poll loop: each pass pings the source, destination and alert databases (reopening any that fails),
// runs one batch worker per queue table under a 10-slot semaphore, waits for them, and pauses 100 ms when
// no record was carried through. Returns only when a stop was asked for.
#pragma once

#include <string>
#include <vector>

#include "servicio/estado.hpp"

namespace servicio {

struct ConfiguracionBucle {
  DBConfig srcCfg;
  DBConfig dstCfg;
  DBConfig alertaCfg;
  std::vector<std::string> srcTables;
  size_t maxJsonBytes = kMaxJsonBytesDefault;  // MAX_JSON_BYTES
  AjustesPipeline pipeline;
};

int RunPollLoop(Conexiones& conns, const ConfiguracionBucle& cfg);

}  // namespace servicio
