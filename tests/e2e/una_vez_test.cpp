// The exactly-once drill: the real binary with 8 device workers drains 60 devices × 100 messages (5% of them
// sent again, 1% undecodable rows, a third of the devices integrating, one message in ten an alarm) while
// its process is killed at random moments, or while its database is killed and comes back only 8 s later.
// Each case ends with exactly one history row per message, one integration report per message of an
// integrating device and one alert per alarm message: whatever a kill cut short after the history row is
// completed by a later pass. The drill prints its figures (kills, lost, doubled, completions).
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "mensajes.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::GeneradorMensajes;
using testsupport::MensajeGenerado;
using testsupport::MustExec;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

using Clave = std::pair<std::string, int64_t>;  // (device, record number)
using Cuenta = std::map<Clave, int>;            // how many times each one is there

constexpr int kDispositivos = 60;
constexpr int kPorDispositivo = 100;

// The queue of one drill and what it must leave behind.
struct Carga {
  std::vector<MensajeGenerado> mensajes;  // each message once
  std::vector<std::string> filas;         // the queue rows: the messages, resends and undecodable rows
  int ilegibles = 0;
  Cuenta informes;  // expected: one per message of an integrating device
  Cuenta alertas;   // expected: one per alarm message
  std::vector<std::string> idents;
};

Carga Preparar(const std::string& prefijo, uint32_t semilla) {
  Carga c;
  GeneradorMensajes gen({.prefijo = prefijo,
                         .dispositivos = kDispositivos,
                         .semilla = semilla,
                         .codigo = [](int, int64_t seq) { return seq % 10 == 0 ? "PAN" : "PER"; }});
  // Random devices in turn; each device's first hundred messages, in the order they were drawn.
  for (const auto& m : gen.Generar(kDispositivos * kPorDispositivo * 2)) {
    if (m.seqnum <= kPorDispositivo) c.mensajes.push_back(m);
  }
  std::mt19937 azar(semilla);
  for (size_t i = 0; i < c.mensajes.size(); ++i) {
    c.filas.push_back(c.mensajes[i].json);
    // 5% resent, some time after the first copy; 1% undecodable.
    if (i % 20 == 19) c.filas.push_back(c.mensajes[std::uniform_int_distribution<size_t>(0, i)(azar)].json);
    if (i % 100 == 99) {
      c.filas.push_back(fmt::format(R"({{"ident":"{}-roto","record.seqnum":)", prefijo));
      ++c.ilegibles;
    }
  }
  for (int d = 0; d < kDispositivos; ++d) c.idents.push_back(gen.Ident(d));
  for (const auto& m : c.mensajes) {
    const int d = std::stoi(m.ident.substr(m.ident.rfind('-') + 1));
    if (d % 3 == 0) c.informes[{m.ident, m.seqnum}] = 1;
    if (m.reportCode == "PAN") c.alertas[{m.ident, m.seqnum}] = 1;
  }
  return c;
}

// What a drill found: messages missing or found more than once, per kind of row.
struct Cifras {
  size_t perdidos = 0;
  size_t doblados = 0;
};
Cifras Comparar(const Cuenta& esperado, const Cuenta& hallado) {
  Cifras c;
  for (const auto& [clave, veces] : esperado) {
    auto it = hallado.find(clave);
    if (it == hallado.end()) ++c.perdidos;
  }
  for (const auto& [clave, veces] : hallado) {
    if (!esperado.contains(clave)) ++c.doblados;  // never sent, or not due: one too many
    if (veces > 1) c.doblados += static_cast<size_t>(veces - 1);
  }
  return c;
}

std::string Final(const ServicioProceso& svc) {
  std::vector<std::string> utiles;
  for (const auto& l : svc.Lines()) {
    if (!l.starts_with("Procesando tabla origen") && !l.starts_with("ProcesarAlertas: ") &&
        !l.starts_with("No se encontr") && !l.starts_with("Integración guardada") &&
        !l.starts_with("No es alarma")) {
      utiles.push_back(l);
    }
  }
  std::string out = "service log (last lines):\n";
  for (size_t i = utiles.size() > 40 ? utiles.size() - 40 : 0; i < utiles.size(); ++i) out += utiles[i] + "\n";
  return out;
}

class UnaVez : public ::testing::Test {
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

  // The fleet: a third of the devices integrating, report code PAN event 9 and an alarm for every device.
  void Configurar(const Carga& c) {
    for (size_t d = 0; d < c.idents.size(); d += 3) {
      testsupport::AsignarEmpresaIntegradora(alerta, c.idents[d], "EMP-" + c.idents[d]);
    }
    MustExec(src, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                  "VALUES ('PAN', '9', NOW())");
    for (const auto& ident : c.idents) {
      MustExec(alerta, fmt::format("INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                                   "DispConf_Texto, dispconf_alarma) VALUES ('{}', 9, 'Panico', 1)",
                                   ident));
    }
    testsupport::EncolarVarios(src, c.filas);
  }

  int64_t Contar(const std::string& sql) { return std::stoll(Scalar(src, sql)); }
  int64_t Pendientes() { return Contar("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"); }
  int64_t Marcadas() { return Contar("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"); }

  Cuenta Leer(const plataforma::DB& db, const std::string& sql) { return testsupport::ContarMensajes(db, sql); }
  Cuenta Historico(const Carga& c) {
    Cuenta out;
    for (const auto& ident : c.idents) {
      for (const auto& [clave, veces] :
           Leer(dst, fmt::format("SELECT Reporte_IdDisp, Reporte_NroMensaje FROM {}",
                                 plataforma::QuoteIdentifier("LOG_" + ident)))) {
        out[clave] += veces;
      }
    }
    return out;
  }

  // Every message once in the history, every report and alert once, every readable queue row flagged or
  // deleted; prints the drill's figures under `nombre`.
  void Comprobar(const Carga& c, const ServicioProceso& svc, const std::string& nombre, int cortes,
                 std::chrono::steady_clock::duration duracion) {
    Cuenta esperado;
    for (const auto& m : c.mensajes) esperado[{m.ident, m.seqnum}] = 1;
    const Cifras historico = Comparar(esperado, Historico(c));
    const Cifras informes = Comparar(
        c.informes, Leer(dst, "SELECT Reporte_IdDisp, Reporte_NroMensaje FROM gps_reportes.reportes_integracion"));
    const Cifras alertas = Comparar(
        c.alertas, Leer(alerta, "SELECT Alerta_DispID, JSON_VALUE(Alerta_ReporteCompleto, '$.\"record.seqnum\"') "
                                "FROM alertas"));
    EXPECT_EQ(historico.perdidos + historico.doblados, 0u) << nombre << ": history";
    EXPECT_EQ(informes.perdidos + informes.doblados, 0u) << nombre << ": integration reports";
    EXPECT_EQ(alertas.perdidos + alertas.doblados, 0u) << nombre << ": alerts";
    EXPECT_EQ(Pendientes(), c.ilegibles) << "only the undecodable rows stay unflagged";
    const int64_t borradas = static_cast<int64_t>(c.filas.size()) - Contar("SELECT COUNT(*) FROM flespi_1");
    EXPECT_EQ(Marcadas() + borradas + c.ilegibles, static_cast<int64_t>(c.filas.size()));
    EXPECT_LE(Marcadas(), static_cast<int64_t>(c.mensajes.size()));

    size_t completados = 0;
    for (const auto& l : svc.Lines()) completados += l.starts_with("Mensaje ") && l.find(" completado en ") != std::string::npos;
    std::cout << fmt::format(
        "drill {}: {} messages ({} queue rows, {} undecodable), {} reports and {} alerts due; {} kills in {:.1f} s\n"
        "drill {}: lost/doubled: history {}/{}, reports {}/{}, alerts {}/{}; completions logged by the last run: {}\n",
        nombre, c.mensajes.size(), c.filas.size(), c.ilegibles, c.informes.size(), c.alertas.size(), cortes,
        std::chrono::duration<double>(duracion).count(), nombre, historico.perdidos, historico.doblados,
        informes.perdidos, informes.doblados, alertas.perdidos, alertas.doblados, completados);
  }

  plataforma::DB src, dst, alerta;
};

TEST_F(UnaVez, EightKillsOfTheServiceMidDrainLoseAndDoubleNothing) {
  const Carga carga = Preparar("uvk", 61);
  Configurar(carga);
  const testsupport::Entorno entorno = {{"DEVICE_WORKERS", "8"}};
  std::mt19937 azar(8061);
  // Each kill after a random amount of work (so that it lands mid-drain however fast the machine), then a
  // random few milliseconds more (so that it lands anywhere inside the records in flight).
  std::uniform_int_distribution<int64_t> trabajo(100, 450);
  std::uniform_int_distribution<int> espera(0, 60);
  const auto inicio = std::chrono::steady_clock::now();
  size_t completadas = 0;
  constexpr int kMuertes = 8;
  for (int muerte = 1; muerte <= kMuertes; ++muerte) {
    ServicioProceso svc(entorno);
    const int64_t meta = Marcadas() + trabajo(azar);
    svc.Start();
    ASSERT_TRUE(WaitUntil([&] { return Marcadas() >= meta; }, 60s)) << Final(svc);
    std::this_thread::sleep_for(std::chrono::milliseconds(espera(azar)));
    ASSERT_TRUE(svc.Running()) << Final(svc);
    svc.Kill();
    for (const auto& l : svc.Lines()) completadas += l.find(" completado en ") != std::string::npos;
    ASSERT_GT(Pendientes(), carga.ilegibles) << "the queue drained before kill " << muerte;
  }
  ServicioProceso svc(entorno);
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return Pendientes() == carga.ilegibles; }, 90s, 100ms)) << Final(svc);
  Comprobar(carga, svc, "service kills", kMuertes, std::chrono::steady_clock::now() - inicio);
  std::cout << fmt::format("drill service kills: completions logged by the killed runs: {}\n", completadas);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST_F(UnaVez, TwoKillsOfTheDatabaseMidDrainLoseAndDoubleNothing) {
  const std::string dir = testsupport::TestEnv("FLESPI_TEST_DB_DIR");
  const std::string fuentes = testsupport::TestEnv("FLESPI_SOURCE_DIR");
  ASSERT_FALSE(dir.empty() || fuentes.empty()) << "FLESPI_TEST_DB_DIR and FLESPI_SOURCE_DIR must be set";
  const Carga carga = Preparar("uvb", 62);
  Configurar(carga);
  ServicioProceso svc(testsupport::Entorno{{"DEVICE_WORKERS", "8"}});
  const auto inicio = std::chrono::steady_clock::now();
  svc.Start();
  constexpr int kCaidas = 2;
  for (int caida = 1; caida <= kCaidas; ++caida) {
    // The service must be moving (again) before each kill, so that the kill lands mid-drain.
    const int64_t antes = Marcadas();
    ASSERT_TRUE(WaitUntil([&] { return Marcadas() >= antes + 400; }, 60s)) << Final(svc);
    ASSERT_GT(Pendientes(), 800) << "the drain is nearly over before database kill " << caida;
    Cerrar();
    ASSERT_EQ(testsupport::EjecutarShell(fmt::format("'{}/scripts/dev-db' kill --dir '{}'", fuentes, dir)), 0);
    std::this_thread::sleep_for(8s);
    ASSERT_TRUE(svc.Running()) << Final(svc);
    ASSERT_EQ(testsupport::EjecutarShell(fmt::format("'{}/scripts/dev-db' restart --dir '{}'", fuentes, dir)), 0);
    Abrir();
  }
  ASSERT_TRUE(WaitUntil([&] { return Pendientes() == carga.ilegibles; }, 90s, 100ms)) << Final(svc);
  ASSERT_TRUE(svc.Running()) << Final(svc);
  Comprobar(carga, svc, "database kills", kCaidas, std::chrono::steady_clock::now() - inicio);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
