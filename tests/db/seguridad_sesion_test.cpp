// What every session keeps to itself against a real MariaDB: its password never in an error's text, from
// the pools and from the lock's own session alike, and no LOCAL INFILE for a server to ask for.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plataforma/dedicated_connection.hpp"
#include "test_db.hpp"

using plataforma::DedicatedConnection;
using plataforma::Value;

namespace {

// The server quotes the missing table's name, which here is the session's password.
std::string TablaConLaClave(const plataforma::ConnectionSettings& s) { return "SELECT * FROM `" + s.password + "`"; }

TEST(SeguridadSesion, PasswordNeverAppearsInAnError) {
  const auto good = testsupport::Settings(testsupport::kSrcDatabase);
  ASSERT_FALSE(good.password.empty());
  // Refused logins quote the account; this account's name is its password.
  auto refused = good;
  refused.user = "s3cr3t-login";
  refused.password = "s3cr3t-login";
  struct Case {
    const char* name;
    std::function<plataforma::Error()> fail;
    std::string password;
    std::string expected;  // part of the text that must remain
  };
  const Case cases[] = {
      {"pool statement",
       [&] { return plataforma::Pool::Open(good).value()->Query(TablaConLaClave(good)).error(); }, good.password,
       "Table 'flespi_origen.***' doesn't exist"},
      {"pool statement with a parameter",
       [&] { return plataforma::Pool::Open(good).value()->Exec(TablaConLaClave(good) + " WHERE ?", {Value::Int(1)}).error(); },
       good.password, "Table 'flespi_origen.***' doesn't exist"},
      {"pool single row",
       [&] { return plataforma::Pool::Open(good).value()->QueryRow(TablaConLaClave(good)).error(); }, good.password,
       "Table 'flespi_origen.***' doesn't exist"},
      {"pool ping of a refused login", [&] { return plataforma::Pool::Open(refused).value()->Ping().error(); },
       refused.password, "Access denied for user '***'@"},
      {"lock session of a refused login", [&] { return DedicatedConnection::Open(refused).error(); },
       refused.password, "Access denied for user '***'@"},
      {"lock session statement",
       [&] { return DedicatedConnection::Open(good).value()->QueryRow(TablaConLaClave(good), {}).error(); },
       good.password, "Table 'flespi_origen.***' doesn't exist"},
  };
  for (const auto& c : cases) {
    const plataforma::Error e = c.fail();
    EXPECT_EQ(e.message.find(c.password), std::string::npos) << c.name << ": " << e.message;
    EXPECT_NE(e.message.find(c.expected), std::string::npos) << c.name << ": " << e.message;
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

}  // namespace
