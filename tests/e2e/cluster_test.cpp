// The node-loss drill: the service with all three database roles on a three-node Galera cluster behind
// HAProxy (scripts/dev-cluster). The queue is fed in three waves; during each wave's drain the node that
// HAProxy writes to is killed with SIGKILL, and later started again so that it rejoins and takes the writes
// back. Afterwards every message is stored once, every queue row is flagged or deleted, every report and
// alert is written once, the last positions are those of each device's newest message, and the service
// never stopped. The drill prints what it measured: for each loss the time until the service stored
// messages again and the time the node took to rejoin, and the failures logged meanwhile.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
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
using Reloj = std::chrono::steady_clock;
using testsupport::GeneradorMensajes;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

using Clave = std::pair<std::string, int64_t>;  // (device, record number)
using Cuenta = std::map<Clave, int>;            // how many times each one is there

constexpr const char* kPassword = "flespi-drill";


bool GaleraInstalado() {
  for (const char* lib : {"/usr/lib/galera/libgalera_smm.so", "/usr/lib/libgalera_smm.so",
                          "/usr/lib64/galera-4/libgalera_smm.so"}) {
    if (std::filesystem::exists(lib)) return true;
  }
  return false;
}

int PuertoBase() {
  const char* v = std::getenv("FLESPI_TEST_CLUSTER_PORT");
  return std::stoi(v != nullptr && *v != '\0' ? v : FLESPI_DEFAULT_CLUSTER_PORT);
}

// The cluster of one drill, in a temporary directory that the servers' mysql user can enter; stopped and
// removed whatever the test's outcome.
class Cluster {
 public:
  Cluster() {
    char plantilla[] = "/tmp/flespi-drill-XXXXXX";
    if (::mkdtemp(plantilla) != nullptr) dir_ = plantilla;
  }
  ~Cluster() {
    if (!dir_.empty()) testsupport::EjecutarShell(Comando("stop"));
  }
  std::string Comando(const std::string& orden) const {
    return fmt::format("'{}/scripts/dev-cluster' {} --dir '{}'", testsupport::TestEnv("FLESPI_SOURCE_DIR"), orden,
                       dir_);
  }
  int Ejecuta(const std::string& orden) const { return testsupport::EjecutarShell(Comando(orden)); }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

plataforma::DB Abrir(int puerto, const std::string& base) {
  auto pool = plataforma::Pool::Open({"127.0.0.1", std::to_string(puerto), "flespi", kPassword, base});
  EXPECT_TRUE(pool.has_value());
  return pool ? *pool : nullptr;
}

// One integer from a query; nothing while the node does not answer.
std::optional<int64_t> Entero(const plataforma::DB& db, const std::string& sql) {
  auto row = db->QueryRow(sql);
  if (!row) return std::nullopt;
  auto v = row->Int(0);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

void Ejecuta(const plataforma::DB& db, const std::string& sql) {
  auto r = db->Exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

std::string Final(const ServicioProceso& svc) {
  std::string out = "service log (last lines):\n";
  const auto lineas = svc.Lines();
  for (size_t i = lineas.size() > 40 ? lineas.size() - 40 : 0; i < lineas.size(); ++i) out += lineas[i] + "\n";
  return out;
}

// How many rows are missing from `hallado` or there more than once, against `esperado`.
size_t Distancia(const Cuenta& esperado, const Cuenta& hallado) {
  size_t n = 0;
  for (const auto& [clave, veces] : esperado) n += hallado.contains(clave) ? 0 : 1;
  for (const auto& [clave, veces] : hallado) n += esperado.contains(clave) ? static_cast<size_t>(veces - 1) : veces;
  return n;
}

// A failure line: what the service logs when a statement, a ping or a reconnection fails.
bool EsFallo(const std::string& l) {
  return l.find("Error") != std::string::npos || l.find("error") != std::string::npos ||
         l.starts_with("No se pudo") || l.starts_with("Reintento ");
}

TEST(Cluster, ThreeWriterNodesLostMidDrainLoseAndDoubleNothing) {
  if (!GaleraInstalado()) {
    GTEST_SKIP() << "galera-4 is not installed (no libgalera_smm.so): the three-node cluster cannot be started";
  }
  const int proxy = PuertoBase();
  Cluster cluster;
  ASSERT_FALSE(cluster.Dir().empty());
  ASSERT_EQ(cluster.Ejecuta(fmt::format("start --port {} --password {} --schema", proxy, kPassword)), 0);

  // The node the proxy writes to, and another one for the test's own reads and writes.
  auto porProxy = Abrir(proxy, testsupport::kSrcDatabase);
  auto nodo = porProxy->QueryRow("SELECT @@wsrep_node_name");
  ASSERT_TRUE(nodo.has_value());
  const std::string escritor = *nodo->Text(0);
  ASSERT_TRUE(escritor == "node1" || escritor == "node2" || escritor == "node3") << escritor;
  const int nEscritor = escritor.back() - '0';
  const int nLector = nEscritor % 3 + 1;
  porProxy.reset();
  auto src = Abrir(proxy + nLector, testsupport::kSrcDatabase);
  auto dst = Abrir(proxy + nLector, testsupport::kDstDatabase);
  auto alerta = Abrir(proxy + nLector, testsupport::kAlertDatabase);

  // 200 devices; PAN messages are alarms for a fifth of them, a tenth belong to an integrating company.
  constexpr int kDispositivos = 200;
  GeneradorMensajes gen({.prefijo = "gal",
                         .dispositivos = kDispositivos,
                         .semilla = 17,
                         .codigo = [](int, int64_t seq) { return seq % 7 == 0 ? "PAN" : "PER"; }});
  std::set<std::string> integradores, conAlarma;
  for (int d = 0; d < kDispositivos; ++d) {
    if (d % 10 == 0) integradores.insert(gen.Ident(d));
    if (d % 5 == 1 || d == 0) conAlarma.insert(gen.Ident(d));
  }
  for (const auto& ident : integradores) testsupport::AsignarEmpresaIntegradora(alerta, ident, "EMP-" + ident);
  Ejecuta(src, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
               "VALUES ('PAN', '9', NOW())");
  for (const auto& ident : conAlarma) {
    Ejecuta(alerta, fmt::format("INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                                "DispConf_Texto, dispconf_alarma) VALUES ('{}', 9, 'Panico', 1)",
                                ident));
  }
  const auto mensajes = gen.Generar(5000);
  // Devices resend messages: one in forty arrives a second time, later.
  std::vector<std::string> textos;
  std::mt19937 azar(4242);
  for (size_t i = 0; i < mensajes.size(); ++i) {
    textos.push_back(mensajes[i].json);
    if (i % 40 == 39) textos.push_back(mensajes[std::uniform_int_distribution<size_t>(0, i)(azar)].json);
  }
  const int64_t filasCola = static_cast<int64_t>(textos.size());
  // Three waves, one per node loss, so that each loss lands mid-drain however long the rejoin before it.
  constexpr int kPerdidas = 3;
  std::vector<std::vector<std::string>> olas(kPerdidas);
  for (size_t i = 0; i < textos.size(); ++i) olas[i * kPerdidas / textos.size()].push_back(textos[i]);

  auto marcadas = [&] { return Entero(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"); };
  auto pendientes = [&] { return Entero(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"); };
  // The node the proxy writes to now, asked on a new connection through it.
  auto escritorActual = [&]() -> std::string {
    auto pool = Abrir(proxy, testsupport::kSrcDatabase);
    auto row = pool ? pool->QueryRow("SELECT @@wsrep_node_name") : plataforma::Fail("no pool");
    return row ? row->Text(0).value_or("") : "";
  };

  testsupport::Entorno entorno;
  for (const char* rol : {"SRC", "DST", "ALERTA"}) {
    entorno[fmt::format("{}_DB_HOST", rol)] = "127.0.0.1";
    entorno[fmt::format("{}_DB_PORT", rol)] = std::to_string(proxy);
    entorno[fmt::format("{}_DB_USER", rol)] = "flespi";
    entorno[fmt::format("{}_DB_PASS", rol)] = kPassword;
  }
  ServicioProceso svc(entorno);
  const auto arranque = Reloj::now();
  svc.Start();
  size_t lineasAntes = 0;
  struct Perdida {
    std::string nodo;
    int64_t marcadas = 0;
    Reloj::duration recuperacion{}, vuelta{};
  };
  std::vector<Perdida> perdidas;
  for (int ola = 0; ola < kPerdidas; ++ola) {
    const int64_t antes = marcadas().value_or(0);
    testsupport::EncolarVarios(src, olas[static_cast<size_t>(ola)]);
    const int64_t meta = antes + static_cast<int64_t>(olas[static_cast<size_t>(ola)].size()) / 3;
    ASSERT_TRUE(WaitUntil([&] { return marcadas().value_or(0) >= meta; }, 180s)) << Final(svc);
    ASSERT_GT(pendientes().value_or(0), 500) << "wave " << ola + 1 << " nearly drained before the node loss";

    // The loss: SIGKILL of the node the proxy writes to, as a crash. Recovery is the time until the service
    // flags queue rows again.
    Perdida p;
    p.nodo = escritorActual();
    ASSERT_TRUE(p.nodo == "node1" || p.nodo == "node2" || p.nodo == "node3") << p.nodo;
    const int nodo = p.nodo.back() - '0';
    ASSERT_NE(nodo, nLector) << "the proxy writes to the node of the test's own connections";
    if (ola == 0) lineasAntes = svc.Lines().size();
    ASSERT_EQ(cluster.Ejecuta(fmt::format("kill-node {}", nodo)), 0);
    const auto perdida = Reloj::now();
    p.marcadas = marcadas().value_or(0);
    ASSERT_TRUE(WaitUntil([&] { return marcadas().value_or(0) > p.marcadas; }, 120s, 20ms)) << Final(svc);
    p.recuperacion = Reloj::now() - perdida;
    ASSERT_TRUE(svc.Running()) << Final(svc);
    ASSERT_GT(pendientes().value_or(0), 0) << "wave " << ola + 1 << " drained before the node came back";

    // The node comes back after a while, catches up from the others, and takes the writes again.
    std::this_thread::sleep_until(perdida + 5s);
    ASSERT_EQ(cluster.Ejecuta(fmt::format("restart-node {}", nodo)), 0);
    ASSERT_TRUE(WaitUntil([&] { return escritorActual() == p.nodo; }, 30s, 200ms)) << "the proxy did not go back";
    p.vuelta = Reloj::now() - perdida;
    perdidas.push_back(p);
  }
  ASSERT_TRUE(WaitUntil([&] { return pendientes() == 0; }, 300s, 100ms)) << Final(svc);
  const auto fin = Reloj::now();
  ASSERT_TRUE(svc.Running()) << Final(svc);

  // Every message once; every queue row flagged or deleted (a resent copy is deleted as a duplicate).
  const auto diferencias = testsupport::DiferenciasConHistorico(dst, mensajes);
  std::string detalle;
  for (size_t i = 0; i < diferencias.size() && i < 20; ++i) detalle += diferencias[i] + "\n";
  EXPECT_TRUE(diferencias.empty()) << diferencias.size() << " differences:\n" << detalle;
  std::vector<std::string> idents;
  for (int d = 0; d < kDispositivos; ++d) idents.push_back(gen.Ident(d));
  EXPECT_EQ(testsupport::FilasDeHistorico(dst, idents), mensajes.size());
  const int64_t restantes = Entero(src, "SELECT COUNT(*) FROM flespi_1").value_or(-1);
  EXPECT_EQ(Entero(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado <> 1"), 0);
  // A row whose flag was lost with the node is found stored in a later pass and deleted as a duplicate.
  EXPECT_LE(restantes, static_cast<int64_t>(mensajes.size()));
  EXPECT_GE(filasCola - restantes, filasCola - static_cast<int64_t>(mensajes.size())) << "resent copies deleted";

  // Every report and alert once, for exactly the messages that call for one.
  Cuenta informes, alertas;
  std::map<std::string, int64_t> ultimo;
  for (const auto& m : mensajes) {
    if (integradores.contains(m.ident)) informes[{m.ident, m.seqnum}] = 1;
    if (conAlarma.contains(m.ident) && m.reportCode == "PAN") alertas[{m.ident, m.seqnum}] = 1;
    ultimo[m.ident] = std::max(ultimo[m.ident], m.seqnum);
  }
  const Cuenta informesHallados =
      testsupport::ContarMensajes(dst, "SELECT Reporte_IdDisp, Reporte_NroMensaje FROM gps_reportes.reportes_integracion");
  const Cuenta alertasHalladas =
      testsupport::ContarMensajes(alerta, "SELECT Alerta_DispID, JSON_VALUE(Alerta_ReporteCompleto, '$.\"record.seqnum\"') FROM alertas");
  EXPECT_EQ(informesHallados, informes);
  EXPECT_EQ(alertasHalladas, alertas);
  // Each device's last position is its newest message.
  std::map<std::string, int64_t> posiciones;
  for (const auto& [clave, veces] : testsupport::ContarMensajes(dst, "SELECT Reporte_IdDisp, Reporte_NroMensaje FROM ultima_posicion")) {
    posiciones[clave.first] = clave.second;
  }
  EXPECT_EQ(posiciones, ultimo);

  // History tables made during the drill suit the cluster too (InnoDB with a primary key).
  EXPECT_EQ(cluster.Ejecuta("check-tables"), 0);

  // What the drill measured.
  const auto lineas = svc.Lines();
  std::map<std::string, int> fallos;
  int total = 0;
  for (size_t i = lineasAntes; i < lineas.size(); ++i) {
    if (!EsFallo(lineas[i])) continue;
    ++total;
    ++fallos[lineas[i].substr(0, lineas[i].find(':'))];
  }
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  int seguidos = 0;  // history inserts whose answer was lost, found stored and carried on
  for (size_t i = lineasAntes; i < lineas.size(); ++i) seguidos += lineas[i].find("aunque se perdió") != std::string::npos;
  size_t completados = 0;  // messages found stored whose report or alert a later pass wrote
  for (size_t i = lineasAntes; i < lineas.size(); ++i) completados += lineas[i].find(" completado en ") != std::string::npos;
  std::cout << fmt::format("drill: {} messages ({} queue rows in {} waves, {} devices), {} reports and {} alerts due\n",
                           mensajes.size(), filasCola, kPerdidas, kDispositivos, informes.size(), alertas.size());
  for (size_t i = 0; i < perdidas.size(); ++i) {
    const auto& p = perdidas[i];
    std::cout << fmt::format("drill: loss {}: {} killed with {} rows flagged; stored again after {} ms; back as the "
                             "writer after {} ms\n",
                             i + 1, p.nodo, p.marcadas, ms(p.recuperacion), ms(p.vuelta));
  }
  std::cout << fmt::format("drill: drained {} ms after the start; lost/doubled: history {}, reports {}, alerts {}\n",
                           ms(fin - arranque), diferencias.size(), Distancia(informes, informesHallados),
                           Distancia(alertas, alertasHalladas))
            << fmt::format("drill: failure lines logged from the first loss on: {}; history inserts found stored "
                           "after their answer was lost: {}; completions: {}\n",
                           total, seguidos, completados);
  for (const auto& [tipo, n] : fallos) std::cout << fmt::format("drill:   {} x {}\n", n, tipo);
  for (size_t i = lineasAntes, mostradas = 0; i < lineas.size() && mostradas < 30; ++i) {
    if (EsFallo(lineas[i])) {
      std::cout << "drill: | " << lineas[i] << "\n";
      ++mostradas;
    }
  }
  EXPECT_TRUE(svc.Running());
  EXPECT_EQ(svc.Stop(SIGTERM), 0);

  // A restart over devices whose history tables exist: the new process learns them from the catalogue, so
  // no node runs a CREATE TABLE for them (each would be a cluster-wide ordered schema change); only a
  // device never seen before gets one.
  auto creates = [&](int n) {
    auto nodo = Abrir(proxy + n, testsupport::kDstDatabase);
    return nodo ? Entero(nodo, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                               "WHERE VARIABLE_NAME = 'COM_CREATE_TABLE'")
                : std::nullopt;
  };
  const std::string escritorFinal = escritorActual();
  ASSERT_TRUE(escritorFinal == "node1" || escritorFinal == "node2" || escritorFinal == "node3") << escritorFinal;
  std::map<int, int64_t> createsAntes;
  for (int n = 1; n <= 3; ++n) {
    auto c = creates(n);
    ASSERT_TRUE(c.has_value()) << "node" << n;
    createsAntes[n] = *c;
  }
  GeneradorMensajes otro({.prefijo = "galnuevo", .dispositivos = 1, .semilla = 18});
  auto despues = gen.Generar(400);
  despues.push_back(otro.Siguiente());
  testsupport::EncolarVarios(src, testsupport::Textos(despues));
  ServicioProceso reiniciado(entorno);
  reiniciado.Start();
  ASSERT_TRUE(WaitUntil([&] { return pendientes() == 0; }, 120s, 100ms)) << Final(reiniciado);
  auto todos = mensajes;  // the tables hold the drill's messages too
  todos.insert(todos.end(), despues.begin(), despues.end());
  const auto diferenciasTrasReinicio = testsupport::DiferenciasConHistorico(dst, todos);
  EXPECT_TRUE(diferenciasTrasReinicio.empty()) << diferenciasTrasReinicio.size() << " differences, the first: "
                                               << (diferenciasTrasReinicio.empty() ? "" : diferenciasTrasReinicio[0]);
  EXPECT_EQ(reiniciado.Stop(SIGTERM), 0);
  std::cout << "drill: restart over " << kDispositivos << " known devices and 1 new one: CREATE TABLE statements";
  for (int n = 1; n <= 3; ++n) {
    auto c = creates(n);
    ASSERT_TRUE(c.has_value()) << "node" << n;
    const int64_t hechos = *c - createsAntes[n];
    std::cout << fmt::format(" node{} {}{}", n, hechos, fmt::format("node{}", n) == escritorFinal ? " (writer)" : "");
    // The writer ran the one for the new device; a node that applied it from the cluster counts it too.
    if (fmt::format("node{}", n) == escritorFinal) {
      EXPECT_EQ(hechos, 1) << "node" << n;
    } else {
      EXPECT_LE(hechos, 1) << "node" << n;
    }
  }
  std::cout << "\n";
}

}  // namespace
