// Twelve rows that can never be processed, as an operator meets them through the real binary and the
// operator's command: the quiet log says them once, the backlog and its age leave them out (they have their
// own series), a restart does not count them again, and filas-retenidas lists them, moves them to the
// dead-letter table and moves one back, with every row and its contents kept.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::Column;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::TestEnv;
using testsupport::WaitUntil;

namespace {

const std::string kIlegibles = "mensajes_total{resultado=\"ilegible\"}";
const std::string kRetenidas = "filas_retenidas{tabla=\"flespi_1\"}";
const std::string kPendientes = "cola_pendientes{tabla=\"flespi_1\"}";
const std::string kEdad = "cola_antiguedad_seconds{tabla=\"flespi_1\"}";

// Every row of a table of the source database, whole, in id order.
std::vector<std::string> Filas(const plataforma::DB& src, const std::string& tabla) {
  return Column(src, "SELECT CONCAT_WS('|', id, IFNULL(json_data, 'NULL'), proceso_parseado) FROM " + tabla +
                         " ORDER BY id");
}

// The operator's command with the test server's settings and nothing else: an empty settings file, so that
// no configuration of the host is read.
testsupport::Salida FilasRetenidas(const std::vector<std::string>& argumentos) {
  static const std::string vacio = [] {
    const std::string ruta = ::testing::TempDir() + "descartes_test.env";
    std::ofstream(ruta) << "";
    return ruta;
  }();
  std::vector<std::string> argv = {"env", "-i", "PATH=/usr/bin:/bin"};
  const std::pair<const char*, const char*> roles[] = {{"SRC", testsupport::kSrcDatabase},
                                                       {"DST", testsupport::kDstDatabase}};
  for (auto [rol, base] : roles) {
    argv.push_back(fmt::format("{}_DB_HOST={}", rol, TestEnv("FLESPI_TEST_DB_HOST")));
    argv.push_back(fmt::format("{}_DB_PORT={}", rol, TestEnv("FLESPI_TEST_DB_PORT")));
    argv.push_back(fmt::format("{}_DB_USER={}", rol, TestEnv("FLESPI_TEST_DB_USER")));
    argv.push_back(fmt::format("{}_DB_PASS={}", rol, TestEnv("FLESPI_TEST_DB_PASS")));
    argv.push_back(fmt::format("{}_DB_NAME={}", rol, base));
  }
  argv.push_back((std::filesystem::path(TestEnv("FLESPI_BINARY")).parent_path() / "filas-retenidas").string());
  argv.push_back("--env-file");
  argv.push_back(vacio);
  argv.insert(argv.end(), argumentos.begin(), argumentos.end());
  return testsupport::Ejecutar(argv);
}

size_t Contar(const std::string& texto, const std::string& parte) {
  size_t n = 0;
  for (size_t at = texto.find(parte); at != std::string::npos; at = texto.find(parte, at + 1)) ++n;
  return n;
}

TEST(Descartes, TwelveUndecodableRowsAreSaidOnceCountedOnceAndMovedAsideAndBackWithNothingLost) {
  testsupport::ResetDeployment();
  auto src = testsupport::Open(testsupport::kSrcDatabase);
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(testsupport::Enqueue(src, fmt::format("{{roto {}", i)));
  const std::string resumen = fmt::format("Filas retenidas en flespi_1: 12 (ids {} a {})", ids.front(), ids.back());

  {
    ServicioProceso svc(testsupport::Entorno{{"LOG_SILENCIOSO", "1"}});
    const auto inicio = std::chrono::steady_clock::now();
    svc.Start();
    ASSERT_TRUE(WaitUntil([&] { return svc.Count(resumen) == 1; }, 15s)) << svc.RawLog();
    std::map<std::string, std::string> m;
    ASSERT_TRUE(WaitUntil(
        [&] {
          m = testsupport::MuestrasMetricas();
          return m[kIlegibles] == "12" && m[kRetenidas] == "12" && m[kPendientes] == "0" && m[kEdad] == "0.000";
        },
        15s, 200ms))
        << fmt::format("{}", m.size()) << svc.RawLog();
    // A good row behind them is stored at once; it leaves a processed row above them, as a queue in use has.
    const int64_t buena =
        testsupport::Enqueue(src, R"({"ident":"tras-ilegibles","record.seqnum":1,"position.timestamp":1700000000})");
    ASSERT_TRUE(WaitUntil(
        [&] { return Scalar(src, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", buena)) == "1"; },
        10s));
    // Past the quiet log's first minute, which its line closes: the twelve rows are not said again, and the
    // backlog's age never counts them.
    double edadMaxima = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          m = testsupport::MuestrasMetricas();
          if (!m[kEdad].empty()) edadMaxima = std::max(edadMaxima, std::stod(m[kEdad]));
          return svc.CountPrefix("Resumen del último minuto: ") >= 1 && std::chrono::steady_clock::now() - inicio > 65s;
        },
        90s, 500ms))
        << svc.RawLog();
    EXPECT_LT(edadMaxima, 11.0) << "the age grew with the held rows";  // one count's interval at most
    EXPECT_EQ(m[kEdad], "0.000");
    EXPECT_EQ(m[kPendientes], "0");
    EXPECT_EQ(m[kRetenidas], "12");
    EXPECT_EQ(svc.Count(resumen), 1u) << svc.RawLog();
    EXPECT_EQ(svc.CountPrefix("Filas retenidas en flespi_1: "), 1u) << svc.RawLog();
    EXPECT_EQ(Contar(svc.RawLog(), "0 almacenados, 0 duplicados"), 0u) << svc.RawLog();
    for (int64_t id : ids) {
      EXPECT_EQ(svc.CountPrefix(fmt::format("Error parseando JSON en registro {}: ", id)), 1u) << id;
    }
    EXPECT_EQ(svc.Stop(SIGTERM), 0);
  }

  ServicioProceso svc(testsupport::Entorno{{"LOG_SILENCIOSO", "1"}});
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return svc.Count(resumen) == 1; }, 15s)) << svc.RawLog();
  std::map<std::string, std::string> m;
  ASSERT_TRUE(WaitUntil(
      [&] {
        m = testsupport::MuestrasMetricas();
        return m[kRetenidas] == "12" && m[kPendientes] == "0";
      },
      15s, 200ms))
      << svc.RawLog();
  // The first run counted them: twelve in all, not twenty-four.
  EXPECT_EQ(m[kIlegibles], "0");

  // The operator's command, while the service runs.
  const std::vector<std::string> antes = Filas(src, "flespi_1");
  ASSERT_EQ(antes.size(), 13u);
  auto lista = FilasRetenidas({"list"});
  EXPECT_EQ(lista.estado, 1) << lista.out << lista.err;
  for (int64_t id : ids) {
    EXPECT_NE(lista.out.find(fmt::format("id {}: undecodable: ", id)), std::string::npos) << id << "\n" << lista.out;
  }
  EXPECT_NE(lista.out.find("json_data {roto 3"), std::string::npos) << lista.out;
  EXPECT_NE(lista.out.find("12 of 12 pending rows listed: 12 undecodable"), std::string::npos) << lista.out;

  auto descarte = FilasRetenidas({"discard", "--reason", "undecodable"});
  EXPECT_EQ(descarte.estado, 0) << descarte.out << descarte.err;
  EXPECT_NE(descarte.out.find("12 rows moved to flespi_1_descartes"), std::string::npos) << descarte.out;
  // Every row is in one of the two tables, whole: the queue's and the dead-letter table's together are the
  // queue as it was.
  auto juntas = [&] {
    std::vector<std::string> todas = Filas(src, "flespi_1");
    for (auto& f : Filas(src, "flespi_1_descartes")) todas.push_back(std::move(f));
    std::ranges::sort(todas);
    return todas;
  };
  std::vector<std::string> esperadas = antes;
  std::ranges::sort(esperadas);
  std::vector<std::string> enLaCola = Filas(src, "flespi_1");
  EXPECT_EQ(enLaCola.size(), 1u);
  EXPECT_EQ(Filas(src, "flespi_1_descartes").size(), 12u);
  EXPECT_EQ(juntas(), esperadas);
  for (const auto& motivo : Column(src, "SELECT motivo FROM flespi_1_descartes")) {
    EXPECT_TRUE(motivo.starts_with("undecodable: ")) << motivo;
  }
  EXPECT_EQ(Scalar(src, "SELECT COUNT(*) FROM flespi_1_descartes WHERE descartada IS NULL"), "0");

  auto descartadas = FilasRetenidas({"list", "--discarded"});
  EXPECT_EQ(descartadas.estado, 1) << descartadas.out << descartadas.err;
  EXPECT_NE(descartadas.out.find("12 rows in flespi_1_descartes"), std::string::npos) << descartadas.out;

  const std::string una = std::to_string(ids[3]);
  auto devuelta = FilasRetenidas({"restore", una});
  EXPECT_EQ(devuelta.estado, 0) << devuelta.out << devuelta.err;
  EXPECT_NE(devuelta.out.find("id " + una + ": moved to flespi_1"), std::string::npos) << devuelta.out;
  enLaCola = Filas(src, "flespi_1");
  EXPECT_EQ(enLaCola.size(), 2u);
  EXPECT_EQ(Filas(src, "flespi_1_descartes").size(), 11u);
  EXPECT_EQ(juntas(), esperadas);
  EXPECT_NE(std::ranges::find(enLaCola, antes[3]), enLaCola.end()) << "the row came back as it was";

  // A row that is not there is left alone and said so; the one moved back is listed again.
  auto otraVez = FilasRetenidas({"restore", una});
  EXPECT_EQ(otraVez.estado, 1) << otraVez.out << otraVez.err;
  EXPECT_NE(otraVez.out.find("id " + una + ": not moved"), std::string::npos) << otraVez.out;
  lista = FilasRetenidas({"list"});
  EXPECT_EQ(lista.estado, 1) << lista.out << lista.err;
  EXPECT_NE(lista.out.find("1 of 1 pending row listed: 1 undecodable"), std::string::npos) << lista.out;
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
