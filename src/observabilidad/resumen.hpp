// The quiet log's sign of life: one line a minute, while anything happened or rows wait to be processed,
// with what the metrics counted in that minute (messages stored and duplicates deleted) and what waits now
// (rows held back, rows pending in the queue that can still be processed). Rows held back alone give no
// line: their own summary says them (servicio/retenidas.hpp). It reads the metrics only, never a database, and in the full log it writes nothing: every
// message has its own line there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "observabilidad/metrics.hpp"

namespace observabilidad {

inline constexpr std::chrono::seconds kIntervaloResumen{60};

class Resumen {
 public:
  using Instante = std::chrono::steady_clock::time_point;

  // One pass of the poll loop at `ahora`, with the metrics as read then. The first call starts the first
  // minute, which counts everything since the process started; once a minute has gone by, the line for
  // it, when anything happened in it, and the next minute starts. A longer stretch (the loop waited for a
  // database) is said as such.
  std::optional<std::string> Pasada(const Lectura& l, std::string_view tabla, Instante ahora);

 private:
  std::optional<Instante> desde_;
  uint64_t almacenados_ = 0;  // the counters when the stretch started; 0 at the process's start
  uint64_t duplicados_ = 0;
};

// The poll loop's hook, once per pass: in the quiet log, writes the summary line when one is due.
void ResumirMinuto(std::string_view tabla);

}  // namespace observabilidad
