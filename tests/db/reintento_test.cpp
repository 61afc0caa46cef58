// Report and alert inserts of the record pipeline that meet a deadlock, a cluster certification failure or a
// lock wait timeout are sent again; other errors are not. A trigger makes the server refuse the first
// inserts with a chosen error number; its count of tries lives in a MEMORY table, which the refused
// statements cannot roll back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "test_db.hpp"

namespace {

using plataforma::DB;
using testsupport::MustExec;
using testsupport::Scalar;

struct Destino {
  const char* nombre;
  const char* tabla;  // schema.table of the insert
  const char* linea;  // the line of an insert that failed, up to its error
};
constexpr Destino kReportes{"reportes", "gps_reportes.reportes_integracion", "Error insertando reporte integración para D1: "};
constexpr Destino kAlertas{"alertas", "flespi_alerta.alertas", "No se pudo guardar la alerta: "};

class Reintento : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = testsupport::Open(testsupport::kAlertDatabase); }
  static void TearDownTestSuite() { db_.reset(); }

  void SetUp() override {
    testsupport::ResetDeployment();
    Limpiar();
    MustExec(db_, "CREATE TABLE flespi_alerta.fallos_provocados (codigo INT NOT NULL, restantes INT NOT NULL, "
                  "intentos INT NOT NULL) ENGINE=MEMORY");
    testsupport::AsignarEmpresaIntegradora(db_, "D1", "EMP1");
    MustExec(db_, "INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto, "
                  "dispconf_alarma) VALUES ('D1', 9, 'Panico', 1)");
  }
  void TearDown() override { Limpiar(); }
  static void Limpiar() {
    for (const auto& d : {kReportes, kAlertas}) {
      const std::string esquema = std::string(d.tabla).substr(0, std::string(d.tabla).find('.'));
      MustExec(db_, fmt::format("DROP TRIGGER IF EXISTS {}.provocar_fallo", esquema));
    }
    MustExec(db_, "DROP TABLE IF EXISTS flespi_alerta.fallos_provocados");
  }

  // The next `fallos` inserts into the table fail with error `codigo`.
  static void Provocar(const Destino& d, int codigo, int fallos) {
    MustExec(db_, fmt::format("INSERT INTO flespi_alerta.fallos_provocados VALUES ({}, {}, 0)", codigo, fallos));
    const std::string esquema = std::string(d.tabla).substr(0, std::string(d.tabla).find('.'));
    MustExec(db_, fmt::format(R"(CREATE TRIGGER {}.provocar_fallo BEFORE INSERT ON {} FOR EACH ROW
BEGIN
  DECLARE c INT;
  DECLARE r INT;
  UPDATE flespi_alerta.fallos_provocados SET intentos = intentos + 1;
  SELECT codigo, restantes INTO c, r FROM flespi_alerta.fallos_provocados;
  IF r > 0 THEN
    UPDATE flespi_alerta.fallos_provocados SET restantes = restantes - 1;
    SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = c, MESSAGE_TEXT = 'provocado';
  END IF;
END)",
                              esquema, d.tabla));
  }

  // One message of D1, whose device has a company and whose event is an alarm, through the pipeline: its
  // report and its alert are written. The error of the insert into `d` that failed in the end, if one did:
  // in its line, or, for a database that refuses every write, in what stopped the pass.
  static std::optional<std::string> Insertar(const Destino& d) {
    servicio::Conexiones conns;
    servicio::DBConfig alertaCfg;
    testsupport::AbrirDespliegue(conns, alertaCfg);
    MustExec(conns.srcDB, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                          "VALUES ('R9', '9', NOW())");
    testsupport::Enqueue(conns.srcDB, R"({"ident":"D1","record.seqnum":42,"report.code":"R9"})");
    testsupport::LogCapture log;
    const auto rechazo = testsupport::ProcesarCola(conns, alertaCfg);
    for (const auto& l : log.Lines()) {
      if (l.starts_with(d.linea)) return l.substr(std::string_view(d.linea).size());
    }
    if (rechazo) return rechazo->error.message;
    return std::nullopt;
  }

  static inline DB db_;
};

TEST_F(Reintento, ConflictsAreTriedAgainAndOtherErrorsAreNot) {
  struct Caso {
    int codigo;
    int fallos;
    bool guardado;  // the insert succeeds in the end
    int intentos;   // inserts the server saw
  };
  const Caso casos[] = {
      {1213, 1, true, 2},   // deadlock or certification failure
      {1205, 3, true, 4},   // lock wait timeout
      {1213, 10, false, 4}, // still refused after the last try: the error is returned
      {1062, 1, false, 1},  // any other error: no second try
      {1047, 1, false, 1},  // a cluster node not ready is not a conflict either
  };
  for (const auto& destino : {kReportes, kAlertas}) {
    for (const auto& c : casos) {
      SCOPED_TRACE(fmt::format("{}: error {} {} times", destino.nombre, c.codigo, c.fallos));
      SetUp();
      Provocar(destino, c.codigo, c.fallos);
      const auto error = Insertar(destino);
      EXPECT_EQ(!error.has_value(), c.guardado) << error.value_or("");
      if (error) {
        EXPECT_TRUE(error->starts_with(fmt::format("Error {} ", c.codigo))) << *error;
      }
      EXPECT_EQ(Scalar(db_, "SELECT intentos FROM flespi_alerta.fallos_provocados"), std::to_string(c.intentos));
      EXPECT_EQ(Scalar(db_, fmt::format("SELECT COUNT(*) FROM {}", destino.tabla)), c.guardado ? "1" : "0");
    }
  }
}

}  // namespace
