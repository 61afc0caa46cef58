// More than one copy of the real binary on one queue table: only the holder of the table's lock reads the
// queue, a standby waits and names the holder, and takes over when the holder dies or loses its lock
// session. Whatever happens, every message ends up stored once, with one integration report.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mensajes.hpp"
#include "plataforma/dedicated_connection.hpp"
#include "puerto.hpp"
#include "servicio/configuracion.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::GeneradorMensajes;
using testsupport::LeerMetricas;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

// The lock the service takes for flespi_1 of the test's source database.
const std::string kLock = std::string("flespi-ingest:") + testsupport::kSrcDatabase + ".flespi_1";
const std::string kProcesando = "Procesando tabla origen: flespi_1";
const std::string kActiva = "Instancia activa: lock " + kLock + " tomado en la conexión ";
const std::string kEspera = "Instancia en espera: el lock " + kLock + " de la tabla flespi_1 lo tiene la conexión ";
const std::string kPerdido = "Lock " + kLock + " perdido (";

using Cuenta = std::map<std::pair<std::string, int64_t>, int>;  // (device, record number) -> times

class Instancias : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    src = testsupport::Open(testsupport::kSrcDatabase);
    dst = testsupport::Open(testsupport::kDstDatabase);
  }

  int64_t Contar(const std::string& sql) { return std::stoll(Scalar(src, sql)); }
  int64_t Pendientes() { return Contar("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"); }
  int64_t Marcadas() { return Contar("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"); }
  bool Drenada(std::chrono::milliseconds limite) { return WaitUntil([&] { return Pendientes() == 0; }, limite, 100ms); }

  // 2,000 messages of 20 devices, five of which belong to an integrating company.
  std::vector<testsupport::MensajeGenerado> Encolar(const std::string& prefijo) {
    GeneradorMensajes gen({.prefijo = prefijo, .dispositivos = 20, .semilla = 41});
    for (int d = 0; d < 5; ++d) testsupport::AsignarEmpresaIntegradora(src, gen.Ident(d), "EMP-" + gen.Ident(d));
    auto mensajes = gen.Generar(2000);
    testsupport::EncolarVarios(src, testsupport::Textos(mensajes));
    return mensajes;
  }

  // Every message once in the history tables, and once in the integration reports when its device
  // belongs to an integrating company; every queue row flagged, or deleted as a duplicate. A process
  // killed with -9 may leave up to `cortados` records (one per device worker) cut between their history
  // row and their report: found stored later, they are duplicates and their report is never written. No
  // report is ever doubled.
  void ComprobarUnaVezCadaUno(const std::vector<testsupport::MensajeGenerado>& mensajes, const std::string& prefijo,
                              size_t cortados = 0) {
    const auto diferencias = testsupport::DiferenciasConHistorico(dst, mensajes);
    EXPECT_TRUE(diferencias.empty()) << diferencias.size() << " differences, the first: " << diferencias.front();
    Cuenta esperados, informes;
    for (const auto& m : mensajes) {
      if (std::stoi(m.ident.substr(prefijo.size() + 1)) < 5) esperados[{m.ident, m.seqnum}] = 1;
    }
    auto rows = dst->Query("SELECT Reporte_IdDisp, Reporte_NroMensaje FROM gps_reportes.reportes_integracion");
    ASSERT_TRUE(rows.has_value());
    for (const auto& r : *rows) ++informes[{*r.Text(0), std::stoll(*r.Text(1))}];
    size_t faltan = 0;
    for (const auto& [clave, n] : esperados) faltan += informes.contains(clave) ? 0 : 1;
    for (const auto& [clave, n] : informes) {
      EXPECT_TRUE(esperados.contains(clave)) << "unexpected report " << clave.first << " " << clave.second;
      EXPECT_EQ(n, 1) << "report doubled: " << clave.first << " " << clave.second;
    }
    EXPECT_LE(faltan, cortados);
    const int64_t borradas = static_cast<int64_t>(mensajes.size()) - Contar("SELECT COUNT(*) FROM flespi_1");
    EXPECT_EQ(Marcadas() + borradas, static_cast<int64_t>(mensajes.size()));
  }

  plataforma::DB src, dst;
};

// The first line of `svc` that starts with `prefijo`, without the prefix.
std::optional<std::string> Tras(const ServicioProceso& svc, const std::string& prefijo) {
  for (const auto& l : svc.Lines()) {
    if (l.starts_with(prefijo)) return l.substr(prefijo.size());
  }
  return std::nullopt;
}

// The connection id at the start of `resto` ("123; procesando..." or "123 desde ...").
std::string Conexion(const std::string& resto) { return resto.substr(0, resto.find_first_not_of("0123456789")); }

// Lines that come after the first one starting with `desde`.
std::vector<std::string> Despues(const ServicioProceso& svc, const std::string& desde) {
  auto lines = svc.Lines();
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(desde); });
  if (it == lines.end()) return {};
  return {it + 1, lines.end()};
}

std::string Log(const char* quien, const ServicioProceso& svc) {
  std::string out = fmt::format("{} (without its pass lines):\n", quien);
  for (const auto& l : svc.Lines()) {
    if (l != kProcesando && !l.starts_with("No se encontr")) out += l + "\n";
  }
  return out;
}

TEST_F(Instancias, StandbyNamesTheHolderReadsNothingAndTakesOverWhenTheLockIsFreed) {
  const int64_t id = testsupport::Enqueue(src, R"({"ident":"espera","record.seqnum":1})");
  auto sesion = plataforma::DedicatedConnection::Open(testsupport::Settings(testsupport::kSrcDatabase));
  ASSERT_TRUE(sesion.has_value()) << sesion.error().message;
  auto tomado = (*sesion)->QueryRow("SELECT GET_LOCK(?, 0)", {plataforma::Value::Text(kLock)});
  ASSERT_TRUE(tomado.has_value() && tomado->Int(0).value_or(0) == 1);
  const std::string nuestra = std::to_string((*sesion)->Id());
  const std::string host =
      Scalar(src, "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = " + nuestra);

  ServicioProceso svc;
  svc.Start();
  const std::string espera = kEspera + nuestra + " desde " + host + "; reintento cada 2s";
  ASSERT_TRUE(WaitUntil([&] { return svc.Count(espera) == 1; }, 10s)) << Log("service", svc);
  std::this_thread::sleep_for(5s);  // two more attempts at least
  EXPECT_EQ(svc.Count(espera), 1u) << "the standby line is written once, not at every attempt";
  EXPECT_EQ(svc.Count(kProcesando), 0u);
  EXPECT_EQ(Pendientes(), 1);
  if (testsupport::PuertoDeUnHijo(8080)) {
    auto m = LeerMetricas();
    ASSERT_TRUE(m.has_value()) << "/metrics must answer during the standby";
    EXPECT_EQ(m->procesados, 0u);
  }

  sesion->reset();  // ends our session, and with it our hold on the lock
  ASSERT_TRUE(WaitUntil([&] { return Tras(svc, kActiva).has_value(); }, 10s)) << Log("service", svc);
  ASSERT_TRUE(WaitUntil([&] { return Scalar(src, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id)) == "1"; }, 10s))
      << Log("service", svc);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST_F(Instancias, TwoInstancesOnOneQueueStoreEveryMessageOnce) {
  const auto mensajes = Encolar("dos");
  ServicioProceso a, b;
  a.Start();
  b.Start();
  ASSERT_TRUE(Drenada(60s)) << Log("a", a) << Log("b", b);

  ServicioProceso& activa = Tras(a, kActiva) ? a : b;
  ServicioProceso& espera = &activa == &a ? b : a;
  ASSERT_TRUE(Tras(activa, kActiva).has_value());
  EXPECT_FALSE(Tras(espera, kActiva).has_value()) << Log("a", a) << Log("b", b);
  // The standby names the active instance's lock session, and never polled the queue.
  auto nombrada = Tras(espera, kEspera);
  ASSERT_TRUE(nombrada.has_value()) << Log("standby", espera);
  EXPECT_EQ(Conexion(*nombrada), Conexion(*Tras(activa, kActiva)));
  EXPECT_EQ(espera.Count(kProcesando), 0u);

  ComprobarUnaVezCadaUno(mensajes, "dos");
  EXPECT_EQ(a.Stop(SIGTERM), 0);
  EXPECT_EQ(b.Stop(SIGTERM), 0);
}

TEST_F(Instancias, KilledActiveIsReplacedByTheStandbyWithinTenSeconds) {
  const auto mensajes = Encolar("kil");
  ServicioProceso a, b;
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return Tras(a, kActiva).has_value(); }, 10s)) << Log("a", a);
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return Tras(b, kEspera).has_value(); }, 10s)) << Log("b", b);
  ASSERT_TRUE(WaitUntil([&] { return Marcadas() >= 300; }, 30s)) << Log("a", a);

  a.Kill();
  const auto muerte = std::chrono::steady_clock::now();
  ASSERT_GT(Pendientes(), 0) << "the drain was over before the kill";
  ASSERT_TRUE(WaitUntil([&] { return Tras(b, kActiva).has_value(); }, 15s)) << Log("b", b);
  const auto relevo = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - muerte);
  std::printf("takeover after kill -9: %lld ms\n", static_cast<long long>(relevo.count()));
  RecordProperty("takeover_ms", std::to_string(relevo.count()));
  EXPECT_LT(relevo, 10s);

  ASSERT_TRUE(Drenada(60s)) << Log("b", b);
  ComprobarUnaVezCadaUno(mensajes, "kil", servicio::kDeviceWorkersDefault);
  EXPECT_EQ(b.Stop(SIGTERM), 0);
}

TEST_F(Instancias, LostLockSessionStopsTheActiveBeforeTheStandbyTakesOver) {
  const auto mensajes = Encolar("ses");
  ServicioProceso a, b;
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return Tras(a, kActiva).has_value(); }, 10s)) << Log("a", a);
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return Tras(b, kEspera).has_value(); }, 10s)) << Log("b", b);
  ASSERT_TRUE(WaitUntil([&] { return Marcadas() >= 300; }, 30s)) << Log("a", a);

  const std::string sesionA = Scalar(src, fmt::format("SELECT IS_USED_LOCK('{}')", kLock));
  EXPECT_EQ(sesionA, Conexion(*Tras(a, kActiva)));
  testsupport::MustExec(src, "KILL CONNECTION " + sesionA);
  ASSERT_GT(Pendientes(), 0) << "the drain was over before the kill";

  // When the standby announces itself active, the former holder has already stopped.
  ASSERT_TRUE(WaitUntil([&] { return Tras(b, kActiva).has_value(); }, 15s)) << Log("b", b);
  EXPECT_TRUE(Tras(a, kPerdido).has_value()) << Log("a", a);
  ASSERT_TRUE(Drenada(60s)) << Log("a", a) << Log("b", b);
  // Not a single pass of the former holder after its loss; it now stands by and names the new holder.
  const auto despues = Despues(a, kPerdido);
  EXPECT_EQ(std::count(despues.begin(), despues.end(), kProcesando), 0) << Log("a", a);
  ASSERT_TRUE(WaitUntil([&] { return Tras(a, kEspera).has_value(); }, 10s)) << Log("a", a);
  auto nombrada = Tras(a, kEspera);
  EXPECT_EQ(Conexion(*nombrada), Conexion(*Tras(b, kActiva)));
  EXPECT_TRUE(a.Running());

  ComprobarUnaVezCadaUno(mensajes, "ses");
  EXPECT_EQ(a.Stop(SIGTERM), 0);
  EXPECT_EQ(b.Stop(SIGTERM), 0);
}

}  // namespace
