// History tables that exist are never sent a CREATE TABLE: after a restart the service learns them from one
// read of the catalogue and creates only the missing ones, names compared as the server compares them; a
// table found missing by a statement is made again after the catalogue is read again. Counted with the
// server's own Com_create_table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/tablas_historico.hpp"
#include "modelos/flespi_data.hpp"
#include "observabilidad/metrics.hpp"
#include "servicio/pasada.hpp"
#include "servicio/pipeline.hpp"
#include "test_db.hpp"

namespace {

using testsupport::MustExec;
using testsupport::Scalar;

class CatalogoTablas : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    testsupport::AbrirDespliegue(conns, alertaCfg);
  }

  // CREATE TABLE statements the server has run, from every session.
  int64_t Creates() {
    return std::stoll(Scalar(conns.dstDB, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                          "WHERE VARIABLE_NAME = 'COM_CREATE_TABLE'"));
  }
  bool Existe(const std::string& tabla) {
    return Scalar(conns.dstDB, fmt::format("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                                           "DATABASE() AND TABLE_NAME = '{}'", tabla)) == "1";
  }

  // One message of each device, queued and processed as one batch (as sets), or each as a batch of its
  // own (record by record).
  void Procesar(const std::vector<std::string>& idents, int seq, bool enLote) {
    std::vector<servicio::QueuedRecord> registros;
    for (const auto& ident : idents) {
      servicio::QueuedRecord rec;
      rec.RawJSON = fmt::format(R"({{"ident":"{}","record.seqnum":{},"position.timestamp":{}}})", ident, seq,
                                1700000000 + seq);
      rec.RecordID = testsupport::Enqueue(conns.srcDB, rec.RawJSON);
      rec.Ident = ident;
      registros.push_back(std::move(rec));
    }
    auto correr = [&](std::vector<servicio::QueuedRecord> recs) {
      servicio::Grouped grouped;
      for (auto& r : recs) grouped.Add(std::move(r));
      servicio::Pasada pasada;
      servicio::FilasRetenidas retenidas("flespi_1");
      servicio::ProcesarGrupos(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, grouped);
    };
    if (enLote) {
      correr(std::move(registros));
    } else {
      for (auto& r : registros) correr({std::move(r)});
    }
  }

  servicio::Conexiones conns;
  servicio::DBConfig alertaCfg;
  testsupport::LogCapture log;
};

TEST_F(CatalogoTablas, ARestartSendsNoCreateTableForTablesThatExistAndCreatesTheMissingOne) {
  for (bool enLote : {true, false}) {
    SCOPED_TRACE(enLote ? "batch as sets" : "record by record");
    testsupport::ResetDeployment();
    Procesar({"cat-a", "cat-b", "cat-c"}, 1, enLote);
    ASSERT_TRUE(Existe("LOG_cat-a") && Existe("LOG_cat-b") && Existe("LOG_cat-c"));

    testsupport::OlvidarTablas();  // the restart
    const int64_t antes = Creates();
    const auto m0 = observabilidad::Leer();
    Procesar({"cat-a", "cat-b", "cat-c", "cat-nuevo"}, 2, enLote);
    EXPECT_EQ(Creates() - antes, 1) << "one CREATE TABLE, for the new device's table";
    EXPECT_EQ(observabilidad::Leer().tablasHistoricoCreadas - m0.tablasHistoricoCreadas, 1u);
    EXPECT_TRUE(Existe("LOG_cat-nuevo"));
    EXPECT_EQ(testsupport::Tablas().Estado().lecturasCatalogo, 1u);
    EXPECT_EQ(testsupport::Tablas().Estado().conocidas, 4u);
    for (const char* t : {"LOG_cat-a", "LOG_cat-b", "LOG_cat-c"}) {
      EXPECT_EQ(Scalar(conns.dstDB, fmt::format("SELECT COUNT(*) FROM `{}`", t)), "2") << t;
    }
    EXPECT_EQ(Scalar(conns.dstDB, "SELECT COUNT(*) FROM `LOG_cat-nuevo`"), "1");
    EXPECT_EQ(Scalar(conns.srcDB, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), "0");

    // Known now: the next batch sends no CREATE TABLE and reads no catalogue.
    const int64_t luego = Creates();
    Procesar({"cat-a", "cat-nuevo"}, 3, enLote);
    EXPECT_EQ(Creates(), luego);
    EXPECT_EQ(testsupport::Tablas().Estado().lecturasCatalogo, 1u);
  }
}

TEST_F(CatalogoTablas, ATableFoundMissingIsMadeAgainAfterOneMoreReadOfTheCatalogue) {
  for (const char* t : {"LOG_falta-a", "LOG_falta-b"}) ASSERT_TRUE(testsupport::Tablas().Asegurar(conns.dstDB, t));
  MustExec(conns.dstDB, "DROP TABLE `LOG_falta-a`");
  const int64_t antes = Creates();
  // The process has not heard yet: it still takes the table to exist.
  ASSERT_TRUE(testsupport::Tablas().Asegurar(conns.dstDB, "LOG_falta-a"));
  EXPECT_EQ(Creates(), antes);
  EXPECT_FALSE(Existe("LOG_falta-a"));

  // A statement on history tables that fails otherwise says nothing about the table; one that finds a table
  // missing (1146) does.
  helper::SentenciasHistorico historicos(*conns.dstDB, testsupport::Tablas());
  ASSERT_FALSE(historicos.QueryRow("SELECT 1 FROM `LOG_falta-b` WHERE no_such_column = 1", {}).has_value());
  const uint64_t lecturas = testsupport::Tablas().Estado().lecturasCatalogo;
  ASSERT_TRUE(testsupport::Tablas().Asegurar(conns.dstDB, "LOG_falta-a"));
  EXPECT_EQ(testsupport::Tablas().Estado().lecturasCatalogo, lecturas);
  auto falta = historicos.QueryRow("SELECT 1 FROM `LOG_falta-a`", {});
  ASSERT_FALSE(falta.has_value());
  ASSERT_EQ(falta.error().code, 1146u) << falta.error().message;
  ASSERT_TRUE(testsupport::Tablas().Asegurar(conns.dstDB, "LOG_falta-b"));  // listed again: nothing to make
  EXPECT_EQ(Creates(), antes);
  EXPECT_EQ(testsupport::Tablas().Estado().lecturasCatalogo, lecturas + 1);
  ASSERT_TRUE(testsupport::Tablas().Asegurar(conns.dstDB, "LOG_falta-a"));
  EXPECT_EQ(Creates(), antes + 1);
  EXPECT_TRUE(Existe("LOG_falta-a"));
  EXPECT_EQ(testsupport::Tablas().Estado().lecturasCatalogo, lecturas + 1);
}

TEST_F(CatalogoTablas, NamesAreComparedAsTheServerComparesThemAndOnlyHistoryTablesAreCounted) {
  ASSERT_EQ(Scalar(conns.dstDB, "SELECT @@lower_case_table_names"), "0") << "the test server's default";
  MustExec(conns.dstDB, "CREATE TABLE `LOG_Mayus` (x INT)");
  MustExec(conns.dstDB, "CREATE TABLE `LOGX_otra` (x INT)");
  MustExec(conns.dstDB, "CREATE TABLE `historial_otra` (x INT)");
  testsupport::OlvidarTablas();
  auto cuenta = testsupport::Tablas().Contar(conns.dstDB);
  ASSERT_TRUE(cuenta.has_value()) << cuenta.error().message;
  EXPECT_EQ(*cuenta, 1u);

  const int64_t antes = Creates();
  ASSERT_TRUE(testsupport::Tablas().Asegurar(conns.dstDB, "LOG_Mayus"));
  EXPECT_EQ(Creates(), antes);
  // Names are case-sensitive on this server: another device's table, made now.
  ASSERT_TRUE(testsupport::Tablas().Asegurar(conns.dstDB, "LOG_mayus"));
  EXPECT_EQ(Creates(), antes + 1);
  EXPECT_TRUE(Existe("LOG_mayus"));
  EXPECT_EQ(Scalar(conns.dstDB, "SELECT COUNT(*) FROM `LOG_Mayus`"), "0") << "left as it was";
  EXPECT_EQ(testsupport::Tablas().Estado().lecturasCatalogo, 1u);
  MustExec(conns.dstDB, "DROP TABLE `LOGX_otra`, `historial_otra`");
}

}  // namespace
