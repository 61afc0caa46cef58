// The counters themselves. Relaxed ordering is enough: nothing else is published through them.
#include "observabilidad/metrics.hpp"

#include <atomic>

namespace observabilidad {

namespace {
std::atomic<uint64_t> procesados{0};
std::atomic<uint64_t> errores{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
}  // namespace

void IncProcesados(int64_t n) { procesados.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed); }

void IncErrores() { errores.fetch_add(1, std::memory_order_relaxed); }

Metrics GetMetrics() {
  return Metrics{procesados.load(std::memory_order_relaxed), errores.load(std::memory_order_relaxed)};
}

}  // namespace observabilidad
