// Integration reports against the real MariaDB, as the record pipeline writes them: who counts as an
// integrating company, what a duplicate is, what reaches gps_reportes.reportes_integracion, and that a
// device without a company asks nothing about reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "procesadores/integracion.hpp"
#include "servicio/decision.hpp"
#include "test_db.hpp"

namespace {

using plataforma::DB;
using plataforma::Value;
using procesadores::ReporteIntegracion;

// Table names cannot be bound as `?` parameters, so this one is concatenated into the SQL text.
constexpr const char* kReportes = "gps_reportes.reportes_integracion";

// Returns the auto-increment id of the inserted row, which Registrar uses to link the next table.
// A failed statement is recorded as a test failure and gives 0; EXPECT is used because ASSERT
// would need a function returning void.
int64_t ExecParams(const DB& db, std::string_view sql, std::initializer_list<Value> params) {
  auto r = db->Exec(sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  return r ? static_cast<int64_t>(r->lastInsertId) : 0;
}

// One device of the fleet tables and the way it is (or is not) tied to an integrating company.
struct Flota {
  std::string dispID;
  // The defaults describe a device whose company lookup finds EMP1, so a test names only the link
  // it wants to break. The lookup joins on both states being exactly 1; any other value hides the
  // device.
  bool registrado = true;          // has a row in gps.dispositivos
  int asignacionEstado = 1;        // AsigDisp_Estado
  int movilEstado = 1;             // Movil_Estado
  // Not the same as a null `empresa`: without the row the join finds nothing, while a row with
  // NULL is found and fails later, when its text is read.
  bool integrado = true;           // has a row in gps.asignacion_integracion
  std::optional<std::string> empresa = "EMP1";  // AsigIntIdEmpresa, nullopt for NULL
};

// Each test starts from a reset deployment with its own connections. The pipeline runs on `conns`,
// which a test may point at a restricted account, while the helpers write and check through `dst_`
// and `alerta_`, which keep the pools opened in SetUp.
class Integracion : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    testsupport::AbrirDespliegue(conns, alertaCfg);
    dst_ = conns.dstDB;
    alerta_ = conns.alertaDB;
  }

  // One message of `dispID` numbered `nro` through the pipeline; the lines of its report step.
  std::vector<std::string> Procesar(const std::string& dispID, const std::string& nro = "42") {
    // `nro` goes into the JSON unquoted, as a number, and `dispID` goes in unescaped, so neither
    // may hold text that would break the JSON.
    testsupport::Enqueue(conns.srcDB, fmt::format(R"({{"ident":"{}","record.seqnum":{}}})", dispID, nro));
    // The capture starts after the message is queued and just before the pipeline runs, so it
    // holds the lines of this run and not those of earlier calls.
    testsupport::LogCapture log;
    testsupport::ProcesarCola(conns, alertaCfg);
    std::vector<std::string> lineas;
    for (const auto& l : log.Lines()) {
      // "ntegración" without its first letter matches both "Integración guardada" and "Error en
      // integración"; the company lookup's message has neither form and needs the first pattern.
      if (l.find("integradora para") != std::string::npos || l.find("ntegración") != std::string::npos) {
        lineas.push_back(l);
      }
    }
    return lineas;
  }

  // Whether the decision asks for a stored report once the device's company lookup gave its answer.
  static bool PideReporteGuardado(const std::string& dispID) {
    // Works on a fresh record and feeds it answers by hand, so messages that Procesar stored
    // earlier have no influence. PreguntasDe is called again after each round because the
    // questions depend on the answers applied so far.
    servicio::Registro r;
    r.data.Ident = dispID;
    servicio::Aplicar(r, servicio::PreguntasDe(r, "a").front(), plataforma::Filas{});  // nothing stored
    servicio::Aplicar(r, servicio::PreguntasDe(r, "a").front(), plataforma::Filas{});  // no event number
    // In this round the company question is the only one that goes to the database, through the
    // same query the pipeline uses; the others are answered with no rows.
    for (const auto& p : servicio::PreguntasDe(r, "a")) {
      servicio::Aplicar(r, p, p.tipo == servicio::Pregunta::Tipo::Empresa ? plataforma::Consultar(*alerta_, p.consulta)
                                                                          : plataforma::Result<plataforma::Filas>(plataforma::Filas{}));
    }
    for (const auto& p : servicio::PreguntasDe(r, "a")) {
      if (p.tipo == servicio::Pregunta::Tipo::ReporteGuardado) return true;
    }
    return false;
  }

  // Builds the chain that queryEmpresa joins: device, vehicle, the assignment between them, and
  // the vehicle's integration. The order matters because the later rows need the ids generated by
  // the earlier ones. An unregistered device gets no rows at all.
  static void Registrar(const Flota& f) {
    if (!f.registrado) return;
    int64_t idDispositivo = ExecParams(alerta_, "INSERT INTO gps.dispositivos (Disp_ID) VALUES (?)",
                                       {Value::Text(f.dispID)});
    int64_t idMovil = ExecParams(alerta_, "INSERT INTO gps.moviles (Movil_Estado) VALUES (?)",
                                 {Value::Int(f.movilEstado)});
    ExecParams(alerta_,
               "INSERT INTO gps.asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, AsigDisp_Estado) "
               "VALUES (?, ?, ?)",
               {Value::Int(idDispositivo), Value::Int(idMovil), Value::Int(f.asignacionEstado)});
    if (f.integrado) {
      ExecParams(alerta_, "INSERT INTO gps.asignacion_integracion (AsigIntIdMovil, AsigIntIdEmpresa) VALUES (?, ?)",
                 {Value::Int(idMovil), f.empresa ? Value::Text(*f.empresa) : Value::Null()});
    }
  }

  // A report with every bound value set except `empresa`, which a test fills in when it matters.
  // StoredReportCarriesEveryBoundValueAndServerTime compares these values as text after reading
  // them back, so changing one here means changing its expected text there.
  static ReporteIntegracion Reporte(const std::string& idDisp, const std::string& nroMensaje = "42") {
    ReporteIntegracion r;
    r.idDisp = idDisp;
    // 1700000000 is 22:13:20 UTC on that day; taking off 10800 seconds, three hours, gives
    // 19:13:20, the text expected back from the column.
    r.fechaGPS = plataforma::TimeValue::FromUnix(1700000000 - 10800);  // 2023-11-14 19:13:20 UTC
    r.velocidad = 55.5;
    r.rumbo = 270.25;
    r.latitud = -33.4569;
    r.longitud = -70.6483;
    r.evento = "12";
    r.eventoTexto = "ENCENDIDO";
    r.entradas = Value::Int(5);
    r.edadHoras = 1.5;
    r.completo = R"({"ident":"x","record.seqnum":42})";
    r.puerto = "5000";
    r.pc = "pc1";
    r.nroMensaje = nroMensaje;
    r.val1 = "v1";
    r.val2 = "v2";
    r.val3 = "v3";
    r.direccion = "Calle 1";
    r.ignicion = "SI";
    return r;
  }

  // A pool on `database` as the account `usuario`, made now with only these grants; dropped after the test.
  DB Cuenta(const std::string& usuario, const std::string& database, std::initializer_list<const char*> permisos) {
    const std::string cuenta = "'" + usuario + "'@'%'";
    // Clears an account left behind by a run that ended before TearDown, which would make CREATE
    // USER fail.
    testsupport::MustExec(dst_, "DROP USER IF EXISTS " + cuenta);
    testsupport::MustExec(dst_, "CREATE USER " + cuenta + " IDENTIFIED BY 'clave-de-prueba'");
    // Each entry is the middle of a GRANT: "SELECT, INSERT ON flespi_alerta.*" becomes "GRANT
    // SELECT, INSERT ON flespi_alerta.* TO 'flespi_sin_flota'@'%'".
    for (const char* permiso : permisos) testsupport::MustExec(dst_, std::string("GRANT ") + permiso + " TO " + cuenta);
    // Noted before the pool is opened, so TearDown drops the account even when opening fails.
    cuentas_.push_back(cuenta);
    auto settings = testsupport::Settings(database);
    settings.user = usuario;
    settings.password = "clave-de-prueba";
    auto pool = plataforma::Pool::Open(settings);
    EXPECT_TRUE(pool.has_value());
    if (pool) pools_.push_back(*pool);
    return pool ? *pool : nullptr;
  }
  // Runs also after a failed ASSERT. The pools are closed before their accounts are dropped, and
  // the drop goes through `dst_`, since the restricted accounts are not granted the right to do
  // it.
  void TearDown() override {
    for (const auto& pool : pools_) pool->Close();
    for (const auto& cuenta : cuentas_) testsupport::MustExec(dst_, "DROP USER " + cuenta);
  }

  // The count comes back as text, so tests compare it with strings such as "0".
  static std::string Reportes() { return testsupport::Scalar(dst_, std::string("SELECT COUNT(*) FROM ") + kReportes); }

  servicio::Conexiones conns;
  servicio::DBConfig alertaCfg;
  std::vector<std::string> cuentas_;  // made by Cuenta, with their pools
  std::vector<DB> pools_;
  // Static so that the static helpers can reach them; SetUp assigns them anew for each test.
  static inline DB dst_;
  static inline DB alerta_;
};

TEST_F(Integracion, DeviceWithoutCompanyGetsNoReportAndDestinationIsNotTouched) {
  // The expected causes come from the database layer itself: its no-rows message, and the error it
  // gives when a NULL column is read as text, obtained here from a row with a single NULL.
  const std::string noRows(plataforma::kNoRowsMessage);
  const std::string nullText = plataforma::Row({std::nullopt}).Text(0).error().message;
  struct Case {
    const char* name;
    Flota flota;
    std::string causa;
  };
  // The first four cases break the join at a different table each, so the lookup has no rows. The
  // fifth finds a row whose company is NULL. The last two find a text that counts as no company,
  // and the log shows "<nil>" for both.
  const Case cases[] = {
      {"unregistered device", {.dispID = "D1", .registrado = false}, noRows},
      {"inactive assignment", {.dispID = "D2", .asignacionEstado = 0}, noRows},
      {"inactive vehicle", {.dispID = "D3", .movilEstado = 2}, noRows},
      {"vehicle without integration", {.dispID = "D4", .integrado = false}, noRows},
      {"NULL company", {.dispID = "D5", .empresa = std::nullopt}, nullText},
      {"empty company", {.dispID = "D6", .empresa = ""}, "<nil>"},
      {"lower-case null company", {.dispID = "D7", .empresa = "null"}, "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registrar(c.flota);

    // Comparing the whole list also proves that the report step logged nothing besides this line.
    EXPECT_EQ(Procesar(c.flota.dispID),
              std::vector<std::string>{"No se encontró empresa integradora para " + c.flota.dispID + ": " + c.causa});
    EXPECT_FALSE(PideReporteGuardado(c.flota.dispID)) << "the destination is asked about a report";
  }
  EXPECT_EQ(Reportes(), "0");
  // The counterpart: a fully tied device does lead to the question, so the negative answers above
  // come from the missing company and not from a helper that never sees it.
  Registrar({.dispID = "D8"});
  EXPECT_TRUE(PideReporteGuardado("D8"));
}

TEST_F(Integracion, FailingCompanyLookupSkipsTheReportWithoutFailing) {
  // An alert account that may read the configuration but not the fleet tables: the company lookup fails, and
  // not because the server could not answer.
  conns.alertaDB = Cuenta("flespi_sin_flota", testsupport::kAlertDatabase, {"SELECT, INSERT ON flespi_alerta.*"});
  // Written through `alerta_`, which still has full access, so D1 does have a company and only the
  // account's missing rights keep the lookup from finding it.
  Registrar({.dispID = "D1"});

  auto lines = Procesar("D1");

  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "No se encontró empresa integradora para D1: ";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  // Only the presence of an error text is checked, since its wording belongs to the server.
  EXPECT_GT(lines[0].size(), prefix.size()) << "the lookup's error is missing";
  EXPECT_EQ(Reportes(), "0");
  EXPECT_EQ(testsupport::Scalar(dst_, "SELECT COUNT(*) FROM `LOG_D1`"), "1") << "the message is stored all the same";
}

TEST_F(Integracion, AnyOtherCompanyTextIsStoredUnchanged) {
  struct Case {
    std::string dispID;
    std::string empresa;
  };
  // Only the empty text and the lower-case "null" mean no company. Other spellings, a zero and
  // surrounding spaces must reach the report exactly as the fleet tables hold them.
  const Case cases[] = {{"D1", "NULL"}, {"D2", "Null"}, {"D3", "0"}, {"D4", " EMP 9 "}, {"D5", "nulls"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.empresa);
    Registrar({.dispID = c.dispID, .empresa = c.empresa});

    EXPECT_EQ(Procesar(c.dispID), std::vector<std::string>{"Integración guardada para " + c.dispID});
    // Reports of earlier cases stay in the table, so the row is picked by device.
    EXPECT_EQ(testsupport::Column(dst_, std::string("SELECT Reporte_IdEmpresa FROM ") + kReportes +
                                            " WHERE Reporte_IdDisp = '" + c.dispID + "'"),
              std::vector<std::string>{c.empresa});
  }
}

TEST_F(Integracion, StoredReportCarriesEveryBoundValueAndServerTime) {
  ReporteIntegracion r = Reporte("DEV-1", "007");  // text: keeps its zeros
  r.empresa = "EMP7";
  testsupport::LogCapture log;

  // Calls the insert directly, without the pipeline, passing the one report as a span of length
  // one.
  auto st = procesadores::InsertarReportes(*dst_, std::span(&r, 1));

  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_TRUE(log.Lines().empty());
  // Reporte_RUS is not taken from the report: the 4 is a literal in the statement.
  // Reporte_FechaServidor is left out because its value is the server's clock, checked separately
  // below.
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"Reporte_IdDisp", "DEV-1"},
      {"Reporte_FechaGPS", "2023-11-14 19:13:20"},
      {"Reporte_Velocidad", "55.5"},
      {"Reporte_Rumbo", "270.25"},
      {"Reporte_Latitud", "-33.4569"},
      {"Reporte_Longitud", "-70.6483"},
      {"Reporte_Evento", "12"},
      {"Reporte_EventoDescripcion", "ENCENDIDO"},
      {"Reporte_Entradas", "5"},
      {"Reporte_Edad", "1.5"},
      {"Reporte_Completo", r.completo},
      {"Reporte_Puerto", "5000"},
      {"Reporte_PC", "pc1"},
      {"Reporte_NroMensaje", "007"},
      {"Reporte_Val1", "v1"},
      {"Reporte_Val2", "v2"},
      {"Reporte_Val3", "v3"},
      {"Reporte_RUS", "4"},
      {"Reporte_Direccion", "Calle 1"},
      {"Reporte_Ignicion", "SI"},
      {"Reporte_IdEmpresa", "EMP7"},
  };
  // No WHERE is needed, because the reset table holds just the report inserted above.
  for (const auto& [column, value] : expected) {
    EXPECT_EQ(testsupport::Scalar(dst_, std::string("SELECT ") + column + " FROM " + kReportes), value) << column;
  }
  // NOW() of the server: within a few seconds of the server's clock at the time of reading.
  EXPECT_EQ(testsupport::Scalar(dst_, std::string("SELECT ABS(TIMESTAMPDIFF(SECOND, Reporte_FechaServidor, NOW())) "
                                                  "<= 5 FROM ") + kReportes),
            "1");
}

TEST_F(Integracion, EntradasIsBoundWithItsOwnKind) {
  struct Case {
    const char* name;
    Value entradas;
    std::string stored;
  };
  // The expected texts are what the column gives back: true is stored as 1 and 3.0 as 3, while a
  // null stays NULL instead of turning into 0 or an empty text.
  const Case cases[] = {
      {"null", Value::Null(), "NULL"},
      {"integer", Value::Int(-4), "-4"},
      {"boolean", Value::Bool(true), "1"},
      {"text", Value::Text("17"), "17"},
      {"float", Value::Float(3.0), "3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A device of its own for each case, E1 to E5, lets the query below find that case's row among
    // the earlier ones.
    const std::string dispID = "E" + std::to_string(++n);
    ReporteIntegracion r = Reporte(dispID);
    r.entradas = c.entradas;

    auto st = procesadores::InsertarReportes(*dst_, std::span(&r, 1));

    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(testsupport::Scalar(dst_, std::string("SELECT Reporte_Entradas FROM ") + kReportes +
                                            " WHERE Reporte_IdDisp = '" + dispID + "'"),
              c.stored);
  }
}

TEST_F(Integracion, OnlyAPositiveStoredIdCountsAsDuplicate) {
  struct Case {
    const char* name;
    std::optional<int64_t> idreporte;  // stored report for D1 / "42"; nullopt: none
    std::string storedDisp = "D1";
    std::string storedNro = "42";
    bool duplicado;
  };
  // A duplicate needs a stored report with the same device, the same message number and an id
  // above zero. The first case meets all three; each of the others misses one or has no report.
  const Case cases[] = {
      {"idreporte 7", 7, "D1", "42", true},
      {"idreporte 0", 0, "D1", "42", false},
      {"idreporte -1", -1, "D1", "42", false},
      {"no stored report", std::nullopt, "D1", "42", false},
      {"other device", 7, "D2", "42", false},
      {"other message number", 7, "D1", "43", false},
  };
  // Registered once, outside the loop: the cases clear the destination tables but leave the fleet
  // rows in place.
  Registrar({.dispID = "D1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MustExec(dst_, std::string("TRUNCATE TABLE ") + kReportes);
    testsupport::MustExec(dst_, "DROP TABLE IF EXISTS `LOG_D1`");  // message 42 is new again
    testsupport::OlvidarTablas();
    if (c.idreporte) {
      // The session mode lets an explicit 0 be stored instead of taking the next auto-increment value.
      ExecParams(dst_,
                 "SET STATEMENT sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO') FOR "
                 "INSERT INTO gps_reportes.reportes_integracion (idreporte, Reporte_IdDisp, Reporte_NroMensaje) "
                 "VALUES (?, ?, ?)",
                 {Value::Int(*c.idreporte), Value::Text(c.storedDisp), Value::Text(c.storedNro)});
      // Makes sure the id was stored as given. Had the 0 been replaced by a generated id, the case
      // would be testing a positive one.
      ASSERT_EQ(testsupport::Scalar(dst_, std::string("SELECT idreporte FROM ") + kReportes),
                std::to_string(*c.idreporte));
    }
    const std::string line = c.duplicado ? "Reporte integración duplicado para D1 nroMensaje 42"
                                         : "Integración guardada para D1";
    EXPECT_EQ(Procesar("D1", "42"), std::vector<std::string>{line});
    // The seeded report plus the new one, if inserted: id 7 gives 1 + 0 = 1, id 0 gives 1 + 1 = 2,
    // and no stored report gives 0 + 1 = 1.
    EXPECT_EQ(Reportes(), std::to_string((c.idreporte ? 1 : 0) + (c.duplicado ? 0 : 1)));
  }
}

TEST_F(Integracion, FailingDuplicateCheckStillInserts) {
  // A destination account that may insert reports but not read them: the check fails, the insert does not.
  const DB soloInsert = Cuenta("flespi_solo_insert", testsupport::kDstDatabase,
                               {"ALL ON flespi_destino.*", "INSERT ON gps_reportes.reportes_integracion"});
  Registrar({.dispID = "D1"});
  // This report matches the message sent below and gets a generated, positive id, so a check that
  // worked would call the message a duplicate and skip the insert.
  ExecParams(dst_, "INSERT INTO gps_reportes.reportes_integracion (Reporte_IdDisp, Reporte_NroMensaje) VALUES (?, ?)",
             {Value::Text("D1"), Value::Text("42")});
  // Proves the precondition first: the check must fail with a real error, because a no-rows answer
  // would also lead to an insert and the test would then show nothing.
  auto check = soloInsert->QueryRow(procesadores::queryDup, {Value::Text("D1"), Value::Text("42")});
  ASSERT_FALSE(check.has_value()) << "the duplicate check was expected to fail for this account";
  EXPECT_FALSE(check.error().IsNoRows()) << check.error().message;
  // Only the pipeline changes account; Reportes() still reads through `dst_`, as this account may
  // not.
  conns.dstDB = soloInsert;

  EXPECT_EQ(Procesar("D1", "42"), std::vector<std::string>{"Integración guardada para D1"});
  // The seeded report and the one inserted despite the failed check.
  EXPECT_EQ(Reportes(), "2");
}

TEST_F(Integracion, FailingInsertReturnsTheClientError) {
  struct Case {
    const char* name;
    // Spoils one field of an otherwise valid report, so the failure can only come from that field.
    // The lambdas capture nothing and therefore convert to this plain function pointer.
    void (*romper)(ReporteIntegracion&);
    const char* errorMentions;
  };
  // "DEMASIADO" has nine letters, too many for the ignition column. 253402300800 is 10000-01-01
  // 00:00:00 UTC, the first second past the year 9999.
  const Case cases[] = {
      {"text too long for its column", [](ReporteIntegracion& r) { r.ignicion = "DEMASIADO"; }, "Reporte_Ignicion"},
      {"GPS year beyond 9999",
       [](ReporteIntegracion& r) { r.fechaGPS = plataforma::TimeValue::FromUnix(253402300800); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReporteIntegracion r = Reporte("D1");
    c.romper(r);
    testsupport::LogCapture log;

    auto st = procesadores::InsertarReportes(*dst_, std::span(&r, 1));

    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().message.empty());
    // An empty `errorMentions` is found at position 0 of any text, so the year case relies on the
    // two checks above.
    EXPECT_NE(st.error().message.find(c.errorMentions), std::string::npos) << st.error().message;
    // InsertarReportes hands the error back without logging it; the log lines come from the
    // pipeline, as FailedReportIsLoggedByThePipeline shows.
    EXPECT_TRUE(log.Lines().empty());
  }
  EXPECT_EQ(Reportes(), "0");
}

TEST_F(Integracion, FailedReportIsLoggedByThePipeline) {
  // A column too narrow for "NO": the report's insert fails, and not because the server could not answer.
  testsupport::MustExec(dst_, "ALTER TABLE gps_reportes.reportes_integracion MODIFY Reporte_Ignicion VARCHAR(1) NULL");
  Registrar({.dispID = "D1"});
  auto lineas = Procesar("D1");
  // The column is widened again before any ASSERT, since a failing ASSERT leaves the test at once
  // and would skip this step.
  testsupport::MustExec(dst_, "ALTER TABLE gps_reportes.reportes_integracion MODIFY Reporte_Ignicion VARCHAR(2) NULL");

  // The failure is logged twice, first for the insert and then for the integration step as a
  // whole. The error text cut from the first line must appear unchanged in the second.
  ASSERT_EQ(lineas.size(), 2u);
  const std::string prefijo = "Error insertando reporte integración para D1: ";
  ASSERT_TRUE(lineas[0].starts_with(prefijo)) << lineas[0];
  const std::string error = lineas[0].substr(prefijo.size());
  EXPECT_NE(error.find("Reporte_Ignicion"), std::string::npos) << error;
  EXPECT_EQ(lineas[1], "Error en integración para D1: " + error);
  EXPECT_EQ(Reportes(), "0");
}

TEST_F(Integracion, SeveralMatchingAssignmentsUseOneOfThemWithoutError) {
  Registrar({.dispID = "D1", .empresa = "EMP-A"});
  // D1's row is the only one in the table at this point, so no filter is needed to get its
  // vehicle.
  int64_t idMovil = std::stoll(testsupport::Scalar(alerta_, "SELECT AsigIntIdMovil FROM gps.asignacion_integracion"));
  // A second company for the same vehicle makes the lookup's join return two rows.
  ExecParams(alerta_, "INSERT INTO gps.asignacion_integracion (AsigIntIdMovil, AsigIntIdEmpresa) VALUES (?, ?)",
             {Value::Int(idMovil), Value::Text("EMP-B")});
  EXPECT_EQ(Procesar("D1"), std::vector<std::string>{"Integración guardada para D1"});
  auto empresas = testsupport::Column(dst_, std::string("SELECT Reporte_IdEmpresa FROM ") + kReportes);
  ASSERT_EQ(empresas.size(), 1u);
  // The lookup has no ORDER BY, so either company is right; what matters is that just one report
  // is stored.
  EXPECT_TRUE(empresas[0] == "EMP-A" || empresas[0] == "EMP-B") << empresas[0];
}

// A batch asks the company of all its devices through the join planned once: every device gets exactly the
// rows its own lookup gets, also for idents the column's collation takes for one ('DEVA', 'deva', 'DEVA '),
// idents asked twice, and more devices than one statement's list holds.
TEST_F(Integracion, TheBatchFormGivesEveryDeviceTheRowsItsOwnLookupGives) {
  // One device for each way the join can succeed, fail or yield NULL, and DEVA for the collation
  // cases below.
  const std::vector<Flota> flota = {
      {.dispID = "CON"},
      {.dispID = "SIN-ASIGNACION", .asignacionEstado = 0},
      {.dispID = "MOVIL-INACTIVO", .movilEstado = 0},
      {.dispID = "SIN-INTEGRACION", .integrado = false},
      {.dispID = "EMPRESA-NULL", .empresa = std::nullopt},
      {.dispID = "DEVA", .empresa = "EMP-MAYUS"},
  };
  for (const auto& f : flota) Registrar(f);
  Registrar({.dispID = "DOBLE", .empresa = "EMP-A"});
  // Other vehicles exist by now, so the id is looked up through the device's assignment.
  const int64_t movilDoble = std::stoll(testsupport::Scalar(
      alerta_, "SELECT b.AsigDisp_IdMovil FROM gps.dispositivos a JOIN gps.asignacion_dispositivo b "
               "ON a.IdDispositivo = b.AsigDisp_IdDispositivo WHERE a.Disp_ID = 'DOBLE'"));
  ExecParams(alerta_, "INSERT INTO gps.asignacion_integracion (AsigIntIdMovil, AsigIntIdEmpresa) VALUES (?, ?)",
             {Value::Int(movilDoble), Value::Text("EMP-B")});
  // The positions matter: the checks at the end read index 6 ('deva') and index 8 ('DOBLE').
  std::vector<std::string> idents = {"CON", "SIN-ASIGNACION", "MOVIL-INACTIVO", "SIN-INTEGRACION", "EMPRESA-NULL",
                                     "DEVA", "deva", "DEVA ", "DOBLE", "NO-EXISTE", "CON"};
  // Only the even numbers are registered, so 65 devices with a company alternate with 65 without,
  // and rows given to the wrong neighbour would show. With the eleven above, 141 idents are asked.
  for (int i = 0; i < 130; ++i) {
    const std::string id = fmt::format("F{:03}", i);
    if (i % 2 == 0) Registrar({.dispID = id, .empresa = fmt::format("E{}", i % 7)});
    idents.push_back(id);
  }
  std::vector<plataforma::Consulta> consultas;
  for (const auto& id : idents) consultas.push_back(procesadores::ConsultaEmpresa(id));
  auto enConjunto = plataforma::ConsultarEnConjunto(*alerta_, consultas);
  ASSERT_TRUE(enConjunto.has_value()) << enConjunto.error().message;
  // Neither form promises an order among a device's rows, so they are sorted before comparing.
  // NULL becomes a visible text, which keeps a row with a NULL company apart from no row at all.
  auto textos = [](const plataforma::Filas& filas) {
    std::vector<std::string> t;
    for (const auto& f : filas) t.push_back(f.IsNull(0) ? "NULL" : *f.Text(0));
    std::ranges::sort(t);
    return t;
  };
  // Guards against both forms agreeing only because they find nothing: the number of idents with
  // at least one row must match the expected total.
  size_t conEmpresa = 0;
  for (size_t i = 0; i < idents.size(); ++i) {
    auto sola = plataforma::Consultar(*alerta_, consultas[i]);
    ASSERT_TRUE(sola.has_value());
    // Results are matched by position: entry i of the batch answers query i, also when the same
    // ident appears twice.
    EXPECT_EQ(textos((*enConjunto)[i]), textos(*sola)) << idents[i];
    if (!sola->empty()) ++conEmpresa;
  }
  EXPECT_EQ(textos((*enConjunto)[6]), std::vector<std::string>{"EMP-MAYUS"});  // 'deva' finds 'DEVA'
  EXPECT_EQ(textos((*enConjunto)[8]), (std::vector<std::string>{"EMP-A", "EMP-B"}));
  EXPECT_EQ(conEmpresa, 7u + 65u);  // CON twice, EMPRESA-NULL, the three DEVA, DOBLE; the even F
}

// Needs no database, so it does not use the fixture. The comparison is exact, down to line breaks
// and indentation.
TEST(IntegracionSentencias, StatementTextsKeepTheirLayout) {
  EXPECT_EQ(procesadores::queryDup,
            "\n        SELECT idreporte FROM gps_reportes.reportes_integracion"
            "\n        WHERE Reporte_IdDisp = ? AND Reporte_NroMensaje = ? LIMIT 1"
            "\n    ");
  EXPECT_EQ(procesadores::queryEmpresa,
            "\n        SELECT d.AsigIntIdEmpresa"
            "\n        FROM gps.dispositivos AS a"
            "\n        INNER JOIN gps.asignacion_dispositivo AS b ON a.IdDispositivo = b.AsigDisp_IdDispositivo "
            "AND AsigDisp_Estado = 1"
            "\n        INNER JOIN gps.moviles AS c ON c.idMovil = b.AsigDisp_IdMovil AND c.Movil_Estado = 1"
            "\n        INNER JOIN gps.asignacion_integracion AS d ON b.AsigDisp_IdMovil = d.AsigIntIdMovil"
            "\n        WHERE a.Disp_ID = ?"
            "\n    ");
  // The 22 columns take 20 placeholders, because the server time is NOW() and Reporte_RUS is the
  // literal 4. Values are bound by position, so moving a column means moving its binding as well.
  EXPECT_EQ(procesadores::queryInsert,
            "\n        INSERT INTO gps_reportes.reportes_integracion ("
            "\n        Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, Reporte_Velocidad, Reporte_Rumbo,"
            "\n        Reporte_Latitud, Reporte_Longitud, Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas,"
            "\n        Reporte_Edad, Reporte_Completo, Reporte_Puerto, Reporte_PC, Reporte_NroMensaje,"
            "\n        Reporte_Val1, Reporte_Val2, Reporte_Val3, Reporte_RUS, Reporte_Direccion, Reporte_Ignicion, "
            "Reporte_IdEmpresa"
            "\n        ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 4, ?, ?, ?)"
            "\n    ");
}

}  // namespace
