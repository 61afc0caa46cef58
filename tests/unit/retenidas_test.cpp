// Rows held back after failing because of their own content: the doubling wait on a clock of the test's
// own, the log line only for news, forgetting rows that succeed or leave the queue, and the summary line.
#include "servicio/retenidas.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "plataforma/log.hpp"

namespace {

using namespace std::chrono_literals;
using servicio::Desenlace;
using servicio::FilasRetenidas;

// A failure's signature for each text: two texts, two different failures.
servicio::Firma F(std::string_view falla) {
  return servicio::Firma{.paso = 1, .codigo = static_cast<unsigned>(std::hash<std::string_view>{}(falla) & 0xffffff),
                         .causa = 0};
}

class Retenidas : public ::testing::Test {
 protected:
  FilasRetenidas::Instante ahora{std::chrono::hours(1000)};
  FilasRetenidas filas{"flespi_1", [this] { return ahora; }};

  // A sweep of the queue that meets `ids` in one short batch; returns its summary line, if any.
  std::optional<std::string> Barrido(std::initializer_list<int64_t> ids) {
    filas.EmpezarLote(0);
    for (int64_t id : ids) filas.Esperando(id);
    return filas.TerminarLote(true);
  }
};

TEST_F(Retenidas, WaitDoublesFromOneSecondUpToTenMinutes) {
  const std::chrono::seconds want[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s};
  for (auto espera : want) {
    EXPECT_FALSE(filas.Esperando(7));  // due: tried
    filas.Anotar(7, Desenlace::FalloDeLaFila, F("Error parseando JSON en registro 7: x"));
    ahora += espera - 1ms;
    EXPECT_TRUE(filas.Esperando(7)) << espera.count();
    ahora += 1ms;
  }
  EXPECT_EQ(filas.Cuantas(), 1u);
}

TEST_F(Retenidas, OnlyTheRowsOwnFailuresHoldItBackAndSuccessForgetsIt) {
  struct Case {
    const char* what;
    std::vector<Desenlace> desenlaces;
    bool esperando;  // held back right after them
  };
  const Case cases[] = {
      {"a lost connection", {Desenlace::FalloPasajero}, false},
      {"undecodable", {Desenlace::FalloDeLaFila}, true},
      {"undecodable, then stored", {Desenlace::FalloDeLaFila, Desenlace::Resuelta}, false},
      {"undecodable, then a lost connection", {Desenlace::FalloDeLaFila, Desenlace::FalloPasajero}, true},
      {"stored", {Desenlace::Resuelta}, false},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    ++id;
    for (auto d : c.desenlaces) filas.Anotar(id, d, F("linea"));
    EXPECT_EQ(filas.Esperando(id), c.esperando) << c.what;
  }
}

TEST_F(Retenidas, TransientFailureNeitherStartsNorExtendsTheWait) {
  filas.Anotar(5, Desenlace::FalloDeLaFila, F("a"));
  ahora += 1s;
  ASSERT_FALSE(filas.Esperando(5));
  filas.Anotar(5, Desenlace::FalloPasajero, F("Error 2013: Lost connection"));
  EXPECT_FALSE(filas.Esperando(5));
  filas.Anotar(5, Desenlace::FalloDeLaFila, F("a"));  // the second failure of the row: 2 s
  ahora += 2s - 1ms;
  EXPECT_TRUE(filas.Esperando(5));
  ahora += 1ms;
  EXPECT_FALSE(filas.Esperando(5));
}

TEST_F(Retenidas, AFailureIsLoggedOnlyWhenItIsNewsForTheRow) {
  struct Paso {
    int64_t id;
    Desenlace desenlace;
    const char* firma;
    bool escribir;
  };
  const Paso pasos[] = {
      {1, Desenlace::FalloDeLaFila, "json roto", true},        // first failure
      {1, Desenlace::FalloDeLaFila, "json roto", false},       // the same again
      {2, Desenlace::FalloDeLaFila, "json roto", true},        // another row
      {1, Desenlace::FalloPasajero, "conexion perdida", true}, // not the row's: always written
      {1, Desenlace::FalloDeLaFila, "json roto", false},       // still the same as its last own failure
      {1, Desenlace::FalloDeLaFila, "fecha fuera de rango", true},  // a different way
      {1, Desenlace::FalloDeLaFila, "fecha fuera de rango", false},
      {1, Desenlace::Resuelta, "", true},                      // stored: its lines are written
      {1, Desenlace::FalloDeLaFila, "fecha fuera de rango", true},  // forgotten, so news again
  };
  for (const auto& p : pasos) {
    EXPECT_EQ(filas.Anotar(p.id, p.desenlace, F(p.firma)), p.escribir) << p.id << " " << p.firma;
  }
}

TEST_F(Retenidas, AnUnknownFailureRepeatedThreeTimesInARowHoldsTheRowBack) {
  static_assert(FilasRetenidas::kFallosDesconocidos == 3);
  constexpr auto D = Desenlace::FalloDesconocido;
  constexpr auto P = Desenlace::FalloPasajero;
  struct Paso {
    Desenlace desenlace;
    const char* firma;
    bool escribir;
    bool esperando;  // held back right after it
  };
  struct Case {
    const char* what;
    std::vector<Paso> pasos;
  };
  const Case cases[] = {
      {"three alike: held back, written once",
       {{D, "Error 1999: x", true, false}, {D, "Error 1999: x", false, false}, {D, "Error 1999: x", false, true}}},
      {"two alike are not enough", {{D, "Error 1999: x", true, false}, {D, "Error 1999: x", false, false}}},
      {"a different failure starts the count again",
       {{D, "Error 1999: x", true, false},
        {D, "Error 1999: x", false, false},
        {D, "Error 1998: y", true, false},
        {D, "Error 1998: y", false, false},
        {D, "Error 1998: y", false, true}}},
      {"a passing failure breaks the run",
       {{D, "Error 1999: x", true, false},
        {D, "Error 1999: x", false, false},
        {P, "Error 2013: lost", true, false},
        {D, "Error 1999: x", true, false},
        {D, "Error 1999: x", false, false},
        {D, "Error 1999: x", false, true}}},
      // A repeated outage only waits a little (the short wait of a passing failure), written once.
      {"outages never count, however many", {{P, "Error 2013: lost", true, false}, {P, "Error 2013: lost", false, true},
                                               {P, "Error 2013: lost", false, true}, {P, "Error 2013: lost", false, true}}},
      {"a row's own failure holds it back at once, and an unknown one after that keeps it so",
       {{Desenlace::FalloDeLaFila, "json roto", true, true}, {D, "Error 1999: x", true, true}}},
      {"stored: forgotten", {{D, "Error 1999: x", true, false}, {D, "Error 1999: x", false, false},
                             {Desenlace::Resuelta, "", true, false}, {D, "Error 1999: x", true, false}}},
  };
  int64_t id = 500;
  for (const auto& c : cases) {
    ++id;
    for (size_t i = 0; i < c.pasos.size(); ++i) {
      const Paso& p = c.pasos[i];
      EXPECT_EQ(filas.Anotar(id, p.desenlace, F(p.firma)), p.escribir) << c.what << ", step " << i;
      EXPECT_EQ(filas.Esperando(id), p.esperando) << c.what << ", step " << i;
    }
  }
}

TEST_F(Retenidas, ARowHeldBackForAnUnknownFailureWaitsAsAnyOther) {
  for (int i = 0; i < 3; ++i) filas.Anotar(9, Desenlace::FalloDesconocido, F("Error 1999: x"));
  ahora += 1s - 1ms;
  EXPECT_TRUE(filas.Esperando(9));
  ahora += 1ms;
  EXPECT_FALSE(filas.Esperando(9));
  EXPECT_FALSE(filas.Anotar(9, Desenlace::FalloDesconocido, F("Error 1999: x")));  // again: 2 s, not logged
  ahora += 2s - 1ms;
  EXPECT_TRUE(filas.Esperando(9));
  EXPECT_EQ(filas.Cuantas(), 1u);
  // A row counting unknown failures, not held back yet, is forgotten when a sweep does not meet it.
  filas.Anotar(11, Desenlace::FalloDesconocido, F("Error 1999: x"));
  filas.Anotar(11, Desenlace::FalloDesconocido, F("Error 1999: x"));
  Barrido({9});
  EXPECT_TRUE(filas.Anotar(11, Desenlace::FalloDesconocido, F("Error 1999: x")));  // the count began again
  EXPECT_FALSE(filas.Esperando(11));
}

TEST_F(Retenidas, RowsNotMetInAWholeSweepHaveLeftTheQueue) {
  for (int64_t id : {10, 20, 30}) filas.Anotar(id, Desenlace::FalloDeLaFila, F("x"));
  // A sweep that did not start at the front of the queue proves nothing about the rows before it.
  filas.EmpezarLote(15);
  filas.Esperando(20);
  filas.TerminarLote(true);
  EXPECT_EQ(filas.Cuantas(), 3u);
  // A full batch is not the end of the sweep.
  filas.EmpezarLote(0);
  filas.Esperando(20);
  filas.TerminarLote(false);
  EXPECT_EQ(filas.Cuantas(), 3u);
  // The sweep goes on past the full batch and ends: 10 and 30 were not met.
  filas.EmpezarLote(25);
  filas.TerminarLote(true);
  EXPECT_EQ(filas.Cuantas(), 1u);
  EXPECT_TRUE(filas.Esperando(20));
  Barrido({});
  EXPECT_EQ(filas.Cuantas(), 0u);
}

TEST_F(Retenidas, SummaryAtTheEndOfAWholeSweepNamesTheRowsHeldBack) {
  EXPECT_EQ(Barrido({}), std::nullopt);  // nothing held back: no line
  filas.Anotar(17, Desenlace::FalloDeLaFila, F("x"));
  filas.Anotar(20311, Desenlace::FalloDeLaFila, F("y"));
  filas.Anotar(400, Desenlace::FalloDeLaFila, F("z"));
  EXPECT_EQ(Barrido({17, 400, 20311}), "Filas retenidas en flespi_1: 3 (ids 17 a 20311)");
  ahora += 10min - 1s;
  EXPECT_EQ(Barrido({17, 400, 20311}), std::nullopt);
  ahora += 1s;
  EXPECT_EQ(Barrido({17, 400}), "Filas retenidas en flespi_1: 2 (ids 17 a 400)");
}

// Twelve rows that nobody mends, swept ten times a second for two hours: their number is said once, then
// again an hour later; a change is said at the end of the first sweep a minute or more after the last line;
// and the rows' leaving the queue is said too.
TEST_F(Retenidas, AnUnchangedCountIsSaidOnceThenHourlyAndAChangeAtMostOnceAMinute) {
  std::initializer_list<int64_t> doce = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112};
  for (int64_t id : doce) filas.Anotar(id, Desenlace::FalloDeLaFila, F("Error parseando JSON"));
  const auto inicio = ahora;
  std::vector<std::pair<std::chrono::seconds, std::string>> lineas;
  auto barrer = [&](std::initializer_list<int64_t> ids, std::chrono::milliseconds durante) {
    for (const auto fin = ahora + durante; ahora < fin; ahora += 100ms) {
      if (auto linea = Barrido(ids)) {
        lineas.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(ahora - inicio), *linea);
      }
    }
  };
  barrer(doce, 2h);
  // A thirteenth row, then one of them mended (stored) ten seconds later, then all of them moved away.
  filas.Anotar(113, Desenlace::FalloDeLaFila, F("Error parseando JSON"));
  barrer({101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113}, 10s);
  filas.Anotar(101, Desenlace::Resuelta);
  barrer({102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113}, 2min);
  barrer({}, 10s);
  const std::vector<std::pair<std::chrono::seconds, std::string>> esperadas = {
      {0s, "Filas retenidas en flespi_1: 12 (ids 101 a 112)"},
      {1h, "Filas retenidas en flespi_1: 12 (ids 101 a 112)"},
      {2h, "Filas retenidas en flespi_1: 13 (ids 101 a 113)"},
      {2h + 60s, "Filas retenidas en flespi_1: 12 (ids 102 a 113)"},
      {2h + 2min + 10s, "Filas retenidas en flespi_1: 0"},
  };
  EXPECT_EQ(lineas, esperadas);
}

TEST_F(Retenidas, RowsFailingForAPassingReasonAreNamedForTheNextPassOnce) {
  struct Case {
    const char* what;
    std::vector<Desenlace> desenlaces;
    bool releer;  // named by the next pass's list
  };
  const Case cases[] = {
      {"a lost connection", {Desenlace::FalloPasajero}, true},
      {"an unknown failure, the first time", {Desenlace::FalloDesconocido}, true},
      {"put off behind an older row of its device", {Desenlace::Aplazada}, true},
      {"stored", {Desenlace::Resuelta}, false},
      {"undecodable", {Desenlace::FalloDeLaFila}, false},
      {"a missing table", {Desenlace::FalloAjeno}, false},
      {"a lost connection, then stored", {Desenlace::FalloPasajero, Desenlace::Resuelta}, false},
      {"a lost connection, then its values refused", {Desenlace::FalloPasajero, Desenlace::FalloDeLaFila}, false},
      {"a lost connection, then a missing table", {Desenlace::FalloPasajero, Desenlace::FalloAjeno}, false},
      {"undecodable, then a lost connection", {Desenlace::FalloDeLaFila, Desenlace::FalloPasajero}, true},
      {"an unknown failure three times: held back",
       {Desenlace::FalloDesconocido, Desenlace::FalloDesconocido, Desenlace::FalloDesconocido},
       false},
  };
  for (const auto& c : cases) {
    for (auto d : c.desenlaces) filas.Anotar(500, d, F("linea"));
    const auto ids = filas.TomarParaReleer();
    EXPECT_EQ(ids, c.releer ? std::vector<int64_t>{500} : std::vector<int64_t>{}) << c.what;
    EXPECT_TRUE(filas.TomarParaReleer().empty()) << c.what << ": taking the list empties it";
    filas.Anotar(500, Desenlace::Resuelta, F(""));
  }
}

TEST_F(Retenidas, AnUnknownFailurePutOffIsStillCountedInARow) {
  // Put off in between, the row was not tried: its run of unknown failures goes on.
  filas.Anotar(8, Desenlace::FalloDesconocido, F("Error 1999: x"));
  filas.Anotar(8, Desenlace::Aplazada, F(""));
  filas.Anotar(8, Desenlace::FalloDesconocido, F("Error 1999: x"));
  filas.Anotar(8, Desenlace::FalloDesconocido, F("Error 1999: x"));
  EXPECT_TRUE(filas.Esperando(8));
}

TEST_F(Retenidas, AtMostAHundredRowsAreReadAgainTheOldestFirst) {
  for (int64_t id = 300; id > 0; --id) filas.Anotar(id, Desenlace::FalloPasajero, F("x"));
  std::vector<int64_t> want;
  for (int64_t id = 1; id <= 100; ++id) want.push_back(id);
  EXPECT_EQ(filas.TomarParaReleer(), want);
  // A newer row does not push an older one out.
  for (int64_t id = 1; id <= 100; ++id) filas.Anotar(id, Desenlace::FalloPasajero, F("x"));
  filas.Anotar(1000, Desenlace::Aplazada, F(""));
  ahora += FilasRetenidas::kEsperaMaximaPasajera;  // the same failure again waited a little
  EXPECT_EQ(filas.TomarParaReleer(), want);
}

// A passing failure that repeats at every try (a trigger or a hot row refusing with a deadlock or a lock
// wait) is read again after 1 s, then every 2 s, not at the poll rate, and written once; it never holds the
// row back, and another failure, or success, ends the wait.
TEST_F(Retenidas, APassingFailureThatRepeatsWaitsASecondThenTwoAndIsWrittenOnce) {
  constexpr auto P = Desenlace::FalloPasajero;
  EXPECT_TRUE(filas.Anotar(3, P, F("Error 1213: deadlock")));
  EXPECT_FALSE(filas.Esperando(3)) << "the first time: read again at the next pass";
  EXPECT_EQ(filas.TomarParaReleer(), std::vector<int64_t>{3});
  const std::chrono::milliseconds esperas[] = {1s, 2s, 2s, 2s};
  for (auto espera : esperas) {
    EXPECT_FALSE(filas.Anotar(3, P, F("Error 1213: deadlock"))) << "the same again is no news";
    ahora += espera - 1ms;
    EXPECT_TRUE(filas.Esperando(3)) << espera.count();
    EXPECT_TRUE(filas.TomarParaReleer().empty()) << "kept on the list while it waits";
    ahora += 1ms;
    EXPECT_FALSE(filas.Esperando(3));
    EXPECT_EQ(filas.TomarParaReleer(), std::vector<int64_t>{3}) << "named once due";
  }
  EXPECT_EQ(filas.Cuantas(), 0u) << "never held back";
  EXPECT_TRUE(filas.Anotar(3, P, F("Error 1205: lock wait"))) << "another failure is news, and is tried at once";
  EXPECT_FALSE(filas.Esperando(3));
  EXPECT_FALSE(filas.Anotar(3, P, F("Error 1205: lock wait")));
  filas.Anotar(3, Desenlace::Resuelta, F(""));
  EXPECT_FALSE(filas.Esperando(3)) << "stored: forgotten";
  EXPECT_TRUE(filas.Anotar(3, P, F("Error 1205: lock wait")));
}

// A row whose pass stopped because a database refused every write learns nothing: it is read again at the
// next pass, with neither a wait nor a hold, whatever it went through before.
TEST_F(Retenidas, ARowStoppedByADatabaseRefusingWritesIsReadAgainAndNotHeldBack) {
  for (int i = 0; i < 5; ++i) filas.Anotar(4, Desenlace::Rechazada, F("Error 1290: read-only"));
  EXPECT_FALSE(filas.Esperando(4));
  EXPECT_EQ(filas.Cuantas(), 0u);
  EXPECT_EQ(filas.TomarParaReleer(), std::vector<int64_t>{4});
}

TEST_F(Retenidas, ReportsFromSeveralThreadsAllLand) {
  std::vector<std::thread> hilos;
  for (int t = 0; t < 4; ++t) {
    hilos.emplace_back([this, t] {
      for (int64_t i = 0; i < 1000; ++i) {
        filas.Anotar(t * 1000 + i, Desenlace::FalloDeLaFila, F("x"));
        filas.Esperando(t * 1000 + i);
        if (i % 2 == 0) filas.Anotar(t * 1000 + i, Desenlace::Resuelta, F(""));
      }
    });
  }
  for (auto& h : hilos) h.join();
  EXPECT_EQ(filas.Cuantas(), 2000u);
}

TEST(LogInformativo, QuietLogDropsInformationLinesOnly) {
  std::vector<std::string> escritas;
  plataforma::SetLogSink([&](std::string_view l) { escritas.emplace_back(l); });
  plataforma::SetLogInformativo(false);
  plataforma::LogInfof("Procesando tabla origen: {}", "flespi_1");
  plataforma::Logf("Error batch update: {}", "x");
  plataforma::SetLogInformativo(true);
  plataforma::LogInfof("Procesando tabla origen: {}", "flespi_1");
  plataforma::SetLogSink(nullptr);
  EXPECT_EQ(escritas, (std::vector<std::string>{"Error batch update: x", "Procesando tabla origen: flespi_1"}));
}

// Ranges of ids where only held-back rows are pending: learnt from what a batch read, stepped over until a
// row of theirs stops being held back without being stored, and started afresh by the sweep every
// kRevision that reads the whole queue.
TEST_F(Retenidas, RangesOfHeldRowsAreSteppedOverUntilTheQueueIsReadWholeAgain) {
  using Salto = FilasRetenidas::Salto;
  auto saltos = [&](int64_t desde, size_t vencidas) {
    std::vector<std::tuple<int64_t, int64_t, size_t>> out;
    for (const Salto& s : filas.Saltos(desde, 16, vencidas)) out.emplace_back(s.desde, s.hasta, s.retenidas);
    return out;
  };
  using V = std::vector<std::tuple<int64_t, int64_t, size_t>>;
  // The first sweep reads the whole queue: 10, 20 and 30 fail, 15 and 40 are stored.
  filas.EmpezarLote(0);
  EXPECT_EQ(saltos(0, 10), V{});
  for (int64_t id : {10, 20, 30}) filas.Anotar(id, Desenlace::FalloDeLaFila, F("x"));
  for (int64_t id : {15, 40}) filas.Anotar(id, Desenlace::Resuelta);
  filas.Cubrir(0, 40, {10, 15, 20, 30, 40});
  // A row read but neither held back nor stored proves nothing about its batch's ids.
  filas.EmpezarLote(40);
  filas.Anotar(50, Desenlace::FalloDeLaFila, F("x"));
  filas.Cubrir(40, 60, {50, 60});
  filas.TerminarLote(true);
  EXPECT_EQ(filas.Cuantas(), 4u);

  filas.EmpezarLote(0);
  EXPECT_EQ(saltos(0, 10), (V{{1, 40, 3}}));
  EXPECT_EQ(saltos(25, 10), (V{{26, 40, 1}}));
  EXPECT_EQ(saltos(40, 10), V{});
  // Rows whose wait is over are read: the first ones only, as many as the batch tries.
  ahora += FilasRetenidas::kPrimeraEspera;
  EXPECT_EQ(saltos(0, 2), (V{{1, 9, 0}, {11, 19, 0}, {21, 40, 1}}));
  EXPECT_EQ(saltos(0, 0), (V{{1, 40, 3}}));
  // A row put off is pending and not held back: cut out of its range. So is one that failed for a passing
  // reason; one held back that fails so stays held back, and in its range.
  filas.Anotar(25, Desenlace::Aplazada);
  filas.Anotar(36, Desenlace::FalloAjeno);
  filas.Anotar(30, Desenlace::FalloPasajero);
  EXPECT_EQ(saltos(0, 0), (V{{1, 24, 2}, {26, 35, 1}, {37, 40, 0}}));
  // Rows held back in a range stepped over count as met; the others must be met.
  filas.TerminarLote(true);
  EXPECT_EQ(filas.Cuantas(), 3u);  // 50 was not met
  // The sweep that reads the whole queue steps over nothing, and forgets what it does not meet.
  ahora += FilasRetenidas::kRevision;
  filas.EmpezarLote(0);
  EXPECT_EQ(saltos(0, 0), V{});
  filas.Esperando(20);
  filas.TerminarLote(true);
  EXPECT_EQ(filas.Cuantas(), 1u);
}

}  // namespace
