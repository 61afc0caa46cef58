// Cost of the metrics: what the record path pays per message (an outcome count and the step timing), and
// what one /metrics answer costs to build. The record path must stay far below a statement's round trip.
#include <benchmark/benchmark.h>

#include "observabilidad/metrics.hpp"
#include "observabilidad/metrics_http.hpp"

namespace {

void BM_RecordPath(benchmark::State& state) {
  for (auto _ : state) {
    const observabilidad::CronometroPaso cronometro;
    observabilidad::ContarMensaje(observabilidad::Resultado::Almacenado);
  }
}
BENCHMARK(BM_RecordPath)->Threads(1)->Threads(2);

void BM_Scrape(benchmark::State& state) {
  observabilidad::SetTablaCola("flespi_1");
  observabilidad::SetColaPendientes(123456);
  for (auto _ : state) benchmark::DoNotOptimize(observabilidad::MetricsBody());
}
BENCHMARK(BM_Scrape);

}  // namespace
