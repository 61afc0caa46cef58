// Alerts against the real MariaDB: which event texts parse, which configured flags make an alarm, what an
// alert row holds, and how failed lookups and inserts are reported.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "procesadores/alertas.hpp"
#include "test_db.hpp"

namespace {

using plataforma::DB;
using plataforma::Value;

constexpr const char* kAlertas = "flespi_alerta.alertas";

void ExecParams(const DB& db, std::string_view sql, std::initializer_list<Value> params) {
  auto r = db->Exec(sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
}

class Alertas : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { alerta_ = testsupport::Open(testsupport::kAlertDatabase); }
  static void TearDownTestSuite() { alerta_.reset(); }

  void SetUp() override {
    testsupport::MustExec(alerta_, "TRUNCATE TABLE dispositivos_configuracion");
    testsupport::MustExec(alerta_, "TRUNCATE TABLE alertas");
  }

  // One configuration row; nullopt stores a NULL flag.
  static void Configurar(const std::string& dispID, int64_t evento, std::optional<int64_t> alarma) {
    ExecParams(alerta_,
               "INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto, "
               "dispconf_alarma) VALUES (?, ?, 'texto', ?)",
               {Value::Text(dispID), Value::Int(evento), alarma ? Value::Int(*alarma) : Value::Null()});
  }

  static plataforma::Status Procesar(const DB& db, std::string_view evento, std::string_view dispID = "DEV1",
                                     std::string_view confDBSistema = testsupport::kAlertDatabase) {
    return procesadores::ProcesarAlertas(db, confDBSistema,
                                         {.dispID = std::string(dispID), .fechaGPS = "2024-03-05 10:20:30",
                                          .eventoTexto = "PANICO", .evento = std::string(evento),
                                          .latitud = "-33.456900", .longitud = "-70.648300",
                                          .completo = R"({"ident":"DEV1"})", .direccion = "Calle 1"});
  }

  static std::string Guardadas() { return testsupport::Scalar(alerta_, std::string("SELECT COUNT(*) FROM ") + kAlertas); }

  static inline DB alerta_;
};

TEST_F(Alertas, MalformedEventoFailsBeforeAnyStatement) {
  struct Case {
    std::string evento;
    std::string error;
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evento);
    auto sinUsar = plataforma::Pool::Open(testsupport::Settings(testsupport::kAlertDatabase));
    ASSERT_TRUE(sinUsar.has_value());
    testsupport::LogCapture log;

    auto st = Procesar(*sinUsar, c.evento);

    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.error);
    // As every log line, escaped: the newline as \x0a, the backslash doubled.
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{plataforma::EscaparLinea("ProcesarAlertas: dispID=DEV1, evento=" + c.evento),
                                        plataforma::EscaparLinea("Error convirtiendo evento a int: " + c.error)}));
    EXPECT_EQ((*sinUsar)->GetStats().opened, 0u) << "a statement was sent";
  }
}

TEST_F(Alertas, SignedOrPaddedEventoLooksUpTheNumberAndStoresTheText) {
  struct Case {
    std::string evento;
    int64_t numero;
  };
  const Case cases[] = {{"+7", 7}, {"0007", 7}, {"7", 7}, {"-3", -3}, {"-0003", -3}, {"+0", 0}, {"-0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evento);
    SetUp();
    Configurar("DEV1", c.numero, 1);  // only the parsed number finds this row
    testsupport::LogCapture log;

    auto st = Procesar(alerta_, c.evento);

    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ProcesarAlertas: dispID=DEV1, evento=" + c.evento});
    EXPECT_EQ(testsupport::Column(alerta_, std::string("SELECT Alerta_Evento FROM ") + kAlertas),
              std::vector<std::string>{c.evento});
  }
}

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
  Configurar("DEV1", 7, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evento);
    testsupport::LogCapture log;

    auto st = Procesar(alerta_, c.evento);

    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "ProcesarAlertas: dispID=DEV1, evento=" + c.evento,
                               "No se encontró configuración de alarma para dispID=DEV1, evento=" + c.numero}));
  }
  EXPECT_EQ(Guardadas(), "0");
}

TEST_F(Alertas, OnlyFlagOneIsAnAlarm) {
  const std::string nullFlag = plataforma::Row({std::nullopt}).Int(0).error().message;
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
    SetUp();  // each case starts from empty tables
    if (c.configurado) Configurar("DEV1", 5, c.alarma);
    Configurar("DEV1", 6, 1);  // another event of the same device
    Configurar("DEV2", 5, 1);  // the same event of another device
    testsupport::LogCapture log;

    auto st = Procesar(alerta_, "5");

    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().message, nullFlag);
    }
    std::vector<std::string> lines{"ProcesarAlertas: dispID=DEV1, evento=5"};
    if (c.linea) lines.push_back(*c.linea);
    EXPECT_EQ(log.Lines(), lines);
    EXPECT_EQ(Guardadas(), c.guardadas);
  }
}

TEST_F(Alertas, StoredAlertCarriesEveryValueAndServerTime) {
  Configurar("DEV1", 12, 1);
  testsupport::LogCapture log;

  auto st = procesadores::ProcesarAlertas(alerta_, testsupport::kAlertDatabase,
                                          {.dispID = "DEV1", .fechaGPS = "2024-03-05 10:20:30",
                                           .eventoTexto = "BOTÓN DE PÁNICO", .evento = "0012", .latitud = "-33.456900",
                                           .longitud = "-0.000000", .completo = R"({"ident":"DEV1","record.seqnum":9})",
                                           .direccion = "Calle 1"});

  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"ProcesarAlertas: dispID=DEV1, evento=0012"});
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
  for (const auto& [column, value] : expected) {
    EXPECT_EQ(testsupport::Scalar(alerta_, std::string("SELECT ") + column + " FROM " + kAlertas), value) << column;
  }
  EXPECT_EQ(testsupport::Scalar(alerta_, std::string("SELECT ABS(TIMESTAMPDIFF(SECOND, Alerta_FechaServidor, "
                                                     "NOW())) <= 5 FROM ") + kAlertas),
            "1");
}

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
    testsupport::LogCapture log;

    auto st = Procesar(alerta_, "5", "DEV1", c.confDBSistema);

    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find(std::string(c.confDBSistema) + ".alertas"), std::string::npos)
        << st.error().message;
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"ProcesarAlertas: dispID=DEV1, evento=5",
                                                     "No se pudo guardar la alerta: " + st.error().message}));
  }
  EXPECT_EQ(Guardadas(), "0");
}

TEST_F(Alertas, FailedLookupIsReturnedAfterItsLine) {
  // A connection whose own database has no configuration table.
  DB otraBase = testsupport::Open("gps_reportes");
  Configurar("DEV1", 5, 1);
  testsupport::LogCapture log;

  auto st = Procesar(otraBase, "5");

  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("dispositivos_configuracion"), std::string::npos) << st.error().message;
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"ProcesarAlertas: dispID=DEV1, evento=5",
                                                   "Error consultando dispconf_alarma: " + st.error().message}));
  EXPECT_EQ(Guardadas(), "0");
}

TEST(AlertasSentencias, StatementTextsKeepTheirLayoutAndTrailingBlanks) {
  EXPECT_EQ(procesadores::query,
            "\n        SELECT dispconf_alarma "
            "\n        FROM dispositivos_configuracion "
            "\n        WHERE dispconf_dispid = ? AND DispConf_NroEvento = ?"
            "\n        LIMIT 1"
            "\n    ");
  EXPECT_EQ(procesadores::AlertasInsertSQL("flespi_alerta"),
            "\n        INSERT INTO flespi_alerta.alertas ("
            "\n        Alerta_DispID, Alerta_FechaGPS, Alerta_FechaServidor, "
            "\n        Alerta_EventoDescripcion, Alerta_Evento, Alerta_Latitud, "
            "\n        Alerta_Longitud, Alerta_ReporteCompleto, Alerta_Direccion"
            "\n        ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?)"
            "\n    ");
}

}  // namespace
