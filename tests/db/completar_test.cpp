// Interrupted records against the real server: a message already in its device's history gets what its
// first try left unwritten (the integration report, the alert) before its queue row is deleted, and a
// resend of a complete message writes nothing. A lookup the server cannot answer stops the record before
// its first write; a report or alert step it cannot answer leaves the row unflagged for completion; any
// other failure keeps the fixed values and the record goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "helper/historico.hpp"
#include "modelos/flespi_data.hpp"
#include "servicio/lote.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

namespace {

using servicio::CursorCola;
using servicio::FilasRetenidas;
using servicio::Pasada;
using testsupport::MustExec;
using testsupport::Scalar;

// Report code PAN is event 9; an alarm for every device configured here.
std::string Mensaje(const std::string& ident, int64_t seq) {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"report.code":"PAN","position.timestamp":{}}})", ident,
                     seq, 1700000000 + seq * 30);
}

class Completar : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    Abrir(testsupport::Settings(testsupport::kAlertDatabase).port);
    alertaCfg.Database = testsupport::kAlertDatabase;
    MustExec(conns.srcDB, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                          "VALUES ('PAN', '9', NOW())");
    testsupport::AsignarEmpresaIntegradora(conns.alertaDB, "cmp-int", "EMP-1");
    for (const char* ident : {"cmp-int", "cmp-solo"}) {
      MustExec(conns.alertaDB, fmt::format("INSERT INTO dispositivos_configuracion (dispconf_dispid, "
                                           "DispConf_NroEvento, DispConf_Texto, dispconf_alarma) "
                                           "VALUES ('{}', 9, 'Panico', 1)",
                                           ident));
    }
  }

  // The service's three pools; the alert role's on `puertoAlerta`.
  void Abrir(const std::string& puertoAlerta) {
    conns.srcDB = testsupport::Open(testsupport::kSrcDatabase);
    conns.dstDB = testsupport::Open(testsupport::kDstDatabase);
    auto cfg = testsupport::Settings(testsupport::kAlertDatabase);
    cfg.port = puertoAlerta;
    auto pool = plataforma::Pool::Open(cfg);
    ASSERT_TRUE(pool.has_value());
    conns.alertaDB = *pool;
  }

  // The device's history emptied; the table stays, as the service remembers the tables it made.
  void Vaciar(const std::string& tabla) {
    ASSERT_TRUE(helper::CrearTablaSiNoExiste(*conns.dstDB, tabla).has_value());
    MustExec(conns.dstDB, "DELETE FROM " + plataforma::QuoteIdentifier(tabla));
  }

  // One pass of the batch worker over the whole queue.
  void Pasar() {
    Pasada pasada;
    servicio::ProcesarLote(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, CursorCola{});
  }

  std::string Contar(const std::string& sql) { return Scalar(conns.srcDB, sql); }
  std::string Historico(const std::string& ident) {
    return Contar(fmt::format("SELECT COUNT(*) FROM flespi_destino.`LOG_{}`", ident));
  }
  std::string Informes(const std::string& ident) {
    return Contar(fmt::format("SELECT COUNT(*) FROM gps_reportes.reportes_integracion WHERE Reporte_IdDisp = '{}'",
                              ident));
  }
  std::string Alertas(const std::string& ident) {
    return Contar(fmt::format("SELECT COUNT(*) FROM flespi_alerta.alertas WHERE Alerta_DispID = '{}'", ident));
  }
  std::string Cola(int64_t id) {
    return Contar(fmt::format("SELECT COALESCE(MAX(proceso_parseado), -1) FROM flespi_1 WHERE id = {}", id));
  }

  servicio::Conexiones conns;
  servicio::DBConfig alertaCfg;
  FilasRetenidas retenidas{"flespi_1"};
};

TEST_F(Completar, MessageAlreadyStoredGetsWhatItsFirstTryLeftUnwrittenAndLeavesTheQueue) {
  struct Case {
    const char* name;
    const char* ident;
    bool borrarInforme;  // the first try was cut before its report
    bool borrarAlerta;   // ... before its alert
    const char* linea;   // the completion's line; empty: none
    const char* informes;
    const char* alertas;
  };
  const Case cases[] = {
      {"report missing", "cmp-int", true, false, "Mensaje 5 completado en LOG_cmp-int: reporte de integración", "1",
       "1"},
      {"alert missing", "cmp-int", false, true, "Mensaje 5 completado en LOG_cmp-int: alerta", "1", "1"},
      {"both missing", "cmp-int", true, true, "Mensaje 5 completado en LOG_cmp-int: reporte de integración, alerta",
       "1", "1"},
      {"neither missing: a resend", "cmp-int", false, false, "", "1", "1"},
      {"a device that does not integrate, alert missing", "cmp-solo", false, true,
       "Mensaje 5 completado en LOG_cmp-solo: alerta", "0", "1"},
      {"a device that does not integrate, nothing missing", "cmp-solo", false, false, "", "0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(conns.srcDB, "DELETE FROM flespi_1");
    Vaciar("LOG_" + std::string(c.ident));
    MustExec(conns.dstDB, "DELETE FROM gps_reportes.reportes_integracion");
    MustExec(conns.alertaDB, "DELETE FROM alertas");
    const int64_t primera = testsupport::Enqueue(conns.srcDB, Mensaje(c.ident, 5));
    Pasar();
    ASSERT_EQ(Cola(primera), "1");
    if (c.borrarInforme) MustExec(conns.dstDB, "DELETE FROM gps_reportes.reportes_integracion");
    if (c.borrarAlerta) MustExec(conns.alertaDB, "DELETE FROM alertas");

    const int64_t otra = testsupport::Enqueue(conns.srcDB, Mensaje(c.ident, 5));
    testsupport::LogCapture log;
    Pasar();
    EXPECT_EQ(Cola(otra), "-1") << "deleted as a duplicate";
    EXPECT_EQ(Historico(c.ident), "1");
    EXPECT_EQ(Informes(c.ident), c.informes);
    EXPECT_EQ(Alertas(c.ident), c.alertas);
    size_t completadas = 0;
    for (const auto& l : log.Lines()) completadas += l.starts_with("Mensaje 5 completado");
    EXPECT_EQ(completadas, *c.linea ? 1u : 0u);
    if (*c.linea) {
      EXPECT_TRUE(log.Contains(c.linea));
    }
  }
}

TEST_F(Completar, HistoryInsertIgnoredByTheUniqueKeyIsTakenAsStoredByAnotherWriter) {
  // Another writer stores the same message between the duplicate check and the history insert: its row
  // is not committed yet when the check reads, and is when the insert meets it in the unique key.
  // A first message makes the device's table one that this process has ensured, so that no CREATE of it
  // waits for the other writer's transaction.
  testsupport::Enqueue(conns.srcDB, Mensaje("cmp-int", 4));
  Pasar();
  ASSERT_EQ(Historico("cmp-int"), "1");
  auto pool = plataforma::Pool::Open(testsupport::Settings(testsupport::kDstDatabase));
  ASSERT_TRUE(pool.has_value());
  plataforma::DB otro = *pool;
  otro->SetMaxOpenConns(1);  // one session: the transaction and its commit travel on the same connection
  otro->SetMaxIdleConns(1);
  MustExec(otro, "START TRANSACTION");
  // The other writer stores this same message: a try of it that another instance made.
  modelos::FlespiData mensaje;
  ASSERT_EQ(modelos::DecodeFlespiData(Mensaje("cmp-int", 5), mensaje), "");
  // What a try stores of it: its re-encoding and its event (report code PAN is event 9).
  ASSERT_TRUE(otro->Exec("INSERT INTO `LOG_cmp-int` (Reporte_IdDisp, Reporte_NroMensaje, Reporte_Completo, "
                         "Reporte_Evento, Reporte_EventoDescripcion) VALUES ('cmp-int', '5', ?, '9', 'Panico')",
                         {plataforma::Value::Text(modelos::EncodeFlespiData(mensaje))}));

  const int64_t id = testsupport::Enqueue(conns.srcDB, Mensaje("cmp-int", 5));
  testsupport::LogCapture log;
  std::thread pasada([&] { Pasar(); });
  // The insert cannot end while the other writer's row is uncommitted: once it runs, the duplicate check
  // before it has missed that row.
  const bool espera = testsupport::WaitUntil(
      [&] {
        return Contar("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                      "WHERE INFO LIKE 'INSERT IGNORE INTO `LOG_cmp-int`%'") != "0";
      },
      std::chrono::seconds(20));
  MustExec(otro, "COMMIT");
  pasada.join();
  ASSERT_TRUE(espera) << "the history insert never met the other writer's row";

  EXPECT_EQ(Historico("cmp-int"), "2");
  EXPECT_EQ(Contar("SELECT Reporte_PC IS NULL FROM flespi_destino.`LOG_cmp-int` WHERE Reporte_NroMensaje = '5'"), "1")
      << "the other writer's row";
  EXPECT_EQ(Cola(id), "-1") << "deleted as a duplicate, not flagged";
  EXPECT_EQ(Informes("cmp-int"), "2");
  EXPECT_EQ(Alertas("cmp-int"), "2");
  EXPECT_TRUE(log.Contains("Mensaje 5 completado en LOG_cmp-int: reporte de integración, alerta"));
}

TEST_F(Completar, LookupTheServerCannotAnswerStopsTheRecordBeforeItsFirstWrite) {
  // Nothing listens on port 1: every statement of the alert role meets a refused connection.
  Abrir("1");
  const int64_t id = testsupport::Enqueue(conns.srcDB, Mensaje("cmp-int", 5));
  testsupport::LogCapture log;
  Pasar();
  EXPECT_EQ(Cola(id), "0") << "left unflagged, to be taken again whole";
  EXPECT_EQ(Historico("cmp-int"), "0");
  EXPECT_EQ(Contar("SELECT COUNT(*) FROM flespi_destino.ultima_posicion"), "0");
  size_t lineas = 0;
  for (const auto& l : log.Lines()) lineas += l.starts_with("Error resolviendo evento para cmp-int: ");
  EXPECT_EQ(lineas, 1u);

  // The server answers again: the record is taken from the start and stored complete.
  Abrir(testsupport::Settings(testsupport::kAlertDatabase).port);
  Pasar();
  EXPECT_EQ(Cola(id), "1");
  EXPECT_EQ(Historico("cmp-int"), "1");
  EXPECT_EQ(Informes("cmp-int"), "1");
  EXPECT_EQ(Alertas("cmp-int"), "1");
}

// Moves a table out of the way for one test and always puts it back.
class TablaApartada {
 public:
  TablaApartada(plataforma::DB db, std::string tabla) : db_(std::move(db)), tabla_(std::move(tabla)) {
    MustExec(db_, fmt::format("RENAME TABLE {0} TO {0}_aparte", tabla_));
  }
  ~TablaApartada() { MustExec(db_, fmt::format("RENAME TABLE {0}_aparte TO {0}", tabla_)); }

 private:
  plataforma::DB db_;
  std::string tabla_;
};

TEST_F(Completar, LookupFailingForAnotherReasonKeepsTheFixedValuesAndTheRecordGoesOn) {
  struct Case {
    const char* tabla;   // moved away: its lookup fails with "doesn't exist"
    const char* evento;  // the history row's event text
    const char* informes;
    const char* alertas;
    const char* linea;   // the step's line, at the start
  };
  const Case cases[] = {
      {"gps.asignacion_integracion", "Panico", "0", "1", "No se encontró empresa integradora para cmp-int: "},
      {"flespi_alerta.dispositivos_configuracion", "EVENTO SIN CODIFICAR", "1", "0",
       "Error procesando alertas para cmp-int: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tabla);
    MustExec(conns.srcDB, "DELETE FROM flespi_1");
    Vaciar("LOG_cmp-int");
    MustExec(conns.dstDB, "DELETE FROM gps_reportes.reportes_integracion");
    MustExec(conns.alertaDB, "DELETE FROM alertas");
    const int64_t id = testsupport::Enqueue(conns.srcDB, Mensaje("cmp-int", 5));
    testsupport::LogCapture log;
    {
      TablaApartada apartada(conns.srcDB, c.tabla);
      Pasar();
    }
    EXPECT_EQ(Cola(id), "1");
    EXPECT_EQ(Historico("cmp-int"), "1");
    EXPECT_EQ(Contar("SELECT Reporte_EventoDescripcion FROM flespi_destino.`LOG_cmp-int`"), c.evento);
    EXPECT_EQ(Informes("cmp-int"), c.informes);
    EXPECT_EQ(Alertas("cmp-int"), c.alertas);
    size_t lineas = 0;
    for (const auto& l : log.Lines()) lineas += l.starts_with(c.linea) && l.find("doesn't exist") != std::string::npos;
    EXPECT_EQ(lineas, 1u) << c.linea;
  }
}

// Another session holds a lock on the alert table's end, so every alert insert waits, and runs out of its
// (shortened) lock wait: a passing failure after the history row.
class AlertaBloqueada : public Completar {
 protected:
  void SetUp() override {
    Completar::SetUp();
    MustExec(conns.srcDB, "SET GLOBAL innodb_lock_wait_timeout = 1");
    // The service's pools again, so that their sessions start with the short wait.
    Abrir(testsupport::Settings(testsupport::kAlertDatabase).port);
    auto pool = plataforma::Pool::Open(testsupport::Settings(testsupport::kAlertDatabase));
    ASSERT_TRUE(pool.has_value());
    cerrojo = *pool;
    cerrojo->SetMaxOpenConns(1);  // one session: the lock and its release travel on the same connection
    cerrojo->SetMaxIdleConns(1);
    MustExec(cerrojo, "START TRANSACTION");
    ASSERT_TRUE(cerrojo->Query("SELECT * FROM alertas FOR UPDATE").has_value());
  }
  void TearDown() override {
    if (cerrojo) (void)cerrojo->Exec("ROLLBACK");
    MustExec(conns.srcDB, "SET GLOBAL innodb_lock_wait_timeout = DEFAULT");
  }
  plataforma::DB cerrojo;
};

TEST_F(AlertaBloqueada, AlertStepTheServerCannotAnswerLeavesTheRowForCompletion) {
  const int64_t id = testsupport::Enqueue(conns.srcDB, Mensaje("cmp-int", 5));
  testsupport::LogCapture log;
  Pasar();
  EXPECT_EQ(Cola(id), "0") << "stored, but left unflagged";
  EXPECT_EQ(Historico("cmp-int"), "1");
  EXPECT_EQ(Informes("cmp-int"), "1");
  EXPECT_EQ(Alertas("cmp-int"), "0");
  size_t lineas = 0;
  for (const auto& l : log.Lines()) {
    lineas += l.starts_with("Error procesando alertas para cmp-int: ") && l.find("Lock wait timeout") != std::string::npos;
  }
  EXPECT_EQ(lineas, 1u);

  MustExec(cerrojo, "ROLLBACK");
  log.Clear();
  Pasar();
  EXPECT_EQ(Cola(id), "-1") << "completed, then deleted as a duplicate";
  EXPECT_EQ(Historico("cmp-int"), "1");
  EXPECT_EQ(Informes("cmp-int"), "1");
  EXPECT_EQ(Alertas("cmp-int"), "1");
  EXPECT_TRUE(log.Contains("Mensaje 5 completado en LOG_cmp-int: alerta"));
}

}  // namespace
