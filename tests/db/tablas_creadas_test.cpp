// The count of history tables created (tablas_historico_creadas_total) against the real server: a table
// counts when the service's CREATE TABLE IF NOT EXISTS made it, never when it was already there, whatever
// its layout, and a creation that fails does not count.
#include <gtest/gtest.h>

#include <string>

#include "helper/historico.hpp"
#include "observabilidad/metrics.hpp"
#include "test_db.hpp"

namespace {

using testsupport::MustExec;

uint64_t Creadas() { return observabilidad::Leer().tablasHistoricoCreadas; }

class TablasCreadas : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    dst = testsupport::Open(testsupport::kDstDatabase);
  }
  plataforma::DB dst;
};

TEST_F(TablasCreadas, OnlyATableThatDidNotExistCounts) {
  // A table of another layout, made by hand: the service leaves it as it is.
  MustExec(dst, "CREATE TABLE `LOG_tc-ajena` (x INT)");
  struct Case {
    const char* tabla;
    uint64_t cuenta;  // what the creation adds to the count
  };
  const Case cases[] = {
      {"LOG_tc-nueva", 1},
      {"LOG_tc-nueva", 0},  // the same table again: it exists now
      {"LOG_tc-ajena", 0},
      {"LOG_tc-otra", 1},
  };
  for (const auto& c : cases) {
    const uint64_t antes = Creadas();
    const auto st = helper::CrearTablaSiNoExiste(*dst, c.tabla);
    ASSERT_TRUE(st.has_value()) << c.tabla << ": " << st.error().message;
    EXPECT_EQ(Creadas() - antes, c.cuenta) << c.tabla;
  }
}

TEST_F(TablasCreadas, FailedCreationDoesNotCount) {
  testsupport::LogCapture log;
  const uint64_t antes = Creadas();
  // 65 characters: longer than any table name the server takes (64).
  const auto st = helper::CrearTablaSiNoExiste(*dst, "LOG_" + std::string(61, 'x'));
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(Creadas(), antes);
}

}  // namespace
