// The likeliest mistakes of a new operator, through the real binary and the packaged alert rules: a queue
// table that does not exist shows as cola_legible 0 and fires its own alert, while the databases still
// answer; a wrong source password fires one database alert, for the source, and not one for each role that
// was never tried. The rules run in promtool on the samples /metrics serves.
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "promtool.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

std::map<std::string, std::string> Muestras(std::string* cuerpo = nullptr) {
  return testsupport::MuestrasMetricas(8080, cuerpo);
}

std::optional<std::string> Valor(const std::map<std::string, std::string>& m, const std::string& muestra) {
  auto it = m.find(muestra);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

TEST(AlertasDeOperador, AMissingQueueTableShowsWithinFifteenSecondsAndFiresItsOwnAlert) {
  testsupport::ResetDeployment();
  ServicioProceso svc(testsupport::Entorno{{"SRC_DB_NAME_TABLE_PORT", "9"}, {"LOG_SILENCIOSO", "1"}});
  const auto inicio = std::chrono::steady_clock::now();
  svc.Start();
  std::string cuerpo;
  ASSERT_TRUE(WaitUntil([&] { return Valor(Muestras(&cuerpo), "cola_legible{tabla=\"flespi_9\"}") == "0"; }, 15s,
                        100ms))
      << cuerpo << svc.RawLog();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 15s);
  // The log says which settings to check.
  EXPECT_GE(svc.CountPrefix("Error ejecutando SELECT en flespi_9: Error 1146 (42S02): Table 'flespi_origen.flespi_9' "
                            "doesn't exist; revise SRC_DB_NAME_TABLE_PORT y SRC_DB_NAME"),
            1u)
      << svc.RawLog();
  const auto m = Muestras(&cuerpo);
  for (const char* rol : {"src", "dst", "alerta"}) {
    EXPECT_EQ(Valor(m, std::string("bd_conectada{rol=\"") + rol + "\"}"), "1") << rol << "\n" << cuerpo;
  }
  // A minute later for Prometheus: the queue's alert, and nothing else.
  const auto alertas = testsupport::AlertasSobreElCuerpo(cuerpo, 5, {R"({alertname="FlespiColaIlegible", tabla="flespi_9"})"});
  EXPECT_EQ(alertas.estado, 0) << ::testing::PrintToString(alertas.remarks) << "\n" << cuerpo;
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST(AlertasDeOperador, AWrongSourcePasswordFiresOneDatabaseAlertNotThree) {
  const std::string clave = "Sup3r-Secret-Pw";
  ServicioProceso svc(testsupport::Entorno{{"SRC_DB_PASS", clave}, {"LOG_SILENCIOSO", "1"}});
  svc.Start();
  std::string cuerpo;
  ASSERT_TRUE(WaitUntil([&] { return Valor(Muestras(&cuerpo), "bd_conectada{rol=\"src\"}") == "0"; }, 15s, 100ms))
      << cuerpo << svc.RawLog();
  ASSERT_TRUE(WaitUntil([&] { return svc.CountPrefix("Error conectando a BD origen: ") >= 2; }, 15s)) << svc.RawLog();
  const auto m = Muestras(&cuerpo);
  // The destination and alert roles were never tried, and no lock was asked for: neither up nor down.
  for (const char* serie : {"bd_conectada{rol=\"dst\"}", "bd_conectada{rol=\"alerta\"}",
                            "instancia_activa{tabla=\"flespi_1\"}", "cola_legible{tabla=\"flespi_1\"}"}) {
    EXPECT_EQ(Valor(m, serie), std::nullopt) << serie << "\n" << cuerpo;
  }
  const auto alertas =
      testsupport::AlertasSobreElCuerpo(cuerpo, 10, {R"({alertname="FlespiBaseDeDatosCaida", rol="src"})"});
  EXPECT_EQ(alertas.estado, 0) << ::testing::PrintToString(alertas.remarks) << "\n" << cuerpo;
  EXPECT_EQ(svc.RawLog().find(clave), std::string::npos) << svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
