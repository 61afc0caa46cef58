// The record pipeline through the real binary and a real MariaDB: what each kind of message leaves in the
// queue, the history, the last positions, the integration reports and the alerts, and what /metrics counts.
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::Column;
using testsupport::Enqueue;
using testsupport::LeerMetricas;
using testsupport::MustExec;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

// Builds a queue row's JSON. The position time grows with `seq`, so a higher number is also a
// later fix and the last position should end on the highest one. `extra` holds ready-made members
// without a leading comma: ("dup", 5, "din":9) gives
// {"ident":"dup","record.seqnum":5,"position.timestamp":1700000005,"din":9}. Nothing is escaped,
// so `ident` must hold no quotes or backslashes.
std::string Mensaje(const std::string& ident, int64_t seq, const std::string& extra = "") {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"position.timestamp":{}{}}})", ident, seq,
                     1700000000 + seq, extra.empty() ? "" : "," + extra);
}

// Every test starts from a reset deployment and with the server's general log on, so it can check
// the statements the service sent as well as the rows they left. The log is server-wide: reading
// it through `src` also shows statements meant for the other databases.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    src = testsupport::Open(testsupport::kSrcDatabase);
    dst = testsupport::Open(testsupport::kDstDatabase);
    alerta = testsupport::Open(testsupport::kAlertDatabase);
    // The log must go to a table for `Sentencias` to query it. The truncation comes last, so that
    // statements of earlier tests and of the reset are not counted.
    MustExec(src, "SET GLOBAL log_output = 'TABLE'");
    MustExec(src, "SET GLOBAL general_log = 1");
    MustExec(src, "TRUNCATE TABLE mysql.general_log");
  }
  // The setting is global and outlives this connection, so without this the server would go on
  // logging after the test. It runs after a failed ASSERT too.
  void TearDown() override { MustExec(src, "SET GLOBAL general_log = 0"); }

  // Rows leave this count by being flagged or by being deleted, so zero alone does not tell which
  // of the two happened.
  std::string Pendientes() { return Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"); }
  // Waits until exactly `pendientes` rows are unflagged; tests with unusable rows pass how many
  // must stay behind. Messages have to be queued before the call, since an empty queue satisfies
  // the default at once. It says nothing of the metrics, which the tests wait for separately.
  bool Drenada(const std::string& pendientes = "0") {
    return WaitUntil([&] { return Pendientes() == pendientes; }, 30s);
  }
  // Statements the server received that begin with `prefix`, in order.
  std::vector<std::string> Sentencias(const std::string& prefix) {
    // A prepared statement is logged when prepared and again when executed; taking 'Query' and
    // 'Execute' but not 'Prepare' counts each run once. The prefix goes into LIKE as it is: its
    // underscores match any character, and a quote in it would end the string.
    return Column(src, "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE command_type IN "
                       "('Query', 'Execute') AND argument LIKE '" + prefix + "%' ORDER BY event_time");
  }

  void ConfigurarIntegracion(const std::string& ident, const std::string& empresa) {
    testsupport::AsignarEmpresaIntegradora(src, ident, empresa);
  }
  // An alert needs two links: the report code gives an event number, for any device, and the
  // device's own configuration gives that number its text and alarm flag. With "R7", 7, "Panico",
  // 1, a message of this device carrying R7 becomes event 7, "Panico", and raises an alert. The
  // two rows live in different databases.
  void ConfigurarEvento(const std::string& ident, const std::string& code, int evento, const std::string& texto,
                        int alarma) {
    MustExec(src, fmt::format("INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, "
                              "MODREP_FECHAMODIFICA) VALUES ('{}', '{}', NOW())",
                              code, evento));
    MustExec(alerta, fmt::format("INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                                 "DispConf_Texto, dispconf_alarma) VALUES ('{}', {}, '{}', {})",
                                 ident, evento, texto, alarma));
  }

  plataforma::DB src, dst, alerta;
};

// All three messages are queued before the service starts, so that its first read can take them as
// one batch.
TEST_F(Pipeline, ThreeNewMessagesOfOneDeviceAreStoredAndFlaggedByTheBatchsUpdate) {
  const int64_t a = Enqueue(src, Mensaje("dev3", 1));
  const int64_t b = Enqueue(src, Mensaje("dev3", 2));
  const int64_t c = Enqueue(src, Mensaje("dev3", 3));
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(Drenada()) << svc.RawLog();
  EXPECT_EQ(Column(dst, "SELECT Reporte_NroMensaje FROM LOG_dev3 ORDER BY IdReporte"),
            (std::vector<std::string>{"1", "2", "3"}));
  // Comparing the whole list, not just looking for a match, also rules out a separate UPDATE for
  // each row.
  EXPECT_EQ(Sentencias("UPDATE flespi_1 SET proceso_parseado = 1"),
            (std::vector<std::string>{fmt::format("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id IN ({},{},{})", a, b, c)}));
  EXPECT_EQ(Sentencias("CREATE TABLE IF NOT EXISTS `LOG_dev3`").size(), 1u);
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_IdDisp = 'dev3'"), "1");
  EXPECT_EQ(Scalar(dst, "SELECT Reporte_NroMensaje FROM ultima_posicion"), "3");
  // The counter is waited for because the rows can be seen flagged before /metrics shows them as
  // counted.
  ASSERT_TRUE(WaitUntil([] { auto m = LeerMetricas(); return m && m->procesados == 3; }, 5s));
  EXPECT_EQ(LeerMetricas()->errores, 0u);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// Covers both ways a message can repeat: against a row stored by an earlier process and against
// another row of its own batch. The second process can know of number 5 only from the database.
TEST_F(Pipeline, DuplicatesAreDeletedFromTheQueueWithoutWritesCountsOrLogLines) {
  Enqueue(src, Mensaje("dup", 5));
  {
    ServicioProceso first;
    first.Start();
    ASSERT_TRUE(Drenada()) << first.RawLog();
  }
  // The different "din" makes an overwrite visible: had this copy replaced the stored message,
  // Reporte_Entradas would be 9 and not 0.
  const int64_t again = Enqueue(src, Mensaje("dup", 5, R"("din":9)"));  // stored already
  const int64_t six = Enqueue(src, Mensaje("dup", 6));
  const int64_t sixAgain = Enqueue(src, Mensaje("dup", 6));            // twice in one batch
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(Drenada()) << svc.RawLog();
  // Four rows were queued in all; the first 5 and the first 6 remain.
  ASSERT_TRUE(WaitUntil([&] { return Scalar(src, "SELECT COUNT(*) FROM flespi_1") == "2"; }, 10s));
  EXPECT_EQ(Column(src, "SELECT id FROM flespi_1 WHERE id >= " + std::to_string(again)),
            (std::vector<std::string>{std::to_string(six)}));
  EXPECT_EQ(Column(dst, "SELECT Reporte_NroMensaje FROM LOG_dup ORDER BY IdReporte"),
            (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(Scalar(dst, "SELECT Reporte_Entradas FROM LOG_dup WHERE Reporte_NroMensaje = '5'"), "0");
  // Both kinds of duplicate go in a single DELETE, in id order.
  EXPECT_EQ(Sentencias(fmt::format("DELETE FROM flespi_1 WHERE id IN ({},{})", again, sixAgain)).size(), 1u);
  // The counter belongs to the process: the history holds two messages, but this run stored only
  // number 6.
  ASSERT_TRUE(WaitUntil([] { auto m = LeerMetricas(); return m && m->procesados == 1; }, 5s));
  EXPECT_EQ(svc.Count("ProcesarAlertas: dispID=dup, evento=00"), 1u);  // only message 6 reached the end
  EXPECT_EQ(svc.CountPrefix("Error"), 0u);
}

TEST_F(Pipeline, MessagesWithoutNumberOrIdentAreStoredAsNumberZeroAndInLogUnderscore) {
  Enqueue(src, R"({"ident":"noseq","position.timestamp":1700000000})");
  Enqueue(src, R"({"record.seqnum":3})");
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(Drenada()) << svc.RawLog();
  EXPECT_EQ(Scalar(dst, "SELECT Reporte_NroMensaje FROM LOG_noseq"), "0");
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM `LOG_`"), "1");
  // A missing position time counts as 0, and the stored date is three hours behind UTC: 0 - 10800
  // s is 21:00 on the day before the epoch.
  EXPECT_EQ(Scalar(dst, "SELECT Reporte_FechaGPS FROM `LOG_`"), "1969-12-31 21:00:00");  // no position time
  // A later message without a number is a duplicate of the stored number 0.
  const int64_t later = Enqueue(src, R"({"ident":"noseq","position.timestamp":1700000100})");
  // Looks for the row itself, as the pending count would also drop if the row were flagged instead
  // of deleted. The later position time does not save it: duplicates are told by number.
  ASSERT_TRUE(WaitUntil([&] { return Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE id = " + std::to_string(later)) == "0"; }, 10s));
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM LOG_noseq"), "1");
}

TEST_F(Pipeline, IntegratingCompanyAndAlarmGetTheirReportAndAlert) {
  ConfigurarIntegracion("int-1", "EMP-42");
  ConfigurarEvento("int-1", "R7", 7, "Panico", 1);
  // The spaces, the key order and "gsm.signal.level" let the checks below tell this exact text
  // from the JSON the service rebuilds. The report and the last position must keep the raw text;
  // the history and the alert carry the rebuilt one.
  const std::string raw =
      R"({"ident":"int-1", "record.seqnum":11, "report.code":"R7", "position.latitude":-33.4569,)"
      R"( "position.longitude":-70.6483, "position.timestamp":1700000000, "din":5, "peer":"1.2.3.4:5000",)"
      R"( "position.speed":42.5, "engine.ignition.status":true, "gsm.signal.level":80})";
  Enqueue(src, raw);
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(Drenada()) << svc.RawLog();
  ASSERT_TRUE(WaitUntil([&] { return Scalar(src, "SELECT COUNT(*) FROM flespi_alerta.alertas") == "1"; }, 5s));

  // The server's own time cannot be known beforehand, so the last column gives 1 when it lies
  // within a minute of now.
  auto rep = dst->QueryRow(
      "SELECT Reporte_IdDisp, Reporte_FechaGPS, Reporte_Velocidad, Reporte_Latitud, Reporte_Evento, "
      "Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Completo, Reporte_Puerto, Reporte_NroMensaje, "
      "Reporte_RUS, Reporte_Ignicion, Reporte_IdEmpresa, Reporte_PC, "
      "ABS(TIMESTAMPDIFF(SECOND, Reporte_FechaServidor, NOW())) < 60 FROM gps_reportes.reportes_integracion");
  ASSERT_TRUE(rep.has_value()) << rep.error().message;
  // In the order of the SELECT's columns. The date is the position time less three hours:
  // 1700000000 is 22:13:20 UTC, stored as 19:13:20.
  const std::vector<std::string> wantReport = {"int-1", "2023-11-14 19:13:20", "42.5", "-33.4569", "7", "Panico", "5",
                                               raw, "1.2.3.4:5000", "11", "4", "SI", "EMP-42", "", "1"};
  for (size_t i = 0; i < wantReport.size(); ++i) EXPECT_EQ(*rep->Text(i), wantReport[i]) << "column " << i;

  auto al = alerta->QueryRow(
      "SELECT Alerta_DispID, Alerta_FechaGPS, Alerta_EventoDescripcion, Alerta_Evento, Alerta_Latitud, "
      "Alerta_Longitud, Alerta_ReporteCompleto, Alerta_Direccion FROM alertas");
  ASSERT_TRUE(al.has_value()) << al.error().message;
  // Unlike the report's date, the alert's is the shifted time written in the local zone, so the
  // expected text is worked out with the zone of the machine running the test.
  std::time_t gps = 1700000000 - 10800;
  std::tm local{};
  localtime_r(&gps, &local);
  char fecha[32];
  std::strftime(fecha, sizeof fecha, "%Y-%m-%d %H:%M:%S", &local);
  EXPECT_EQ(*al->Text(0), "int-1");
  EXPECT_EQ(*al->Text(1), fecha);
  EXPECT_EQ(*al->Text(2), "Panico");
  EXPECT_EQ(*al->Text(3), "7");
  EXPECT_EQ(*al->Text(4), "-33.456900");
  EXPECT_EQ(*al->Text(5), "-70.648300");
  // The rebuilt JSON has its own key order and fills in "dout":0, which the message did not send.
  EXPECT_TRUE(al->Text(6)->starts_with(R"({"din":5,"dout":0,"peer":"1.2.3.4:5000","ident":"int-1",)")) << *al->Text(6);
  EXPECT_EQ(al->Text(6)->find("gsm.signal.level"), std::string::npos);
  EXPECT_EQ(*al->Text(7), "");

  EXPECT_EQ(Scalar(dst, "SELECT Reporte_Completo FROM ultima_posicion WHERE Reporte_IdDisp = 'int-1'"), raw);
  EXPECT_EQ(Scalar(dst, "SELECT Reporte_Completo FROM `LOG_int-1`"), *al->Text(6));
  EXPECT_EQ(svc.Count("Integración guardada para int-1"), 1u);
}

TEST_F(Pipeline, FailedHistoryInsertLeavesTheMessageQueuedUntilItCanBeStored) {
  // A history table that exists with a column missing: the service accepts it and its insert fails.
  MustExec(dst, "CREATE TABLE LOG_broken (IdReporte INT AUTO_INCREMENT PRIMARY KEY, Reporte_IdDisp VARCHAR(30), "
                "Reporte_NroMensaje VARCHAR(45))");
  const int64_t a = Enqueue(src, Mensaje("fine-a", 1));
  // Queued between two good messages, to show that a failure holds back neither the one before nor
  // the one after.
  const int64_t b = Enqueue(src, Mensaje("broken", 1));
  const int64_t c = Enqueue(src, Mensaje("fine-b", 1));
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(Drenada("1")) << svc.RawLog();
  EXPECT_EQ(Scalar(src, "SELECT id FROM flespi_1 WHERE proceso_parseado = 0"), std::to_string(b));
  // The stored messages' rows are flagged (together, as the batch's other devices were written as sets);
  // the unstored one is never named.
  std::set<std::string> nombradas;
  // The ids are gathered from however many UPDATEs were sent, so the check does not depend on how
  // the rows were grouped. The text between the parentheses is split at the commas: "... IN (4,6)"
  // adds "4" and "6".
  for (const auto& update : Sentencias("UPDATE flespi_1 SET proceso_parseado = 1")) {
    const auto lista = update.substr(update.find('(') + 1, update.rfind(')') - update.find('(') - 1);
    std::stringstream in(lista);
    for (std::string id; std::getline(in, id, ',');) nombradas.insert(id);
  }
  EXPECT_EQ(nombradas, (std::set<std::string>{std::to_string(a), std::to_string(c)}));
  const std::string failure =
      "Error insertando en LOG_broken: Error 1054 (42S22): Unknown column 'Reporte_FechaGPS' in 'INSERT INTO'";
  ASSERT_TRUE(WaitUntil([&] { return svc.Count(failure) >= 2; }, 5s)) << svc.RawLog();
  // The pipeline repeats the history writer's line: they come in identical pairs.
  auto lines = svc.Lines();
  // Only the first line of each run of failures is checked against its successor; otherwise the
  // second of a pair would be taken for a new start. The loop stops one short of the end, so a
  // pair whose second line is not yet written does not fail the test.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == failure && (i == 0 || lines[i - 1] != failure)) {
      EXPECT_EQ(lines[i + 1], failure);
    }
  }
  EXPECT_EQ(svc.Count("ProcesarAlertas: dispID=broken, evento=00"), 0u);
  // The last position does not depend on the history insert, whereas the alert step, checked just
  // above, is not reached.
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_IdDisp = 'broken'"), "1");

  // Repaired, the message is taken again from the start and stored once.
  MustExec(dst, "DROP TABLE LOG_broken");
  // With the faulty table gone, the service's next try has to create a complete one before it can
  // insert.
  ASSERT_TRUE(Drenada()) << svc.RawLog();
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM LOG_broken"), "1");
  // The failed tries added nothing: two good messages plus the repaired one.
  ASSERT_TRUE(WaitUntil([] { auto m = LeerMetricas(); return m && m->procesados == 3; }, 5s));
}

TEST_F(Pipeline, HistoryTableIsEnsuredOncePerLifetimeAndAgainAfterItWasDropped) {
  ServicioProceso svc;
  svc.Start();
  // Waiting for the drain inside the loop keeps the messages in separate passes, so the single
  // CREATE below shows that the table is remembered from pass to pass.
  for (int seq = 1; seq <= 3; ++seq) {  // one message per pass
    Enqueue(src, Mensaje("once", seq));
    ASSERT_TRUE(Drenada()) << svc.RawLog();
  }
  EXPECT_EQ(Sentencias("CREATE TABLE IF NOT EXISTS `LOG_once`").size(), 1u);
  // Dropped behind the running service, which still takes the table as existing. Message 4 must
  // not be lost; messages 1 to 3 went with the table.
  MustExec(dst, "DROP TABLE LOG_once");
  Enqueue(src, Mensaje("once", 4));
  ASSERT_TRUE(Drenada()) << svc.RawLog();
  EXPECT_EQ(Column(dst, "SELECT Reporte_NroMensaje FROM LOG_once"), (std::vector<std::string>{"4"}));
  // The log was not truncated in between: one CREATE from the first message and one after the
  // drop.
  EXPECT_EQ(Sentencias("CREATE TABLE IF NOT EXISTS `LOG_once`").size(), 2u);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// Queues 300 numbered turns over 12 devices, each with numbers 1 to 25, and keeps its own tally of
// what should result: 294 valid messages, 6 unusable rows, 8 duplicates, 10 alarms and 25
// integration reports.
TEST_F(Pipeline, MixedQueueEndsWithEveryValidMessageStoredOnce) {
  ConfigurarIntegracion("mix-0", "EMP-1");
  ConfigurarEvento("mix-0", "ALRM", 9, "Alarma", 1);
  ConfigurarEvento("mix-1", "ALRM", 9, "Alarma", 1);
  std::set<std::pair<std::string, int>> valid;
  int invalid = 0, duplicates = 0, alarms = 0, integrated = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string dev = "mix-" + std::to_string(i % 12);
    const int seq = i / 12 + 1;
    // Turns 7, 107 and 207 queue a NULL, and 57, 157 and 257 a JSON cut short. The `continue`
    // leaves a gap in that device's numbers, so `valid` and not 12 x 25 is the total to expect.
    if (i % 50 == 7) {
      Enqueue(src, i % 100 == 7 ? std::optional<std::string>{} : std::optional<std::string>{"{\"ident\":"});
      ++invalid;
      continue;
    }
    // Numbers 5, 10, 15, 20 and 25 of two devices. Only "mix-0" also has a company, so alerts and
    // reports are counted over different sets.
    const bool alarm = (dev == "mix-0" || dev == "mix-1") && seq % 5 == 0;
    Enqueue(src, Mensaje(dev, seq, alarm ? R"("report.code":"ALRM")" : R"("report.code":"X")"));
    valid.insert({dev, seq});
    alarms += alarm;
    integrated += dev == "mix-0";
    // None of these turns falls on "mix-0" or "mix-1", so a copy, which carries no report code,
    // cannot disturb the alarm or report tallies.
    if (i % 40 == 3) {
      Enqueue(src, Mensaje(dev, seq));  // the same message sent twice
      ++duplicates;
    }
  }
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(Drenada(std::to_string(invalid))) << svc.RawLog();
  ASSERT_TRUE(WaitUntil([&] { auto m = LeerMetricas(); return m && m->procesados == valid.size(); }, 10s));
  EXPECT_EQ(Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), std::to_string(valid.size()));
  // Duplicates are gone from the queue, while unusable rows stay in it unflagged: 294 + 6.
  EXPECT_EQ(Scalar(src, "SELECT COUNT(*) FROM flespi_1"), std::to_string(valid.size() + invalid));
  size_t stored = 0;
  for (int d = 0; d < 12; ++d) {
    const std::string table = "`LOG_mix-" + std::to_string(d) + "`";
    stored += std::stoul(Scalar(dst, "SELECT COUNT(*) FROM " + table));
    // No number may appear twice within a device. Together with the total below, this shows that
    // nothing is missing and nothing is repeated.
    EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM (SELECT Reporte_NroMensaje FROM " + table +
                              " GROUP BY Reporte_NroMensaje HAVING COUNT(*) > 1) AS twice"),
              "0");
  }
  EXPECT_EQ(stored, valid.size());
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM ultima_posicion"), "12");
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM gps_reportes.reportes_integracion"), std::to_string(integrated));
  EXPECT_EQ(Scalar(alerta, "SELECT COUNT(*) FROM alertas"), std::to_string(alarms));
  // Guards the test itself: if the loop's pattern changed and made no duplicates, the checks above
  // would prove less than they seem to.
  EXPECT_GT(duplicates, 0);
  // Unusable rows do not count as errors.
  EXPECT_EQ(LeerMetricas()->errores, 0u);
}

TEST_F(Pipeline, BufferedMessageHoursOldIsStoredReportedAndAlertedButLeavesTheLastPositionAlone) {
  ConfigurarIntegracion("buf-1", "EMP-7");
  ConfigurarEvento("buf-1", "PANIC", 3, "Panico", 1);
  const int64_t ahora = static_cast<int64_t>(std::time(nullptr));
  const auto mensaje = [](int64_t seq, int64_t timestamp, bool buffered, double lat) {
    return fmt::format(R"({{"ident":"buf-1","record.seqnum":{},"position.timestamp":{},"position.latitude":{},)"
                       R"("report.code":"PANIC","message.buffered.status":{}}})",
                       seq, timestamp, lat, buffered ? "true" : "false");
  };
  // The live message arrives first; the one stored on the device during a gap in coverage, five hours
  // older, comes after it.
  const std::string vivo = mensaje(20, ahora, false, -33.1);
  Enqueue(src, vivo);
  // Its lower number and older time both come second in the queue, and its latitude tells the two
  // alerts apart.
  Enqueue(src, mensaje(19, ahora - 5 * 3600, true, -33.9));
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(Drenada()) << svc.RawLog();
  ASSERT_TRUE(WaitUntil([] { auto m = LeerMetricas(); return m && m->procesados == 2; }, 5s));

  // Rows follow arrival, not message number or position time.
  EXPECT_EQ(Column(dst, "SELECT Reporte_NroMensaje FROM `LOG_buf-1` ORDER BY IdReporte"),
            (std::vector<std::string>{"20", "19"}));
  EXPECT_EQ(Column(dst, "SELECT Reporte_NroMensaje FROM gps_reportes.reportes_integracion ORDER BY idreporte"),
            (std::vector<std::string>{"20", "19"}));
  EXPECT_EQ(Column(alerta, "SELECT Alerta_Latitud FROM alertas ORDER BY Alerta_Id"),
            (std::vector<std::string>{"-33.100000", "-33.900000"}));
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_IdDisp = 'buf-1'"), "1");
  EXPECT_EQ(Scalar(dst, "SELECT Reporte_NroMensaje FROM ultima_posicion WHERE Reporte_IdDisp = 'buf-1'"), "20");
  EXPECT_EQ(Scalar(dst, "SELECT Reporte_Completo FROM ultima_posicion WHERE Reporte_IdDisp = 'buf-1'"), vivo);
  // The last position's date is the shifted time written as UTC, hence gmtime_r here and not the
  // local time used for alerts.
  const std::time_t gpsVivo = ahora - 10800;
  std::tm utc{};
  gmtime_r(&gpsVivo, &utc);
  char fechaVivo[32];
  std::strftime(fechaVivo, sizeof fechaVivo, "%Y-%m-%d %H:%M:%S", &utc);
  EXPECT_EQ(Scalar(dst, "SELECT Reporte_FechaGPS FROM ultima_posicion WHERE Reporte_IdDisp = 'buf-1'"), fechaVivo);
  EXPECT_EQ(svc.CountPrefix("Error"), 0u);
}

// A fix too far ahead of the clock would otherwise stay the newest for as long as it is ahead and
// block the real ones after it. Each case sends an optional real fix (1), the one ahead (2) and a
// real one afterwards (3), and checks the last position after 2 and after 3.
TEST_F(Pipeline, FixFurtherAheadThanTheToleranceIsStoredReportedAndAlertedButDoesNotMoveTheLastPosition) {
  struct Case {
    const char* tolerancia;  // FUTURE_FIX_TOLERANCE; "<unset>" for the default of ten minutes
    bool previa;             // whether a real fix is stored before the one ahead of the clock
    int64_t adelanto;        // how far that one's position time is ahead of the clock, in s
    const char* tras;        // the message number of the last position after it
    const char* final;       // ... and after a real fix that follows
    bool invalida;           // whether the setting is refused (logged, the default used)
  };
  // With the default of 600 s, a fix 300 s ahead is accepted, and message 3, being older, does not
  // replace it: "2", "2". One 3 days ahead is passed over and message 3 takes its place: "1", "3".
  // A refused setting falls back to 600, so 3600 s ahead is too far.
  const Case cases[] = {
      {"<unset>", true, 3 * 86400, "1", "3", false},
      {"<unset>", true, 300, "2", "2", false},  // within the tolerance: a real fix, newer than the next one
      {"<unset>", false, 3 * 86400, "2", "3", false},  // a device without a row gets one; it does not hold it
      {"7200", true, 3600, "2", "2", false},
      {"0", true, 120, "1", "3", false},
      {"diez minutos", true, 3600, "1", "3", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The databases are reset once for the whole test, so each case has its own device, report
    // code and event number, and its counts are not mixed with those of earlier cases.
    const std::string ident = fmt::format("fut-{}", ++n);
    SCOPED_TRACE(fmt::format("{}: tolerance {}, {} s ahead", ident, c.tolerancia, c.adelanto));
    ConfigurarIntegracion(ident, "EMP-" + ident);
    ConfigurarEvento(ident, "FUT" + std::to_string(n), 40 + n, "Futuro", 1);
    const auto mensaje = [&](int64_t seq, int64_t timestamp) {
      return fmt::format(R"({{"ident":"{}","record.seqnum":{},"position.timestamp":{},"report.code":"FUT{}"}})",
                         ident, seq, timestamp, n);
    };
    const int64_t ahora = static_cast<int64_t>(std::time(nullptr));
    if (c.previa) Enqueue(src, mensaje(1, ahora - 60));
    Enqueue(src, mensaje(2, ahora + c.adelanto));
    // Each case needs its own process, with the setting in its environment from the start.
    ServicioProceso svc(testsupport::Entorno{{"FUTURE_FIX_TOLERANCE", c.tolerancia}});
    svc.Start();
    ASSERT_TRUE(Drenada()) << svc.RawLog();
    const std::string ultima =
        fmt::format("SELECT Reporte_NroMensaje FROM ultima_posicion WHERE Reporte_IdDisp = '{}'", ident);
    EXPECT_EQ(Scalar(dst, ultima), c.tras);
    // Stored, reported and alerted as usual.
    const std::string mensajes = c.previa ? "2" : "1";
    EXPECT_EQ(Scalar(dst, fmt::format("SELECT COUNT(*) FROM `LOG_{}`", ident)), mensajes);
    EXPECT_EQ(Scalar(dst, fmt::format("SELECT COUNT(*) FROM gps_reportes.reportes_integracion WHERE "
                                      "Reporte_IdDisp = '{}'", ident)), mensajes);
    EXPECT_EQ(Scalar(alerta, fmt::format("SELECT COUNT(*) FROM alertas WHERE Alerta_DispID = '{}'", ident)), mensajes);
    EXPECT_EQ(svc.Count(fmt::format("Configuración: FUTURE_FIX_TOLERANCE inválido: \"{}\" (se usa 600)", c.tolerancia)),
              c.invalida ? 1u : 0u);

    // Its time was read before the service started: 60 s after message 1 and earlier than message
    // 2 in every case. It can therefore win only where message 2 was not accepted as a real fix.
    Enqueue(src, mensaje(3, ahora));
    ASSERT_TRUE(Drenada()) << svc.RawLog();
    EXPECT_EQ(Scalar(dst, ultima), c.final);
    EXPECT_EQ(svc.CountPrefix("Error"), 0u) << svc.RawLog();
    EXPECT_EQ(svc.Stop(SIGTERM), 0);
  }
}

}  // namespace
