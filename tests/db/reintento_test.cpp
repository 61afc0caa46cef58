// Report and alert inserts that meet a deadlock, a cluster certification failure or a lock wait timeout are
// sent again; other errors are not. A trigger makes the server refuse the first inserts with a chosen error
// number; its count of tries lives in a MEMORY table, which the refused statements cannot roll back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "procesadores/alertas.hpp"
#include "procesadores/integracion.hpp"
#include "test_db.hpp"

namespace {

using plataforma::DB;
using plataforma::Value;
using testsupport::MustExec;
using testsupport::Scalar;

struct Destino {
  const char* nombre;
  const char* tabla;  // schema.table of the insert
};
constexpr Destino kReportes{"reportes", "gps_reportes.reportes_integracion"};
constexpr Destino kAlertas{"alertas", "flespi_alerta.alertas"};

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

  static plataforma::Status Insertar(const Destino& d) {
    if (std::string_view(d.nombre) == kAlertas.nombre) {
      return procesadores::ProcesarAlertas(db_, testsupport::kAlertDatabase,
                                           {.dispID = "D1", .fechaGPS = "2024-03-05 10:20:30", .eventoTexto = "Panico",
                                            .evento = "9", .latitud = "-33.456900", .longitud = "-70.648300",
                                            .completo = R"({"ident":"D1"})", .direccion = ""});
    }
    procesadores::ReporteIntegracion r;
    r.idDisp = "D1";
    r.fechaGPS = plataforma::TimeValue::FromUnix(1700000000);
    r.evento = "9";
    r.entradas = Value::Int(0);
    r.nroMensaje = "42";
    r.ignicion = "NO";
    return procesadores::ProcesarIntegracion(db_, r, db_);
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
      auto st = Insertar(destino);
      EXPECT_EQ(st.has_value(), c.guardado) << (st ? "" : st.error().message);
      if (!st) {
        EXPECT_EQ(st.error().code, static_cast<unsigned>(c.codigo));
      }
      EXPECT_EQ(Scalar(db_, "SELECT intentos FROM flespi_alerta.fallos_provocados"), std::to_string(c.intentos));
      EXPECT_EQ(Scalar(db_, fmt::format("SELECT COUNT(*) FROM {}", destino.tabla)), c.guardado ? "1" : "0");
    }
  }
}

}  // namespace
