// Every statement the service sends reads the tables that grow (the queue, the history tables, the last
// positions, the integration reports, the alerts) and the lookup tables a fleet fills with thousands of rows
// through a key. The service drains a queue that takes every path of the pipeline against the deployment
// schema (sql/schema.sql) with realistic amounts of other rows; each statement the server received is then
// run again under EXPLAIN, and a full table or index scan fails the test.
#include <signal.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helper/historico.hpp"
#include "helper/tablas_historico.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::Column;
using testsupport::MustExec;
using testsupport::Scalar;

namespace {

// A statement kind by the start of its text (blanks collapsed), and the tables it must read through a
// key, as EXPLAIN names them (aliases for joins; LOG_ stands for every history table). Statements that
// read no table (inserts without a select, CREATE TABLE, GET_LOCK and the like) list none.
struct Case {
  const char* name;
  const char* database;  // the role's database the statement runs in
  const char* start;
  std::set<std::string> reads;
};
const std::vector<Case> kStatements = {
    {"pending ids", "flespi_origen", "SELECT id FROM flespi_1 WHERE", {"flespi_1"}},
    {"row lengths", "flespi_origen", "SELECT id, LENGTH(json_data) FROM flespi_1 WHERE id IN", {"flespi_1"}},
    {"row texts", "flespi_origen", "SELECT id, LENGTH(json_data), IF(LENGTH(json_data) <=", {"flespi_1"}},
    {"duplicate check", "flespi_destino", "SELECT 1 FROM `LOG_", {"LOG_"}},
    {"stored message", "flespi_destino", "SELECT Reporte_Completo, Reporte_Evento, Reporte_EventoDescripcion", {"LOG_"}},
    {"duplicate deletion", "flespi_origen", "DELETE FROM flespi_1 WHERE id =", {"flespi_1"}},
    {"event number of a report code", "flespi_origen", "SELECT modrep_numeroevento FROM modelos_reportes", {"modelos_reportes"}},
    {"event numbers of the inputs", "flespi_origen", "SELECT id, valor, evento, CASE valor", {"traduccion_subtrama"}},
    {"event text and alarm flag", "flespi_alerta", "SELECT DispConf_Texto, dispconf_alarma FROM dispositivos_configuracion",
     {"dispositivos_configuracion"}},
    // With ultima_posicion's unique key (as in the deployment schema) a last position is one upsert; the
    // existence check and the update without the key read the table through that same column.
    {"last position", "flespi_destino", "INSERT INTO ultima_posicion", {}},
    // The late write of a message found stored takes the locking check and a conditional update, key or not.
    {"last position's check", "flespi_destino", "SELECT 1 FROM ultima_posicion WHERE Reporte_IdDisp", {"ultima_posicion"}},
    {"late last position", "flespi_destino", "UPDATE ultima_posicion SET", {"ultima_posicion"}},
    {"history table", "flespi_destino", "CREATE TABLE IF NOT EXISTS `LOG_", {}},
    {"history row", "flespi_destino", "INSERT IGNORE INTO `LOG_", {}},
    {"integrating company", "flespi_alerta", "SELECT d.AsigIntIdEmpresa FROM gps.dispositivos", {"a", "b", "c", "d"}},
    {"integration report exists", "flespi_destino", "SELECT idreporte FROM gps_reportes.reportes_integracion", {"reportes_integracion"}},
    {"integration report", "flespi_destino", "INSERT INTO gps_reportes.reportes_integracion", {}},
    {"alert exists", "flespi_alerta", "SELECT 1 FROM flespi_alerta.alertas", {"alertas"}},
    {"alert", "flespi_alerta", "INSERT INTO flespi_alerta.alertas", {}},
    {"batch update", "flespi_origen", "UPDATE flespi_1 SET proceso_parseado = 1 WHERE id IN", {"flespi_1"}},
    // A batch as sets: each lookup for every record at once, the writes as multi-row statements.
    {"duplicate checks", "flespi_destino", "(SELECT 1 FROM `LOG_", {"LOG_"}},
    {"stored messages", "flespi_destino", "(SELECT Reporte_Completo, Reporte_Evento, Reporte_EventoDescripcion",
     {"LOG_"}},
    {"last positions' checks", "flespi_destino", "(SELECT 1 FROM ultima_posicion WHERE Reporte_IdDisp", {"ultima_posicion"}},
    {"stored alerts", "flespi_alerta", "(SELECT 1 FROM flespi_alerta.alertas", {"alertas"}},
    {"event numbers of report codes", "flespi_origen", "(SELECT modrep_numeroevento FROM modelos_reportes", {"modelos_reportes"}},
    {"event texts and alarm flags", "flespi_alerta", "SELECT p.lugar_, c.DispConf_Texto, c.dispconf_alarma FROM (SELECT", {"c"}},
    {"event numbers of many messages' inputs", "flespi_origen", "(SELECT id, valor, evento, CASE valor", {"traduccion_subtrama"}},
    // The companies of a batch's devices as one join, driven by a derived table of the devices' places (the
    // event texts and alarm flags above alike).
    {"integrating companies", "flespi_alerta", "SELECT p.lugar_, d.AsigIntIdEmpresa FROM (SELECT", {"a", "b", "c", "d"}},
    {"integration reports exist", "flespi_destino", "(SELECT idreporte FROM gps_reportes.reportes_integracion", {"reportes_integracion"}},
    {"duplicates deletion", "flespi_origen", "DELETE FROM flespi_1 WHERE id IN", {"flespi_1"}},
    {"backlog count", "flespi_origen", "SELECT COUNT(*), MIN(id), MAX(id) FROM flespi_1 WHERE proceso_parseado = 0", {"flespi_1"}},
};

// Statements of the test itself carry this comment and are left out.
constexpr const char* kPropia = "/* prueba */";

// A set lookup's parts carry their place as a first column ("(SELECT 12 AS lugar_, ..."): it is left out,
// so that the statement is known by the lookup it repeats.
std::string SinLugar(std::string sql) {
  const std::string marca = " AS lugar_, ";
  for (size_t at = sql.find(marca); at != std::string::npos; at = sql.find(marca)) {
    const size_t inicio = sql.rfind("(SELECT ", at);
    if (inicio == std::string::npos) break;
    sql.erase(inicio + 8, at + marca.size() - (inicio + 8));
  }
  return sql;
}

std::string Compacta(const std::string& sql) {
  std::string out;
  for (char c : sql) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

class Explain : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    src = testsupport::Open(testsupport::kSrcDatabase);
    dst = testsupport::Open(testsupport::kDstDatabase);
  }
  void TearDown() override { MustExec(src, "SET GLOBAL general_log = 0"); }

  // Thousands of other devices' rows in every table, so that the server plans as it does in a fleet.
  void Poblar() {
    const char* relleno[] = {
        "INSERT INTO flespi_origen.flespi_1 (json_data, proceso_parseado) SELECT '{}', 1 FROM seq_1_to_5000",
        "INSERT INTO flespi_origen.modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
        "SELECT CONCAT('R', seq), seq % 90, NOW() - INTERVAL seq MINUTE FROM seq_1_to_3000",
        "INSERT INTO flespi_origen.traduccion_subtrama (tipo_trama, entrada, valor, evento) "
        "SELECT CONCAT('T', seq DIV 8), CONCAT('din.', seq % 4 + 1), seq % 2, seq % 90 FROM seq_1_to_3000",
        "INSERT INTO flespi_alerta.dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
        "DispConf_Texto, dispconf_alarma) SELECT CONCAT('otro-', seq DIV 20), seq % 20, 'Texto', seq % 2 "
        "FROM seq_1_to_5000",
        "INSERT INTO gps.dispositivos (Disp_ID) SELECT CONCAT('otro-', seq) FROM seq_1_to_5000",
        "INSERT INTO gps.moviles (Movil_Estado) SELECT 1 FROM seq_1_to_5000",
        "INSERT INTO gps.asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, AsigDisp_Estado) "
        "SELECT seq, seq, 1 FROM seq_1_to_5000",
        "INSERT INTO gps.asignacion_integracion (AsigIntIdMovil, AsigIntIdEmpresa) "
        "SELECT seq, IF(seq % 3 = 0, 'EMP-1', NULL) FROM seq_1_to_5000",
        "INSERT INTO flespi_destino.ultima_posicion (Reporte_IdDisp) SELECT CONCAT('otro-', seq) FROM seq_1_to_5000",
        "INSERT INTO gps_reportes.reportes_integracion (Reporte_IdDisp, Reporte_NroMensaje) "
        "SELECT CONCAT('otro-', seq DIV 10), seq FROM seq_1_to_5000",
        "INSERT INTO flespi_alerta.alertas (Alerta_DispID) SELECT CONCAT('otro-', seq DIV 10) FROM seq_1_to_5000",
        "INSERT INTO flespi_destino.`LOG_exp-1` (Reporte_IdDisp, Reporte_NroMensaje, Reporte_FechaServidor) "
        "SELECT 'exp-1', seq + 100000, NOW() FROM seq_1_to_5000",
    };
    ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst, "LOG_exp-1").has_value());
    for (const char* sql : relleno) MustExec(src, sql);
    MustExec(src, "ANALYZE TABLE flespi_origen.flespi_1, flespi_origen.modelos_reportes, "
                  "flespi_origen.traduccion_subtrama, flespi_alerta.dispositivos_configuracion, gps.dispositivos, "
                  "gps.moviles, gps.asignacion_dispositivo, gps.asignacion_integracion, "
                  "flespi_destino.ultima_posicion, gps_reportes.reportes_integracion, flespi_alerta.alertas, "
                  "flespi_destino.`LOG_exp-1`");
  }

  // A queue that takes every path: a report code with its event, alarm and integrating company; the same
  // message again (a duplicate, whose report and alert are looked for before its deletion); a new device whose event comes from a digital input; an undecodable row.
  void Encolar() {
    testsupport::AsignarEmpresaIntegradora(src, "exp-1", "EMP-9");
    MustExec(src, "INSERT INTO flespi_destino.ultima_posicion (Reporte_IdDisp) VALUES ('exp-1')");
    MustExec(src, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                  "VALUES ('ALR', '91', NOW())");
    MustExec(src, "INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES ('DIN', 'din.2', 1, '92')");
    MustExec(src, "INSERT INTO flespi_alerta.dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                  "DispConf_Texto, dispconf_alarma) VALUES ('exp-1', 91, 'Alarma', 1), ('exp-2', 92, 'Puerta', 0)");
    const char* mensajes[] = {
        R"({"ident":"exp-1","record.seqnum":7,"report.code":"ALR","position.timestamp":1700000000})",
        R"({"ident":"exp-1","record.seqnum":7,"report.code":"ALR","position.timestamp":1700000000})",
        R"({"ident":"exp-2","record.seqnum":3,"report.code":"DIN","din.2":true,"position.timestamp":1700000100})",
        R"({"ident":)",
    };
    for (const char* m : mensajes) testsupport::Enqueue(src, m);
  }

  plataforma::DB src, dst;
};

TEST_F(Explain, EveryStatementTheServiceSendsReadsGrowingAndLookupTablesThroughAKey) {
  Poblar();
  Encolar();
  MustExec(src, "SET GLOBAL log_output = 'TABLE'");
  MustExec(src, "TRUNCATE TABLE mysql.general_log");
  MustExec(src, "SET GLOBAL general_log = 1");
  {
    testsupport::ServicioProceso svc;
    svc.Start();
    const std::string pendientes =
        std::string("SELECT ") + kPropia + " COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0 AND id > 5000";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Scalar(src, pendientes) == "1"; }, 30s)) << svc.RawLog();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Scalar(src, std::string("SELECT ") + kPropia + " COUNT(*) FROM flespi_alerta.alertas WHERE Alerta_DispID = 'exp-1'") == "1"; }, 10s));
    // One message at a time: a batch of one record takes the record-by-record steps. A new message of a
    // device with a last position, the stored message again, a device without one, an event from an input.
    const char* solos[] = {
        R"({"ident":"exp-1","record.seqnum":8,"report.code":"ALR","position.timestamp":1700000200})",
        R"({"ident":"exp-1","record.seqnum":7,"report.code":"ALR","position.timestamp":1700000000})",
        R"({"ident":"exp-3","record.seqnum":1,"report.code":"ALR","position.timestamp":1700000300})",
        R"({"ident":"exp-2","record.seqnum":4,"report.code":"DIN","din.2":true,"position.timestamp":1700000400})",
    };
    for (const char* m : solos) {
      ASSERT_TRUE(src->Exec(std::string("INSERT ") + kPropia + " INTO flespi_1 (json_data, proceso_parseado) VALUES (?, 0)",
                            {plataforma::Value::Text(m)}));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return Scalar(src, pendientes) == "1"; }, 30s)) << svc.RawLog();
    }
    // A batch as sets with a stored alarm message in it, twice: the stored messages and alerts are looked
    // up too, and both rows leave the queue together.
    ASSERT_TRUE(src->Exec(std::string("INSERT ") + kPropia +
                              " INTO flespi_1 (json_data, proceso_parseado) VALUES (?, 0), (?, 0), (?, 0)",
                          {plataforma::Value::Text(solos[1]), plataforma::Value::Text(solos[1]),
                           plataforma::Value::Text(R"({"ident":"exp-3","record.seqnum":2,"report.code":"ALR","position.timestamp":1700000500})")}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Scalar(src, pendientes) == "1"; }, 30s)) << svc.RawLog();
    EXPECT_EQ(svc.Stop(SIGTERM), 0);
  }
  MustExec(src, "SET GLOBAL general_log = 0");

  // Statements as the server ran them, parameters in place, each with the database it ran in.
  const auto sent = Column(src, "SELECT DISTINCT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE "
                                "command_type IN ('Query', 'Execute') AND argument NOT LIKE '%/* prueba */%'");
  std::map<std::string, plataforma::DB> pools;
  for (const char* database : {"flespi_origen", "flespi_destino", "flespi_alerta"}) {
    pools[database] = testsupport::Open(database);
  }
  std::map<std::string, int> seen;
  for (const auto& raw : sent) {
    const std::string sql = SinLugar(Compacta(raw));
    const Case* kind = nullptr;
    for (const auto& c : kStatements) {
      if (sql.starts_with(c.start)) kind = &c;
    }
    // The service's own session set-up and pool checks, and anything else that names no table, need no key.
    const bool otro = kind == nullptr;
    if (kind != nullptr) ++seen[kind->name];
    if (sql.starts_with("CREATE ") || sql.starts_with("SET ") || sql.starts_with("SHOW ") ||
        sql == "START TRANSACTION" || sql == "COMMIT" ||
        sql == "ROLLBACK") {
      continue;
    }
    // The catalogue of history tables, read once at start-up and again only after a table was found
    // missing: the server lists the schema's table names from its directory without opening a table
    // (EXPLAIN says "Skip_open_table; Scanned 1 database"), which EXPLAIN still shows as type ALL.
    if (sql == helper::kCatalogoTablasHistorico) {
      ++seen["history table catalogue"];
      continue;
    }

    // A statement this guard does not know is explained in whichever database knows its tables.
    plataforma::Result<std::vector<plataforma::Row>> plan = plataforma::Fail("not explained");
    for (const auto& [database, db] : pools) {
      if (kind != nullptr && database != kind->database) continue;
      plan = db->Query("EXPLAIN " + sql);
      if (plan) break;
    }
    ASSERT_TRUE(plan.has_value()) << sql << "\n" << plan.error().message;
    std::set<std::string> read;
    for (const auto& row : *plan) {
      // id, select_type, table, type, possible_keys, key, ...
      const std::string selectType = row.Text(1).value_or("");
      if (row.IsNull(2) || selectType == "INSERT" || selectType == "UNION RESULT") continue;
      std::string table = *row.Text(2);
      // A derived table of the statement's own bound values (a batch's places) is read whole by design.
      if (table.starts_with("<derived")) continue;
      if (table.starts_with("LOG_")) table = "LOG_";
      read.insert(table);
      const std::string type = row.Text(3).value_or("");
      EXPECT_TRUE(type != "ALL" && type != "index" && !row.IsNull(5))
          << "full scan of " << table << " (type " << type << ") by: " << sql;
    }
    if (otro) {
      EXPECT_TRUE(read.empty()) << "a statement this guard does not know reads " << *read.begin()
                                << ": add it to kStatements: " << sql;
    } else {
      EXPECT_EQ(read, kind->reads) << kind->name << ": " << sql;
    }
  }
  for (const auto& c : kStatements) EXPECT_GT(seen[c.name], 0) << "the queue never took the path of: " << c.name;
  EXPECT_GT(seen["history table catalogue"], 0);
}

}  // namespace
