// Alerts against the real MariaDB, as the record pipeline writes them: which event texts parse, which
// configured flags make an alarm, what an alert row holds, and how failed lookups and inserts are logged.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "procesadores/alertas.hpp"
#include "test_db.hpp"

namespace {

using plataforma::DB;
using plataforma::Value;

// Qualified with its database, so the checks read this table whatever database the connection has
// as its own.
constexpr const char* kAlertas = "flespi_alerta.alertas";

// A failed statement is reported with its SQL and the server's message, but the test goes on,
// since EXPECT does not return.
void ExecParams(const DB& db, std::string_view sql, std::initializer_list<Value> params) {
  auto r = db->Exec(sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
}

// Each test configures alarm flags with Configurar, sends one message at a time through the
// pipeline with Procesar, and then compares the log lines and the rows left in the alert table.
class Alertas : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    testsupport::AbrirDespliegue(conns, alertaCfg);
    // Kept apart from conns.alertaDB so that a test can replace the pipeline's alert connection
    // while Configurar and Guardadas still work on the original one.
    alerta_ = conns.alertaDB;
  }

  // One configuration row; nullopt stores a NULL flag.
  static void Configurar(const std::string& dispID, int64_t evento, std::optional<int64_t> alarma) {
    ExecParams(alerta_,
               "INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto, "
               "dispconf_alarma) VALUES (?, ?, 'texto', ?)",
               {Value::Text(dispID), Value::Int(evento), alarma ? Value::Int(*alarma) : Value::Null()});
  }

  // One message of DEV1 whose report code gives `evento`, through the pipeline, with the alert database
  // named `confDBSistema`; the lines of its alert step (from "ProcesarAlertas: ..." on).
  std::vector<std::string> Procesar(std::string_view evento, std::string_view confDBSistema = testsupport::kAlertDatabase) {
    // The mapping of an earlier call has to go, or R_ALR would have two rows and the pipeline
    // could take the old event instead of `evento`.
    testsupport::MustExec(conns.srcDB, "DELETE FROM modelos_reportes");
    ExecParams(conns.srcDB,
               "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
               "VALUES ('R_ALR', ?, NOW())",
               {Value::Text(std::string(evento))});
    // The doubled braces are fmt's escape for literal ones, so the first call queues
    // {"ident":"DEV1","record.seqnum":1,"report.code":"R_ALR"}. The number grows with each call,
    // so that no two messages of a test are identical.
    testsupport::Enqueue(conns.srcDB, fmt::format(R"({{"ident":"DEV1","record.seqnum":{},"report.code":"R_ALR"}})",
                                                  ++seqnum_));
    // A copy, so that a database name given for one call does not carry over to the next.
    servicio::DBConfig cfg = alertaCfg;
    cfg.Database = std::string(confDBSistema);
    testsupport::LogCapture log;
    testsupport::ProcesarCola(conns, cfg);
    std::vector<std::string> lineas;
    for (const auto& l : log.Lines()) {
      // Once the first alert line is seen, everything after it is kept, whatever its prefix. An
      // unexpected extra line therefore fails the exact comparisons in the tests, and a run
      // without an alert step gives an empty list.
      if (!lineas.empty() || l.starts_with("ProcesarAlertas: ")) lineas.push_back(l);
    }
    return lineas;
  }

  static std::string Guardadas() { return testsupport::Scalar(alerta_, std::string("SELECT COUNT(*) FROM ") + kAlertas); }

  servicio::Conexiones conns;
  servicio::DBConfig alertaCfg;
  int64_t seqnum_ = 0;
  // Static because the static helpers use it; SetUp assigns it again before each test.
  static inline DB alerta_;
};

// Event texts that are not a whole decimal number within int64 end the alert step with an error
// that quotes the text and tells bad syntax from a value out of range.
TEST_F(Alertas, MalformedEventoIsNoAlarmAndItsLinesSayWhy) {
  struct Case {
    std::string evento;
    std::string error;
  };
  // The two 19-digit cases lie just one beyond the int64 limits, 9223372036854775807 and
  // -9223372036854775808. The blanks, the underscore, the hex prefix and the decimal point are
  // forms that a more lenient parser would accept.
  const Case cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"12a", R"(parsing "12a": invalid syntax)"},
      {" 7", R"(parsing " 7": invalid syntax)"},
      {"7 ", R"(parsing "7 ": invalid syntax)"},
      {"1_000", R"(parsing "1_000": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"+-7", R"(parsing "+-7": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"1.0", R"(parsing "1.0": invalid syntax)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", R"(parsing "99999999999999999999999": value out of range)"},
      // The text is escaped in the error, so it cannot break the log line.
      {"7\n8", R"(parsing "7\n8": invalid syntax)"},
  };
  // Event 7 is an alarm here, so a parser that trimmed " 7" or stopped at the newline of "7\n8"
  // would store an alert and be caught by the count at the end.
  Configurar("DEV1", 7, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evento);
    // As every log line, escaped: the newline as \x0a, the backslash doubled. The configuration is not asked
    // (tests/db/eventos_test.cpp), and the alert step ends in its error.
    EXPECT_EQ(Procesar(c.evento),
              (std::vector<std::string>{plataforma::EscaparLinea("ProcesarAlertas: dispID=DEV1, evento=" + c.evento),
                                        plataforma::EscaparLinea("Error convirtiendo evento a int: " + c.error),
                                        plataforma::EscaparLinea("Error procesando alertas para DEV1: " + c.error)}));
  }
  // The table is not emptied between cases, so one alert stored by any of them shows here.
  EXPECT_EQ(Guardadas(), "0");
}

// The parsed number serves only to find the configuration; the alert row keeps the event as it was
// written. With "0007" the row for event 7 is found and Alerta_Evento holds "0007".
TEST_F(Alertas, SignedOrPaddedEventoLooksUpTheNumberAndStoresTheText) {
  struct Case {
    std::string evento;
    int64_t numero;
  };
  const Case cases[] = {{"+7", 7}, {"0007", 7}, {"7", 7}, {"-3", -3}, {"-0003", -3}, {"+0", 0}, {"-0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evento);
    // Several cases share a number, such as 7, so the rows of the previous case are removed before
    // the next one is configured.
    testsupport::MustExec(alerta_, "DELETE FROM dispositivos_configuracion");
    testsupport::MustExec(alerta_, "DELETE FROM alertas");
    Configurar("DEV1", c.numero, 1);  // only the parsed number finds this row

    // A stored alert adds no line of its own, so the opening line is the only one expected.
    EXPECT_EQ(Procesar(c.evento), std::vector<std::string>{"ProcesarAlertas: dispID=DEV1, evento=" + c.evento});
    // The whole column is compared with a single value, which also proves that exactly one alert
    // was written.
    EXPECT_EQ(testsupport::Column(alerta_, std::string("SELECT Alerta_Evento FROM ") + kAlertas),
              std::vector<std::string>{c.evento});
  }
}

// Both limits of int64 still parse. The two log lines show the difference: for "+8" the first
// repeats the text "+8" and the second names the number looked up, 8.
TEST_F(Alertas, LookupUsesTheParsedNumberUpToTheInt64Limits) {
  struct Case {
    std::string evento;
    std::string numero;
  };
  const Case cases[] = {
      {"+8", "8"},
      {"0009", "9"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  // None of the cases is event 7, so each lookup comes back empty and logs the number it searched
  // for.
  Configurar("DEV1", 7, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evento);
    EXPECT_EQ(Procesar(c.evento), (std::vector<std::string>{
                                      "ProcesarAlertas: dispID=DEV1, evento=" + c.evento,
                                      "No se encontró configuración de alarma para dispID=DEV1, evento=" + c.numero}));
  }
  EXPECT_EQ(Guardadas(), "0");
}

// A missing row and a flag other than 1 are normal outcomes that end without an error, while a
// NULL flag is an error and is logged twice: by the lookup and by the alert step.
TEST_F(Alertas, OnlyFlagOneIsAnAlarm) {
  // The flag is read from the configuration row that gives the event's text too: its second column.
  const std::string nullFlag = plataforma::Row({"texto", std::nullopt}).Int(1).error().message;
  struct Case {
    const char* name;
    bool configurado;
    std::optional<int64_t> alarma;
    std::optional<std::string> linea;  // the line after the first; nullopt: none
    bool ok;
    const char* guardadas;
  };
  const Case cases[] = {
      {"no configuration row", false, std::nullopt,
       "No se encontró configuración de alarma para dispID=DEV1, evento=5", true, "0"},
      {"NULL flag", true, std::nullopt, "Error consultando dispconf_alarma: " + nullFlag, false, "0"},
      {"flag 0", true, 0, "No es alarma para dispID=DEV1, evento=5", true, "0"},
      {"flag 2", true, 2, "No es alarma para dispID=DEV1, evento=5", true, "0"},
      {"flag -1", true, -1, "No es alarma para dispID=DEV1, evento=5", true, "0"},
      {"flag 1", true, 1, std::nullopt, true, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MustExec(alerta_, "DELETE FROM dispositivos_configuracion");  // each case starts from empty tables
    testsupport::MustExec(alerta_, "DELETE FROM alertas");
    if (c.configurado) Configurar("DEV1", 5, c.alarma);
    // These two rows are alarms that must not match. If the lookup ignored the event or the
    // device, the cases that expect no alert could take one of them and store a row.
    Configurar("DEV1", 6, 1);  // another event of the same device
    Configurar("DEV2", 5, 1);  // the same event of another device

    std::vector<std::string> lines{"ProcesarAlertas: dispID=DEV1, evento=5"};
    if (c.linea) lines.push_back(*c.linea);
    // Only the NULL flag gets this third line, which repeats the message of the second without its
    // prefix.
    if (!c.ok) lines.push_back("Error procesando alertas para DEV1: " + nullFlag);
    EXPECT_EQ(Procesar("5"), lines);
    EXPECT_EQ(Guardadas(), c.guardadas);
  }
}

// Calls InsertarAlertas directly with a batch of one, without queue or configuration, so that
// every field can be given a known value and read back.
TEST_F(Alertas, StoredAlertCarriesEveryValueAndServerTime) {
  const procesadores::Alerta alerta{.dispID = "DEV1", .fechaGPS = "2024-03-05 10:20:30",
                                    .eventoTexto = "BOTÓN DE PÁNICO", .evento = "0012", .latitud = "-33.456900",
                                    .longitud = "-0.000000", .completo = R"({"ident":"DEV1","record.seqnum":9})",
                                    .direccion = "Calle 1"};
  // Captures from before the insert, to show that a successful one logs nothing.
  testsupport::LogCapture log;

  auto st = procesadores::InsertarAlertas(*alerta_, testsupport::kAlertDatabase, std::span(&alerta, 1));

  // Stops the test here on failure, as the checks below need the stored row.
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_TRUE(log.Lines().empty());
  // The values are compared as text, so the zeros of "0012", the sign of "-0.000000" and the
  // accents must come back unchanged.
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"Alerta_DispID", "DEV1"},
      {"Alerta_FechaGPS", "2024-03-05 10:20:30"},
      {"Alerta_EventoDescripcion", "BOTÓN DE PÁNICO"},
      {"Alerta_Evento", "0012"},
      {"Alerta_Latitud", "-33.456900"},
      {"Alerta_Longitud", "-0.000000"},
      {"Alerta_ReporteCompleto", R"({"ident":"DEV1","record.seqnum":9})"},
      {"Alerta_Direccion", "Calle 1"},
  };
  // The queries have no WHERE clause and rely on this alert being the only row in the table.
  for (const auto& [column, value] : expected) {
    EXPECT_EQ(testsupport::Scalar(alerta_, std::string("SELECT ") + column + " FROM " + kAlertas), value) << column;
  }
  // The server time is not a field of Alerta; the statement fills it with NOW(). The server
  // compares it with its own clock, so the test machine's clock does not matter, and five seconds
  // allow for a slow run.
  EXPECT_EQ(testsupport::Scalar(alerta_, std::string("SELECT ABS(TIMESTAMPDIFF(SECOND, Alerta_FechaServidor, "
                                                     "NOW())) <= 5 FROM ") + kAlertas),
            "1");
}

// Only the insert uses the database name given to Procesar. The lookup still goes through the
// alert connection's own database and finds the alarm, so the failure comes at the write.
TEST_F(Alertas, InsertIntoMissingTableFailsWithItsLine) {
  struct Case {
    const char* confDBSistema;
  };
  const Case cases[] = {
      {"gps"},               // a database without an alertas table
      {"base_inexistente"},  // a database that does not exist
  };
  Configurar("DEV1", 5, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confDBSistema);
    const auto lineas = Procesar("5", c.confDBSistema);

    // An ASSERT, because lineas[1] is read next and must exist.
    ASSERT_EQ(lineas.size(), 3u);
    const std::string prefijo = "No se pudo guardar la alerta: ";
    ASSERT_TRUE(lineas[1].starts_with(prefijo)) << lineas[1];
    // The server's wording is not fixed in the test. It is cut out of the second line, checked for
    // the table name, such as "gps.alertas", and then expected again in the third line.
    const std::string error = lineas[1].substr(prefijo.size());
    EXPECT_NE(error.find(std::string(c.confDBSistema) + ".alertas"), std::string::npos) << error;
    EXPECT_EQ(lineas, (std::vector<std::string>{"ProcesarAlertas: dispID=DEV1, evento=5", prefijo + error,
                                                "Error procesando alertas para DEV1: " + error}));
  }
  // The alerts were not written to the usual table instead.
  EXPECT_EQ(Guardadas(), "0");
}

TEST_F(Alertas, FailedLookupIsLoggedAndNoAlertIsWritten) {
  // An alert connection whose own database has no configuration table.
  conns.alertaDB = testsupport::Open("gps_reportes");
  // Written through alerta_, which still points at the original database. The alarm does exist
  // there, so a lookup that reached it would store an alert and fail the test.
  Configurar("DEV1", 5, 1);

  const auto lineas = Procesar("5");

  ASSERT_EQ(lineas.size(), 3u);
  const std::string prefijo = "Error consultando dispconf_alarma: ";
  ASSERT_TRUE(lineas[1].starts_with(prefijo)) << lineas[1];
  const std::string error = lineas[1].substr(prefijo.size());
  // Naming the table shows that the lookup failed because of the missing configuration table and
  // not for some other reason.
  EXPECT_NE(error.find("dispositivos_configuracion"), std::string::npos) << error;
  EXPECT_EQ(lineas, (std::vector<std::string>{"ProcesarAlertas: dispID=DEV1, evento=5", prefijo + error,
                                              "Error procesando alertas para DEV1: " + error}));
  EXPECT_EQ(Guardadas(), "0");
}

// Needs no database: it compares the text that AlertasInsertSQL builds around the database name,
// down to the blanks after "Alerta_FechaServidor," and "Alerta_Latitud,". Nine columns take eight
// placeholders, since NOW() fills the third, so parameters are bound in column order with the
// server time left out.
TEST(AlertasSentencias, StatementTextsKeepTheirLayoutAndTrailingBlanks) {
  EXPECT_EQ(procesadores::AlertasInsertSQL("flespi_alerta"),
            "\n        INSERT INTO flespi_alerta.alertas ("
            "\n        Alerta_DispID, Alerta_FechaGPS, Alerta_FechaServidor, "
            "\n        Alerta_EventoDescripcion, Alerta_Evento, Alerta_Latitud, "
            "\n        Alerta_Longitud, Alerta_ReporteCompleto, Alerta_Direccion"
            "\n        ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?)"
            "\n    ");
}

}  // namespace
