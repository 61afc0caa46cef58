// The two process-wide counters: records that the record pipeline carried to its end, and failed updates of
// the processed flag. They start at 0 with the process, only grow, and are never stored or reset.
// Changes are single atomic additions: no lock, no allocation, safe from any thread.
#pragma once

#include <cstdint>

namespace observabilidad {

struct Metrics {
  uint64_t Procesados;
  uint64_t Errores;
};

// Adds n to Procesados; the addition wraps modulo 2^64 like any unsigned addition.
void IncProcesados(int64_t n);
void IncErrores();
// Both values, each read atomically on its own: not one snapshot of the pair.
Metrics GetMetrics();

}  // namespace observabilidad
