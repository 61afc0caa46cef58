// The service with the least privileges the README's "Database users" gives each role: its statements are
// run here exactly as the README holds them, then every kind of message goes through the whole pipeline
// with the three accounts, and migrar-historico works with the grant the README adds for it.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::Column;
using testsupport::Enqueue;
using testsupport::MustExec;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::TestEnv;
using testsupport::WaitUntil;

namespace {

// The README's "Database users" section (under "Install on a server"), up to the next heading.
std::string SeccionUsuarios() {
  std::ifstream in(TestEnv("FLESPI_SOURCE_DIR") + "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be read leaves this string empty; the search below then finds nothing and
  // SetUp stops on the empty section.
  const std::string readme = ss.str();
  // The newlines on both sides make this match a whole heading line, not a mention of the title in
  // running text.
  const size_t desde = readme.find("\n### Database users\n");
  if (desde == std::string::npos) return "";
  // Both searches start one character on, so they skip this section's own heading. npos is the
  // largest size_t, so min picks whichever heading is found first, and with neither found substr
  // runs to the end of the file.
  return readme.substr(desde, std::min(readme.find("\n## ", desde + 1), readme.find("\n### ", desde + 1)) - desde);
}

// The statements of the section's SQL block, without comments, one per element.
std::vector<std::string> Sentencias(const std::string& seccion) {
  // The 7 is the length of the opening fence with its newline, so the search for the closing fence
  // cannot hit the opening one. Just the first SQL block of the section is read.
  const size_t inicio = seccion.find("```sql\n");
  const size_t fin = seccion.find("```", inicio + 7);
  std::istringstream bloque(seccion.substr(inicio + 7, fin - inicio - 7));
  std::vector<std::string> out;
  std::string actual;
  // Lines are joined with a space until one ends in ";", so a GRANT written over two lines becomes
  // one statement. The ";" must be the last character of its line: with a space after it, the
  // statement would run on into the next one.
  for (std::string linea; std::getline(bloque, linea);) {
    if (linea.starts_with("--") || linea.empty()) continue;
    actual += (actual.empty() ? "" : " ") + linea;
    if (actual.ends_with(";")) {
      out.push_back(actual.substr(0, actual.size() - 1));
      actual.clear();
    }
  }
  return out;
}

// Every match of the first group of `patron` in `texto`.
std::vector<std::string> Capturas(const std::string& texto, const std::string& patron) {
  std::vector<std::string> out;
  // The iterator keeps a pointer to the regex, so it needs a named object that outlives the loop.
  // A default-constructed iterator marks the end.
  const std::regex re(patron);
  for (std::sregex_iterator it(texto.begin(), texto.end(), re), fin; it != fin; ++it) out.push_back((*it)[1]);
  return out;
}

// Each test gets the README's accounts created anew. SetUp fills the statements first, and Cuenta
// and Entorno read the names and passwords out of them, so the tests hold no credentials of their
// own.
class UsuariosBd : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    src = testsupport::Open(testsupport::kSrcDatabase);
    dst = testsupport::Open(testsupport::kDstDatabase);
    seccion = SeccionUsuarios();
    ASSERT_FALSE(seccion.empty()) << "README.md has no \"### Database users\" section";
    sentencias = Sentencias(seccion);
    ASSERT_FALSE(sentencias.empty());
    for (const auto& s : sentencias) {
      for (const auto& usuario : Capturas(s, R"(^CREATE USER '([^']+)'@'%')")) {
        // The name is noted before any statement creates the account, so TearDown drops it even
        // when a later statement fails.
        usuarios.push_back(usuario);
        // Accounts belong to the server, not to a database, so one left by an interrupted run
        // would make CREATE USER fail.
        MustExec(src, fmt::format("DROP USER IF EXISTS '{}'@'%'", usuario));
      }
    }
    // This is a second pass because every old account must be gone before the first CREATE USER.
    // The statements keep the README's order.
    for (const auto& s : sentencias) MustExec(src, s);
  }
  void TearDown() override {
    for (const auto& usuario : usuarios) (void)src->Exec(fmt::format("DROP USER IF EXISTS '{}'@'%'", usuario));
  }

  // The account and password the section creates for a role (its SQL names them by the role's database).
  std::pair<std::string, std::string> Cuenta(const std::string& baseDelRol) {
    // Two steps: the first GRANT on the role's database gives the account name, then the CREATE
    // USER for that name gives the password. The name goes into the second pattern as it is, so it
    // must hold no regex characters.
    for (const auto& s : sentencias) {
      auto cuenta = Capturas(s, fmt::format(R"(^GRANT .* ON {}\.\S+ TO '([^']+)'@'%')", baseDelRol));
      if (cuenta.empty()) continue;
      for (const auto& c : sentencias) {
        auto clave = Capturas(c, fmt::format(R"(^CREATE USER '{}'@'%' IDENTIFIED BY '([^']*)')", cuenta[0]));
        if (!clave.empty()) return {cuenta[0], clave[0]};
      }
    }
    // The ASSERT macros need a function that returns void; ADD_FAILURE marks the test as failed
    // and lets this one return an empty pair.
    ADD_FAILURE() << "no account for " << baseDelRol;
    return {};
  }
  // The return type is written with its namespace because inside the class the bare name means
  // this method.
  testsupport::Entorno Entorno() {
    testsupport::Entorno env;
    const std::pair<const char*, const char*> roles[] = {{"SRC", testsupport::kSrcDatabase},
                                                         {"DST", testsupport::kDstDatabase},
                                                         {"ALERTA", testsupport::kAlertDatabase}};
    // Each role yields two variables, for example SRC_DB_USER and SRC_DB_PASS.
    for (auto [prefijo, base] : roles) {
      auto [usuario, clave] = Cuenta(base);
      env[fmt::format("{}_DB_USER", prefijo)] = usuario;
      env[fmt::format("{}_DB_PASS", prefijo)] = clave;
    }
    return env;
  }
  bool SinPendientes() {
    // An empty table also counts as nothing pending, so messages must be queued before this is
    // called.
    return WaitUntil([&] { return Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0") == "0"; },
                     30s);
  }

  plataforma::DB src, dst;
  std::string seccion;
  std::vector<std::string> sentencias;
  std::vector<std::string> usuarios;
};

std::string Mensaje(const std::string& ident, int seq, const std::string& codigo, const std::string& extra = "") {
  // Doubled braces are fmt's escape for literal ones. `extra` goes in just before the closing
  // brace and must bring its own leading comma. Sequence number 2 gives the timestamp 1700000120,
  // so higher numbers are later positions.
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"report.code":"{}","position.timestamp":{},)"
                     R"("position.latitude":-33.45,"position.longitude":-70.65{}}})",
                     ident, seq, codigo, 1700000000 + seq * 60, extra);
}

TEST_F(UsuariosBd, TheReadmesGrantsCarryEveryMessageThroughThePipeline) {
  // An integrating device with an alarm event, an event found through a digital input, a plain device.
  testsupport::AsignarEmpresaIntegradora(src, "mp-1", "EMP-7");
  MustExec(src, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                "VALUES ('R7', '7', NOW())");
  // RX gets no row in modelos_reportes here: its event, 55, has to come from din.2 being true,
  // which the entry expresses as the value 1.
  MustExec(src, "INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES ('RX', 'din.2', 1, '55')");
  // Event 7 has its alarm flag set and event 55 has it clear, which is why a single alert is
  // expected further down.
  MustExec(src, "INSERT INTO flespi_alerta.dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                "DispConf_Texto, dispconf_alarma) VALUES ('mp-1', 7, 'Panico', 1), ('mp-1', 55, 'Puerta', 0)");
  Enqueue(src, Mensaje("mp-1", 1, "R7"));
  Enqueue(src, Mensaje("mp-1", 2, "RX", R"(,"din.2":true)"));
  Enqueue(src, Mensaje("mp-2", 1, "R0"));

  ServicioProceso svc(Entorno());
  svc.Start();
  ASSERT_TRUE(SinPendientes()) << svc.RawLog();
  // Message number 1 of mp-1 again, queued once the first is done. Its row has to leave the queue,
  // and the checks below still expect one report with that number.
  const int64_t repetido = Enqueue(src, Mensaje("mp-1", 1, "R7"));
  ASSERT_TRUE(WaitUntil([&] { return Scalar(src, fmt::format("SELECT COUNT(*) FROM flespi_1 WHERE id = {}", repetido)) == "0"; }, 10s))
      << svc.RawLog();

  EXPECT_EQ(Column(dst, "SELECT CONCAT(Reporte_NroMensaje, ' ', Reporte_Evento, ' ', Reporte_EventoDescripcion) "
                        "FROM `LOG_mp-1` ORDER BY IdReporte"),
            (std::vector<std::string>{"1 7 Panico", "2 55 Puerta"}));
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM `LOG_mp-2`"), "1");
  // One row per device: mp-1 stays at message 2, although the repeated message 1 arrived after it.
  EXPECT_EQ(Column(dst, "SELECT CONCAT(Reporte_IdDisp, ' ', Reporte_NroMensaje) FROM ultima_posicion ORDER BY 1"),
            (std::vector<std::string>{"mp-1 2", "mp-2 1"}));
  // mp-2 was given no company, so neither of the rows is its own.
  EXPECT_EQ(Column(dst, "SELECT CONCAT(Reporte_NroMensaje, ' ', Reporte_IdEmpresa) FROM "
                        "gps_reportes.reportes_integracion ORDER BY 1"),
            (std::vector<std::string>{"1 EMP-7", "2 EMP-7"}));
  EXPECT_EQ(Column(src, "SELECT CONCAT(Alerta_DispID, ' ', Alerta_Evento) FROM flespi_alerta.alertas"),
            (std::vector<std::string>{"mp-1 7"}));
  EXPECT_EQ(svc.CountPrefix("Instancia activa: "), 1u) << svc.RawLog();
  // The server words a missing privilege as "denied", so the log is searched for it even when the
  // tables came out right.
  for (const auto& linea : svc.Lines()) {
    EXPECT_EQ(linea.find("denied"), std::string::npos) << linea;
    EXPECT_EQ(linea.find("Error"), std::string::npos) << linea;
  }
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST_F(UsuariosBd, MigrarHistoricoChecksWithTheServicesGrantsAndUpgradesWithAlter) {
  MustExec(dst, "CREATE TABLE `LOG_mp-9` (IdReporte INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                "Reporte_NroMensaje VARCHAR(20) DEFAULT NULL) ENGINE=InnoDB");
  auto [usuario, clave] = Cuenta(testsupport::kDstDatabase);
  const std::string herramienta =
      (std::filesystem::path(TestEnv("FLESPI_BINARY")).parent_path() / "migrar-historico").string();
  // env -i empties the environment, so the tool sees just the variables listed here and connects
  // with the README's account.
  auto correr = [&](const std::vector<std::string>& opciones) {
    std::vector<std::string> argv = {"env", "-i", "PATH=/usr/bin:/bin", "DST_DB_HOST=" + TestEnv("FLESPI_TEST_DB_HOST"),
                                     "DST_DB_PORT=" + TestEnv("FLESPI_TEST_DB_PORT"), "DST_DB_USER=" + usuario,
                                     "DST_DB_PASS=" + clave, std::string("DST_DB_NAME=") + testsupport::kDstDatabase,
                                     herramienta, "--no-progress"};
    argv.insert(argv.end(), opciones.begin(), opciones.end());
    return testsupport::Ejecutar(argv, "/tmp");
  };

  const auto check = correr({"--check"});
  EXPECT_EQ(check.estado, 1) << check.out << check.err;  // it lacks the key
  EXPECT_NE(check.out.find("LOG_mp-9: lacks the unique key (0 rows); not altered (--check)"), std::string::npos) << check.out;
  const auto sinAlter = correr({});
  EXPECT_EQ(sinAlter.estado, 4) << "a missing right has its own status\n" << sinAlter.out << sinAlter.err;
  EXPECT_NE(sinAlter.out.find("LOG_mp-9: FAILED: "), std::string::npos) << sinAlter.out;
  EXPECT_NE(sinAlter.out.find("ALTER command denied"), std::string::npos) << sinAlter.out;

  // The whole section is searched because this GRANT must not be among the statements SetUp has
  // run: the tool was just expected to fail without it. The ";" stays outside the captured group.
  const auto grant = Capturas(seccion, R"((GRANT ALTER ON \S+ TO '[^']+'@'%');)");
  const auto revoke = Capturas(seccion, R"((REVOKE ALTER ON \S+ FROM '[^']+'@'%');)");
  ASSERT_EQ(grant.size(), 1u) << seccion;
  ASSERT_EQ(revoke.size(), 1u) << seccion;
  MustExec(src, grant[0]);
  // Each run is a new process with a new connection, so it starts with the privileges as they
  // stand at that moment.
  const auto conAlter = correr({});
  EXPECT_EQ(conAlter.estado, 0) << conAlter.out << conAlter.err;
  // STATISTICS holds one row per indexed column, so "1" means that the key exists and covers a
  // single column.
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                        "TABLE_NAME = 'LOG_mp-9' AND INDEX_NAME = 'nro_mensaje'"),
            "1");
  MustExec(src, revoke[0]);
  // With the key in place the check returns 0 instead of 1, and it does so without the ALTER
  // right.
  EXPECT_EQ(correr({"--check"}).estado, 0);
}

}  // namespace
