// Statements cut by their connection's own time-outs against the real server. A statement that gets no
// answer within the read time-out fails promptly with the lost-connection error, whatever keeps the server
// from answering (a long statement, a row lock another session holds), and the service takes it for a lost
// reply: the server may still carry the statement out, as the held row lock shows. The pool goes on with a
// new connection; the lock's session of its own stays broken.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "plataforma/dedicated_connection.hpp"
#include "plataforma/reintento.hpp"
#include "servicio/clasificacion.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using plataforma::Value;
using testsupport::MustExec;
using testsupport::Scalar;
using Reloj = std::chrono::steady_clock;

namespace {

constexpr auto kLeer = 1s;
// Every statement cut here would otherwise wait this long, far beyond the time-out.
constexpr int kEspera = 20;

class Plazos : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    admin = testsupport::Open(testsupport::kSrcDatabase);
    auto settings = testsupport::Settings(testsupport::kSrcDatabase);
    settings.plazos = {.conectar = 5s, .leer = kLeer, .escribir = 5s};
    auto pool = plataforma::Pool::Open(settings);
    ASSERT_TRUE(pool.has_value());
    db = *pool;
  }
  // The server goes on with a statement whose client has gone; the sleeps are ended here.
  void TearDown() override {
    for (const auto& id : testsupport::Column(admin, "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                                     "'SELECT SLEEP(%' AND ID <> CONNECTION_ID()")) {
      (void)admin->Exec("KILL " + id);
    }
  }

  // Checks that `r` failed as a statement cut by its read time-out: promptly, as a lost reply.
  template <class R>
  void CortadaComoRespuestaPerdida(const R& r, Reloj::duration tardo, const std::string& what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().code, 2013u) << what << ": " << r.error().message;
    EXPECT_TRUE(plataforma::RespuestaPerdida(r.error())) << what;
    EXPECT_EQ(servicio::ClasificarError(r.error()), servicio::CausaFallo::Pasajera) << what;
    EXPECT_GE(tardo, kLeer) << what << ": cut before its time-out";
    EXPECT_LT(tardo, std::chrono::seconds(kEspera / 2)) << what << ": the time-out did not cut it";
  }

  plataforma::DB admin;
  plataforma::DB db;
};

TEST_F(Plazos, StatementWithoutAnAnswerWithinTheReadTimeOutIsALostReply) {
  struct Case {
    const char* what;
    std::string sql;
    std::vector<Value> params;
  };
  const Case cases[] = {
      {"a long statement as text", fmt::format("SELECT SLEEP({})", kEspera), {}},
      {"a long prepared statement", "SELECT SLEEP(?)", {Value::Int(kEspera)}},
  };
  for (const auto& c : cases) {
    const auto desde = Reloj::now();
    auto r = db->Query(c.sql, c.params);
    CortadaComoRespuestaPerdida(r, Reloj::now() - desde, c.what);
    auto despues = db->QueryRow("SELECT ?", {Value::Int(7)});
    ASSERT_TRUE(despues.has_value()) << c.what << ": the pool must go on: " << despues.error().message;
    EXPECT_EQ(despues->Text(0).value_or(""), "7");
  }
}

TEST_F(Plazos, WriteWaitingOnAnotherSessionsRowLockIsCutAndMayStillBeCarriedOut) {
  const int64_t id = testsupport::Enqueue(admin, R"({"ident":"bloqueada","record.seqnum":1})");
  auto holder = plataforma::Pool::Open(testsupport::Settings(testsupport::kSrcDatabase));
  ASSERT_TRUE(holder.has_value());
  (*holder)->SetMaxOpenConns(1);  // one session: the transaction and its end travel on the same connection
  (*holder)->SetMaxIdleConns(1);
  MustExec(*holder, "BEGIN");
  MustExec(*holder, fmt::format("SELECT id FROM flespi_1 WHERE id = {} FOR UPDATE", id));

  const auto desde = Reloj::now();
  auto r = db->Exec("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id = ?", {Value::Int(id)});
  CortadaComoRespuestaPerdida(r, Reloj::now() - desde, "an update waiting on a row lock");
  EXPECT_EQ(Scalar(admin, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id)), "0");

  // The server still holds the statement whose answer was lost, and carries it out once the lock is free.
  MustExec(*holder, "ROLLBACK");
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Scalar(admin, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id)) == "1"; }, 10s));
}

TEST_F(Plazos, LockSessionCutByItsTimeOutStaysBroken) {
  auto sesion = plataforma::DedicatedConnection::Open(testsupport::Settings(testsupport::kSrcDatabase),
                                                      {.connect = 5s, .readWrite = kLeer});
  ASSERT_TRUE(sesion.has_value()) << sesion.error().message;
  const auto desde = Reloj::now();
  auto r = (*sesion)->QueryRow("SELECT SLEEP(?)", {Value::Int(kEspera)});
  CortadaComoRespuestaPerdida(r, Reloj::now() - desde, "the lock session's statement");
  EXPECT_FALSE((*sesion)->LooksAlive());
  auto again = (*sesion)->QueryRow("SELECT ?", {Value::Int(1)});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, plataforma::ErrorKind::BadConnection);
}

}  // namespace
