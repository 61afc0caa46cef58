// Start-up of the real binary: configuration from the environment and .env, the order and retry of the
// three connections, the metrics endpoint from the first moment, and a clean stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "servicio/version.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::LeerMetricas;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

const std::string kNoEnv = "No se pudo cargar el archivo .env (usando variables de entorno del sistema si existen)";

// The reason logged after kNoEnv when the working directory has no .env.
std::string SinDotEnv(const ServicioProceso& svc) {
  return "Motivo: " + svc.WorkDir() + "/.env: No such file or directory";
}

// The start-up line: the version and each database's host and port, never a password.
std::string LineaDeInicio(const std::string& srcPort = testsupport::TestEnv("FLESPI_TEST_DB_PORT")) {
  const std::string host = testsupport::TestEnv("FLESPI_TEST_DB_HOST");
  const std::string port = testsupport::TestEnv("FLESPI_TEST_DB_PORT");
  return fmt::format("Iniciando flespi-ingest {} (commit {}): BD origen {}:{}, BD destino {}:{}, BD alerta {}:{}",
                     servicio::Version(), servicio::Commit(), host, srcPort, host, port, host, port);
}

class Arranque : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    src = testsupport::Open(testsupport::kSrcDatabase);
  }
  plataforma::DB src;
};

TEST_F(Arranque, ConnectsAllThreeRolesServesMetricsAndPollsTheDefaultQueue) {
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return svc.Count("Procesando tabla origen: flespi_1") >= 3; }, 10s)) << svc.RawLog();
  EXPECT_EQ(svc.Count(kNoEnv), 1u);
  EXPECT_EQ(svc.Count(SinDotEnv(svc)), 1u) << svc.RawLog();
  EXPECT_EQ(svc.Count(LineaDeInicio()), 1u) << svc.RawLog();
  auto m = LeerMetricas();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->procesados, 0u);
  EXPECT_EQ(m->errores, 0u);
  EXPECT_EQ(svc.CountPrefix("Error conectando"), 0u);
  EXPECT_EQ(svc.Count("flespi-ingest detenido"), 0u);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  const auto lines = svc.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "flespi-ingest detenido");
}

TEST_F(Arranque, SourceDownRetriesEveryFiveSecondsAndNothingElseIsAttempted) {
  ServicioProceso svc(testsupport::Entorno{{"SRC_DB_PORT", "1"}});  // nothing listens there
  svc.Start();
  const std::string prefix = "Error conectando a BD origen: ";
  ASSERT_TRUE(WaitUntil([&] { return LeerMetricas().has_value(); }, 5s));
  auto m = LeerMetricas();
  EXPECT_EQ(m->procesados, 0u);
  EXPECT_EQ(m->errores, 0u);
  ASSERT_TRUE(WaitUntil([&] { return svc.CountPrefix(prefix) >= 1; }, 5s)) << svc.RawLog();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return svc.CountPrefix(prefix) >= 2; }, 8s)) << svc.RawLog();
  const auto gap = std::chrono::steady_clock::now() - first;
  EXPECT_GT(gap, 4500ms);
  EXPECT_LT(gap, 6500ms);
  std::vector<std::string> others;
  for (const auto& line : svc.Lines()) {
    if (line.rfind(prefix, 0) == 0) {
      EXPECT_TRUE(line.ends_with(" - reintentando en 5s")) << line;
    } else {
      others.push_back(line);
    }
  }
  // No destination or alert attempt, no poll.
  EXPECT_EQ(others, (std::vector<std::string>{kNoEnv, SinDotEnv(svc), LineaDeInicio("1")}));
  EXPECT_EQ(svc.Stop(SIGTERM), 0);  // a stop is not held up by the retry pause
  EXPECT_EQ(svc.Lines().back(), "flespi-ingest detenido");
}

TEST_F(Arranque, WrongPasswordNeverAppearsInTheLog) {
  const std::string secret = "Sup3r-Secret-Pw";
  ServicioProceso svc(testsupport::Entorno{{"DST_DB_PASS", secret}});
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return svc.CountPrefix("Error conectando a BD destino: ") >= 1; }, 10s))
      << svc.RawLog();
  EXPECT_EQ(svc.RawLog().find(secret), std::string::npos);
  EXPECT_NE(svc.RawLog().find("Access denied"), std::string::npos) << svc.RawLog();
  EXPECT_EQ(svc.CountPrefix("Error conectando a BD alerta: "), 0u);
}

TEST_F(Arranque, DotEnvSuppliesMissingVariablesAndTheEnvironmentWins) {
  // The source password only comes from .env; the queue suffix is set in both, and the environment wins.
  ServicioProceso svc(testsupport::Entorno{{"SRC_DB_PASS", "<unset>"}, {"SRC_DB_NAME_TABLE_PORT", "1"}});
  {
    std::ofstream env(svc.WorkDir() + "/.env");
    env << "# local settings\r\nexport SRC_DB_PASS='" << testsupport::TestEnv("FLESPI_TEST_DB_PASS")
        << "'\r\nSRC_DB_NAME_TABLE_PORT: 9\r\n";
  }
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return svc.Count("Procesando tabla origen: flespi_1") >= 1; }, 10s)) << svc.RawLog();
  EXPECT_EQ(svc.Count(kNoEnv), 0u);
  EXPECT_EQ(svc.CountPrefix("Error conectando"), 0u);
}

TEST_F(Arranque, InvalidDotEnvAppliesNothing) {
  ServicioProceso svc(testsupport::Entorno{{"SRC_DB_NAME_TABLE_PORT", "<unset>"}});
  {
    std::ofstream env(svc.WorkDir() + "/.env");
    env << "SRC_DB_NAME_TABLE_PORT=7\nA-B=1\n";
  }
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return svc.Count("Procesando tabla origen: flespi_1") >= 1; }, 10s)) << svc.RawLog();
  EXPECT_EQ(svc.Count(kNoEnv), 1u);
  // The line after it says which file, which line and what is wrong.
  const auto lines = svc.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kNoEnv);
  EXPECT_EQ(lines[1], "Motivo: " + svc.WorkDir() +
                         "/.env: line 2: a key may hold only letters, digits, \"_\" and \".\" (column 2)");
  EXPECT_EQ(svc.Count("Procesando tabla origen: flespi_7"), 0u);
}

TEST_F(Arranque, TakenMetricsPortLeavesTheServiceWorkingAndSilent) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 8080 is busy";
  ASSERT_EQ(::listen(fd, 1), 0);

  const int64_t id = testsupport::Enqueue(src, R"({"ident":"port-taken","record.seqnum":1})");
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return testsupport::Scalar(src, "SELECT proceso_parseado FROM flespi_1 WHERE id = " +
                                                std::to_string(id)) == "1"; },
      10s))
      << svc.RawLog();
  EXPECT_TRUE(svc.Running());
  for (const auto& line : svc.Lines()) {
    EXPECT_EQ(line.find("8080"), std::string::npos) << line;
    EXPECT_EQ(line.find("civetweb"), std::string::npos) << line;
  }
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  ::close(fd);
}

}  // namespace
