// Exact under pressure, through the real binary: a device's last-position row held locked by another session
// (its newest fix lands within seconds of the release, and its queue rows are not forgotten meanwhile), and
// a destination that turns read-only in the middle of a drain (a handful of lines, not one per row and pass,
// and every message's effects exactly once after it is lifted).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mensajes.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;
using testsupport::MustExec;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

long long Ms(Reloj::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string Registro(const ServicioProceso& svc) {
  std::string out = "service log:\n";
  for (const auto& l : svc.Lines()) out += l + "\n";
  return out;
}

// A statement that sets a server-wide variable, and the one that puts it back whatever the test does.
class Global {
 public:
  Global(plataforma::DB db, const std::string& poner, std::string quitar) : db_(std::move(db)), quitar_(std::move(quitar)) {
    MustExec(db_, poner);
  }
  ~Global() { Quitar(); }
  void Quitar() {
    if (quitar_.empty()) return;
    MustExec(db_, quitar_);
    quitar_.clear();
  }

 private:
  plataforma::DB db_;
  std::string quitar_;
};

std::string Mensaje(const std::string& ident, int seq) {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"report.code":"PER","position.timestamp":{}}})", ident, seq,
                     1700000000 + seq * 30);
}

// Another session holds a device's last-position row for 25 s while the server gives up a lock wait after
// 3 s. The device's newer messages are stored meanwhile (their history rows, and the other devices' rows go
// on), their queue rows stay unflagged, and the newest fix is in ultima_posicion within 5 s of the release.
TEST(BajoPresion, ALastPositionLockedFor25sIsCaughtUpWithinSecondsOfTheRelease) {
  testsupport::ResetDeployment();
  auto src = testsupport::Open(testsupport::kSrcDatabase);
  auto dst = testsupport::Open(testsupport::kDstDatabase);
  Global espera(dst, "SET GLOBAL innodb_lock_wait_timeout = 3", "SET GLOBAL innodb_lock_wait_timeout = DEFAULT");
  auto ultima = [&](const std::string& ident) {
    return Scalar(dst, fmt::format("SELECT IFNULL(MAX(Reporte_NroMensaje), 0) FROM ultima_posicion WHERE Reporte_IdDisp = '{}'",
                                   ident));
  };
  auto pendientes = [&] { return Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"); };

  ServicioProceso svc(testsupport::Entorno{{"LOG_SILENCIOSO", "1"}});
  svc.Start();
  testsupport::Enqueue(src, Mensaje("bloq", 1));
  ASSERT_TRUE(WaitUntil([&] { return ultima("bloq") == "1"; }, 20s)) << Registro(svc);

  plataforma::DB cerrojo = testsupport::OpenSesion(testsupport::kDstDatabase);
  MustExec(cerrojo, "BEGIN");
  ASSERT_EQ(Scalar(cerrojo, "SELECT Reporte_NroMensaje FROM ultima_posicion WHERE Reporte_IdDisp = 'bloq' FOR UPDATE"), "1");
  const auto bloqueo = Reloj::now();
  std::vector<std::string> textos;
  for (int seq = 2; seq <= 5; ++seq) {
    textos.push_back(Mensaje("bloq", seq));
    textos.push_back(Mensaje("libre", seq));
  }
  testsupport::EncolarVarios(src, textos);

  // While the row is held: the other device is written, the locked device's messages are stored, and its
  // queue rows wait for their last position.
  EXPECT_TRUE(WaitUntil([&] { return ultima("libre") == "5"; }, 20s)) << Registro(svc);
  EXPECT_TRUE(WaitUntil([&] { return Scalar(dst, "SELECT COUNT(*) FROM LOG_bloq") == "5"; }, 20s)) << Registro(svc);
  std::this_thread::sleep_until(bloqueo + 25s);
  EXPECT_EQ(ultima("bloq"), "1");
  EXPECT_EQ(pendientes(), "4") << "the locked device's rows must not be forgotten before their last position";
  MustExec(cerrojo, "ROLLBACK");
  const auto liberado = Reloj::now();

  ASSERT_TRUE(WaitUntil([&] { return ultima("bloq") == "5"; }, 30s, 20ms)) << Registro(svc);
  const auto alDia = Reloj::now() - liberado;
  EXPECT_LT(alDia, 5s) << "the newest fix must be there within 5 s of the release";
  EXPECT_TRUE(WaitUntil([&] { return pendientes() == "0"; }, 20s)) << Registro(svc);
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM LOG_bloq"), "5");
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_IdDisp = 'bloq'"), "1");
  // Each locked row's failure is written once, however many times it was tried.
  const size_t lineas = svc.CountPrefix("Error insertando/actualizando ultima_posicion para bloq: Error 1205");
  EXPECT_GE(lineas, 1u);
  EXPECT_LE(lineas, 4u) << Registro(svc);
  std::printf("drill: the newest fix of a device whose row was locked for %lld ms landed %lld ms after the release; "
              "%zu lines\n",
              Ms(liberado - bloqueo), Ms(alDia), lineas);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// The destination (here the one server of every role) turns read-only for 15 s in the middle of a drain of
// 3,000 messages: the service writes at most 10 lines for it, and once it is lifted every message is stored
// once with its report and alert, and every queue row ends flagged or deleted.
TEST(BajoPresion, AServerReadOnlyFor15sMidDrainCostsAFewLinesAndNothingIsLostOrDoubled) {
  testsupport::ResetDeployment();
  auto src = testsupport::Open(testsupport::kSrcDatabase);
  auto dst = testsupport::Open(testsupport::kDstDatabase);
  auto alerta = testsupport::Open(testsupport::kAlertDatabase);
  // The service's account may do everything but write while the server is read-only.
  const std::string usuario = "solo_lectura_e2e";
  MustExec(src, fmt::format("DROP USER IF EXISTS '{}'@'%'", usuario));
  Global cuenta(src, fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY 'clave-e2e'", usuario),
                fmt::format("DROP USER IF EXISTS '{}'@'%'", usuario));
  MustExec(src, fmt::format("GRANT ALL PRIVILEGES ON *.* TO '{}'@'%'", usuario));
  MustExec(src, fmt::format("REVOKE READ_ONLY ADMIN ON *.* FROM '{}'@'%'", usuario));

  constexpr int kDispositivos = 40;
  testsupport::GeneradorMensajes gen({.prefijo = "ro",
                                      .dispositivos = kDispositivos,
                                      .semilla = 36,
                                      .codigo = [](int, int64_t seq) { return seq % 10 == 0 ? "PAN" : "PER"; }});
  const testsupport::Flota flota = testsupport::ConfigurarFlota(gen, kDispositivos, src, alerta);
  const auto mensajes = gen.Generar(3000);
  testsupport::EncolarVarios(src, testsupport::Textos(mensajes));
  auto entero = [&](const std::string& sql) { return std::stoll(Scalar(src, sql)); };
  auto marcadas = [&] { return entero("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"); };
  auto pendientes = [&] { return entero("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"); };

  testsupport::Entorno entorno{{"LOG_SILENCIOSO", "1"}};
  for (const char* rol : {"SRC", "DST", "ALERTA"}) {
    entorno[fmt::format("{}_DB_USER", rol)] = usuario;
    entorno[fmt::format("{}_DB_PASS", rol)] = "clave-e2e";
  }
  ServicioProceso svc(entorno);
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return marcadas() >= 300; }, 60s)) << Registro(svc);
  const size_t antes = svc.Lines().size();
  const int64_t alEmpezar = marcadas();
  Global soloLectura(dst, "SET GLOBAL read_only = 1", "SET GLOBAL read_only = 0");
  const auto inicio = Reloj::now();
  ASSERT_GT(pendientes(), 1000) << "the drain is nearly over before the server turns read-only";
  std::this_thread::sleep_for(15s);
  const int64_t durante = marcadas();
  soloLectura.Quitar();
  ASSERT_TRUE(WaitUntil([&] { return pendientes() == 0; }, 120s)) << Registro(svc);
  const auto fin = Reloj::now();

  const auto todas = svc.Lines();
  const std::vector<std::string> lineas(todas.begin() + static_cast<std::ptrdiff_t>(antes), todas.end());
  std::string escritas;
  for (const auto& l : lineas) escritas += l + "\n";
  EXPECT_LE(lineas.size(), 10u) << escritas;
  EXPECT_GE(svc.CountPrefix("dstDB rechaza las escrituras: el servidor es de solo lectura: revise read_only"), 1u)
      << escritas;
  EXPECT_EQ(svc.CountPrefix("Filas retenidas"), 0u) << "no row is held back for the server's state";

  // Every message once, with its report and alert once; every queue row flagged or deleted.
  const auto diferencias = testsupport::DiferenciasConHistorico(dst, mensajes);
  std::string detalle;
  for (size_t i = 0; i < diferencias.size() && i < 20; ++i) detalle += diferencias[i] + "\n";
  EXPECT_TRUE(diferencias.empty()) << diferencias.size() << " differences:\n" << detalle;
  EXPECT_EQ(testsupport::ContarMensajes(dst, "SELECT Reporte_IdDisp, Reporte_NroMensaje FROM gps_reportes.reportes_integracion"),
            flota.Informes(mensajes));
  EXPECT_EQ(testsupport::ContarMensajes(alerta, "SELECT Alerta_DispID, JSON_VALUE(Alerta_ReporteCompleto, "
                                                "'$.\"record.seqnum\"') FROM alertas"),
            testsupport::Flota::Alertas(mensajes));
  const int64_t borradas = static_cast<int64_t>(mensajes.size()) - entero("SELECT COUNT(*) FROM flespi_1");
  EXPECT_EQ(marcadas() + borradas, static_cast<int64_t>(mensajes.size()));
  std::printf("drill: read-only for 15 s after %lld of %zu rows were flagged, %lld by its end; drained %lld ms after it "
              "was lifted; %zu lines written from the start of it to the end of the drain:\n%s",
              static_cast<long long>(alEmpezar), mensajes.size(), static_cast<long long>(durante),
              Ms(fin - inicio - 15s), lineas.size(), escritas.c_str());
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
