// Integration reports against the real MariaDB: who counts as an integrating company, what a duplicate is,
// what reaches gps_reportes.reportes_integracion, and that a skipped report never touches the destination.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "procesadores/integracion.hpp"
#include "test_db.hpp"

namespace {

using plataforma::DB;
using plataforma::Value;
using procesadores::ProcesarIntegracion;
using procesadores::ReporteIntegracion;

constexpr const char* kReportes = "gps_reportes.reportes_integracion";

int64_t ExecParams(const DB& db, std::string_view sql, std::initializer_list<Value> params) {
  auto r = db->Exec(sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  return r ? static_cast<int64_t>(r->lastInsertId) : 0;
}

// A destination pool that has not connected yet: after a call, its stats tell whether any statement was tried.
DB PoolSinUsar(const std::string& database) {
  auto pool = plataforma::Pool::Open(testsupport::Settings(database));
  EXPECT_TRUE(pool.has_value());
  return pool ? *pool : nullptr;
}

// One device of the fleet tables and the way it is (or is not) tied to an integrating company.
struct Flota {
  std::string dispID;
  bool registrado = true;          // has a row in gps.dispositivos
  int asignacionEstado = 1;        // AsigDisp_Estado
  int movilEstado = 1;             // Movil_Estado
  bool integrado = true;           // has a row in gps.asignacion_integracion
  std::optional<std::string> empresa = "EMP1";  // AsigIntIdEmpresa, nullopt for NULL
};

class Integracion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dst_ = testsupport::Open(testsupport::kDstDatabase);
    alerta_ = testsupport::Open(testsupport::kAlertDatabase);
  }
  static void TearDownTestSuite() {
    dst_.reset();
    alerta_.reset();
  }

  void SetUp() override {
    for (const char* table : {"gps.dispositivos", "gps.asignacion_dispositivo", "gps.moviles",
                              "gps.asignacion_integracion", kReportes}) {
      testsupport::MustExec(dst_, std::string("TRUNCATE TABLE ") + table);
    }
  }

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

  static ReporteIntegracion Reporte(const std::string& idDisp, const std::string& nroMensaje = "42") {
    ReporteIntegracion r;
    r.idDisp = idDisp;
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

  static std::string Reportes() { return testsupport::Scalar(dst_, std::string("SELECT COUNT(*) FROM ") + kReportes); }

  static inline DB dst_;
  static inline DB alerta_;
};

TEST_F(Integracion, DeviceWithoutCompanyGetsNoReportAndDestinationIsNotTouched) {
  const std::string noRows(plataforma::kNoRowsMessage);
  const std::string nullText = plataforma::Row({std::nullopt}).Text(0).error().message;
  struct Case {
    const char* name;
    Flota flota;
    std::string causa;
  };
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
    DB destino = PoolSinUsar(testsupport::kDstDatabase);
    testsupport::LogCapture log;

    auto st = ProcesarIntegracion(destino, Reporte(c.flota.dispID), alerta_);

    EXPECT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"No se encontró empresa integradora para " + c.flota.dispID +
                                                    ": " + c.causa});
    EXPECT_EQ(destino->GetStats().opened, 0u) << "the destination database was used";
  }
  EXPECT_EQ(Reportes(), "0");
}

TEST_F(Integracion, FailingCompanyLookupSkipsTheReportWithoutFailing) {
  auto unreachable = testsupport::Settings(testsupport::kAlertDatabase);
  unreachable.port = "1";  // nothing listens there
  auto alertaCaida = plataforma::Pool::Open(unreachable);
  ASSERT_TRUE(alertaCaida.has_value());
  DB destino = PoolSinUsar(testsupport::kDstDatabase);
  testsupport::LogCapture log;

  auto st = ProcesarIntegracion(destino, Reporte("D1"), *alertaCaida);

  EXPECT_TRUE(st.has_value());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "No se encontró empresa integradora para D1: ";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_GT(lines[0].size(), prefix.size()) << "the lookup's error is missing";
  EXPECT_EQ(destino->GetStats().opened, 0u);
}

TEST_F(Integracion, AnyOtherCompanyTextIsStoredUnchanged) {
  struct Case {
    std::string dispID;
    std::string empresa;
  };
  const Case cases[] = {{"D1", "NULL"}, {"D2", "Null"}, {"D3", "0"}, {"D4", " EMP 9 "}, {"D5", "nulls"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.empresa);
    Registrar({.dispID = c.dispID, .empresa = c.empresa});
    testsupport::LogCapture log;

    auto st = ProcesarIntegracion(dst_, Reporte(c.dispID), alerta_);

    EXPECT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Integración guardada para " + c.dispID});
    EXPECT_EQ(testsupport::Column(dst_, std::string("SELECT Reporte_IdEmpresa FROM ") + kReportes +
                                            " WHERE Reporte_IdDisp = '" + c.dispID + "'"),
              std::vector<std::string>{c.empresa});
  }
}

TEST_F(Integracion, StoredReportCarriesEveryBoundValueAndServerTime) {
  Registrar({.dispID = "DEV-1", .empresa = "EMP7"});
  ReporteIntegracion r = Reporte("DEV-1", "007");  // text: keeps its zeros
  testsupport::LogCapture log;

  auto st = ProcesarIntegracion(dst_, r, alerta_);

  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Integración guardada para DEV-1"});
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
    const std::string dispID = "E" + std::to_string(++n);
    Registrar({.dispID = dispID});
    ReporteIntegracion r = Reporte(dispID);
    r.entradas = c.entradas;
    testsupport::LogCapture log;

    auto st = ProcesarIntegracion(dst_, r, alerta_);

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
  const Case cases[] = {
      {"idreporte 7", 7, "D1", "42", true},
      {"idreporte 0", 0, "D1", "42", false},
      {"idreporte -1", -1, "D1", "42", false},
      {"no stored report", std::nullopt, "D1", "42", false},
      {"other device", 7, "D2", "42", false},
      {"other message number", 7, "D1", "43", false},
  };
  Registrar({.dispID = "D1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MustExec(dst_, std::string("TRUNCATE TABLE ") + kReportes);
    if (c.idreporte) {
      // The session mode lets an explicit 0 be stored instead of taking the next auto-increment value.
      ExecParams(dst_,
                 "SET STATEMENT sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO') FOR "
                 "INSERT INTO gps_reportes.reportes_integracion (idreporte, Reporte_IdDisp, Reporte_NroMensaje) "
                 "VALUES (?, ?, ?)",
                 {Value::Int(*c.idreporte), Value::Text(c.storedDisp), Value::Text(c.storedNro)});
      ASSERT_EQ(testsupport::Scalar(dst_, std::string("SELECT idreporte FROM ") + kReportes),
                std::to_string(*c.idreporte));
    }
    testsupport::LogCapture log;

    auto st = ProcesarIntegracion(dst_, Reporte("D1", "42"), alerta_);

    EXPECT_TRUE(st.has_value()) << st.error().message;
    const std::string line = c.duplicado ? "Reporte integración duplicado para D1 nroMensaje 42"
                                         : "Integración guardada para D1";
    EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
    EXPECT_EQ(Reportes(), std::to_string((c.idreporte ? 1 : 0) + (c.duplicado ? 0 : 1)));
  }
}

TEST_F(Integracion, FailingDuplicateCheckStillInserts) {
  // A destination account that may insert reports but not read them: the check fails, the insert does not.
  testsupport::MustExec(dst_, "DROP USER IF EXISTS 'flespi_solo_insert'@'%'");
  testsupport::MustExec(dst_, "CREATE USER 'flespi_solo_insert'@'%' IDENTIFIED BY 'solo-insert'");
  testsupport::MustExec(dst_, "GRANT INSERT ON gps_reportes.reportes_integracion TO 'flespi_solo_insert'@'%'");
  auto settings = testsupport::Settings("gps_reportes");
  settings.user = "flespi_solo_insert";
  settings.password = "solo-insert";
  auto soloInsert = plataforma::Pool::Open(settings);
  ASSERT_TRUE(soloInsert.has_value());
  Registrar({.dispID = "D1"});
  ExecParams(dst_, "INSERT INTO gps_reportes.reportes_integracion (Reporte_IdDisp, Reporte_NroMensaje) VALUES (?, ?)",
             {Value::Text("D1"), Value::Text("42")});
  auto check = (*soloInsert)->QueryRow(procesadores::queryDup, {Value::Text("D1"), Value::Text("42")});
  ASSERT_FALSE(check.has_value()) << "the duplicate check was expected to fail for this account";
  EXPECT_FALSE(check.error().IsNoRows()) << check.error().message;
  testsupport::LogCapture log;

  auto st = ProcesarIntegracion(*soloInsert, Reporte("D1", "42"), alerta_);

  EXPECT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Integración guardada para D1"});
  EXPECT_EQ(Reportes(), "2");
  (*soloInsert)->Close();
  testsupport::MustExec(dst_, "DROP USER 'flespi_solo_insert'@'%'");
}

TEST_F(Integracion, FailingInsertReturnsTheClientErrorAfterItsLine) {
  struct Case {
    const char* name;
    void (*romper)(ReporteIntegracion&);
    const char* errorMentions;
  };
  const Case cases[] = {
      {"text too long for its column", [](ReporteIntegracion& r) { r.ignicion = "DEMASIADO"; }, "Reporte_Ignicion"},
      {"GPS year beyond 9999",
       [](ReporteIntegracion& r) { r.fechaGPS = plataforma::TimeValue::FromUnix(253402300800); }, ""},
  };
  Registrar({.dispID = "D1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReporteIntegracion r = Reporte("D1");
    c.romper(r);
    testsupport::LogCapture log;

    auto st = ProcesarIntegracion(dst_, r, alerta_);

    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().message.empty());
    EXPECT_NE(st.error().message.find(c.errorMentions), std::string::npos) << st.error().message;
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"Error insertando reporte integración para D1: " + st.error().message});
  }
  EXPECT_EQ(Reportes(), "0");
}

TEST_F(Integracion, SeveralMatchingAssignmentsUseOneOfThemWithoutError) {
  Registrar({.dispID = "D1", .empresa = "EMP-A"});
  int64_t idMovil = std::stoll(testsupport::Scalar(alerta_, "SELECT AsigIntIdMovil FROM gps.asignacion_integracion"));
  ExecParams(alerta_, "INSERT INTO gps.asignacion_integracion (AsigIntIdMovil, AsigIntIdEmpresa) VALUES (?, ?)",
             {Value::Int(idMovil), Value::Text("EMP-B")});
  testsupport::LogCapture log;

  auto st = ProcesarIntegracion(dst_, Reporte("D1"), alerta_);

  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Integración guardada para D1"});
  auto empresas = testsupport::Column(dst_, std::string("SELECT Reporte_IdEmpresa FROM ") + kReportes);
  ASSERT_EQ(empresas.size(), 1u);
  EXPECT_TRUE(empresas[0] == "EMP-A" || empresas[0] == "EMP-B") << empresas[0];
}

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
