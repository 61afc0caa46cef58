// The process's own figures behind the standard process_* series: CPU time, resident memory, start time and
// file descriptors, read from /proc/self when a scrape asks (a few small reads, no database). Only what
// the unit's sandbox leaves visible is used: /proc/self, not /proc/stat (ProcSubset=pid).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace observabilidad {

struct Proceso {
  std::optional<double> cpuSegundos;         // user and system time of every thread
  std::optional<uint64_t> residenteBytes;    // resident set size
  std::optional<double> inicioUnix;          // when the process started, in seconds since the Unix epoch
  std::optional<uint64_t> descriptores;      // open file descriptors
  std::optional<uint64_t> maximoDescriptores;  // the soft limit on them (RLIMIT_NOFILE)
};

// What /proc/self/stat holds, in the kernel's units.
struct Stat {
  uint64_t utimeTicks;
  uint64_t stimeTicks;
  uint64_t inicioTicks;  // after boot
  uint64_t residentePaginas;
};
// Parses the text of /proc/<pid>/stat; nullopt when it is not in that form. The command name (field 2)
// may hold blanks and parentheses, so the fields are counted from its last ")".
std::optional<Stat> ParsearStat(std::string_view texto);

// Every figure that can be read now; one that cannot is left out (its series then has no sample).
Proceso LeerProceso();

}  // namespace observabilidad
