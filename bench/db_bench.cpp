// Cost of one parameterised statement against a local MariaDB, with the prepare and execute sent
// together (one round trip) and separately (two). Needs FLESPI_TEST_DB_HOST/PORT/USER/PASS, e.g.
//   scripts/dev-db start --port 33061 --dir /tmp/bench-db --password flespi-test --schema
//   FLESPI_TEST_DB_HOST=127.0.0.1 FLESPI_TEST_DB_PORT=33061 FLESPI_TEST_DB_USER=flespi \
//   FLESPI_TEST_DB_PASS=flespi-test build/db_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "plataforma/db.hpp"

namespace {

plataforma::DB OpenBenchDB() {
  auto env = [](const char* n) { const char* v = std::getenv(n); return std::string(v ? v : ""); };
  auto pool = plataforma::Pool::Open({env("FLESPI_TEST_DB_HOST"), env("FLESPI_TEST_DB_PORT"),
                                      env("FLESPI_TEST_DB_USER"), env("FLESPI_TEST_DB_PASS"), "flespi_origen"});
  if (!pool || !(*pool)->Ping()) return nullptr;
  (*pool)->Exec("CREATE TABLE IF NOT EXISTS bench_rows (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
                "k VARCHAR(50), v DOUBLE, KEY (k))");
  return *pool;
}

void BM_SelectOneRow(benchmark::State& state) {
  auto db = OpenBenchDB();
  if (!db) return state.SkipWithError("no database: set FLESPI_TEST_DB_*");
  db->SetDirectExecute(state.range(0) == 1);
  for (auto _ : state) {
    auto row = db->QueryRow("SELECT ? + 1, ?", {plataforma::Value::Int(41), plataforma::Value::Text("dev-1")});
    if (!row) return state.SkipWithError(row.error().message.c_str());
    benchmark::DoNotOptimize(row);
  }
  state.SetLabel(state.range(0) == 1 ? "prepare+execute in one round trip" : "prepare, then execute");
}

void BM_InsertOneRow(benchmark::State& state) {
  auto db = OpenBenchDB();
  if (!db) return state.SkipWithError("no database: set FLESPI_TEST_DB_*");
  db->SetDirectExecute(state.range(0) == 1);
  for (auto _ : state) {
    auto r = db->Exec("INSERT INTO bench_rows (k, v) VALUES (?, ?)",
                      {plataforma::Value::Text("dev-1"), plataforma::Value::Float(12.5)});
    if (!r) return state.SkipWithError(r.error().message.c_str());
  }
  state.SetLabel(state.range(0) == 1 ? "prepare+execute in one round trip" : "prepare, then execute");
  db->Exec("DROP TABLE bench_rows");
}

BENCHMARK(BM_SelectOneRow)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InsertOneRow)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
