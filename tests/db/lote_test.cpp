// The batch worker against the real database: batch size, grouping, rows that cannot be read or decoded,
// and the cursor that keeps such rows from blocking the queue.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "servicio/lote.hpp"
#include "test_db.hpp"

using servicio::AvanzarCursor;
using servicio::CursorCola;
using servicio::Pasada;
using servicio::ProcesarLote;
using testsupport::Enqueue;
using testsupport::Scalar;

namespace {

std::string Mensaje(const std::string& ident, int seq) {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"position.timestamp":{}}})", ident, seq, 1700000000 + seq);
}

class Lote : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    conns.srcDB = testsupport::Open(testsupport::kSrcDatabase);
    conns.dstDB = testsupport::Open(testsupport::kDstDatabase);
    conns.alertaDB = testsupport::Open(testsupport::kAlertDatabase);
    alertaCfg.Database = testsupport::kAlertDatabase;
  }

  std::string Pendientes() { return Scalar(conns.srcDB, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"); }

  servicio::Conexiones conns;
  servicio::DBConfig alertaCfg;
  testsupport::LogCapture log;
};

TEST_F(Lote, ReadsAtMostOneHundredRowsPerPassAndKeepsDevicesApartInReadOrder) {
  for (int i = 1; i <= 250; ++i) Enqueue(conns.srcDB, Mensaje(i % 2 ? "odd" : "even", i));
  CursorCola cursor;
  std::vector<size_t> porPasada;
  for (int pass = 0; pass < 3; ++pass) {
    Pasada pasada;
    auto lote = ProcesarLote("flespi_1", cursor, conns, alertaCfg, pasada);
    porPasada.push_back(pasada.IdsProcesados().size());
    EXPECT_LE(lote.filas, 100);
    EXPECT_TRUE(pasada.HuboTrabajo());
    cursor = AvanzarCursor(cursor, lote);
  }
  EXPECT_EQ(porPasada, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(Pendientes(), "0");
  for (const char* device : {"odd", "even"}) {
    auto seqs = testsupport::Column(conns.dstDB, fmt::format("SELECT Reporte_NroMensaje FROM `LOG_{}` ORDER BY IdReporte", device));
    ASSERT_EQ(seqs.size(), 125u);
    for (size_t i = 0; i < seqs.size(); ++i) {
      EXPECT_EQ(std::stoi(seqs[i]) % 2, std::string(device) == "odd" ? 1 : 0);
      if (i > 0) {
        EXPECT_LT(std::stoi(seqs[i - 1]), std::stoi(seqs[i]));
      }
    }
  }
}

TEST_F(Lote, UnreadableAndUndecodableRowsAreLoggedLeftUnprocessedAndAreNoWork) {
  const int64_t nullRow = Enqueue(conns.srcDB, std::nullopt);
  const int64_t badRow = Enqueue(conns.srcDB, R"({"ident":"x",)");
  const int64_t wrongKind = Enqueue(conns.srcDB, R"({"ident":"x","timestamp":12.5})");
  Pasada pasada;
  auto lote = ProcesarLote("flespi_1", CursorCola{}, conns, alertaCfg, pasada);
  EXPECT_EQ(lote.filas, 3);
  EXPECT_FALSE(pasada.HuboTrabajo());
  EXPECT_TRUE(pasada.IdsProcesados().empty());
  EXPECT_EQ(Pendientes(), "3");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Procesando tabla origen: flespi_1");
  EXPECT_EQ(lines[1], "Error escaneando fila: sql: Scan error on column index 1: converting NULL to string is unsupported");
  EXPECT_TRUE(lines[2].starts_with(fmt::format("Error parseando JSON en registro {}: ", badRow))) << lines[2];
  EXPECT_TRUE(lines[3].starts_with(fmt::format("Error parseando JSON en registro {}: ", wrongKind))) << lines[3];
  EXPECT_NE(lines[3].find("timestamp"), std::string::npos) << lines[3];
  EXPECT_GT(badRow, nullRow);
}

TEST_F(Lote, RowsThatNeverDecodeDoNotStallTheRowsBehindThem) {
  for (int i = 0; i < 150; ++i) Enqueue(conns.srcDB, "{broken");
  for (int i = 1; i <= 50; ++i) Enqueue(conns.srcDB, Mensaje("behind", i));
  CursorCola cursor;
  int passes = 0;
  while (Pendientes() != "150" && passes < 5) {
    Pasada pasada;
    auto lote = ProcesarLote("flespi_1", cursor, conns, alertaCfg, pasada);
    cursor = AvanzarCursor(cursor, lote);
    ++passes;
  }
  EXPECT_EQ(Pendientes(), "150");
  EXPECT_EQ(Scalar(conns.dstDB, "SELECT COUNT(*) FROM LOG_behind"), "50");
  EXPECT_LE(passes, 3);
  // Past the end of the queue the sweep starts over: the undecodable rows are read, and logged, again.
  Pasada end;
  cursor = AvanzarCursor(cursor, ProcesarLote("flespi_1", cursor, conns, alertaCfg, end));
  EXPECT_EQ(cursor.desdeId, 0);
  log.Clear();
  Pasada pasada;
  ProcesarLote("flespi_1", cursor, conns, alertaCfg, pasada);
  size_t parseErrors = 0;
  for (const auto& l : log.Lines()) parseErrors += l.starts_with("Error parseando JSON en registro ");
  EXPECT_EQ(parseErrors, 100u);
}

TEST_F(Lote, CursorMovesPastFullBatchesAndRestartsAfterAShortOne) {
  struct Case {
    int64_t desde;
    int filas;
    int64_t maxId;
    int64_t want;
  } cases[] = {
      {0, 100, 340, 340},
      {340, 100, 512, 512},
      {340, 99, 512, 0},
      {340, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AvanzarCursor(CursorCola{c.desde}, {c.filas, c.maxId}).desdeId, c.want);
  }
}

TEST_F(Lote, MissingQueueTableLogsTheSelectError) {
  Pasada pasada;
  auto lote = ProcesarLote("flespi_999", CursorCola{}, conns, alertaCfg, pasada);
  EXPECT_EQ(lote.filas, 0);
  EXPECT_FALSE(pasada.HuboTrabajo());
  EXPECT_TRUE(log.Contains(
      "Error ejecutando SELECT en flespi_999: Error 1146 (42S02): Table 'flespi_origen.flespi_999' doesn't exist"));
}

}  // namespace
