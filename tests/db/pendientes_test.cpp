// The backlog count behind cola_pendientes and cola_antiguedad_seconds against a real MariaDB: it counts the
// unprocessed queue rows and finds their lowest and highest ids through the queue's proceso_parseado index,
// and the poll loop's refresh runs at most every 10 seconds.
#include "servicio/pendientes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "observabilidad/metrics.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::Enqueue;
using testsupport::MustExec;
using testsupport::Scalar;

namespace {

class Pendientes : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    src = testsupport::Open(testsupport::kSrcDatabase);
  }
  int64_t EnBase() { return std::stoll(Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0")); }
  plataforma::DB src;
};

TEST_F(Pendientes, CountsOnlyUnprocessedRowsAndTheirLowestAndHighestIds) {
  for (int i = 0; i < 6; ++i) Enqueue(src, "{}");
  MustExec(src, "UPDATE flespi_1 SET proceso_parseado = 1 ORDER BY id LIMIT 2");
  MustExec(src, "UPDATE flespi_1 SET proceso_parseado = 1 ORDER BY id DESC LIMIT 1");
  auto n = servicio::ContarPendientes(src, "flespi_1");
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(n->filas, EnBase());
  EXPECT_EQ(n->menorId, std::stoll(Scalar(src, "SELECT MIN(id) FROM flespi_1 WHERE proceso_parseado = 0")));
  EXPECT_EQ(n->mayorId, std::stoll(Scalar(src, "SELECT MAX(id) FROM flespi_1 WHERE proceso_parseado = 0")));
}

TEST_F(Pendientes, EmptyQueueHasNoIds) {
  Enqueue(src, "{}");
  MustExec(src, "UPDATE flespi_1 SET proceso_parseado = 1");
  auto n = servicio::ContarPendientes(src, "flespi_1");
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(n->filas, 0);
  EXPECT_FALSE(n->menorId.has_value());
  EXPECT_FALSE(n->mayorId.has_value());
}

TEST_F(Pendientes, CountIsServedByTheFlagIndex) {
  // With no row at all the server answers from the index without a plan ("No matching min/max row").
  for (int i = 0; i < 3; ++i) Enqueue(src, "{}");
  auto row = src->QueryRow("EXPLAIN SELECT COUNT(*), MIN(id), MAX(id) FROM flespi_1 WHERE proceso_parseado = 0");
  ASSERT_TRUE(row.has_value()) << row.error().message;
  auto columnas = testsupport::Column(
      src, "SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
           "TABLE_NAME = 'flespi_1' AND COLUMN_NAME = 'proceso_parseado' AND SEQ_IN_INDEX = 1");
  ASSERT_FALSE(columnas.empty());
  // EXPLAIN's columns: id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra.
  EXPECT_EQ(row->Text(5).value_or("NULL"), columnas.front());
  EXPECT_EQ(row->Text(3).value_or("NULL"), "ref");
  EXPECT_EQ(row->Text(9).value_or("NULL"), "Using index");  // the ids come from the index too
}

TEST_F(Pendientes, RefreshRunsAtMostEveryTenSeconds) {
  Enqueue(src, "{}");
  servicio::ConteoPendientes conteo;
  const servicio::FilasRetenidas retenidas("flespi_1");
  const auto t0 = std::chrono::steady_clock::now();
  conteo.ActualizarSiToca(src, "flespi_1", retenidas, t0);
  EXPECT_EQ(observabilidad::Leer().colaPendientes, EnBase());
  // The oldest row has waited since this first count.
  EXPECT_EQ(observabilidad::Leer().colaPendienteDesdeNs, std::chrono::nanoseconds(t0.time_since_epoch()).count());
  const int64_t antes = EnBase();

  Enqueue(src, "{}");
  conteo.ActualizarSiToca(src, "flespi_1", retenidas, t0 + servicio::kIntervaloPendientes - 1ms);
  EXPECT_EQ(observabilidad::Leer().colaPendientes, antes);
  conteo.ActualizarSiToca(src, "flespi_1", retenidas, t0 + servicio::kIntervaloPendientes);
  EXPECT_EQ(observabilidad::Leer().colaPendientes, EnBase());
}

// Rows held back wait for an operator, not for the service: they leave the backlog's count and its age, so
// that rows nobody mends do not pin them for ever. A row behind them is as old as the count that first saw it.
TEST_F(Pendientes, HeldBackRowsLeaveTheCountAndTheAge) {
  using servicio::Desenlace;
  const int64_t a = Enqueue(src, "{roto");
  const int64_t b = Enqueue(src, "{roto");
  const int64_t c = Enqueue(src, "{roto");
  servicio::ConteoPendientes conteo;
  servicio::FilasRetenidas retenidas("flespi_1");
  auto desde = [] { return observabilidad::Leer().colaPendienteDesdeNs; };
  auto ns = [](auto t) { return std::chrono::nanoseconds(t.time_since_epoch()).count(); };
  const auto t0 = std::chrono::steady_clock::now();
  conteo.ActualizarSiToca(src, "flespi_1", retenidas, t0);  // not met yet: pending like any other
  EXPECT_EQ(observabilidad::Leer().colaPendientes, 3);
  EXPECT_EQ(desde(), ns(t0));

  for (int64_t id : {a, b, c}) retenidas.Anotar(id, Desenlace::FalloDeLaFila, servicio::Firma{.paso = 1});
  const int64_t d = Enqueue(src, "{}");
  const auto t1 = t0 + servicio::kIntervaloPendientes;
  conteo.ActualizarSiToca(src, "flespi_1", retenidas, t1);
  EXPECT_EQ(observabilidad::Leer().colaPendientes, 1);
  EXPECT_EQ(desde(), ns(t1));  // the row behind them, first seen now; not the held rows' t0

  MustExec(src, fmt::format("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id = {}", d));
  conteo.ActualizarSiToca(src, "flespi_1", retenidas, t1 + servicio::kIntervaloPendientes);
  EXPECT_EQ(observabilidad::Leer().colaPendientes, 0);
  EXPECT_EQ(desde(), observabilidad::kColaVacia);  // only held rows: nothing waits for the service
}

// The highest processed id, below which an earlier run met every pending row.
TEST_F(Pendientes, HighestProcessedIdComesFromTheFlagIndex) {
  EXPECT_EQ(servicio::MayorIdProcesado(src, "flespi_1").value(), std::nullopt);
  const int64_t a = Enqueue(src, "{}");
  const int64_t b = Enqueue(src, "{}");
  Enqueue(src, "{roto");
  EXPECT_EQ(servicio::MayorIdProcesado(src, "flespi_1").value(), std::nullopt);
  MustExec(src, fmt::format("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id IN ({}, {})", a, b));
  EXPECT_EQ(servicio::MayorIdProcesado(src, "flespi_1").value(), b);
}

}  // namespace
