// The poll loop of the real binary: its idle rate, a queue table that does not exist, and a source
// database that goes away and comes back.
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

class Bucle : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ResetDeployment(); }
};

// Lines that appear during one second of a running service.
size_t LineasEnUnSegundo(ServicioProceso& svc, const std::string& line) {
  const size_t before = svc.Count(line);
  std::this_thread::sleep_for(1s);
  return svc.Count(line) - before;
}

TEST_F(Bucle, IdleServicePollsAboutTenTimesASecond) {
  ServicioProceso svc;
  svc.Start();
  const std::string line = "Procesando tabla origen: flespi_1";
  ASSERT_TRUE(WaitUntil([&] { return svc.Count(line) >= 1; }, 10s)) << svc.RawLog();
  const size_t perSecond = LineasEnUnSegundo(svc, line);
  EXPECT_GE(perSecond, 5u);
  EXPECT_LE(perSecond, 11u);
}

// A queue table the service cannot read until its settings, the schema or a right is mended: the pass
// waits 5 s, as for a database that does not answer, and the line names the variables to check.
TEST_F(Bucle, QueueTableThatCannotBeReadWaitsFiveSecondsAndNamesTheSettings) {
  struct Caso {
    testsupport::Entorno entorno;
    std::string linea;
  };
  const Caso casos[] = {
      {{{"SRC_DB_NAME_TABLE_PORT", "999"}},
       "Error ejecutando SELECT en flespi_999: Error 1146 (42S02): Table 'flespi_origen.flespi_999' doesn't exist; "
       "revise SRC_DB_NAME_TABLE_PORT y SRC_DB_NAME"},
      {{{"SRC_DB_NAME", ""}},
       "Error ejecutando SELECT en flespi_1: Error 1046 (3D000): No database selected; revise SRC_DB_NAME"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.linea);
    ServicioProceso svc(c.entorno);
    svc.Start();
    ASSERT_TRUE(WaitUntil([&] { return svc.Count(c.linea) >= 1; }, 10s)) << svc.RawLog();
    const auto primera = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return svc.Count(c.linea) >= 2; }, 8s)) << svc.RawLog();
    const auto intervalo = std::chrono::steady_clock::now() - primera;
    EXPECT_GT(intervalo, 4500ms);
    EXPECT_LT(intervalo, 6500ms);
    EXPECT_EQ(svc.Stop(SIGTERM), 0) << "a stop is not held up by the wait";
  }
}

TEST_F(Bucle, SourceOutageHoldsThePassesUntilTheDatabaseAnswersAgain) {
  const std::string dir = testsupport::TestEnv("FLESPI_TEST_DB_DIR");
  const std::string devdb = testsupport::TestEnv("FLESPI_SOURCE_DIR") + "/scripts/dev-db";
  // The server is shared by every later test: it is started again even when this one fails half-way.
  struct Reanudar {
    std::string orden;
    bool hecho = false;
    ~Reanudar() {
      // Best effort in a destructor; a (void) cast does not quiet glibc's warn_unused_result under
      // _FORTIFY_SOURCE.
      if (!hecho) {
        [[maybe_unused]] const int estado = std::system(orden.c_str());
      }
    }
  } reanudar{devdb + " restart --dir " + dir};
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return svc.Count("Procesando tabla origen: flespi_1") >= 1; }, 10s)) << svc.RawLog();

  // The three roles share one server here, so the role whose ping meets it stopped first is a matter of
  // timing: the stop may fall between two of a pass's pings. That role holds the passes.
  ASSERT_EQ(std::system((devdb + " stop --keep --dir " + dir).c_str()), 0);
  std::string rol;
  auto rolCaido = [&] {
    for (const auto& l : svc.Lines()) {
      for (const char* r : {"srcDB", "dstDB", "alertaDB"}) {
        if (l.starts_with(std::string(r) + " ping error: ")) return std::string(r);
      }
    }
    return std::string();
  };
  ASSERT_TRUE(WaitUntil([&] { return !(rol = rolCaido()).empty(); }, 15s)) << svc.RawLog();
  const std::string reintento = "Reintento " + rol + " en 5s: ";
  ASSERT_TRUE(WaitUntil([&] { return svc.CountPrefix(reintento) >= 2; }, 15s)) << svc.RawLog();
  ASSERT_EQ(std::system(reanudar.orden.c_str()), 0);
  reanudar.hecho = true;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto lines = svc.Lines();
        auto retry = std::find_if(lines.rbegin(), lines.rend(),
                                  [&](const std::string& l) { return l.starts_with(reintento); });
        return std::find(lines.rbegin(), retry, "Procesando tabla origen: flespi_1") != retry;
      },
      15s))
      << svc.RawLog();

  // Between the ping error and the recovery: only retry lines, no pass and no other role pinged. The
  // restart also ended the session holding the instance lock: its loss and its taking again are logged.
  auto lines = svc.Lines();
  auto outage = std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(rol + " ping error: "); });
  ASSERT_NE(outage, lines.end()) << svc.RawLog();
  EXPECT_TRUE(outage->ends_with(" - reconectando...")) << *outage;
  for (auto it = outage + 1; it != lines.end() && *it != "Procesando tabla origen: flespi_1"; ++it) {
    if (it->starts_with("Lock flespi-ingest:") || it->starts_with("Instancia ")) continue;
    EXPECT_TRUE(it->starts_with(reintento)) << *it;
  }
  // The reopened handle works: a new message is processed.
  auto src = testsupport::Open(testsupport::kSrcDatabase);
  const int64_t id = testsupport::Enqueue(src, R"({"ident":"after-outage","record.seqnum":1})");
  EXPECT_TRUE(WaitUntil(
      [&] { return testsupport::Scalar(src, "SELECT proceso_parseado FROM flespi_1 WHERE id = " + std::to_string(id)) == "1"; },
      10s));
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
