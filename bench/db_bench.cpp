// Cost of one parameterised statement against a local MariaDB: executed on the connection's cached
// prepared statement, or prepared anew with the prepare and execute sent together (one round trip) or
// separately (two), and closed after. Needs FLESPI_TEST_DB_HOST/PORT/USER/PASS, e.g.
//   scripts/dev-db start --port 33061 --dir /tmp/bench-db --password flespi-test --schema
//   FLESPI_TEST_DB_HOST=127.0.0.1 FLESPI_TEST_DB_PORT=33061 FLESPI_TEST_DB_USER=flespi
//     FLESPI_TEST_DB_PASS=flespi-test build/db_bench      (one command line)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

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

std::string Label(const benchmark::State& state) {
  if (state.range(1) == 1) return "cached statement: execute only";
  return state.range(0) == 1 ? "prepare+execute in one round trip, close" : "prepare, then execute, close";
}

void BM_SelectOneRow(benchmark::State& state) {
  auto db = OpenBenchDB();
  if (!db) return state.SkipWithError("no database: set FLESPI_TEST_DB_*");
  db->SetDirectExecute(state.range(0) == 1);
  db->SetStatementCache(state.range(1) == 1);
  for (auto _ : state) {
    auto row = db->QueryRow("SELECT ? + 1, ?", {plataforma::Value::Int(41), plataforma::Value::Text("dev-1")});
    if (!row) return state.SkipWithError(row.error().message.c_str());
    benchmark::DoNotOptimize(row);
  }
  state.SetLabel(Label(state));
}

void BM_InsertOneRow(benchmark::State& state) {
  auto db = OpenBenchDB();
  if (!db) return state.SkipWithError("no database: set FLESPI_TEST_DB_*");
  db->SetDirectExecute(state.range(0) == 1);
  db->SetStatementCache(state.range(1) == 1);
  for (auto _ : state) {
    auto r = db->Exec("INSERT INTO bench_rows (k, v) VALUES (?, ?)",
                      {plataforma::Value::Text("dev-1"), plataforma::Value::Float(12.5)});
    if (!r) return state.SkipWithError(r.error().message.c_str());
  }
  state.SetLabel(Label(state));
  db->Exec("DROP TABLE bench_rows");
}

// Arguments: direct execute (1) or not (0), statement cache on (1) or off (0).
BENCHMARK(BM_SelectOneRow)->Args({1, 1})->Args({1, 0})->Args({0, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InsertOneRow)->Args({1, 1})->Args({1, 0})->Args({0, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
