// Per-device history tables against the real server: the layout a new device's table gets, that an
// existing table is never touched, what one row holds, how odd idents name their tables, and how a
// failing creation or insert is returned, and logged by the pipeline.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/historico.hpp"
#include "modelos/flespi_data.hpp"
#include "test_db.hpp"

namespace {

using plataforma::QuoteIdentifier;
using testsupport::MustExec;
using testsupport::Scalar;

// Every table these tests may create, dropped before and after each test.
const std::vector<std::string> kTables = {
    "LOG_hist_layout", "LOG_hist_row",  "LOG_hist_again", "LOG_hist_foreign", "LOG_hist_partial",
    "LOG_hist_absent", "LOG_a`b",       "LOG_a b",        "LOG_a-b",          "LOG_``x`",
    "LOG_" + std::string(40, 'k'),
};

// 2024-01-02 03:04:05 UTC.
constexpr int64_t kFechaGPS = 1704164645;

// Each value is picked so that its conversion shows in the stored row: direction 181.6 must come
// back as 182 from an INT column and as 181.6 from a text one, speed 12.5 as 12.50. Changing a
// number here means changing the cells expected of LOG_hist_row, and the number 42 is what the
// unique key compares.
modelos::FlespiData SampleRecord(const std::string& ident) {
  modelos::FlespiData d;
  d.Ident = ident;
  d.Din = 5;
  d.Peer = "10.1.2.3:5555";
  d.ReportCode = "R1";
  d.RecordSeqnum = 42;
  d.PositionSpeed = 12.5;
  d.PositionDirection = 181.6;
  d.PositionLatitude = -33.4569;
  d.PositionLongitude = -70.6483;
  d.PositionTimestamp = 1000000000;  // 2001: the server's clock must not come from the message
  d.ServerTimestamp = 1000000000.5;
  d.Timestamp = 1000000000;
  d.VehicleMileage = 1234.5;
  d.OnewireSensorTemperature1 = "21.5";
  // The kind and the boolean are set as a pair. The ignition text of the row is not taken from
  // here by Put: it is a parameter of its own, "SI" by default.
  d.EngineIgnitionStatus.kind = modelos::JsonValue::Kind::Bool;
  d.EngineIgnitionStatus.boolean = true;
  return d;
}

// The tests share one connection for the whole suite and start from a database without the listed
// tables, which lets several of them reuse LOG_hist_row. A test that creates a table under a new
// name has to add it to kTables, or the table outlives the test.
class HistoricoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dst_ = testsupport::Open(testsupport::kDstDatabase); }
  static void TearDownTestSuite() { dst_.reset(); }

  // Dropping before the test matters as much as after it: a table left by an aborted run would be
  // kept as it is by CrearTablaSiNoExiste, and the test would then check the old layout and rows.
  void SetUp() override { DropTables(); }
  void TearDown() override { DropTables(); }

  static void DropTables() {
    // Some names hold backticks, spaces or a hyphen, so they reach the statement only through
    // QuoteIdentifier.
    for (const auto& t : kTables) MustExec(dst_, "DROP TABLE IF EXISTS " + QuoteIdentifier(t));
  }

  // The rows the insert stored: 1, or 0 when the table's unique key already holds the number.
  static plataforma::Result<uint64_t> Put(const std::string& table, const modelos::FlespiData& data,
                                          const std::string& eventNumber = "05", const std::string& ignicion = "SI") {
    // The encoded text is a named local so that it lives until the insert has returned, even if
    // the row only refers to it.
    const std::string completo = modelos::EncodeFlespiData(data);
    // The GPS date comes from kFechaGPS and not from the record, whose own times lie in 2001, so a
    // row showing 2024 proves which of the two was stored. The empty address must arrive as an
    // empty string, not as NULL.
    const helper::FilaHistorico fila{.data = data, .eventNumber = eventNumber, .eventDescription = "Cinco",
                                     .direccion = "", .ignicion = ignicion, .mileage = data.VehicleMileage,
                                     .edadHoras = 1.25, .fechaGPS = plataforma::TimeValue::FromUnix(kFechaGPS),
                                     .completo = completo};
    // The insert takes a batch; a span of length one over the local row makes the returned count
    // speak for this row alone.
    return helper::InsertarHistorico(*dst_, table, std::span(&fila, 1));
  }

  // The lines the pipeline writes for one message of `ident` (its history table LOG_<ident>).
  static std::vector<std::string> LineasDelPipeline(const std::string& ident) {
    // The steps depend on their order: the queue is emptied before the one message goes in, the
    // known tables are forgotten before the run, and the capture starts last so that the
    // preparation adds no lines to it.
    servicio::Conexiones conns;
    servicio::DBConfig alertaCfg;
    testsupport::AbrirDespliegue(conns, alertaCfg);
    testsupport::MustExec(conns.srcDB, "DELETE FROM flespi_1");
    // The doubled braces are fmt's escape for literal ones. The ident is pasted into the JSON
    // unescaped, so it must hold no double quote or backslash; backticks and spaces are fine.
    testsupport::Enqueue(conns.srcDB, fmt::format(R"({{"ident":"{}","record.seqnum":42}})", ident));
    testsupport::OlvidarTablas();  // the catalogue is read anew: the test made the table by hand
    testsupport::LogCapture log;
    testsupport::ProcesarCola(conns, alertaCfg);
    std::vector<std::string> lineas;
    for (const auto& l : log.Lines()) {
      // Only lines naming the table are kept, in the order they were written, so callers can
      // compare the whole vector without knowing what else the pipeline logs.
      if (l.find("LOG_" + ident) != std::string::npos) lineas.push_back(l);
    }
    return lineas;
  }

  static std::string Cell(const std::string& table, const std::string& expr) {
    // The expression is pasted in unquoted, so it may be a column or a whole SQL condition, such
    // as the check of the server's clock. With several rows the lowest IdReporte wins, which is
    // the first row stored.
    return Scalar(dst_, "SELECT " + expr + " FROM " + QuoteIdentifier(table) + " ORDER BY IdReporte LIMIT 1");
  }
  static std::string RowCount(const std::string& table) {
    return Scalar(dst_, "SELECT COUNT(*) FROM " + QuoteIdentifier(table));
  }
  // Table names compared exactly (binary), as information_schema stores them.
  static std::string TablesNamed(const std::string& table) {
    // Without BINARY the comparison would follow the column's collation and could accept a name
    // differing only in case. The name is a bound value here, so its backticks need no quoting.
    auto row = dst_->QueryRow(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
        "BINARY TABLE_NAME = ?",
        {plataforma::Value::Text(table)});
    EXPECT_TRUE(row.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so a failed query yields an
    // empty string, which also fails the caller's comparison with "1".
    return row ? *row->Text(0) : "";
  }
  static std::vector<std::string> Layout(const std::string& table) {
    // CONCAT_WS leaves out NULL arguments, so IFNULL is what keeps a column without a default from
    // losing a field and shifting the rest. The table name is pasted into a quoted literal, so
    // only plain names may be passed.
    return testsupport::Column(
        dst_, "SELECT CONCAT_WS('|', COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT, '-'), EXTRA) "
              "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                  table + "' ORDER BY ORDINAL_POSITION");
  }

  // It is static because the suite-level set-up and the static helpers use it, and inline so that
  // the class itself defines it. It is empty until SetUpTestSuite has run.
  static inline plataforma::DB dst_;
};

TEST_F(HistoricoTest, NewDeviceTableHasTheFixedLayout) {
  ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst_, "LOG_hist_layout").has_value());

  // name | type | nullable | default as the server reports it ("-": none at all) | extra
  const std::vector<std::string> columns = {
      "IdReporte|int(10) unsigned|NO|-|auto_increment",
      "Reporte_IdDisp|varchar(30)|YES|NULL|",
      "Reporte_FechaGPS|datetime|YES|NULL|",
      "Reporte_FechaServidor|datetime|YES|NULL|",
      "Reporte_Velocidad|decimal(18,2)|YES|0.00|",
      "Reporte_Rumbo|int(11)|YES|0|",
      "Reporte_Latitud|varchar(50)|YES|'0'|",
      "Reporte_Longitud|varchar(50)|YES|'0'|",
      "Reporte_Evento|varchar(50)|YES|NULL|",
      "Reporte_EventoDescripcion|varchar(255)|YES|NULL|",
      "Reporte_Entradas|varchar(255)|YES|NULL|",
      "Reporte_Edad|decimal(10,2)|YES|NULL|",
      "Reporte_Completo|text|YES|NULL|",
      "Reporte_Puerto|varchar(45)|YES|NULL|",
      "Reporte_PC|varchar(45)|YES|NULL|",
      "Reporte_AlertaProcesada|varchar(45)|YES|NULL|",
      "Reporte_NroMensaje|varchar(45)|YES|NULL|",
      "Reporte_Val1|varchar(45)|YES|NULL|",
      "Reporte_Val2|varchar(45)|YES|NULL|",
      "Reporte_Val3|varchar(45)|YES|NULL|",
      "Reporte_Val4|varchar(45)|YES|NULL|",
      "Reporte_RUS|varchar(45)|YES|NULL|",
      "Reporte_Direccion|varchar(255)|YES|NULL|",
      "Reporte_Ignicion|int(11)|YES|NULL|",
      "Reporte_Mileage|decimal(10,1)|YES|NULL|",
  };
  // Comparing the whole list makes a missing, extra, renamed or moved column fail, not just a
  // changed type.
  EXPECT_EQ(Layout("LOG_hist_layout"), columns);

  // index | unique | column: the primary key plus the six declared keys, the message number's among them and
  // unique, so that a message can never be stored twice.
  const std::vector<std::string> keys = {
      "IdReporte|0|IdReporte",      "PRIMARY|0|IdReporte",     "fecha1|1|Reporte_FechaServidor",
      "fecha2|1|Reporte_FechaGPS",  "id_disp|1|Reporte_IdDisp", "nro_mensaje|0|Reporte_NroMensaje",
      "puerto|1|Reporte_Puerto",
  };
  // BINARY sorts by byte, which puts the capitals of IdReporte and PRIMARY ahead of the lower-case
  // names. A case-insensitive order would put fecha1 first and break the comparison. NON_UNIQUE is
  // 0 for a unique key.
  EXPECT_EQ(testsupport::Column(
                dst_, "SELECT CONCAT_WS('|', INDEX_NAME, NON_UNIQUE, COLUMN_NAME) FROM information_schema.STATISTICS "
                      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'LOG_hist_layout' "
                      "ORDER BY BINARY INDEX_NAME, SEQ_IN_INDEX"),
            keys);

  EXPECT_EQ(Scalar(dst_, "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                         "TABLE_NAME = 'LOG_hist_layout'"),
            "InnoDB");
  // MariaDB 10.6 and later report the utf8 of the statement as utf8mb3.
  const std::string collation = Scalar(dst_, "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE "
                                             "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'LOG_hist_layout'");
  EXPECT_TRUE(collation == "utf8_unicode_ci" || collation == "utf8mb3_unicode_ci") << collation;
  // information_schema.TABLES gives a collation but no character set, so the set is looked up from
  // the collation just read.
  const std::string charset =
      Scalar(dst_, "SELECT CHARACTER_SET_NAME FROM information_schema.COLLATIONS WHERE COLLATION_NAME = '" +
                       collation + "'");
  EXPECT_TRUE(charset == "utf8" || charset == "utf8mb3") << charset;
}

TEST_F(HistoricoTest, ExistingTableIsLeftAsItIs) {
  struct Case {
    const char* table;
    const char* ownLayout;  // created by hand first; empty: by the service
    size_t columns;
  };
  const Case cases[] = {
      {"LOG_hist_again", "", 25},
      {"LOG_hist_foreign", "(id INT PRIMARY KEY, nota VARCHAR(10)) ENGINE=InnoDB", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // An empty layout starts with the terminating zero, so this picks the hand-made tables. Both
    // branches leave exactly one row, which the checks below rely on.
    if (*c.ownLayout) {
      MustExec(dst_, std::string("CREATE TABLE ") + c.table + " " + c.ownLayout);
      MustExec(dst_, std::string("INSERT INTO ") + c.table + " VALUES (1, 'x')");
    } else {
      ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst_, c.table).has_value());
      ASSERT_TRUE(Put(c.table, SampleRecord("dev")).has_value());
    }
    testsupport::LogCapture log;
    // The second call must succeed without a trace. The column count shows that the table was not
    // altered to the service's layout, and the surviving row that it was not dropped and made
    // again.
    auto again = helper::CrearTablaSiNoExiste(*dst_, c.table);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(Layout(c.table).size(), c.columns);
    EXPECT_EQ(RowCount(c.table), "1");
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST_F(HistoricoTest, RowHoldsEveryValueWithItsKind) {
  const auto data = SampleRecord("dev-row");
  ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst_, "LOG_hist_row").has_value());
  testsupport::LogCapture log;
  auto put = Put("LOG_hist_row", data);
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_TRUE(log.Lines().empty());

  struct Case {
    const char* column;
    std::string value;  // "NULL" for a NULL
  };
  const Case cases[] = {
      {"Reporte_IdDisp", "dev-row"},
      {"Reporte_FechaGPS", "2024-01-02 03:04:05"},
      {"Reporte_Velocidad", "12.50"},
      {"Reporte_Rumbo", "182"},  // the float rounded into the INT column
      {"Reporte_Latitud", "-33.4569"},
      {"Reporte_Longitud", "-70.6483"},
      {"Reporte_Evento", "05"},
      {"Reporte_EventoDescripcion", "Cinco"},
      {"Reporte_Entradas", "5"},
      {"Reporte_Edad", "1.25"},
      {"Reporte_Completo", modelos::EncodeFlespiData(data)},
      {"Reporte_Puerto", "10.1.2.3:5555"},
      {"Reporte_PC", ""},
      {"Reporte_AlertaProcesada", "NULL"},
      {"Reporte_NroMensaje", "42"},
      {"Reporte_Val1", "21.5"},
      {"Reporte_Val2", "NULL"},
      {"Reporte_Val3", "NULL"},
      {"Reporte_Val4", "NULL"},
      {"Reporte_RUS", "181.6"},  // the same float, as the server's text
      {"Reporte_Direccion", ""},
      {"Reporte_Ignicion", "0"},  // "SI" in an INT column
      {"Reporte_Mileage", "1234.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // Every cell is compared as text, so the scale of a DECIMAL column is checked too, and an
    // empty string stays distinct from "NULL".
    EXPECT_EQ(Cell("LOG_hist_row", c.column), c.value);
  }
  // The server's clock at the insert, not any time of the message.
  EXPECT_EQ(Cell("LOG_hist_row", "TIMESTAMPDIFF(SECOND, Reporte_FechaServidor, NOW()) BETWEEN 0 AND 5"), "1");
  EXPECT_EQ(RowCount("LOG_hist_row"), "1");
}

TEST_F(HistoricoTest, IgnitionTextAndEventNumberAreStoredAsGiven) {
  struct Case {
    const char* ignicion;
    const char* eventNumber;
  };
  const Case cases[] = {{"SI", "00"}, {"NO", ""}, {"NO", "12a"}};
  ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst_, "LOG_hist_row").has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ignicion) + "/" + c.eventNumber);
    // Each case inserts the same message number, 42. If the previous row stayed, the unique key
    // would refuse the new one and Cell would read the old values.
    MustExec(dst_, "DELETE FROM LOG_hist_row");
    auto put = Put("LOG_hist_row", SampleRecord("dev"), c.eventNumber, c.ignicion);
    ASSERT_TRUE(put.has_value()) << put.error().message;
    // Neither "SI" nor "NO" starts with a digit, so the INT column turns both into 0. The event
    // column is text and keeps "00", "12a" and the empty string unchanged.
    EXPECT_EQ(Cell("LOG_hist_row", "Reporte_Ignicion"), "0");
    EXPECT_EQ(Cell("LOG_hist_row", "Reporte_Evento"), c.eventNumber);
  }
}

TEST_F(HistoricoTest, AMessageNumberAlreadyStoredIsIgnoredNotStoredTwice) {
  constexpr uint64_t kGuardada = 1, kIgnorada = 0;  // the rows each insert stored
  struct Case {
    const char* name;
    bool plainKey;  // the key as tables made before it was unique have it
    std::vector<int64_t> seqnums;
    // Runs parallel to seqnums: want[i] is the count that insert i must return.
    std::vector<uint64_t> want;
    const char* rows;
  };
  const Case cases[] = {
      {"the same number twice", false, {42, 42}, {kGuardada, kIgnorada}, "1"},
      {"two numbers", false, {42, 43}, {kGuardada, kGuardada}, "2"},
      {"a number, another, the first again", false, {7, 8, 7}, {kGuardada, kGuardada, kIgnorada}, "2"},
      {"the same number twice, plain key", true, {42, 42}, {kGuardada, kGuardada}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the table would not be enough, because a plain-key case changes its index; each
    // case therefore starts from a newly created table.
    MustExec(dst_, "DROP TABLE IF EXISTS LOG_hist_row");
    ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst_, "LOG_hist_row").has_value());
    if (c.plainKey) {
      // The new key keeps the name nro_mensaje and loses only its uniqueness, so the same insert
      // now stores the repeated number.
      MustExec(dst_, "ALTER TABLE LOG_hist_row DROP KEY nro_mensaje, ADD KEY nro_mensaje (Reporte_NroMensaje)");
    }
    testsupport::LogCapture log;
    for (size_t i = 0; i < c.seqnums.size(); ++i) {
      auto data = SampleRecord("dev");
      data.RecordSeqnum = c.seqnums[i];
      data.Din = static_cast<int64_t>(i);  // a later copy differs: the first one stays
      auto put = Put("LOG_hist_row", data);
      // A refused duplicate is a success that stored 0 rows, not an error, so both checks are
      // needed to tell it from a failure.
      ASSERT_TRUE(put.has_value()) << put.error().message;
      EXPECT_EQ(*put, c.want[i]) << i;
    }
    EXPECT_EQ(RowCount("LOG_hist_row"), c.rows);
    // Din holds the position of the insert. For 7, 8, 7 the inserts carry 0, 1 and 2; the third is
    // refused and the first row still reads 0, whereas an insert that overwrote on a duplicate
    // would leave 2.
    EXPECT_EQ(Cell("LOG_hist_row", "Reporte_Entradas"), "0");
    EXPECT_TRUE(log.Lines().empty());
  }
  // A value adjusted under IGNORE still stores its row: only the key's refusal reads as ignored.
  MustExec(dst_, "DELETE FROM LOG_hist_row");
  // The ident has 60 characters and Reporte_IdDisp holds 30, so the value is cut to fit, yet the
  // insert must still count as one stored row.
  auto largo = SampleRecord(std::string(60, 'i'));
  auto put = Put("LOG_hist_row", largo);
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(*put, kGuardada);
}

TEST_F(HistoricoTest, IdentsNameTheirTablesExactly) {
  struct Case {
    std::string ident;
    std::string storedIdent;  // Reporte_IdDisp keeps 30 characters
  };
  const Case cases[] = {
      {"a`b", "a`b"},
      {"a b", "a b"},
      {"a-b", "a-b"},
      {"``x`", "``x`"},
      {std::string(40, 'k'), std::string(30, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ident);
    const std::string table = "LOG_" + c.ident;
    ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst_, table).has_value());
    // The exact name is looked up because a quoting slip could create a table under a slightly
    // different name that later statements, quoted the same way, would still find.
    EXPECT_EQ(TablesNamed(table), "1");
    auto put = Put(table, SampleRecord(c.ident));
    ASSERT_TRUE(put.has_value()) << put.error().message;
    EXPECT_EQ(RowCount(table), "1");
    // The 40-letter ident shows that the two limits are separate: its table name keeps all 44
    // characters, while the column keeps the first 30 of the ident.
    EXPECT_EQ(Cell(table, "Reporte_IdDisp"), c.storedIdent);
  }
}

TEST_F(HistoricoTest, RejectedTableNameIsReturnedAndLoggedByThePipeline) {
  struct Case {
    const char* name;
    std::string ident;
  };
  // The server allows 64 characters in a table name; the prefix and 66 letters make 70. Neither
  // name is in kTables, since no table should come of them.
  const Case cases[] = {
      {"longer than the server allows", std::string(66, 'z')},
      {"ends in a space", "trailing "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "LOG_" + c.ident;
    testsupport::LogCapture log;
    auto created = helper::CrearTablaSiNoExiste(*dst_, table);
    ASSERT_FALSE(created.has_value());
    EXPECT_FALSE(created.error().message.empty());
    // The helper only returns its error; the logging belongs to the pipeline, which is run just
    // below and must write one line for the failed creation and one for the missing destination,
    // both with this same server message.
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(LineasDelPipeline(c.ident),
              (std::vector<std::string>{"Error creando tabla " + table + ": " + created.error().message,
                                        "No se pudo crear la tabla destino " + table + ": " + created.error().message}));
  }
}

TEST_F(HistoricoTest, InsertIntoIncompatibleTableIsReturnedAndLoggedByThePipeline) {
  struct Case {
    const char* table;
    const char* ownLayout;  // empty: no table at all
    const char* messagePart;
  };
  const Case cases[] = {
      // Every column but Reporte_Mileage.
      {"LOG_hist_partial",
       "(IdReporte INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, Reporte_IdDisp VARCHAR(30), "
       "Reporte_FechaGPS DATETIME, Reporte_FechaServidor DATETIME, Reporte_Velocidad DECIMAL(18,2), "
       "Reporte_Rumbo INT, Reporte_Latitud VARCHAR(50), Reporte_Longitud VARCHAR(50), Reporte_Evento VARCHAR(50), "
       "Reporte_EventoDescripcion VARCHAR(255), Reporte_Entradas VARCHAR(255), Reporte_Edad DECIMAL(10,2), "
       "Reporte_Completo TEXT, Reporte_Puerto VARCHAR(45), Reporte_PC VARCHAR(45), "
       "Reporte_AlertaProcesada VARCHAR(45), Reporte_NroMensaje VARCHAR(45), Reporte_Val1 VARCHAR(45), "
       "Reporte_Val2 VARCHAR(45), Reporte_Val3 VARCHAR(45), Reporte_Val4 VARCHAR(45), Reporte_RUS VARCHAR(45), "
       "Reporte_Direccion VARCHAR(255), Reporte_Ignicion INT)",
       "Reporte_Mileage"},
      {"LOG_hist_absent", "", "LOG_hist_absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    if (*c.ownLayout) {
      MustExec(dst_, std::string("CREATE TABLE ") + c.table + " " + c.ownLayout);
      // An existing table counts as created whatever its columns are, so the missing column comes
      // to light only at the insert.
      ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst_, c.table).has_value());
    }
    testsupport::LogCapture log;
    auto put = Put(c.table, SampleRecord("dev"));
    ASSERT_FALSE(put.has_value());
    // Only the name of the missing column or table is looked for, which leaves the server free in
    // the rest of its wording.
    EXPECT_NE(put.error().message.find(c.messagePart), std::string::npos) << put.error().message;
    EXPECT_TRUE(log.Lines().empty());
    if (!*c.ownLayout) continue;  // the pipeline makes a missing table before its insert
    EXPECT_EQ(RowCount(c.table), "0");
    // The insert's own line, then the record's: a failed insert shows as two identical lines.
    const std::string linea = std::string("Error insertando en ") + c.table + ": " + put.error().message;
    // substr(4) takes off "LOG_", since the pipeline is given the ident: LOG_hist_partial comes
    // from a message of hist_partial.
    EXPECT_EQ(LineasDelPipeline(std::string(c.table).substr(4)), (std::vector<std::string>{linea, linea}));
    // Counted again because the pipeline has made its own attempt since the first count, and that
    // one must not leave a row either.
    EXPECT_EQ(RowCount(c.table), "0");
  }
}

}  // namespace
