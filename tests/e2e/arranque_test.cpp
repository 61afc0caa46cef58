// Start-up of the real binary: configuration from the environment and .env, the order and retry of the
// three connections, the metrics endpoint from the first moment, and a clean stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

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
  // No .env is the usual case: no reason is given for it, and a complete configuration has no problem.
  EXPECT_EQ(svc.CountPrefix("Motivo:"), 0u) << svc.RawLog();
  EXPECT_EQ(svc.CountPrefix("Configuración:"), 0u) << svc.RawLog();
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

// There is nothing to reload: SIGHUP is logged and the service goes on; it still stops with its line.
TEST_F(Arranque, HangupIsLoggedAndIgnored) {
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return svc.Count("Procesando tabla origen: flespi_1") >= 3; }, 10s)) << svc.RawLog();
  const std::string linea = "Señal SIGHUP recibida: flespi-ingest no tiene nada que recargar y sigue funcionando";
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_EQ(::kill(svc.Pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([&] { return svc.Count(linea) == i; }, 5s)) << svc.RawLog();
  }
  const size_t pasadas = svc.Count("Procesando tabla origen: flespi_1");
  ASSERT_TRUE(WaitUntil([&] { return svc.Count("Procesando tabla origen: flespi_1") > pasadas + 2; }, 5s));
  EXPECT_TRUE(svc.Running());
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  EXPECT_EQ(svc.Lines().back(), "flespi-ingest detenido");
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
      // Refused where nothing listens: the address the client tried, and the variables that gave it.
      EXPECT_TRUE(line.ends_with("; revise SRC_DB_HOST y SRC_DB_PORT (" + testsupport::TestEnv("FLESPI_TEST_DB_HOST") +
                                 ":1) - reintentando en 5s"))
          << line;
    } else {
      others.push_back(line);
    }
  }
  // No destination or alert attempt, no poll.
  EXPECT_EQ(others, (std::vector<std::string>{kNoEnv, LineaDeInicio("1")}));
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

// Each mistake in the settings has its line before the first connection attempt, and the service goes on
// with what it was given: it connects where it can, and retries where it cannot.
TEST_F(Arranque, EachConfigurationProblemIsLoggedBeforeConnectingAndTheServiceRuns) {
  const std::string cuentaDelSistema = geteuid() == 0 ? "root" : getpwuid(geteuid())->pw_name;
  struct Case {
    testsupport::Entorno entorno;
    std::string dotEnv;  // written as .env when not empty
    std::string linea;
    // The service at work afterwards: the first line that begins and ends so.
    std::string despues;
    std::string despuesTermina = "";
  } cases[] = {
      // The test server listens on 127.0.0.1, where an empty host goes: the service works.
      {{{"SRC_DB_HOST", "<unset>"}},
       "",
       "Configuración: SRC_DB_HOST no está definida o está vacía: se usa el servidor local (127.0.0.1)",
       "Procesando tabla origen: flespi_1"},
      {{{"DST_DB_PORT", "33o8"}},
       "",
       "Configuración: DST_DB_PORT \"33o8\" no es un número de 1 a 65535: no se podrá conectar hasta corregirla",
       "Error conectando a BD destino: invalid port \"33o8\"; revise DST_DB_PORT - reintentando en 5s"},
      // Without a user the client logs in as the system account, which the server refuses.
      {{{"ALERTA_DB_USER", ""}},
       "",
       "Configuración: ALERTA_DB_USER no está definida o está vacía: el cliente usa el nombre de la cuenta del "
       "sistema (" + cuentaDelSistema + ")",
       "Error conectando a BD alerta: Error ",
       "Access denied for user '" + cuentaDelSistema + "'@'127.0.0.1'; revise ALERTA_DB_USER y ALERTA_DB_PASS - "
       "reintentando en 5s"},
      {{{"SRC_DB_NAME", "<unset>"}},
       "",
       "Configuración: SRC_DB_NAME no está definida o está vacía: las conexiones no tienen base de datos por "
       "defecto y las consultas a sus tablas fallan",
       "Error ejecutando SELECT en flespi_1: Error 1046 (3D000): No database selected"},
      {{{"SRC_DB_HSOT", "db.example.net"}},
       "",
       "Configuración: SRC_DB_HSOT no es una variable del servicio y se ignora (¿quiso decir SRC_DB_HOST?)",
       "Procesando tabla origen: flespi_1"},
      // A misspelling in .env is found as well.
      {{},
       "DST_DB_PAS=x\n",
       "Configuración: DST_DB_PAS no es una variable del servicio y se ignora (¿quiso decir DST_DB_PASS?)",
       "Procesando tabla origen: flespi_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linea);
    ServicioProceso svc(c.entorno);
    if (!c.dotEnv.empty()) std::ofstream(svc.WorkDir() + "/.env") << c.dotEnv;
    svc.Start();
    auto esDespues = [&](const std::string& l) { return l.starts_with(c.despues) && l.ends_with(c.despuesTermina); };
    ASSERT_TRUE(WaitUntil([&] { return std::ranges::any_of(svc.Lines(), esDespues); }, 15s)) << svc.RawLog();
    const auto lines = svc.Lines();
    const auto linea = std::ranges::find(lines, c.linea);
    ASSERT_NE(linea, lines.end()) << svc.RawLog();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("Configuración:"); }), 1)
        << svc.RawLog();
    // After the start-up line, before the first connection attempt and anything that follows it.
    ASSERT_NE(linea, lines.begin());
    EXPECT_TRUE((linea - 1)->starts_with("Iniciando flespi-ingest ")) << svc.RawLog();
    EXPECT_LT(linea, std::ranges::find_if(lines, esDespues)) << svc.RawLog();
    EXPECT_TRUE(svc.Running());
    EXPECT_EQ(svc.Stop(SIGTERM), 0);
  }
}

// With no host set, the start-up line says so and where the client goes instead; a queue suffix that
// is not plain letters, digits and "_" gets its line, and the service still uses it as written.
TEST_F(Arranque, StartUpLineSaysWhenNoHostIsSetAndAnOddQueueSuffixIsNamed) {
  // The test server is on 127.0.0.1, where an empty host goes: the service works.
  ServicioProceso svc(testsupport::Entorno{{"SRC_DB_HOST", ""},
                                           {"DST_DB_HOST", "<unset>"},
                                           {"ALERTA_DB_HOST", ""},
                                           {"SRC_DB_NAME_TABLE_PORT", "1 "}});
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return svc.Count("Procesando tabla origen: flespi_1 ") >= 1; }, 15s)) << svc.RawLog();
  const std::string port = testsupport::TestEnv("FLESPI_TEST_DB_PORT");
  const std::string sinHost = fmt::format("sin host definido (se usa 127.0.0.1:{})", port);
  EXPECT_EQ(svc.Count(fmt::format("Iniciando flespi-ingest {} (commit {}): BD origen {}, BD destino {}, BD alerta {}",
                                  servicio::Version(), servicio::Commit(), sinHost, sinHost, sinHost)),
            1u)
      << svc.RawLog();
  EXPECT_EQ(svc.Count("Configuración: SRC_DB_NAME_TABLE_PORT \"1 \" tiene caracteres que no son letras, dígitos ni "
                      "\"_\": el SQL nombra la cola tal cual, flespi_1 , sin comillas"),
            1u)
      << svc.RawLog();
  EXPECT_EQ(svc.CountPrefix("Error"), 0u) << svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// A .env that is not a regular file is refused at once with its reason, and start-up goes on: a FIFO
// would wait for a writer, a link to /dev/zero would be read until memory runs out.
TEST_F(Arranque, DotEnvThatIsNotARegularFileIsRefusedWithoutStallingStartUp) {
  struct Case {
    const char* que;
    std::function<void(const std::string&)> crear;
    std::string motivo;
  } cases[] = {
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file (a character device)"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.que);
    ServicioProceso svc;
    const std::string env = svc.WorkDir() + "/.env";
    c.crear(env);
    const auto inicio = std::chrono::steady_clock::now();
    svc.Start();
    ASSERT_TRUE(WaitUntil([&] { return svc.Count("Procesando tabla origen: flespi_1") >= 1; }, 15s)) << svc.RawLog();
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 10s);
    const auto lines = svc.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kNoEnv);
    EXPECT_EQ(lines[1], "Motivo: " + env + ": " + c.motivo);
    EXPECT_EQ(svc.Stop(SIGTERM), 0);
  }
}

// A refused login or an unknown database cannot pass by itself: the retry line keeps its form and its
// 5 seconds, and its error text says which variables to check. No password is ever printed.
TEST_F(Arranque, RefusedLoginAndUnknownDatabaseNameTheVariablesToCheck) {
  const std::string secreto = "Sup3r-Secret-Pw";
  struct Case {
    testsupport::Entorno entorno;
    std::string prefijo;
    std::string pista;
  } cases[] = {
      {{{"ALERTA_DB_PASS", secreto}}, "Error conectando a BD alerta: Error 1045 (28000): Access denied for user ",
       "; revise ALERTA_DB_USER y ALERTA_DB_PASS - reintentando en 5s"},
      {{{"DST_DB_NAME", "flespi_no_existe"}},
       "Error conectando a BD destino: Error 1049 (42000): Unknown database 'flespi_no_existe'",
       "; revise DST_DB_NAME - reintentando en 5s"},
  };
  // Both at once, to wait for the second retry only once (the second process serves no /metrics).
  std::vector<std::unique_ptr<ServicioProceso>> servicios;
  for (const auto& c : cases) {
    servicios.push_back(std::make_unique<ServicioProceso>(c.entorno));
    servicios.back()->Start();
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ServicioProceso& svc = *servicios[i];
    SCOPED_TRACE(c.prefijo);
    ASSERT_TRUE(WaitUntil([&] { return svc.CountPrefix(c.prefijo) >= 1; }, 10s)) << svc.RawLog();
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return svc.CountPrefix(c.prefijo) >= 2; }, 8s)) << svc.RawLog();
    if (i == 0) {  // by the time the second is looked at, its retries have been running meanwhile
      EXPECT_GT(std::chrono::steady_clock::now() - first, 4500ms);
    }
    for (const auto& line : svc.Lines()) {
      if (line.starts_with(c.prefijo)) {
        EXPECT_TRUE(line.ends_with(c.pista)) << line;
      }
    }
    EXPECT_EQ(svc.RawLog().find(secreto), std::string::npos);
    EXPECT_EQ(svc.Stop(SIGTERM), 0);
  }
}

// The quick start's password is a prefix of its database names: a mistyped name that holds the password
// is logged as typed, as the server wrote it, and nothing in the line is hidden or rewritten.
TEST_F(Arranque, ADatabaseNameHoldingThePasswordIsLoggedAsTyped) {
  const std::string nombre = testsupport::TestEnv("FLESPI_TEST_DB_PASS") + "_orgen";
  ServicioProceso svc(testsupport::Entorno{{"SRC_DB_NAME", nombre}});
  svc.Start();
  const std::string linea = "Error conectando a BD origen: Error 1049 (42000): Unknown database '" + nombre +
                            "'; revise SRC_DB_NAME - reintentando en 5s";
  ASSERT_TRUE(WaitUntil([&] { return svc.Count(linea) >= 1; }, 10s)) << svc.RawLog();
  EXPECT_EQ(svc.RawLog().find("***"), std::string::npos) << svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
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
