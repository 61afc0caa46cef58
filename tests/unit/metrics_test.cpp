// The metrics: additions land exactly, also from many threads at once, each value keeps its place, and the
// series after the first two lines render as the Prometheus text format wants them.
#include "observabilidad/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "observabilidad/metrics_http.hpp"
#include "observabilidad/proceso.hpp"
#include "promtool.hpp"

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

// The series after the first two lines, as "name{labels}" to value text, from the endpoint's body.
namespace serie {

std::map<std::string, std::string> Muestras() {
  std::map<std::string, std::string> out;
  std::istringstream in(observabilidad::MetricsBody());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

uint64_t Entero(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? UINT64_MAX : std::stoull(it->second);
}

}  // namespace serie

TEST(StepHistogram, EachDurationFallsInTheFirstBucketItDoesNotExceed) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string_view le;  // the bucket's bound; "+Inf" for none
  };
  const Case cases[] = {
      {0, "0.001"},
      {1'000'000, "0.001"},          // a bound belongs to its own bucket
      {1'000'001, "0.0025"},
      {2'500'000, "0.0025"},
      {7'000'000, "0.01"},
      {99'999'999, "0.1"},
      {1'000'000'000, "1"},
      {9'999'999'999, "10"},
      {10'000'000'000, "10"},
      {10'000'000'001, "+Inf"},
      {INT64_MAX, "+Inf"},
  };
  for (const auto& c : cases) {
    const size_t i = observabilidad::CubetaPaso(nanoseconds(c.ns));
    const std::string_view le = i < observabilidad::kCubetasPasoTexto.size() ? observabilidad::kCubetasPasoTexto[i] : "+Inf";
    EXPECT_EQ(le, c.le) << c.ns << " ns";
  }
}

TEST(StepHistogram, BucketsRenderCumulativelyWithSumAndCount) {
  using namespace std::chrono_literals;
  const auto before = serie::Muestras();
  const std::chrono::nanoseconds durations[] = {500us, 3ms, 3ms, 2s, 20s};
  for (auto d : durations) observabilidad::ObservarPaso(d);
  const auto after = serie::Muestras();

  auto delta = [&](const std::string& key) { return serie::Entero(after, key) - serie::Entero(before, key); };
  struct Case {
    const char* le;
    uint64_t want;  // observations at or below the bound
  };
  const Case cases[] = {{"0.001", 1}, {"0.0025", 1}, {"0.005", 3}, {"1", 3}, {"2.5", 4}, {"10", 4}, {"+Inf", 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(delta(std::string("paso_duracion_seconds_bucket{le=\"") + c.le + "\"}"), c.want) << c.le;
  }
  EXPECT_EQ(delta("paso_duracion_seconds_count"), 5u);
  const double sum = std::stod(after.at("paso_duracion_seconds_sum")) - std::stod(before.at("paso_duracion_seconds_sum"));
  EXPECT_NEAR(sum, 22.0065, 1e-6);
}

TEST(Outcomes, UnreadableRowsCountOnceEachAcrossSweeps) {
  const std::string key = "mensajes_total{resultado=\"ilegible\"}";
  struct Case {
    const char* name;
    std::vector<int64_t> ids;  // in the order the sweeps meet them
    uint64_t want;
    int64_t barridasAntes = 0;  // an earlier run swept past the rows up to this id and counted them
  };
  // Ids only grow between cases, as they do in a queue.
  const Case cases[] = {
      {"two new rows", {1000, 1001}, 2},
      {"the same rows met again on the next sweep", {1000, 1001}, 0},
      {"an old row and a new one", {1000, 1001, 1005}, 1},
      {"after a restart, rows an earlier run swept past", {1990, 2000, 2001}, 1, 2000},
      {"a lower mark lowers nothing", {2001, 2002}, 1, 10},
  };
  for (const auto& c : cases) {
    const uint64_t before = serie::Entero(serie::Muestras(), key);
    if (c.barridasAntes != 0) observabilidad::IlegiblesYaContadosHasta(c.barridasAntes);
    for (int64_t id : c.ids) observabilidad::ContarIlegible(id);
    EXPECT_EQ(serie::Entero(serie::Muestras(), key) - before, c.want) << c.name;
  }
}

TEST(Outcomes, EachOutcomeHasItsOwnSeries) {
  using observabilidad::Resultado;
  for (size_t i = 0; i < observabilidad::kResultados.size(); ++i) {
    const auto before = serie::Muestras();
    observabilidad::ContarMensaje(static_cast<Resultado>(i));
    const auto after = serie::Muestras();
    for (size_t j = 0; j < observabilidad::kResultados.size(); ++j) {
      const std::string key = "mensajes_total{resultado=\"" + std::string(observabilidad::kResultados[j]) + "\"}";
      EXPECT_EQ(serie::Entero(after, key) - serie::Entero(before, key), i == j ? 1u : 0u) << key;
    }
  }
}

// A role not tried yet has no sample: neither up nor down, so that the one refused role alone says so.
TEST(Connectivity, EachRoleHasNoSampleUntilTriedThenFollowsItsLastOutcome) {
  using observabilidad::RolBd;
  auto muestra = [](const char* rol) -> std::optional<uint64_t> {
    const auto m = serie::Muestras();
    auto it = m.find(std::string("bd_conectada{rol=\"") + rol + "\"}");
    if (it == m.end()) return std::nullopt;
    return std::stoull(it->second);
  };
  EXPECT_EQ(muestra("src"), std::nullopt);
  EXPECT_EQ(muestra("dst"), std::nullopt);
  EXPECT_EQ(muestra("alerta"), std::nullopt);
  auto src = observabilidad::ObservadorBd(RolBd::Src);
  src(false);  // a refused login
  EXPECT_EQ(muestra("src"), 0u);
  EXPECT_EQ(muestra("dst"), std::nullopt);
  EXPECT_EQ(muestra("alerta"), std::nullopt);
  src(true);
  auto dst = observabilidad::ObservadorBd(RolBd::Dst);
  dst(true);
  EXPECT_EQ(muestra("src"), 1u);
  EXPECT_EQ(muestra("dst"), 1u);
  EXPECT_EQ(muestra("alerta"), std::nullopt);
  dst(false);
  EXPECT_EQ(muestra("dst"), 0u);
}

TEST(Backlog, SeriesAppearOnceTheirValuesAreKnown) {
  const std::string pendientes = "cola_pendientes{tabla=\"flespi_\\\"7\\\\\"}";
  const std::string retenidas = "filas_retenidas{tabla=\"flespi_\\\"7\\\\\"}";
  for (const auto& [key, value] : serie::Muestras()) {
    EXPECT_FALSE(key.starts_with("cola_pendientes") || key.starts_with("filas_retenidas")) << key;
  }
  observabilidad::SetTablaCola("flespi_\"7\\");  // a label value is escaped
  EXPECT_EQ(serie::Muestras().count(pendientes), 0u);  // not counted yet
  EXPECT_EQ(serie::Entero(serie::Muestras(), retenidas), 0u);
  observabilidad::SetColaPendientes(42);
  observabilidad::SetFilasRetenidas(3);
  EXPECT_EQ(serie::Entero(serie::Muestras(), pendientes), 42u);
  EXPECT_EQ(serie::Entero(serie::Muestras(), retenidas), 3u);
}

// The queue's readability: no sample before the first read, then the last read's outcome.
TEST(QueueReadable, HasNoSampleUntilReadThenFollowsTheLastRead) {
  observabilidad::SetTablaCola("flespi_9");
  const std::string key = "cola_legible{tabla=\"flespi_9\"}";
  EXPECT_EQ(serie::Muestras().count(key), 0u);
  observabilidad::SetColaLegible(false);
  EXPECT_EQ(serie::Entero(serie::Muestras(), key), 0u);
  observabilidad::SetColaLegible(true);
  EXPECT_EQ(serie::Entero(serie::Muestras(), key), 1u);
}

TEST(Prometheus, PromtoolRemarksOnlyTheTwoOriginalLines) {
  // Every series with a sample, so that every line is looked at.
  observabilidad::SetTablaCola("flespi_1");
  observabilidad::SetColaLegible(true);
  observabilidad::SetColaPendientes(7);
  observabilidad::SetColaPendienteDesde(std::chrono::steady_clock::now() - std::chrono::seconds(30));
  for (auto rol : {observabilidad::RolBd::Src, observabilidad::RolBd::Dst, observabilidad::RolBd::Alerta}) {
    observabilidad::SetBdConectada(rol, true);
  }
  observabilidad::ObservarPaso(std::chrono::milliseconds(3));
  observabilidad::ContarTablaHistoricoCreada();
  observabilidad::SetInstanciaActiva(true);
  const std::string cuerpo = observabilidad::MetricsBody();
  for (const char* serie : {"cola_legible{", "cola_pendientes{", "cola_antiguedad_seconds{", "filas_retenidas{",
                            "bd_conectada{", "instancia_activa{", "process_open_fds "}) {
    EXPECT_NE(cuerpo.find(std::string("\n") + serie), std::string::npos) << serie << " has no sample:\n" << cuerpo;
  }
  const auto revision = testsupport::RevisarMetricas(cuerpo);
  // 3 is promtool's status for remarks; anything else is a failure to read the text.
  EXPECT_TRUE(revision.estado == 0 || revision.estado == 3) << revision.estado;
  for (const auto& remark : revision.remarks) {
    const bool original = remark.starts_with("registros_procesados ") || remark.starts_with("errores ");
    EXPECT_TRUE(original) << remark << "\n" << cuerpo;
  }
  // Without the two original lines, which stay as they always were, promtool has nothing to say.
  const size_t tercera = cuerpo.find('\n', cuerpo.find('\n') + 1) + 1;
  ASSERT_EQ(cuerpo.substr(0, tercera).find("# "), std::string::npos);
  const auto resto = testsupport::RevisarMetricas(cuerpo.substr(tercera));
  EXPECT_EQ(resto.estado, 0) << ::testing::PrintToString(resto.remarks);
}

// What the README and the manual page tell an operator to run on the live endpoint, `tail -n +3 | promtool
// check metrics`, passes: the two original lines are the only ones promtool remarks on.
TEST(Prometheus, WithoutItsFirstTwoLinesTheBodyPassesPromtool) {
  observabilidad::SetTablaCola("flespi_1");
  observabilidad::SetColaPendientes(7);
  observabilidad::SetColaPendienteDesde(std::chrono::steady_clock::now() - std::chrono::seconds(30));
  observabilidad::ObservarPaso(std::chrono::milliseconds(3));
  observabilidad::SetInstanciaActiva(true);
  const std::string cuerpo = observabilidad::MetricsBody();
  ASSERT_TRUE(cuerpo.starts_with("registros_procesados ")) << cuerpo;
  const size_t tercera = cuerpo.find('\n', cuerpo.find('\n') + 1) + 1;
  ASSERT_TRUE(cuerpo.substr(cuerpo.find('\n') + 1).starts_with("errores ")) << cuerpo;
  const auto revision = testsupport::RevisarMetricas(cuerpo.substr(tercera));
  std::string dicho;
  for (const auto& r : revision.remarks) dicho += r + "\n";
  EXPECT_EQ(revision.estado, 0) << dicho;
}

TEST(QueueAge, IsTheTimeSinceTheOldestRowWasSeenAndZeroWhenEmpty) {
  using namespace std::chrono_literals;
  observabilidad::SetTablaCola("flespi_1");
  const std::string key = "cola_antiguedad_seconds{tabla=\"flespi_1\"}";
  observabilidad::SetColaPendienteDesde(std::chrono::steady_clock::now() - 90s);
  const double edad = std::stod(serie::Muestras().at(key));
  EXPECT_GE(edad, 90.0);
  EXPECT_LT(edad, 100.0);
  observabilidad::SetColaPendienteDesde(std::nullopt);
  EXPECT_EQ(serie::Muestras().at(key), "0.000");
}

TEST(ProcessSeries, ReadTheProcessItself) {
  const auto m = serie::Muestras();
  // A few megabytes resident, at least the three standard descriptors, started within the last day.
  EXPECT_GT(serie::Entero(m, "process_resident_memory_bytes"), uint64_t{1} << 20);
  EXPECT_GE(serie::Entero(m, "process_open_fds"), 3u);
  EXPECT_GE(serie::Entero(m, "process_max_fds"), serie::Entero(m, "process_open_fds"));
  const double inicio = std::stod(m.at("process_start_time_seconds"));
  const double ahora = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(inicio, ahora + 1);
  EXPECT_GT(inicio, ahora - 86400);
  EXPECT_GE(std::stod(m.at("process_cpu_seconds_total")), 0.0);
}

TEST(ProcessSeries, StatFieldsAreCountedFromTheLastParenthesis) {
  struct Case {
    const char* texto;
    bool valido;
    observabilidad::Stat want;
  };
  // Fields 14, 15, 22 and 24 (utime, stime, starttime, rss) are 1, 2, 3 and 4 here.
  const Case cases[] = {
      {"42 (flespi-ingest) S 1 2 3 4 5 6 7 8 9 10 1 2 11 12 13 14 15 16 3 17 4 18", true, {1, 2, 3, 4}},
      {"42 (a) b) (c) S 1 2 3 4 5 6 7 8 9 10 1 2 11 12 13 14 15 16 3 17 4 18\n", true, {1, 2, 3, 4}},
      {"42 (x) S 1 2 3", false, {}},
      {"no parenthesis", false, {}},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 a 2 11 12 13 14 15 16 3 17 4 18", false, {}},
  };
  for (const auto& c : cases) {
    const auto s = observabilidad::ParsearStat(c.texto);
    ASSERT_EQ(s.has_value(), c.valido) << c.texto;
    if (!s) continue;
    EXPECT_EQ(s->utimeTicks, c.want.utimeTicks) << c.texto;
    EXPECT_EQ(s->stimeTicks, c.want.stimeTicks) << c.texto;
    EXPECT_EQ(s->inicioTicks, c.want.inicioTicks) << c.texto;
    EXPECT_EQ(s->residentePaginas, c.want.residentePaginas) << c.texto;
  }
}

TEST(Labels, ValuesAreEscapedForTheTextFormat) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"flespi_1", "flespi_1"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(observabilidad::EscaparEtiqueta(c.in), c.want) << c.in;
}

}  // namespace
