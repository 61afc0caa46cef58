// The service under rough conditions, through the real binary and a real MariaDB: database restarts in the
// middle of a drain, SIGKILL at random moments, and the graceful stop. Whatever happens, every message ends
// up in its device's history exactly once, with its integration report and alert, and no queue row is lost.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "mensajes.hpp"
#include "puerto.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::Column;
using testsupport::GeneradorMensajes;
using testsupport::LeerMetricas;
using testsupport::MustExec;
using testsupport::PuertoDeUnHijo;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

using Clave = std::pair<std::string, int64_t>;  // (device, record number)
using Cuenta = std::map<Clave, int>;            // how many times each message is there


std::string EnvOrEmpty(const char* name) { return testsupport::TestEnv(name); }

class Fiabilidad : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    Abrir();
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

  // Stops the test's database server and starts it again on the same port and data; our own pools are
  // closed first and reopened afterwards.
  void ReiniciarServidor() {
    const std::string dir = EnvOrEmpty("FLESPI_TEST_DB_DIR");
    const std::string fuentes = EnvOrEmpty("FLESPI_SOURCE_DIR");
    ASSERT_FALSE(dir.empty() || fuentes.empty()) << "FLESPI_TEST_DB_DIR and FLESPI_SOURCE_DIR must be set";
    Cerrar();
    ASSERT_EQ(testsupport::EjecutarShell(fmt::format("'{}/scripts/dev-db' restart --dir '{}'", fuentes, dir)), 0);
    Abrir();
  }

  int64_t Contar(const std::string& sql) { return std::stoll(Scalar(src, sql)); }
  int64_t Pendientes() { return Contar("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"); }
  int64_t Marcadas() { return Contar("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"); }
  bool Drenada(std::chrono::milliseconds limite) { return WaitUntil([&] { return Pendientes() == 0; }, limite, 100ms); }

  // Every message of the given devices in their history tables.
  Cuenta Almacenados(const std::vector<std::string>& idents) {
    Cuenta c;
    for (const auto& ident : idents) {
      for (const auto& seq : Column(dst, "SELECT Reporte_NroMensaje FROM " +
                                             plataforma::QuoteIdentifier("LOG_" + ident))) {
        ++c[{ident, std::stoll(seq)}];
      }
    }
    return c;
  }
  Cuenta Informes() {
    Cuenta c;
    auto rows = dst->Query("SELECT Reporte_IdDisp, Reporte_NroMensaje FROM gps_reportes.reportes_integracion");
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) ++c[{*r.Text(0), std::stoll(*r.Text(1))}];
    }
    return c;
  }
  Cuenta Alertas() {
    Cuenta c;
    auto rows = alerta->Query(
        "SELECT Alerta_DispID, JSON_VALUE(Alerta_ReporteCompleto, '$.\"record.seqnum\"') FROM alertas");
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) ++c[{*r.Text(0), std::stoll(*r.Text(1))}];
    }
    return c;
  }

  void ConfigurarIntegracion(const std::string& ident, const std::string& empresa) {
    testsupport::AsignarEmpresaIntegradora(src, ident, empresa);
  }
  // Report code PAN is event 9, an alarm for each of the given devices.
  void ConfigurarAlarma(const std::vector<std::string>& idents) {
    MustExec(src, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                  "VALUES ('PAN', '9', NOW())");
    for (const auto& ident : idents) {
      MustExec(alerta, fmt::format("INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                                   "DispConf_Texto, dispconf_alarma) VALUES ('{}', 9, 'Panico', 1)",
                                   ident));
    }
  }

  plataforma::DB src, dst, alerta;
};

std::vector<std::string> Idents(const GeneradorMensajes& gen, int n) {
  std::vector<std::string> out;
  for (int d = 0; d < n; ++d) out.push_back(gen.Ident(d));
  return out;
}

// The end of the service's log, without the poll loop's routine lines: enough to see why a wait failed.
std::string Final(const ServicioProceso& svc) {
  std::vector<std::string> utiles;
  for (const auto& l : svc.Lines()) {
    if (!l.starts_with("Procesando tabla origen") && !l.starts_with("ProcesarAlertas: ") &&
        !l.starts_with("No se encontr")) {
      utiles.push_back(l);
    }
  }
  const size_t desde = utiles.size() > 60 ? utiles.size() - 60 : 0;
  std::string out = "service log (last lines):\n";
  for (size_t i = desde; i < utiles.size(); ++i) out += utiles[i] + "\n";
  return out;
}

std::string Describir(const std::vector<std::string>& diferencias) {
  std::string out;
  for (size_t i = 0; i < diferencias.size() && i < 20; ++i) out += diferencias[i] + "\n";
  if (diferencias.size() > 20) out += fmt::format("... and {} more\n", diferencias.size() - 20);
  return out;
}

TEST_F(Fiabilidad, DatabaseRestartsMidDrainLeaveEveryMessageStoredOnceAndCounted) {
  constexpr int kDispositivos = 50;
  GeneradorMensajes gen({.prefijo = "rst", .dispositivos = kDispositivos, .semilla = 11});
  const auto mensajes = gen.Generar(5000);
  testsupport::EncolarVarios(src, testsupport::Textos(mensajes));

  ServicioProceso svc;
  svc.Start();
  for (int reinicio = 1; reinicio <= 2; ++reinicio) {
    // The service must be moving (again) before each restart, so that the restart lands mid-drain.
    const int64_t antes = Marcadas();
    ASSERT_TRUE(WaitUntil([&] { return Marcadas() >= antes + 300; }, 30s)) << Final(svc);
    ASSERT_GT(Pendientes(), 500) << "the drain is nearly over before restart " << reinicio;
    ReiniciarServidor();
    ASSERT_TRUE(svc.Running()) << Final(svc);
  }
  ASSERT_TRUE(Drenada(90s)) << Final(svc);
  ASSERT_TRUE(svc.Running()) << Final(svc);

  // A record whose history row was stored but whose flag was lost to a restart is deleted as a duplicate.
  const int64_t borradas = 5000 - Contar("SELECT COUNT(*) FROM flespi_1");
  EXPECT_EQ(Marcadas() + borradas, 5000);
  const auto diferencias = testsupport::DiferenciasConHistorico(dst, mensajes);
  EXPECT_TRUE(diferencias.empty()) << Describir(diferencias);
  const uint64_t filas = testsupport::FilasDeHistorico(dst, Idents(gen, kDispositivos));
  EXPECT_EQ(filas, 5000u);
  // Each restart ends the session that holds the instance's lock, and the loss is seen before the next
  // record or pass (the next ping may or may not still find the server down: a pass can outlast a short
  // restart while it looks for a history row whose insert lost its answer).
  size_t perdidas = 0;
  for (const auto& l : svc.Lines()) {
    if (l.starts_with("Lock flespi-ingest:") && l.find(" perdido (") != std::string::npos) ++perdidas;
  }
  EXPECT_GE(perdidas, 2u) << Final(svc);
  for (const auto& l : svc.Lines()) {
    if (l.find("DB ping error: ") != std::string::npos) {
      EXPECT_TRUE(l.ends_with(" - reconectando...")) << l;
    }
    if (l.starts_with("Reintento ")) {
      EXPECT_TRUE(l.starts_with("Reintento srcDB en 5s: ") || l.starts_with("Reintento dstDB en 5s: ") ||
                  l.starts_with("Reintento alertaDB en 5s: ")) << l;
    }
  }
  if (!PuertoDeUnHijo(8080)) {
    GTEST_SKIP() << "port 8080 is held by another program: the count of /metrics cannot be checked";
  }
  // registros_procesados counts the history inserts that reported success. An insert that the server
  // committed while the restart cut its reply off is looked for on another connection and, when found,
  // counted like any other. Only when that look fails too (the server is still down) does it report a
  // failure (two identical "Error insertando en" lines), go uncounted, and its message is later deleted as
  // a duplicate: only such inserts may make the count fall short of the rows.
  const uint64_t fallidas = svc.CountPrefix("Error insertando en LOG_") / 2;
  std::optional<testsupport::Contadores> m;
  ASSERT_TRUE(WaitUntil([&] { m = LeerMetricas(); return m && m->procesados + fallidas >= filas; }, 5s))
      << "registros_procesados " << (m ? m->procesados : 0) << ", history rows " << filas << ", failed inserts "
      << fallidas;
  EXPECT_LE(m->procesados, filas);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST_F(Fiabilidad, KilledAtRandomMomentsTheServiceStillStoresEveryMessageOnce) {
  constexpr int kDispositivos = 40;
  GeneradorMensajes gen({.prefijo = "kill", .dispositivos = kDispositivos, .semilla = 23});
  const auto mensajes = gen.Generar(4000);
  // Some messages arrive twice, as devices resend them: the second copy must be deleted, kills or not.
  std::vector<std::string> textos;
  std::mt19937 azar(20240611);
  for (size_t i = 0; i < mensajes.size(); ++i) {
    textos.push_back(mensajes[i].json);
    if (i % 50 == 49) textos.push_back(mensajes[std::uniform_int_distribution<size_t>(0, i)(azar)].json);
  }
  testsupport::EncolarVarios(src, textos);

  ServicioProceso svc;
  // Each kill comes after a random amount of work (so that it lands mid-drain however fast the machine),
  // then a random few milliseconds more (so that it lands anywhere inside a record).
  std::uniform_int_distribution<int64_t> trabajo(50, 400);
  std::uniform_int_distribution<int> espera(0, 40);
  for (int muerte = 1; muerte <= 5; ++muerte) {
    const int64_t meta = Marcadas() + trabajo(azar);
    svc.Start();
    ASSERT_TRUE(WaitUntil([&] { return Marcadas() >= meta; }, 30s)) << Final(svc);
    std::this_thread::sleep_for(std::chrono::milliseconds(espera(azar)));
    ASSERT_TRUE(svc.Running()) << Final(svc);
    svc.Kill();
    ASSERT_GT(Pendientes(), 0) << "the queue drained before kill " << muerte;
  }

  svc.Start();
  ASSERT_TRUE(Drenada(60s)) << Final(svc);
  const auto diferencias = testsupport::DiferenciasConHistorico(dst, mensajes);
  EXPECT_TRUE(diferencias.empty()) << Describir(diferencias);
  EXPECT_EQ(Contar("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado <> 1"), 0);
  EXPECT_EQ(svc.CountPrefix("Error"), 0u) << Final(svc);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST_F(Fiabilidad, StopSignalMidDrainExitsPromptlyWithEveryStoredMessageComplete) {
  constexpr int kDispositivos = 20;
  GeneradorMensajes gen({.prefijo = "grc",
                         .dispositivos = kDispositivos,
                         .semilla = 37,
                         .codigo = [](int, int64_t seq) { return seq % 5 == 0 ? "PAN" : "PER"; }});
  const std::set<std::string> integradores = {"grc-0", "grc-1", "grc-2", "grc-3"};
  const std::set<std::string> conAlarma = {"grc-0", "grc-1", "grc-4", "grc-5"};
  for (const auto& ident : integradores) ConfigurarIntegracion(ident, "EMP-" + ident);
  ConfigurarAlarma({conAlarma.begin(), conAlarma.end()});
  const auto mensajes = gen.Generar(2000);
  testsupport::EncolarVarios(src, testsupport::Textos(mensajes));
  const auto idents = Idents(gen, kDispositivos);

  // What the stored messages must have brought with them: a report for integrating devices, an alert for
  // alarm events.
  auto comprobarCompletos = [&](const Cuenta& almacenados, const char* cuando) {
    Cuenta informes, alertas;
    for (const auto& m : mensajes) {
      if (!almacenados.contains({m.ident, m.seqnum})) continue;
      if (integradores.contains(m.ident)) informes[{m.ident, m.seqnum}] = 1;
      if (conAlarma.contains(m.ident) && m.reportCode == "PAN") alertas[{m.ident, m.seqnum}] = 1;
    }
    EXPECT_FALSE(informes.empty() || alertas.empty()) << cuando;
    EXPECT_EQ(Informes(), informes) << cuando;
    EXPECT_EQ(Alertas(), alertas) << cuando;
  };

  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return Marcadas() >= 300; }, 30s)) << Final(svc);
  const auto senal = std::chrono::steady_clock::now();
  EXPECT_EQ(svc.Stop(SIGTERM, 10s), 0) << Final(svc);
  const auto espera = std::chrono::steady_clock::now() - senal;
  EXPECT_LT(espera, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(espera).count() << " ms";
  ASSERT_GT(Pendientes(), 0) << "the drain was over before the stop";

  // The record in flight was finished: every stored message is flagged, none is half done.
  const Cuenta almacenados = Almacenados(idents);
  int64_t filas = 0;
  for (const auto& [clave, veces] : almacenados) filas += veces;
  EXPECT_EQ(Marcadas(), filas);
  EXPECT_EQ(Contar("SELECT COUNT(*) FROM flespi_1"), 2000);
  comprobarCompletos(almacenados, "after the stop");

  ServicioProceso otro;
  otro.Start();
  ASSERT_TRUE(Drenada(60s)) << Final(otro);
  const auto diferencias = testsupport::DiferenciasConHistorico(dst, mensajes);
  EXPECT_TRUE(diferencias.empty()) << Describir(diferencias);
  comprobarCompletos(Almacenados(idents), "after the second run");
  EXPECT_EQ(otro.Stop(SIGTERM), 0);
}

// The service stuck inside a record: our own session holds ultima_posicion locked, so the record's
// last-position write waits.
class RegistroRetenido : public Fiabilidad {
 protected:
  void SetUp() override {
    Fiabilidad::SetUp();
    ConfigurarIntegracion("lento", "EMP-9");
    ConfigurarAlarma({"lento"});
    id = testsupport::Enqueue(src, R"({"ident":"lento","record.seqnum":1,"report.code":"PAN",)"
                                   R"("position.timestamp":1700000000,"position.latitude":-33.4})");
    auto pool = plataforma::Pool::Open(testsupport::Settings(testsupport::kDstDatabase));
    ASSERT_TRUE(pool.has_value());
    cerrojo = *pool;
    cerrojo->SetMaxOpenConns(1);  // one session: the lock and its release travel on the same connection
    cerrojo->SetMaxIdleConns(1);
    MustExec(cerrojo, "LOCK TABLES ultima_posicion WRITE");
  }
  void TearDown() override {
    if (cerrojo) (void)cerrojo->Exec("UNLOCK TABLES");
  }

  bool EsperandoCerrojo() {
    return Scalar(src, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%'") != "0";
  }
  void Liberar() { MustExec(cerrojo, "UNLOCK TABLES"); }

  int64_t id = 0;
  plataforma::DB cerrojo;
};

TEST_F(RegistroRetenido, StopSignalWaitsForTheRecordInFlightThenExitsCleanly) {
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return EsperandoCerrojo(); }, 10s)) << Final(svc);
  EXPECT_EQ(svc.Stop(SIGTERM, 1s), -1) << "the stop did not wait for the record in flight";
  Liberar();
  EXPECT_EQ(svc.Stop(0, 5s), 0) << Final(svc);  // signal 0 sends nothing: only waits for the exit
  EXPECT_EQ(Scalar(src, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id)), "1");
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM LOG_lento"), "1");
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM gps_reportes.reportes_integracion WHERE Reporte_IdDisp = 'lento'"), "1");
  EXPECT_EQ(Scalar(alerta, "SELECT COUNT(*) FROM alertas WHERE Alerta_DispID = 'lento'"), "1");
}

TEST_F(RegistroRetenido, SecondStopSignalEndsTheProcessAtOnce) {
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return EsperandoCerrojo(); }, 10s)) << Final(svc);
  EXPECT_EQ(svc.Stop(SIGTERM, 500ms), -1) << "the stop did not wait for the record in flight";
  const auto senal = std::chrono::steady_clock::now();
  EXPECT_EQ(svc.Stop(SIGTERM, 5s), 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - senal, 1s);
  Liberar();
  EXPECT_EQ(Scalar(src, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id)), "0");

  // The message cut short is taken again from the start by the next run and stored once.
  ServicioProceso otro;
  otro.Start();
  ASSERT_TRUE(Drenada(10s)) << Final(otro);
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM LOG_lento"), "1");
  EXPECT_EQ(Scalar(alerta, "SELECT COUNT(*) FROM alertas WHERE Alerta_DispID = 'lento'"), "1");
}

TEST_F(Fiabilidad, TwoStopSignalsInARowEndTheProcessAtOnce) {
  GeneradorMensajes gen({.prefijo = "two", .dispositivos = 10, .semilla = 5});
  testsupport::EncolarVarios(src, testsupport::Textos(gen.Generar(1000)));
  ServicioProceso svc;
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return Marcadas() >= 50; }, 20s)) << Final(svc);
  const auto senal = std::chrono::steady_clock::now();
  svc.Stop(SIGTERM, 0ms);  // sends without waiting
  const int estado = svc.Stop(SIGTERM, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - senal, 1s);
  // The first signal may already have let the record in flight finish; either way no time is lost.
  EXPECT_TRUE(estado == 0 || estado == 128 + SIGTERM) << estado;
}

}  // namespace
