// The load generator (tools/generar_mensajes.cpp) as scripts/run and the benchmarks call it: without a
// start time, the fixes it queues end about now and none is ahead of the clock, so that a message queued
// by hand a moment later is the device's newest, and no sample is taken for a wrong clock.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "test_db.hpp"

namespace {

using testsupport::TestEnv;

int64_t Ahora() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class GenerarMensajes : public ::testing::Test {
 protected:
  void SetUp() override {
    src = testsupport::Open(testsupport::kSrcDatabase);
    testsupport::MustExec(src, "DROP TABLE IF EXISTS flespi_generador");
    testsupport::MustExec(src, "CREATE TABLE flespi_generador LIKE flespi_1");
  }
  void TearDown() override { testsupport::MustExec(src, "DROP TABLE IF EXISTS flespi_generador"); }
  plataforma::DB src;
};

TEST_F(GenerarMensajes, FixesEndAboutNowAndNoneIsAheadOfTheClock) {
  struct Case {
    int mensajes, dispositivos, duplicados, invalidos;
  };
  const Case cases[] = {
      {300, 4, 3, 0},   // scripts/run's sample
      {1000, 10, 5, 2},  // re-sent and undecodable rows among them
      {200, 1, 0, 0},    // one device takes every step
      {50, 50, 0, 0},    // most devices send one message
  };
  const std::string generador =
      (std::filesystem::path(TestEnv("FLESPI_BINARY")).parent_path() / "generar-mensajes").string();
  for (const auto& c : cases) {
    for (const int semilla : {1, 2, 3}) {
      SCOPED_TRACE(fmt::format("{} messages, {} devices, seed {}", c.mensajes, c.dispositivos, semilla));
      testsupport::MustExec(src, "DELETE FROM flespi_generador");
      const int64_t antes = Ahora();
      const auto s = testsupport::Ejecutar(
          {generador, "--host", TestEnv("FLESPI_TEST_DB_HOST"), "--port", TestEnv("FLESPI_TEST_DB_PORT"), "--user",
           TestEnv("FLESPI_TEST_DB_USER"), "--password", TestEnv("FLESPI_TEST_DB_PASS"), "--table", "flespi_generador",
           "--messages", std::to_string(c.mensajes), "--devices", std::to_string(c.dispositivos), "--duplicates",
           std::to_string(c.duplicados), "--invalid", std::to_string(c.invalidos), "--seed", std::to_string(semilla),
           "--quiet"});
      const int64_t despues = Ahora();
      ASSERT_EQ(s.estado, 0) << s.err;
      int64_t ultima = 0;
      size_t leidas = 0;
      const std::regex posicion(R"("position\.timestamp":(\d+))");
      for (const auto& texto : testsupport::Column(src, "SELECT json_data FROM flespi_generador")) {
        std::smatch m;
        if (!std::regex_search(texto, m, posicion)) continue;  // NULL, or cut off before the member
        ++leidas;
        ultima = std::max<int64_t>(ultima, std::stoll(m[1]));
        for (const char* otra : {R"("timestamp":(\d+))", R"("server\.timestamp":(\d+))"}) {
          std::smatch t;
          if (std::regex_search(texto, t, std::regex(otra))) {
            EXPECT_LE(std::stoll(t[1]), despues) << texto;
          }
        }
      }
      ASSERT_GT(leidas, static_cast<size_t>(c.mensajes) / 2);
      EXPECT_LE(ultima, despues) << "a fix ahead of the clock";
      EXPECT_GE(ultima, antes - 60) << "the latest fix is not about now";
    }
  }
}

}  // namespace
