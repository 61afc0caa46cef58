// The two counters: additions land exactly, also from many threads at once, and each value keeps its place.
#include "observabilidad/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using observabilidad::GetMetrics;
using observabilidad::IncErrores;
using observabilidad::IncProcesados;

TEST(Metrics, AdditionsLandOnTheirOwnCounter) {
  struct Case {
    const char* name;
    int64_t procesados;  // passed to IncProcesados
    int errores;         // calls of IncErrores
    uint64_t wantProcesados;
    uint64_t wantErrores;
  };
  const Case cases[] = {
      {"one record", 1, 0, 1, 0},
      {"one failed flag update", 0, 1, 0, 1},
      {"a record whose flag update failed", 1, 1, 1, 1},
      {"several at once", 5, 3, 5, 3},
      {"negative wraps modulo 2^64", -1, 0, UINT64_MAX, 0},
  };
  for (const auto& c : cases) {
    const auto before = GetMetrics();
    IncProcesados(c.procesados);
    for (int i = 0; i < c.errores; ++i) IncErrores();
    const auto after = GetMetrics();
    EXPECT_EQ(after.Procesados - before.Procesados, c.wantProcesados) << c.name;
    EXPECT_EQ(after.Errores - before.Errores, c.wantErrores) << c.name;
  }
}

TEST(Metrics, ConcurrentAdditionsAreNeverLost) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100000;
  const auto before = GetMetrics();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) {
        IncErrores();
        IncProcesados(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto after = GetMetrics();
  EXPECT_EQ(after.Procesados - before.Procesados, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(after.Errores - before.Errores, uint64_t{kThreads} * kPerThread);
}

}  // namespace
