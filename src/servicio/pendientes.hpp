// The queue's backlog for /metrics: the unprocessed rows of the queue table, counted by the poll loop
// between passes at most once every 10 seconds, so that a scrape never reaches the database.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "plataforma/db.hpp"

namespace servicio {

inline constexpr std::chrono::seconds kIntervaloPendientes{10};

class ConteoPendientes {
 public:
  // Counts the backlog when the last count is 10 seconds old or there was none, and publishes it.
  // A count that fails keeps the last value; the next one is tried 10 seconds later.
  void ActualizarSiToca(const plataforma::DB& srcDB, const std::string& srcTable,
                        std::chrono::steady_clock::time_point ahora = std::chrono::steady_clock::now());

 private:
  std::optional<std::chrono::steady_clock::time_point> ultimo_;
};

// Unprocessed rows of `srcTable`, counted through its proceso_parseado index.
plataforma::Result<int64_t> ContarPendientes(const plataforma::DB& srcDB, const std::string& srcTable);

}  // namespace servicio
