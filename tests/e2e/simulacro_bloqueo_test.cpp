// The drill of a slow database under two instances: the real binary twice on one queue (8 device workers),
// draining 6,000 messages of 60 devices (5% resent, 1% undecodable, a third of the devices integrating,
// one message in ten an alarm). Mid-drain another session holds every last-position row locked for 30 s, so
// every worker of the active instance waits inside its statement for longer than the server lets the
// lock's session stay silent. The active instance keeps its lock all along (the standby never becomes
// active), and nothing is doubled: one history row per message, one report per stored message of an
// integrating device, one alert per stored alarm message.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mensajes.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;
using testsupport::GeneradorMensajes;
using testsupport::MustExec;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

const std::string kLock = std::string("flespi-ingest:") + testsupport::kSrcDatabase + ".flespi_1";
const std::string kActiva = "Instancia activa: lock " + kLock;
const std::string kEspera = "Instancia en espera: el lock " + kLock;
const std::string kPerdido = "Lock " + kLock + " perdido (";

using Cuenta = testsupport::CuentaMensajes;

std::string Registro(const char* quien, const ServicioProceso& svc) {
  std::string out = fmt::format("{}:\n", quien);
  for (const auto& l : svc.Lines()) out += l + "\n";
  return out;
}

TEST(SimulacroBloqueo, ActiveKeepsItsLockWhileEveryLastPositionIsLockedAndNothingIsDoubled) {
  testsupport::ResetDeployment();
  auto src = testsupport::Open(testsupport::kSrcDatabase);
  auto dst = testsupport::Open(testsupport::kDstDatabase);
  auto alerta = testsupport::Open(testsupport::kAlertDatabase);

  constexpr int kDispositivos = 60;
  GeneradorMensajes gen({.prefijo = "sim",
                         .dispositivos = kDispositivos,
                         .semilla = 23,
                         .codigo = [](int, int64_t seq) { return seq % 10 == 0 ? "PAN" : "PER"; }});
  const testsupport::Flota flota = testsupport::ConfigurarFlota(gen, kDispositivos, src, alerta);
  const auto mensajes = gen.Generar(6000);
  // One message in twenty arrives a second time, later; one row in a hundred cannot be decoded.
  std::vector<std::string> textos;
  std::mt19937 azar(2323);
  int ilegibles = 0;
  for (size_t i = 0; i < mensajes.size(); ++i) {
    textos.push_back(mensajes[i].json);
    if (i % 20 == 19) textos.push_back(mensajes[std::uniform_int_distribution<size_t>(0, i)(azar)].json);
    if (i % 100 == 99) {
      textos.push_back(mensajes[i].json.substr(0, mensajes[i].json.size() / 2));
      ++ilegibles;
    }
  }
  testsupport::EncolarVarios(src, textos);
  auto entero = [&](const std::string& sql) { return std::stoll(Scalar(src, sql)); };
  auto marcadas = [&] { return entero("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"); };
  auto pendientes = [&] { return entero("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"); };

  const testsupport::Entorno entorno{{"DEVICE_WORKERS", "8"}, {"LOG_SILENCIOSO", "1"}};
  ServicioProceso a(entorno), b(entorno);
  const auto inicio = Reloj::now();
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.CountPrefix(kActiva) == 1; }, 15s)) << Registro("a", a);
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return b.CountPrefix(kEspera) == 1; }, 15s)) << Registro("b", b);
  ASSERT_TRUE(WaitUntil([&] { return marcadas() >= 1000; }, 60s)) << Registro("a", a);

  // Every last-position row, and the gaps between them, held by one transaction of another session.
  plataforma::DB cerrojo = testsupport::OpenSesion(testsupport::kDstDatabase);
  MustExec(cerrojo, "BEGIN");
  const int64_t bloqueadas = std::stoll(Scalar(cerrojo, "SELECT COUNT(*) FROM (SELECT Reporte_IdDisp FROM "
                                                        "ultima_posicion FOR UPDATE) AS todas"));
  const auto bloqueo = Reloj::now();
  ASSERT_GT(pendientes(), 1000) << "the drain is nearly over before the rows are locked";
  // The active instance's workers all end up waiting inside their last-position statements: each goes on
  // to another device until it meets one, and every device has a row.
  auto esperando = [&] {
    return std::stoll(Scalar(dst, "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'"));
  };
  ASSERT_TRUE(WaitUntil([&] { return esperando() > 0; }, 10s, 100ms));
  std::this_thread::sleep_for(2s);
  const int64_t esperaban = esperando();
  const int64_t alBloquear = marcadas();  // records past their last position when the lock came are done now
  // Longer than the 20 s the server lets the lock's session stay silent; the standby tries every 2 s.
  bool relevo = false;
  while (Reloj::now() - bloqueo < 30s) {
    relevo = relevo || b.CountPrefix(kActiva) > 0 || a.CountPrefix(kPerdido) > 0;
    std::this_thread::sleep_for(200ms);
  }
  const int64_t durante = marcadas() - alBloquear;
  MustExec(cerrojo, "ROLLBACK");
  const auto liberado = Reloj::now();

  ASSERT_TRUE(WaitUntil([&] { return pendientes() == ilegibles; }, 90s, 100ms)) << Registro("a", a);
  const auto fin = Reloj::now();
  EXPECT_FALSE(relevo);
  EXPECT_GT(esperaban, 0);
  EXPECT_EQ(a.CountPrefix(kPerdido), 0u) << Registro("a", a);
  EXPECT_EQ(b.CountPrefix(kActiva), 0u) << Registro("b", b);
  EXPECT_EQ(durante, 0) << "rows were flagged while every worker waited on a last position";

  // Every message once; every decodable queue row flagged, or deleted as a duplicate.
  const auto diferencias = testsupport::DiferenciasConHistorico(dst, mensajes);
  std::string detalle;
  for (size_t i = 0; i < diferencias.size() && i < 20; ++i) detalle += diferencias[i] + "\n";
  EXPECT_TRUE(diferencias.empty()) << diferencias.size() << " differences:\n" << detalle;
  std::vector<std::string> idents;
  for (int d = 0; d < kDispositivos; ++d) idents.push_back(gen.Ident(d));
  EXPECT_EQ(testsupport::FilasDeHistorico(dst, idents), mensajes.size());
  const int64_t borradas = static_cast<int64_t>(textos.size()) - entero("SELECT COUNT(*) FROM flespi_1");
  EXPECT_EQ(marcadas() + borradas, static_cast<int64_t>(textos.size()) - ilegibles);

  // Every report and alert once, for exactly the messages that call for one.
  const Cuenta informesHechos =
      testsupport::ContarMensajes(dst, "SELECT Reporte_IdDisp, Reporte_NroMensaje FROM gps_reportes.reportes_integracion");
  const Cuenta alertasHechas = testsupport::ContarMensajes(alerta, "SELECT Alerta_DispID, JSON_VALUE(Alerta_ReporteCompleto, "
                                                                   "'$.\"record.seqnum\"') FROM alertas");
  EXPECT_EQ(informesHechos, flota.Informes(mensajes));
  EXPECT_EQ(alertasHechas, testsupport::Flota::Alertas(mensajes));

  auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("drill: %zu messages of %d devices in %zu queue rows (%d undecodable); %zu reports, %zu alerts\n",
              mensajes.size(), kDispositivos, textos.size(), ilegibles, informesHechos.size(), alertasHechas.size());
  std::printf("drill: %lld last-position rows locked for %lld ms with %lld rows flagged; %lld statements waited\n",
              static_cast<long long>(bloqueadas), ms(liberado - bloqueo), static_cast<long long>(alBloquear),
              static_cast<long long>(esperaban));
  std::printf("drill: drained %lld ms after the release, %lld ms in all; lock lost: %s; standby became active: %s\n",
              ms(fin - liberado), ms(fin - inicio), a.CountPrefix(kPerdido) > 0 ? "yes" : "no",
              b.CountPrefix(kActiva) > 0 ? "yes" : "no");
  std::printf("drill: history rows missing or doubled: %zu\n", diferencias.size());
  EXPECT_EQ(a.Stop(SIGTERM), 0);
  EXPECT_EQ(b.Stop(SIGTERM), 0);
}

}  // namespace
