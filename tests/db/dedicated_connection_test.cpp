// A session of its own against a real MariaDB: parameters bound with their kinds, rows read as text,
// the session's id, the server's idle limit, and a session that stays broken once the server ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "plataforma/dedicated_connection.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using plataforma::DedicatedConnection;
using plataforma::ErrorKind;
using plataforma::TimeValue;
using plataforma::Value;
using testsupport::Scalar;

namespace {

// A count of zero or less gives an empty string, since the loop never runs.
std::string Repetir(const std::string& s, int veces) {
  std::string out;
  for (int i = 0; i < veces; ++i) out += s;
  return out;
}

class DedicatedConnectionTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so each test may use sesion
  // without checking it for null.
  void SetUp() override {
    admin = testsupport::Open(testsupport::kSrcDatabase);
    auto opened = DedicatedConnection::Open(testsupport::Settings(testsupport::kSrcDatabase));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    sesion = std::move(*opened);
  }

  // A second way into the server: the KILL of sesion has to be sent from a session that is not the
  // one being ended.
  plataforma::DB admin;
  std::unique_ptr<DedicatedConnection> sesion;
};

TEST_F(DedicatedConnectionTest, ParametersArriveWithTheirKindsAndRowsReadAsText) {
  struct Case {
    const char* sql;
    Value param;
    std::string want;
  };
  // The expected time is one day (86400 s) plus 3661 s, which is 1 h, 1 min and 1 s past midnight.
  // The last case reads back 600 bytes.
  const Case cases[] = {
      {"SELECT ? + 1", Value::Int(-6), "-5"},
      {"SELECT ? * 2", Value::Float(1.25), "2.5"},
      {"SELECT CONCAT(?, '|')", Value::Text("ñandú `x` ' \" \\"), "ñandú `x` ' \" \\|"},
      {"SELECT ? IS NULL", Value::Null(), "1"},
      {"SELECT ? = 1", Value::Bool(true), "1"},
      {"SELECT CAST(? AS DATETIME)", Value::Time(TimeValue::FromUnix(86400 + 3661)), "1970-01-02 01:01:01"},
      {"SELECT REPEAT(?, 300)", Value::Text("ab"), Repetir("ab", 300)},  // longer than the column buffer
  };
  // Each case goes through the same open session, so a result left half read by one of them would
  // upset the next.
  for (const auto& c : cases) {
    auto row = sesion->QueryRow(c.sql, {c.param});
    ASSERT_TRUE(row.has_value()) << c.sql << ": " << row.error().message;
    EXPECT_EQ(row->Text(0).value_or("<error>"), c.want) << c.sql;
  }
  // The bound 1 is not 2, so the query is valid but yields no row, which QueryRow reports as an
  // error of its own kind.
  auto nada = sesion->QueryRow("SELECT 1 FROM DUAL WHERE ? = 2", {Value::Int(1)});
  ASSERT_FALSE(nada.has_value());
  EXPECT_TRUE(nada.error().IsNoRows());
  EXPECT_TRUE(sesion->LooksAlive()) << "a statement's answer must be read whole";
}

TEST_F(DedicatedConnectionTest, IdIsTheServersSessionIdAndTheIdleLimitIsSet) {
  // The server does the comparison, so the test needs only a "1" back and no parsing of the id.
  auto id = sesion->QueryRow("SELECT CONNECTION_ID() = ?", {Value::Int(static_cast<int64_t>(sesion->Id()))});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(*id->Text(0), "1");
  auto limitado = DedicatedConnection::Open(testsupport::Settings(testsupport::kSrcDatabase), {.serverIdle = 17s});
  ASSERT_TRUE(limitado.has_value()) << limitado.error().message;
  auto wait = (*limitado)->QueryRow("SELECT @@SESSION.wait_timeout = ?", {Value::Int(17)});
  ASSERT_TRUE(wait.has_value()) << wait.error().message;
  EXPECT_EQ(*wait->Text(0), "1");
}

TEST_F(DedicatedConnectionTest, KilledSessionShowsWithoutARoundTripAndNeverComesBack) {
  ASSERT_TRUE(sesion->LooksAlive());
  testsupport::MustExec(admin, "KILL CONNECTION " + std::to_string(sesion->Id()));
  // KILL may return before the session is really gone, hence the wait of up to two seconds instead
  // of one check.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !sesion->LooksAlive(); }, 2s));
  // The first query after the kill may fail with any error; only the second must say
  // BadConnection.
  auto r = sesion->QueryRow("SELECT ?", {Value::Int(1)});
  ASSERT_FALSE(r.has_value()) << "a killed session must not answer, nor be replaced by a new one";
  auto again = sesion->QueryRow("SELECT ?", {Value::Int(1)});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::BadConnection);
  EXPECT_FALSE(sesion->LooksAlive());
}

TEST_F(DedicatedConnectionTest, UnusableSettingsFailToOpen) {
  auto settings = testsupport::Settings(testsupport::kSrcDatabase);
  settings.port = "not-a-port";
  EXPECT_FALSE(DedicatedConnection::Open(settings).has_value());
  // The settings are read afresh so that the bad port does not hide the answer to the wrong
  // password, error 1045 (access denied).
  settings = testsupport::Settings(testsupport::kSrcDatabase);
  settings.password = "wrong";
  auto denied = DedicatedConnection::Open(settings);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code, 1045u) << denied.error().message;
}

}  // namespace
