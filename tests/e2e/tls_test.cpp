// TLS and authentication of the real binary against a MariaDB of its own that serves a certificate made
// here by a CA made here, and whose service account may only log in over TLS (REQUIRE SSL): a verified
// session stores a message end to end, with its password read from a file; a certificate that the CA did
// not sign, or that names another host, is refused with a line that says so; a server that asks for a
// plugin which would reveal the password gets nothing. And against servers without TLS (the tests' common
// server, and one of the test's own that strips TLS): under every TLS mode the service refuses them with a
// line naming the variable, and processes nothing.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "mensajes.hpp"
#include "servicio_proceso.hpp"
#include "servidor_mysql_falso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::EjecutarShell;
using testsupport::Entorno;
using testsupport::ServicioProceso;
using testsupport::TestEnv;
using testsupport::WaitUntil;

namespace {

const std::string kPuerto = FLESPI_TLS_DB_PORT;
const std::string kClave = "tls-s3cr3t";

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/flespi-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The server's certificate names localhost only, so a session to 127.0.0.1 can tell a check of the
    // host from a check of the chain.
    const std::string certificados = fmt::format(
        "set -e; cd '{0}'; mkdir certs otra; "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=flespi-ingest test CA' "
        "  -keyout certs/ca-key.pem -out certs/ca.pem; "
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout certs/server-key.pem -out server.csr; "
        "printf 'subjectAltName=DNS:localhost\\n' > san.cnf; "
        "openssl x509 -req -in server.csr -CA certs/ca.pem -CAkey certs/ca-key.pem -CAcreateserial -days 2 "
        "  -extfile san.cnf -out certs/server-cert.pem; "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=another CA' "
        "  -keyout otra/ca-key.pem -out otra/ca.pem",
        dir_);
    ASSERT_EQ(EjecutarShell(certificados + " 2>/dev/null"), 0) << "openssl could not make the certificates";
    ASSERT_EQ(EjecutarShell(fmt::format("'{}/scripts/dev-db' start --port {} --dir '{}/db' --password '{}' --schema "
                                        "--tls-dir '{}/certs' 2>/dev/null",
                                        TestEnv("FLESPI_SOURCE_DIR"), kPuerto, dir_, kClave, dir_)),
              0);
    servidorIniciado_ = true;
    ASSERT_EQ(Sql("ALTER USER 'flespi'@'%' REQUIRE SSL; INSTALL SONAME 'auth_pam'; "
                  "CREATE USER 'por_pam'@'%' IDENTIFIED VIA pam; GRANT ALL ON *.* TO 'por_pam'@'%';"),
              0);
    std::ofstream(dir_ + "/clave") << kClave << "\n";
  }

  static void TearDownTestSuite() {
    if (servidorIniciado_) {
      EjecutarShell(fmt::format("'{}/scripts/dev-db' stop --dir '{}/db'", TestEnv("FLESPI_SOURCE_DIR"), dir_));
    }
    std::filesystem::remove_all(dir_);
  }

  static int Sql(const std::string& sql) {
    return EjecutarShell(fmt::format("echo \"{}\" | '{}/scripts/dev-db' sql --dir '{}/db'", sql,
                                     TestEnv("FLESPI_SOURCE_DIR"), dir_));
  }

  // All three roles on this test's server, with the password from a file; `extra` adds or overrides.
  static Entorno Roles(const std::string& host, const std::string& modo, const std::string& ca, Entorno extra = {}) {
    Entorno env;
    for (const char* rol : {"SRC", "DST", "ALERTA"}) {
      const std::string p = rol;
      env[p + "_DB_HOST"] = host;
      env[p + "_DB_PORT"] = kPuerto;
      env[p + "_DB_PASS"] = "<unset>";
      env[p + "_DB_PASS_FILE"] = dir_ + "/clave";
      env[p + "_DB_SSL_MODE"] = modo;
      env[p + "_DB_SSL_CA"] = ca.empty() ? "<unset>" : ca;
    }
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // A pool on this test's server as the service's account, over TLS.
  static plataforma::DB Abrir(const std::string& database) {
    plataforma::ConnectionSettings s{"127.0.0.1", kPuerto, "flespi", kClave, database,
                                     plataforma::TlsMode::VerifyCa, dir_ + "/certs/ca.pem"};
    auto pool = plataforma::Pool::Open(s);
    EXPECT_TRUE(pool.has_value());
    return pool.value_or(nullptr);
  }

  static inline std::string dir_;
  static inline bool servidorIniciado_ = false;
};

TEST_F(Tls, VerifyIdentityStoresAMessageEndToEndWithThePasswordFromAFile) {
  auto src = Abrir(testsupport::kSrcDatabase);
  auto dst = Abrir(testsupport::kDstDatabase);
  ASSERT_TRUE(src && dst);
  testsupport::GeneradorMensajes generador({.prefijo = "tls", .dispositivos = 1});
  const auto mensajes = generador.Generar(3);
  testsupport::EncolarVarios(src, testsupport::Textos(mensajes));

  ServicioProceso svc(Roles("localhost", "verify-identity", dir_ + "/certs/ca.pem"));
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return testsupport::DiferenciasConHistorico(dst, mensajes).empty(); }, 20s))
      << svc.RawLog();
  EXPECT_EQ(svc.CountPrefix("Error"), 0u) << svc.RawLog();
  EXPECT_EQ(svc.RawLog().find(kClave), std::string::npos);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// What each setting does with this server's certificate (signed by this test's CA, for localhost): the
// first line about the source database, or its first pass.
TEST_F(Tls, EachModeAcceptsOrRefusesTheServerWithAClearLine) {
  const std::string ca = dir_ + "/certs/ca.pem";
  const std::string otra = dir_ + "/otra/ca.pem";
  const std::string pasada = "Procesando tabla origen: flespi_1";
  const std::string fallo = "Error conectando a BD origen: ";
  struct Case {
    const char* name;
    Entorno env;
    std::string expected;  // the line's start, and a part that must follow
    std::string detail;
  };
  const Case cases[] = {
      {"verify-identity by host name", Roles("localhost", "verify-identity", ca), pasada, ""},
      {"verify-ca does not look at the host", Roles("127.0.0.1", "verify-ca", ca), pasada, ""},
      {"required encrypts without a CA", Roles("127.0.0.1", "required", ""), pasada, ""},
      {"verify-identity with another CA", Roles("localhost", "verify-identity", otra), fallo,
       fmt::format("Error 2026: TLS/SSL error: self-signed certificate in certificate chain (TLS verify-identity, CA {})"
                   " - reintentando en 5s",
                   otra)},
      {"verify-ca with another CA", Roles("127.0.0.1", "verify-ca", otra), fallo,
       fmt::format("TLS/SSL error: self-signed certificate in certificate chain (TLS verify-ca, CA {})", otra)},
      {"required with another CA checks it", Roles("127.0.0.1", "required", otra), fallo,
       fmt::format("TLS/SSL error: self-signed certificate in certificate chain (TLS required, CA {})", otra)},
      {"verify-identity for a host the certificate does not name", Roles("127.0.0.1", "verify-identity", ca), fallo,
       fmt::format("TLS/SSL error: Validation of SSL server certificate failed (TLS verify-identity, CA {})", ca)},
      {"verify-ca without a CA trusts only the system's authorities", Roles("localhost", "verify-ca", ""), fallo,
       "TLS/SSL error: self-signed certificate in certificate chain (TLS verify-ca, CA del sistema)"},
      {"disabled: the account needs TLS", Roles("localhost", "disabled", ""), fallo,
       "Access denied for user 'flespi'@'127.0.0.1'"},
      {"a server that asks for the dialog plugin",
       Roles("localhost", "verify-identity", ca, {{"SRC_DB_USER", "por_pam"}}), fallo,
       "Error 5010 (HY000): Authentication plugin"},
      {"an unknown mode", Roles("localhost", "preferred", ""), fallo,
       "SRC_DB_SSL_MODE inválido: \"preferred\" (disabled, required, verify-ca o verify-identity) - reintentando en 5s"},
  };
  for (const auto& c : cases) {
    ServicioProceso svc(c.env);
    svc.Start();
    auto primera = [&]() -> std::string {
      for (const auto& l : svc.Lines()) {
        if (l.starts_with(pasada) || l.starts_with(fallo)) return l;
      }
      return "";
    };
    ASSERT_TRUE(WaitUntil([&] { return !primera().empty(); }, 10s)) << c.name << "\n" << svc.RawLog();
    const std::string linea = primera();
    EXPECT_TRUE(linea.starts_with(c.expected)) << c.name << ": " << linea;
    EXPECT_NE(linea.find(c.detail), std::string::npos) << c.name << ": " << linea;
    EXPECT_EQ(svc.RawLog().find(kClave), std::string::npos) << c.name;
    EXPECT_EQ(svc.Stop(SIGTERM), 0) << c.name;
  }
}

// The tests' common server has no TLS. Under each TLS mode the source role never logs in: the queue's row
// stays unprocessed, and each attempt is one line that names the variable, retried like any connection
// failure.
TEST(SinTls, EveryModeRefusesAServerWithoutTlsAndProcessesNothing) {
  testsupport::ResetDeployment();
  auto src = testsupport::Open(testsupport::kSrcDatabase);
  const int64_t id = testsupport::Enqueue(src, R"({"ident":"sin-tls","record.seqnum":1,"position.timestamp":1700000000})");
  const auto procesada = [&] {
    return testsupport::Scalar(src, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id));
  };
  ASSERT_EQ(procesada(), "0");
  struct Case {
    const char* modo;
    size_t intentos;  // refusals to wait for: a second one shows the retry
  };
  const Case cases[] = {{"required", 2}, {"verify-ca", 1}, {"verify-identity", 1}};
  for (const auto& c : cases) {
    const std::string rechazo = fmt::format(
        "Error conectando a BD origen: el servidor no ofrece TLS y SRC_DB_SSL_MODE es {}: la conexión se cierra sin "
        "enviarle la contraseña ni ninguna sentencia - reintentando en 5s",
        c.modo);
    ServicioProceso svc(Entorno{{"SRC_DB_SSL_MODE", c.modo}});
    svc.Start();
    ASSERT_TRUE(WaitUntil([&] { return svc.Count(rechazo) >= c.intentos; }, 15s)) << c.modo << "\n" << svc.RawLog();
    EXPECT_EQ(svc.CountPrefix("Error conectando a BD origen: "), svc.Count(rechazo)) << svc.RawLog();
    EXPECT_EQ(svc.CountPrefix("Procesando tabla origen"), 0u) << svc.RawLog();
    EXPECT_EQ(svc.Stop(SIGTERM), 0) << c.modo;
    EXPECT_EQ(procesada(), "0") << c.modo;
  }
}

// A man in the middle that strips TLS from the greeting and asks for caching_sha2_password's full
// authentication, which would hand it the password in clear: the service hangs up on it without a byte.
TEST(SinTls, AServerThatStripsTlsGetsNothingFromTheService) {
  testsupport::ResetDeployment();
  testsupport::ServidorMysqlFalso falso({.respuesta = testsupport::ServidorMysqlFalso::Respuesta::CachingSha2Completa});
  const std::string clave = "Zq7-clave-que-no-sale-9Xw";
  ServicioProceso svc({{"SRC_DB_PORT", std::to_string(falso.Puerto())},
                       {"SRC_DB_PASS", clave},
                       {"SRC_DB_SSL_MODE", "verify-ca"}});
  svc.Start();
  ASSERT_TRUE(falso.EsperarConexiones(1, 15s)) << svc.RawLog();
  const auto primera = falso.Conexiones().front();
  EXPECT_EQ(primera.recibido.find(clave), std::string::npos) << "the password in clear";
  EXPECT_EQ(primera.recibido, "") << "the service answered the greeting";
  const std::string rechazo =
      "Error conectando a BD origen: el servidor no ofrece TLS y SRC_DB_SSL_MODE es verify-ca: la conexión se cierra "
      "sin enviarle la contraseña ni ninguna sentencia - reintentando en 5s";
  EXPECT_TRUE(WaitUntil([&] { return svc.Count(rechazo) >= 1; }, 5s)) << svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
