// A history insert whose answer never arrives: the server stored the row, but the connection broke before
// the service heard so (a node lost, a server restart), or the answer was simply lost on the network until
// the service's own read time-out cut the statement. The destination role goes through a relay that holds
// the answer of the insert back; the test cuts the connection, after restarting the server or not, or
// leaves it to the read time-out. The message must carry on as stored: flagged, with its integration report
// and alert, written once.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "respuesta_retenida.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::MustExec;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {


struct Caso {
  const char* nombre;
  bool reiniciar;  // restart the server while the answer is held
  const char* plazoLectura = nullptr;  // DB_READ_TIMEOUT; when given, the test never cuts the connection
};
void PrintTo(const Caso& c, std::ostream* os) { *os << c.nombre; }

class RespuestaPerdida : public ::testing::TestWithParam<Caso> {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    Abrir();
    testsupport::AsignarEmpresaIntegradora(src, "perdido", "EMP-7");
  }
  void Abrir() {
    src = testsupport::Open(testsupport::kSrcDatabase);
    dst = testsupport::Open(testsupport::kDstDatabase);
    alerta = testsupport::Open(testsupport::kAlertDatabase);
  }
  void Cerrar() {
    src.reset();
    dst.reset();
    alerta.reset();
  }
  plataforma::DB src, dst, alerta;
};

TEST_P(RespuestaPerdida, CommittedHistoryRowCarriesOnAsStored) {
  MustExec(src, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                "VALUES ('PAN', '9', NOW())");
  MustExec(alerta, "INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto, "
                   "dispconf_alarma) VALUES ('perdido', 9, 'Panico', 1)");
  const int64_t id = testsupport::Enqueue(
      src, R"({"ident":"perdido","record.seqnum":7,"report.code":"PAN","position.timestamp":1700000000})");

  testsupport::RespuestaRetenida relevo(std::stoi(testsupport::TestEnv("FLESPI_TEST_DB_PORT")),
                                        "INTO `LOG_perdido`");
  testsupport::Entorno entorno{{"DST_DB_PORT", std::to_string(relevo.Puerto())}};
  if (GetParam().plazoLectura != nullptr) entorno["DB_READ_TIMEOUT"] = GetParam().plazoLectura;
  ServicioProceso svc(entorno);
  svc.Start();
  // The answer is held only once the server has the row: then the statement was certainly carried out.
  ASSERT_TRUE(WaitUntil([&] { return relevo.Retenida(); }, 20s)) << svc.RawLog();
  ASSERT_TRUE(WaitUntil([&] { return Scalar(dst, "SELECT COUNT(*) FROM LOG_perdido") == "1"; }, 10s));
  if (GetParam().reiniciar) {
    Cerrar();
    ASSERT_EQ(testsupport::EjecutarShell(fmt::format("'{}/scripts/dev-db' restart --dir '{}'", testsupport::TestEnv("FLESPI_SOURCE_DIR"),
                                   testsupport::TestEnv("FLESPI_TEST_DB_DIR"))),
              0);
    Abrir();
  }
  if (GetParam().plazoLectura == nullptr) relevo.Cortar();

  auto flag = [&] { return Scalar(src, fmt::format("SELECT COALESCE(MAX(proceso_parseado), -1) FROM flespi_1 WHERE id = {}", id)); };
  ASSERT_TRUE(WaitUntil([&] { return flag() == "1"; }, 30s)) << "queue row state " << flag() << "\n" << svc.RawLog();
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM LOG_perdido"), "1");
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM gps_reportes.reportes_integracion WHERE Reporte_IdDisp = 'perdido' "
                        "AND Reporte_NroMensaje = '7'"),
            "1");
  EXPECT_EQ(Scalar(alerta, "SELECT COUNT(*) FROM alertas WHERE Alerta_DispID = 'perdido'"), "1");
  EXPECT_EQ(svc.Count("Mensaje 7 guardado en LOG_perdido aunque se perdió la respuesta: se continúa"), 1u)
      << svc.RawLog();
  EXPECT_EQ(svc.CountPrefix("Error insertando en LOG_perdido"), 1u) << "only the history operation's own line";
  EXPECT_EQ(svc.CountPrefix("Error insertando en LOG_perdido: Error 2013: "), 1u) << "a lost connection";
  EXPECT_TRUE(svc.Running());
}

INSTANTIATE_TEST_SUITE_P(Corte, RespuestaPerdida,
                         ::testing::Values(Caso{"ConnectionCut", false}, Caso{"ServerRestarted", true},
                                           Caso{"CutByTheReadTimeOut", false, "2"}),
                         [](const auto& info) { return std::string(info.param.nombre); });

}  // namespace
