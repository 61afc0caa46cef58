// Event resolution, as a record's decision asks it, against the real lookup tables: which row gives the
// number, which raw keys are tried as digital inputs, how the number is read for the text lookup, that
// nothing is queried when the number cannot be read, and which failures give way to the fixed values.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "helper/eventos.hpp"
#include "modelos/flespi_data.hpp"
#include "servicio/decision.hpp"
#include "test_db.hpp"

namespace {

using plataforma::Value;
using testsupport::MustExec;

// Expected description whenever no text can be given: the number cannot be read, the device has no
// row for the event, the row's text is NULL, or the alert lookup fails for good. A configured
// empty text is not one of these cases and stays empty.
constexpr const char* kSinCodificar = "EVENTO SIN CODIFICAR";
// The digital-input lookup's definition, input by input: what one statement for all of a message's inputs
// must answer alike.
constexpr const char* kNumeroPorEntrada =
    "SELECT evento FROM traduccion_subtrama WHERE tipo_trama = ? AND entrada = ? AND valor = ? LIMIT 1";

// Every test works on the same two databases and starts from the rows SetUp writes, so the tests
// cannot run in parallel against one server. Most go through Resolve or Resolver, which drive the
// decision's own questions. The rows are chosen so that a wrong reading gives a different visible
// answer, not merely a missing one.
class EventosTest : public ::testing::Test {
 protected:
  // The databases are opened once for the whole suite; only the rows are renewed for each test.
  static void SetUpTestSuite() {
    src_ = testsupport::Open(testsupport::kSrcDatabase);
    alerta_ = testsupport::Open(testsupport::kAlertDatabase);
  }
  // The handles are static members, so they are released here and not left to the destruction of
  // statics at program exit.
  static void TearDownTestSuite() {
    src_.reset();
    alerta_.reset();
  }

  // Runs before each test and empties all three tables first, so rows a test adds and leaves
  // behind do not reach the next one. It does not run between the cases of a test's loop; tests
  // that add rows per case delete them themselves.
  void SetUp() override {
    MustExec(src_, "DELETE FROM modelos_reportes");
    MustExec(src_, "DELETE FROM traduccion_subtrama");
    MustExec(alerta_, "DELETE FROM dispositivos_configuracion");

    // R_LATEST has its newest date on the middle row, whose number is also the middle one, so
    // neither insertion order nor size can give 12 by chance. R_HUGE is one above the largest
    // signed 64-bit integer. R_NONE is left out on purpose: it stands for a report code without a
    // row.
    MustExec(src_,
             "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) VALUES "
             "('R_LATEST', '11', '2024-01-01 00:00:00'), ('R_LATEST', '12', '2024-03-01 00:00:00'), "
             "('R_LATEST', '13', '2024-02-01 00:00:00'), "
             "('R_NULLNEWER', '21', '2024-01-01 00:00:00'), ('R_NULLNEWER', NULL, '2024-06-01 00:00:00'), "
             "('R_00', '00', '2024-01-01 00:00:00'), ('R_EMPTY', '', '2024-01-01 00:00:00'), "
             "('R_05', '05', '2024-01-01 00:00:00'), ('R_8', '8', '2024-01-01 00:00:00'), "
             "('R_9', '9', '2024-01-01 00:00:00'), ('R_BAD', '12a', '2024-01-01 00:00:00'), "
             "('R_SPACE', ' 5', '2024-01-01 00:00:00'), "
             "('R_HUGE', '9223372036854775808', '2024-01-01 00:00:00')");

    // The same inputs for every code that falls back to them, and one that must never be reached.
    for (const char* code : {"R_00", "R_EMPTY", "R_NONE"}) {
      // din.5 and din.9 get no row at all, unlike din.3 (empty number) and din.6 (NULL number), so
      // the three ways of giving no number can be told apart. The row for the bare 'din.' would
      // show up as 999 if that key were taken as an input.
      MustExec(src_, std::string("INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES ") +
                         "('" + code + "', 'din.1', 1, '101'), ('" + code + "', 'din.1', 0, '100'), " +
                         "('" + code + "', 'din.2', 1, '201'), ('" + code + "', 'din.', 1, '999'), " +
                         "('" + code + "', 'din.3', 1, ''), ('" + code + "', 'din.4', 1, '401'), " +
                         "('" + code + "', 'din.6', 1, NULL)");
    }
    // R_LATEST has a number of its own, so 777 would appear only if the inputs were tried although
    // the report code had already given 12.
    MustExec(src_, "INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES "
                   "('R_LATEST', 'din.1', 1, '777')");

    // Event 8 has an empty text and event 9 a NULL one, because the two resolve differently. DEV2
    // has no event 0, so its 00 ends in the fixed text. The largest 64-bit value has a text of its
    // own, which would betray a number that was clamped instead of refused.
    MustExec(alerta_,
             "INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto) VALUES "
             "('DEV1', 0, 'Evento cero'), ('DEV1', 5, 'Cinco'), ('DEV1', 12, 'Doce'), "
             "('DEV1', 101, 'Entrada uno'), ('DEV1', 8, ''), ('DEV1', 9, NULL), ('DEV1', -3, 'Menos tres'), "
             "('DEV1', 9223372036854775807, 'Maximo'), ('DEV2', 5, 'Cinco de DEV2')");
  }

  // Prepared statements the server has executed so far (a cached statement is executed without a new
  // prepare); the fixtures' own statements are plain text.
  static int64_t ExecutedStatements() {
    // The counter is global to the server, so it also counts what runs on the alert database, and
    // any other client's prepared statements would disturb it. Callers use only the difference
    // between two readings. Column 0 is the variable's name and column 1 its value.
    auto rows = src_->Query("SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'");
    EXPECT_TRUE(rows.has_value() && rows->size() == 1);
    if (!rows || rows->empty()) return -1;
    return std::stoll(*(*rows)[0].Text(1));
  }

  // The record of a message with this ident and report code whose queue text is `raw`: its digital inputs
  // are those its decoding gives (none when it does not decode).
  static servicio::Registro Registro(const std::string& ident, const std::string& reportCode, const std::string& raw) {
    servicio::Registro r;
    modelos::FlespiData decoded;
    // A non-empty result means the text did not decode; the inputs are then dropped, so that
    // nothing of a partial decoding is tried.
    if (!modelos::DecodeFlespiData(raw, decoded, r.entradas).empty()) r.entradas.reset();
    // Ident and report code come from the arguments, not from the decoded message, so an "ident"
    // inside the raw text has no effect on which device is looked up.
    r.data.Ident = ident;
    r.data.ReportCode = reportCode;
    r.dstTable = "LOG_" + ident;
    return r;
  }

  // The record's event lookups, as its decision asks them, on these databases; the duplicate check and the
  // company lookup are answered "no row" without a statement.
  static servicio::Registro Resolver(servicio::Registro r, const plataforma::DB& srcDB, const plataforma::DB& alertaDB) {
    using servicio::Base;
    // The questions are asked again after each round because they depend on the answers so far:
    // the inputs matter only once the report code gave no usable number, and the configuration
    // only once there is a readable one. Each question must be answered through Aplicar, even if
    // with no rows, or it would come back and the loop would not end.
    for (auto ps = servicio::PreguntasDe(r, "a"); !ps.empty(); ps = servicio::PreguntasDe(r, "a")) {
      for (const auto& p : ps) {
        // Questions to the source database and the configuration question are the event's; the
        // rest get an empty result, which keeps them out of the statement counts.
        const bool evento = p.base == Base::Origen || p.tipo == servicio::Pregunta::Tipo::Configuracion;
        servicio::Aplicar(r, p, evento ? plataforma::Consultar(p.base == Base::Origen ? *srcDB : *alertaDB, p.consulta)
                                       : plataforma::Result<plataforma::Filas>(plataforma::Filas{}));
      }
    }
    return r;
  }

  // For cases that must resolve: a record that stopped is reported as a test failure. The message
  // is read from fallo only when the expectation fails, since gtest evaluates the streamed part
  // only then. Tests that expect a stop call Resolver directly.
  static helper::Evento Resolve(const std::string& ident, const std::string& reportCode, const std::string& raw) {
    auto r = Resolver(Registro(ident, reportCode, raw), src_, alerta_);
    EXPECT_FALSE(r.fallo.has_value()) << r.fallo->error.message;
    return r.respuestas.evento;
  }

  // Whether the event's configuration is asked once the number is `eventNumber`.
  static bool PideConfiguracion(const std::string& eventNumber) {
    // Needs no database: the answers are handed in as rows. It relies on the order of the
    // questions, the first being whether the record is stored and the next the report code's
    // number. The "{}" message has no inputs, so an empty number cannot be replaced by one from an
    // input.
    servicio::Registro r = Registro("DEV1", "R", "{}");
    servicio::Aplicar(r, servicio::PreguntasDe(r, "a").front(), plataforma::Filas{});  // nothing stored
    servicio::Aplicar(r, servicio::PreguntasDe(r, "a").front(), plataforma::Filas{plataforma::Row({eventNumber})});
    for (const auto& p : servicio::PreguntasDe(r, "a")) {
      if (p.tipo == servicio::Pregunta::Tipo::Configuracion) return true;
    }
    return false;
  }

  // Null until SetUpTestSuite has run and again after TearDownTestSuite.
  static inline plataforma::DB src_;
  static inline plataforma::DB alerta_;
};

TEST_F(EventosTest, NumberComesFromLatestRowWithNonNullNumber) {
  struct Case {
    const char* reportCode;
    const char* number;
  };
  // R_EMPTY and R_NONE differ: a stored empty number is kept as it is, while a missing row gives
  // 00. The "{}" message leaves no input that could replace either.
  const Case cases[] = {
      {"R_LATEST", "12"},     // latest of three dates, not the last inserted nor the largest number
      {"R_NULLNEWER", "21"},  // a newer row with a NULL number is passed over
      {"R_00", "00"},
      {"R_EMPTY", ""},
      {"R_NONE", "00"},  // no row: the fixed number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reportCode);
    EXPECT_EQ(Resolve("DEVX", c.reportCode, "{}").eventNumber, c.number);
  }
}

TEST_F(EventosTest, DigitalInputLookupReadsTheInputsValue) {
  struct Case {
    const char* raw;
    const char* number;
  };
  // R_00 starts with the stored number 00, so an expected 00 here means that the input gave
  // nothing and the stored number was kept.
  const Case cases[] = {
      {R"({"din.1":true})", "101"},   // valor 1
      {R"({"din.1":false})", "100"},  // valor 0
      {R"({"din.9":true})", "00"},    // no row
      {R"({"din.6":true})", "00"},    // NULL evento
      {R"({"din.3":true})", "00"},    // empty text: no number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(Resolve("DEVX", "R_00", c.raw).eventNumber, c.number);
  }
}

TEST_F(EventosTest, NumberFallsBackToBooleanDinKeysOfTheRawMessage) {
  struct Case {
    const char* name;
    const char* reportCode;
    const char* raw;
    const char* number;
  };
  // The upper-case and mixed-case prefixes must be refused when the message is read, not by the
  // lookup: the column's collation ignores case and would find din.1's row for DIN.1. When no
  // input gives a number the stored one stays, so {"din.5":true} leaves 00 for R_00 but an empty
  // number for R_EMPTY.
  const Case cases[] = {
      {"number found, inputs not tried", "R_LATEST", R"({"din.1":true})", "12"},
      {"stored 00: true looks up valor 1", "R_00", R"({"din.1":true})", "101"},
      {"stored 00: false looks up valor 0", "R_00", R"({"din.1":false})", "100"},
      {"stored empty: inputs tried", "R_EMPTY", R"({"din.2":true})", "201"},
      {"no row: inputs tried", "R_NONE", R"({"din.2":true})", "201"},
      {"number under din key", "R_00", R"({"din.1":1})", "00"},
      {"string true under din key", "R_00", R"({"din.1":"true"})", "00"},
      {"string 1 under din key", "R_00", R"({"din.1":"1"})", "00"},
      {"null under din key", "R_00", R"({"din.1":null})", "00"},
      {"din. alone", "R_00", R"({"din.":true})", "00"},
      {"upper-case prefix", "R_00", R"({"DIN.1":true})", "00"},
      {"mixed-case prefix", "R_00", R"({"Din.1":true})", "00"},
      {"nested key", "R_00", R"({"x":{"din.1":true}})", "00"},
      {"key inside an array", "R_00", R"({"x":[{"din.1":true}]})", "00"},
      {"empty result does not stop the walk", "R_00", R"({"din.3":true,"din.4":true})", "401"},
      {"NULL result does not stop the walk", "R_00", R"({"din.6":true,"din.4":true})", "401"},
      {"no matching row keeps 00", "R_00", R"({"din.5":true})", "00"},
      {"no matching row keeps empty", "R_EMPTY", R"({"din.5":true})", ""},
      {"no keys keeps empty", "R_EMPTY", "{}", ""},
      {"no row and no keys gives 00", "R_NONE", "{}", "00"},
      {"raw text not JSON keeps 00", "R_00", "not json", "00"},
      {"raw text an array keeps 00", "R_00", R"([{"din.1":true}])", "00"},
      {"escaped key reads as din.1", "R_00", R"({"din\u002e1":true})", "101"},
      {"other keys around", "R_00", R"({"ident":"DEV1","din":3,"din.1":true,"report.code":"R_00"})", "101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve("DEVX", c.reportCode, c.raw).eventNumber, c.number);
  }
}

TEST_F(EventosTest, TextIsLookedUpForTheNumberReadAsInteger) {
  struct Case {
    const char* name;
    const char* ident;
    const char* reportCode;
    const char* raw;
    const char* number;
    const char* description;
  };
  // Each unreadable number has a text next to it that a lenient reading would find: 12a read as 12
  // gives Doce, " 5" read as 5 gives Cinco, an empty number read as 0 gives Evento cero, and
  // R_HUGE clamped to the 64-bit maximum gives Maximo. The fixed text proves that none of these
  // readings happened.
  const Case cases[] = {
      {"05 looked up as 5, kept as 05", "DEV1", "R_05", "{}", "05", "Cinco"},
      {"text belongs to the device", "DEV2", "R_05", "{}", "05", "Cinco de DEV2"},
      {"00 looked up as event 0", "DEV1", "R_00", "{}", "00", "Evento cero"},
      {"device without event 0", "DEV2", "R_00", "{}", "00", kSinCodificar},
      {"number from an input", "DEV1", "R_00", R"({"din.1":true})", "101", "Entrada uno"},
      {"configured empty text stays empty", "DEV1", "R_8", "{}", "8", ""},
      {"NULL text falls back", "DEV1", "R_9", "{}", "9", kSinCodificar},
      {"letters: not read as 12", "DEV1", "R_BAD", "{}", "12a", kSinCodificar},
      {"leading space", "DEV1", "R_SPACE", "{}", " 5", kSinCodificar},
      {"beyond 64 bits", "DEV1", "R_HUGE", "{}", "9223372036854775808", kSinCodificar},
      {"empty number", "DEV1", "R_EMPTY", "{}", "", kSinCodificar},
      {"unknown device", "NOBODY", "R_05", "{}", "05", kSinCodificar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Resolve(c.ident, c.reportCode, c.raw);
    // The number is kept exactly as stored, zeros and blanks included; the integer serves only for
    // the text lookup.
    EXPECT_EQ(got.eventNumber, c.number);
    EXPECT_EQ(got.eventDescription, c.description);
  }
}

TEST_F(EventosTest, DescriptionAcceptsSignsAndLeadingZeros) {
  struct Case {
    const char* eventNumber;
    const char* description;
  };
  const Case cases[] = {
      {"+12", "Doce"}, {"0012", "Doce"}, {"-3", "Menos tres"}, {"-0", "Evento cero"},
      {"00", "Evento cero"}, {"9223372036854775807", "Maximo"}, {"8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eventNumber);
    // One row per case, removed below before the next one is added. NOW() has whole seconds by
    // default, so two rows left together could share a date and the latest of them would be
    // undecided.
    ASSERT_TRUE(src_->Exec("INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                           "VALUES ('R_SIGNO', ?, NOW())",
                           {Value::Text(c.eventNumber)}));
    const auto got = Resolve("DEV1", "R_SIGNO", "{}");
    MustExec(src_, "DELETE FROM modelos_reportes WHERE modrep_reporte = 'R_SIGNO'");
    EXPECT_EQ(got.eventNumber, c.eventNumber);
    EXPECT_EQ(got.eventDescription, c.description);
  }
}

TEST_F(EventosTest, UnreadableNumberAsksNoConfigurationAndIsNoAlarm) {
  // Why each is no alarm is the alert step's line (tests/db/alertas_test.cpp).
  const char* const cases[] = {"12a", "", " 5", "5 ", "+", "-", "+-5", "1.0", "0x1F", "1_000", "9223372036854775808",
                               "-9223372036854775809", "99999999999999999999999"};
  // Each number is checked twice: first on the questions alone, with the answers handed in, then
  // through the real tables by counting statements.
  for (const char* numero : cases) {
    SCOPED_TRACE(numero);
    EXPECT_FALSE(PideConfiguracion(numero));
    ASSERT_TRUE(src_->Exec("INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                           "VALUES ('R_MAL', ?, NOW())",
                           {Value::Text(numero)}));
    // Read after the insert, which passes a parameter and so may itself run as a prepared
    // statement; the difference then covers the resolution only.
    const int64_t before = ExecutedStatements();
    const auto r = Resolver(Registro("DEV1", "R_MAL", "{}"), src_, alerta_);
    const int64_t statements = ExecutedStatements() - before;
    MustExec(src_, "DELETE FROM modelos_reportes WHERE modrep_reporte = 'R_MAL'");
    EXPECT_EQ(statements, 1) << "the report code's lookup alone";
    EXPECT_EQ(r.respuestas.evento.eventDescription, kSinCodificar);
    EXPECT_EQ(r.respuestas.alarma.alarma, procesadores::Alarma::EventoInvalido);
    EXPECT_TRUE(r.respuestas.alarma.error.has_value());
  }
  // The opposite case, showing that the helper does return true for a readable number and that the
  // false results above mean something.
  EXPECT_TRUE(PideConfiguracion("5"));
}

TEST_F(EventosTest, ResolutionCostsOneLookupPerStep) {
  struct Case {
    const char* name;
    const char* reportCode;
    const char* raw;
    int64_t statements;
  };
  // The full path for R_00 with inputs is three statements: the report code's number, all inputs
  // together, and the text. R_05 saves the second because its number is already usable, and an
  // unreadable number saves the third. With {"din.1":1} nothing counts as an input, yet 00 is
  // still looked up as event 0, which makes two.
  const Case cases[] = {
      {"number and text", "R_05", R"({"din.1":true})", 2},
      {"unreadable number: no text lookup", "R_BAD", "{}", 1},
      {"empty number and no inputs: no text lookup", "R_EMPTY", "{}", 1},
      // Every input of the message in one statement, whichever gives the number.
      {"first input gives the number", "R_00", R"({"din.1":true,"din.2":true})", 3},
      {"a later input gives the number", "R_00", R"({"din.3":true,"din.5":false,"din.6":true,"din.4":true})", 3},
      {"only boolean lower-case din. keys are tried", "R_00",
       R"({"din.1":1,"din.2":"true","DIN.1":true,"din.":true,"x":{"din.1":true},"din.5":false})", 3},
      {"no input: no lookup", "R_00", R"({"din.1":1})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter covers both databases, so the text lookup on the alert side is included in the
    // difference.
    const int64_t before = ExecutedStatements();
    Resolve("DEV1", c.reportCode, c.raw);
    EXPECT_EQ(ExecutedStatements() - before, c.statements);
  }
}

TEST_F(EventosTest, OneStatementForAllInputsGivesWhatAskingInputByInputGives) {
  using E = modelos::EntradaDigital;
  // An evento of nullopt is stored as NULL, which is not the same row as one with an empty text.
  struct Fila {
    const char* entrada;
    int valor;
    std::optional<std::string> evento;
  };
  // A number of nullopt means that no input gives one. Cases that leave statements out expect a
  // single statement, however many inputs they have.
  struct Case {
    const char* name;
    std::vector<Fila> filas;  // of report code EQ, inserted in this order (ids rising)
    std::vector<E> entradas;
    std::optional<std::string> number;
    int64_t statements = 1;  // prepared statements executed
  };
  // Same inputs and values as many cases use, so 900 or 901 would come out if the report code were
  // not part of the condition.
  const std::vector<Fila> otras = {{"din.1", 1, "900"}, {"din.2", 1, "901"}};  // of another report code
  std::vector<E> muchas;  // two statements' worth; only the last one has a row
  // The names are din.k0, din.k1 and so on, five more than one statement takes. The cases below
  // write the last one as din.k8196, which is right only for a limit of 8192 (8192 + 5 inputs,
  // last index 8196); if the limit changes, those literal names must change too.
  for (size_t i = 0; i < helper::kEntradasPorConsulta + 5; ++i) muchas.push_back({fmt::format("din.k{}", i), true});
  std::vector<E> muchasYUnaAntes = muchas;
  // Index 3 falls in the first statement, so its 82 must win over din.k8196's 81 and the second
  // statement must not be sent.
  muchasYUnaAntes[3] = {"din.kx", true};
  // The expected number follows the order of the message's inputs, and within one input the lowest
  // id. In the case with two rows, din.1 reads its NULL row first and is finished, so the 11 in
  // its second row is never used and din.2 gives 12.
  const Case cases[] = {
      {"first input", {{"din.1", 1, "11"}, {"din.2", 1, "12"}}, {{"din.1", true}, {"din.2", true}}, "11"},
      {"message order, not table order", {{"din.1", 1, "11"}, {"din.2", 1, "12"}}, {{"din.2", true}, {"din.1", true}}, "12"},
      {"no row: next input", {{"din.2", 1, "12"}}, {{"din.1", true}, {"din.2", true}}, "12"},
      {"NULL number: next input", {{"din.1", 1, std::nullopt}, {"din.2", 1, "12"}}, {{"din.1", true}, {"din.2", true}}, "12"},
      {"empty number: next input", {{"din.1", 1, ""}, {"din.2", 1, "12"}}, {{"din.1", true}, {"din.2", true}}, "12"},
      {"value must match", {{"din.1", 1, "11"}, {"din.2", 0, "20"}}, {{"din.1", false}, {"din.2", false}}, "20"},
      {"false and true of one input", {{"din.1", 0, "10"}, {"din.1", 1, "11"}}, {{"din.1", true}}, "11"},
      {"two rows: the first one read decides, even NULL",
       {{"din.1", 1, std::nullopt}, {"din.1", 1, "11"}, {"din.2", 1, "12"}}, {{"din.1", true}, {"din.2", true}}, "12"},
      {"two rows: the lower id", {{"din.1", 1, "11"}, {"din.1", 1, "99"}}, {{"din.1", true}}, "11"},
      {"letter case is the collation's", {{"DIN.1", 1, "11"}}, {{"din.1", true}}, "11"},
      {"accents are the collation's", {{"din.e", 1, "11"}}, {{"din.\xC3\xA9", true}}, "11"},
      {"trailing blanks are the collation's", {{"din.1 ", 1, "11"}}, {{"din.1", true}}, "11"},
      {"inputs the collation takes for one, different values",
       {{"din.a", 1, "11"}}, {{"din.a", false}, {"din.A", true}}, "11"},
      {"inputs the collation takes for one, both without number",
       {{"din.a", 1, std::nullopt}, {"din.b", 1, "22"}}, {{"din.a", true}, {"din.A", true}, {"din.b", true}}, "22"},
      {"a later input reads the rows of an earlier one",
       {{"din.A", 1, "11"}, {"din.b", 1, "22"}}, {{"din.b", true}, {"din.a", true}}, "22"},
      {"values other than 0 and 1 never match", {{"din.1", 2, "12"}}, {{"din.1", true}, {"din.1x", false}}, std::nullopt},
      {"other report codes never match", {}, {{"din.1", true}, {"din.2", true}}, std::nullopt},
      {"nothing at all", {{"din.1", 1, "11"}}, {}, std::nullopt, 0},
      {"second statement", {{"din.k8196", 1, "81"}}, muchas, "81", 2},
      {"first statement answers before the second",
       {{"din.k8196", 1, "81"}, {"din.kx", 1, "82"}}, muchasYUnaAntes, "82"},
      {"a name split over two statements",
       {{"din.k8195", 1, std::nullopt}, {"din.K8195", 1, "83"}, {"din.k8196", 1, "84"}},
       [&] {
         // Index 5 goes in the first statement and din.k8195 stays in the second, yet to the
         // collation they are one name. Both read the NULL row, which has the lower id, so 83 must
         // not appear from either statement, and din.k8196 gives 84.
         auto v = muchas;
         v[5] = {"din.K8195", true};  // the first statement's; it reads the row with NULL first
         return v;
       }(),
       "84", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp does not run between cases, so the previous case's rows are removed here; the R_ codes
    // are left alone.
    MustExec(src_, "DELETE FROM traduccion_subtrama WHERE tipo_trama IN ('EQ', 'OTRO')");
    for (const auto& f : otras) {
      ASSERT_TRUE(src_->Exec("INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES ('OTRO', ?, ?, ?)",
                             {Value::Text(f.entrada), Value::Int(f.valor), f.evento ? Value::Text(*f.evento) : Value::Null()}));
    }
    for (const auto& f : c.filas) {
      // Rows go in one by one, so that their ids rise in the order the case lists them, which the
      // cases with two rows for one input depend on.
      ASSERT_TRUE(src_->Exec("INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES ('EQ', ?, ?, ?)",
                             {Value::Text(f.entrada), Value::Int(f.valor), f.evento ? Value::Text(*f.evento) : Value::Null()}));
    }
    // Input by input, as the definition reads.
    std::optional<std::string> unoAUno;
    // The reference answer: an input with no row, a NULL or an empty number passes the turn to the
    // next, and the first real number ends the walk.
    for (const auto& e : c.entradas) {
      auto n = src_->QueryRow(kNumeroPorEntrada, {Value::Text("EQ"), Value::Text(e.nombre), Value::Bool(e.valor)});
      if (n && !n->IsNull(0) && !n->Text(0)->empty()) {
        unoAUno = *n->Text(0);
        break;
      }
    }
    // Run after run, as the decision asks them, until one gives a number.
    const int64_t before = ExecutedStatements();
    std::optional<std::string> juntas;
    // Without inputs there are no runs, so nothing is sent and the count stays at 0. The loop ends
    // as soon as a run gives a number, which is what keeps later statements from being sent.
    for (size_t tanda = 0; tanda < helper::TandasDeEntradas(c.entradas.size()) && !juntas; ++tanda) {
      juntas = *helper::NumeroPorEntradas(c.entradas, tanda,
                                          plataforma::Consultar(*src_, helper::ConsultaNumeroPorEntradas("EQ", c.entradas, tanda)),
                                          [](const plataforma::Error&) { return false; });
    }
    const int64_t statements = ExecutedStatements() - before;
    // Compared both with the definition run on the same rows and with the written number, so a
    // case whose rows do not behave as its author expected is noticed even when both forms agree.
    EXPECT_EQ(juntas, unoAUno);
    EXPECT_EQ(juntas, c.number);
    EXPECT_EQ(statements, c.statements);
  }
}

// A batch asks the configuration of all its devices' events through one statement planned once: every
// (device, event) gets first the row its own lookup reads, also for idents the column's collation takes for
// one, a device with two rows for one event, pairs asked twice, and more pairs than one statement holds.
TEST_F(EventosTest, TheBatchFormGivesEveryEventTheConfigurationRowItsOwnLookupGives) {
  // Three rows that the collation takes for one device and event, with different texts and alarm
  // values, so the row that was read can be recognised.
  MustExec(alerta_,
           "INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto, "
           "dispconf_alarma) VALUES ('DOBLE', 7, 'Primera', 0), ('doble', 7, 'Segunda', 1), ('DOBLE', 7, 'Tercera', 1)");
  // Positions 5 and 11 are checked by index further down and the number of pairs with a row is
  // written out there, so new pairs belong at the end and change that count.
  std::vector<std::pair<std::string, int64_t>> pares = {
      {"DEV1", 5}, {"DEV1", 12}, {"DEV1", 9}, {"DEV1", -3}, {"DEV1", 9223372036854775807}, {"dev1", 5},
      {"DEV1 ", 12}, {"DEV2", 5}, {"DEV2", 12}, {"NADIE", 5}, {"DOBLE", 7}, {"doble", 7}, {"DEV1", 5}};
  for (int i = 0; i < 120; ++i) {
    // Only every third device gets a row: F3 has event 3 with text T3 and alarm 1, while F1 and F2
    // have none. A batch that shifted answers between pairs would therefore show.
    if (i % 3 == 0) {
      MustExec(alerta_, fmt::format("INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                                    "DispConf_Texto, dispconf_alarma) VALUES ('F{}', {}, 'T{}', {})",
                                    i, i % 5, i, i % 2));
    }
    pares.emplace_back(fmt::format("F{}", i), i % 5);
  }
  std::vector<plataforma::Consulta> consultas;
  // Built in the order of the pairs, so index i means the same pair in the queries, in the batch's
  // answers and in the messages of failed checks.
  for (const auto& [ident, numero] : pares) consultas.push_back(helper::ConsultaConfiguracionEvento(ident, numero));
  auto enConjunto = plataforma::ConsultarEnConjunto(*alerta_, consultas);
  ASSERT_TRUE(enConjunto.has_value()) << enConjunto.error().message;
  // Compares the first row only, since the batch may give a pair more rows than its own lookup.
  // Text and alarm are written apart, with NULL and no row as different words, so that neither
  // passes for an empty text.
  auto primera = [](const plataforma::Filas& filas) -> std::string {
    if (filas.empty()) return "(ninguna)";
    return fmt::format("{}|{}", filas[0].IsNull(0) ? "NULL" : *filas[0].Text(0), filas[0].IsNull(1) ? "NULL" : *filas[0].Text(1));
  };
  size_t conFila = 0;
  for (size_t i = 0; i < pares.size(); ++i) {
    auto sola = plataforma::Consultar(*alerta_, consultas[i]);
    ASSERT_TRUE(sola.has_value());
    EXPECT_EQ(primera((*enConjunto)[i]), primera(*sola)) << pares[i].first << " " << pares[i].second;
    // DEV1 with event 9 counts as a row although its text is NULL; the count shows that the
    // comparison was not won by both sides finding nothing.
    if (!sola->empty()) ++conFila;
  }
  EXPECT_EQ(primera((*enConjunto)[11]), "Primera|0");  // 'doble' reads the lowest id of the three
  EXPECT_EQ(primera((*enConjunto)[5]), "Cinco|NULL");  // 'dev1' finds 'DEV1'
  EXPECT_EQ(conFila, 11u + 40u);  // all but DEV2/12 and NADIE; every third F
}

TEST_F(EventosTest, FailedLookupsGiveTheFixedValuesUnlessTheServerCouldNotAnswer) {
  // Nothing listens on port 1: every lookup fails as a server that cannot answer now.
  auto settings = testsupport::Settings(testsupport::kSrcDatabase);
  settings.port = "1";
  auto dead = plataforma::Pool::Open(settings);
  // Opening must succeed although nothing listens: the failure has to come from the lookup itself
  // for the cases below to test it.
  ASSERT_TRUE(dead.has_value()) << dead.error().message;
  // A database without the lookup tables: every lookup fails for good.
  auto sinTablas = testsupport::Open("gps_reportes");
  // A null number marks the cases in which the record must stop, and their description is not
  // used.
  struct Case {
    const char* name;
    plataforma::DB srcDB;
    plataforma::DB alertaDB;
    const char* number;       // nullptr: the record stops at its event
    const char* description;
  };
  // With the source lacking its tables the number falls to 00, which is readable, so the alert
  // database is still asked and gives Evento cero. With the alert database down the number 05 has
  // already been found, but the record stops all the same instead of going on with the fixed text.
  const Case cases[] = {
      {"both without tables", sinTablas, sinTablas, "00", kSinCodificar},
      {"source without tables: 00 is looked up as event 0", sinTablas, alerta_, "00", "Evento cero"},
      {"alert without tables", src_, sinTablas, "05", kSinCodificar},
      {"source down", *dead, alerta_, nullptr, nullptr},
      {"alert down", src_, *dead, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message carries din.1, so the source without tables cannot take a number from an input
    // either. Resolver is called directly because Resolve would report the expected stops as
    // failures.
    const auto r = Resolver(Registro("DEV1", "R_05", R"({"din.1":true})"), c.srcDB, c.alertaDB);
    if (!c.number) {
      ASSERT_TRUE(r.fallo.has_value());
      EXPECT_EQ(r.fallo->paso, servicio::Paso::Evento);
      // A stopped record has no event to compare, and the null expected texts must not reach the
      // string comparisons below.
      continue;
    }
    ASSERT_FALSE(r.fallo.has_value()) << r.fallo->error.message;
    EXPECT_EQ(r.respuestas.evento.eventNumber, c.number);
    EXPECT_EQ(r.respuestas.evento.eventDescription, c.description);
  }
}

}  // namespace
