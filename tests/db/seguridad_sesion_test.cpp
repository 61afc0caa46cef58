// What every session keeps to itself against a real MariaDB: its password reaches the authentication and
// nothing else, so no error holds it and the server's texts are passed on as they came; no LOCAL INFILE for a
// server to ask for; and, when its settings ask for TLS, nothing at all for this server, which has none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "plataforma/dedicated_connection.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using plataforma::DedicatedConnection;
using plataforma::Value;

namespace {

// The server quotes what it was given: names it does not know, and the account it refused. Names that the
// operator made from the password (the quick start's password is a prefix of the database names) come back
// as typed, never with parts hidden: a hidden part would both hide the typo looked for and tell where the
// password stands. The password itself is never in an error: no statement and no text carries it.
TEST(SeguridadSesion, ServerTextsComeAsTheyCameAndNeverHoldThePassword) {
  const auto good = testsupport::Settings(testsupport::kSrcDatabase);
  const std::string clave = testsupport::TestEnv("FLESPI_TEST_DB_PASS");
  ASSERT_FALSE(clave.empty());
  const std::string tabla = clave + "_7";  // a name that holds the password, as an operator may type one
  const std::string consulta = "SELECT * FROM `" + tabla + "`";
  const std::string noExiste = "Table 'flespi_origen." + tabla + "' doesn't exist";
  auto refused = good;
  refused.user = "s3cr3t-login";
  refused.password = "Sup3r-Secret-Pw";
  auto otraBase = good;
  otraBase.database = clave + "_orgen";
  struct Case {
    const char* name;
    std::function<plataforma::Error()> fail;
    std::string expected;  // the server's text, as it came
    std::string password;  // never in the error
  };
  const Case cases[] = {
      {"pool statement", [&] { return plataforma::Pool::Open(good).value()->Query(consulta).error(); }, noExiste, ""},
      {"pool statement with a parameter",
       [&] { return plataforma::Pool::Open(good).value()->Exec(consulta + " WHERE ?", {Value::Int(1)}).error(); },
       noExiste, ""},
      {"pool single row", [&] { return plataforma::Pool::Open(good).value()->QueryRow(consulta).error(); }, noExiste,
       ""},
      {"lock session statement",
       [&] { return DedicatedConnection::Open(good).value()->QueryRow(consulta, {}).error(); }, noExiste, ""},
      {"pool ping of an unknown database", [&] { return plataforma::Pool::Open(otraBase).value()->Ping().error(); },
       "Unknown database '" + clave + "_orgen'", ""},
      {"pool ping of a refused login", [&] { return plataforma::Pool::Open(refused).value()->Ping().error(); },
       "Access denied for user 's3cr3t-login'@", "Sup3r-Secret-Pw"},
      {"lock session of a refused login", [&] { return DedicatedConnection::Open(refused).error(); },
       "Access denied for user 's3cr3t-login'@", "Sup3r-Secret-Pw"},
  };
  for (const auto& c : cases) {
    const plataforma::Error e = c.fail();
    EXPECT_NE(e.message.find(c.expected), std::string::npos) << c.name << ": " << e.message;
    EXPECT_EQ(e.message.find("***"), std::string::npos) << c.name << ": " << e.message;
    if (!c.password.empty()) {
      EXPECT_EQ(e.message.find(c.password), std::string::npos) << c.name << ": " << e.message;
    }
  }
}

TEST(SeguridadSesion, LocalInfileIsRefused) {
  auto db = testsupport::Open(testsupport::kSrcDatabase);
  testsupport::MustExec(db, "CREATE TABLE IF NOT EXISTS seguridad_infile (linea TEXT)");
  auto loaded = db->Exec("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE seguridad_infile");
  ASSERT_FALSE(loaded.has_value());
  // ER_LOAD_INFILE_CAPABILITY_DISABLED: the client did not offer to send a file (the server allows it).
  EXPECT_EQ(loaded.error().code, 4166u) << loaded.error().message;
  EXPECT_EQ(testsupport::Scalar(db, "SELECT @@local_infile"), "1");
  EXPECT_EQ(testsupport::Scalar(db, "SELECT COUNT(*) FROM seguridad_infile"), "0");
  testsupport::MustExec(db, "DROP TABLE seguridad_infile");
}

int64_t Contador(const plataforma::DB& db, const std::string& variable) {
  return std::stoll(testsupport::Scalar(db, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                                            "VARIABLE_NAME = '" + variable + "'"));
}

// The test server offers no TLS. Each TLS mode gives up every session at the server's greeting: the server
// counts a connection that ended before its login (Aborted_connects), never a refused login, so it was sent
// no password, nor anything computed from one, and no statement.
TEST(SeguridadSesion, EveryTlsModeGivesUpAServerWithoutTlsAtItsGreeting) {
  auto db = testsupport::Open(testsupport::kSrcDatabase);
  const int64_t cortadasAntes = Contador(db, "ABORTED_CONNECTS");
  const int64_t denegadasAntes = Contador(db, "ACCESS_DENIED_ERRORS");
  const std::pair<const char*, plataforma::TlsMode> modos[] = {
      {"required", plataforma::TlsMode::Required},
      {"verify-ca", plataforma::TlsMode::VerifyCa},
      {"verify-identity", plataforma::TlsMode::VerifyIdentity},
  };
  int intentos = 0;
  for (const auto& [nombre, modo] : modos) {
    auto s = testsupport::Settings(testsupport::kSrcDatabase);
    s.tlsMode = modo;
    auto pool = plataforma::Pool::Open(s);
    ASSERT_TRUE(pool.has_value()) << nombre;
    const auto ping = (*pool)->Ping();
    (*pool)->Close();
    ASSERT_FALSE(ping.has_value()) << nombre << ": the pool connected without TLS";
    EXPECT_EQ(ping.error().kind, plataforma::ErrorKind::SinTls) << nombre << ": " << ping.error().message;
    const auto sesion = DedicatedConnection::Open(s);
    ASSERT_FALSE(sesion.has_value()) << nombre << ": the lock session connected without TLS";
    EXPECT_EQ(sesion.error().kind, plataforma::ErrorKind::SinTls) << nombre << ": " << sesion.error().message;
    intentos += 2;
  }
  // The server counts a connection as it notices its end.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Contador(db, "ABORTED_CONNECTS") - cortadasAntes >= intentos; },
                                     std::chrono::seconds(5)));
  EXPECT_EQ(Contador(db, "ABORTED_CONNECTS") - cortadasAntes, intentos);
  EXPECT_EQ(Contador(db, "ACCESS_DENIED_ERRORS"), denegadasAntes);
}

}  // namespace
