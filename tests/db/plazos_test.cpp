// Statements under their connection's own time-outs, against the real server. A statement that is only slow
// (a long statement, a row lock or a table lock another session holds) is ended by the server itself a
// little before the read time-out: a definite failure, and nothing of it is done. A statement whose answer
// the network loses is cut by the read time-out and is a lost reply: the server did carry it out. The pool
// retires its idle connections, which may be as dead as the one that failed, and goes on with a new one;
// the lock's session of its own stays broken.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plataforma/dedicated_connection.hpp"
#include "plataforma/reintento.hpp"
#include "respuesta_retenida.hpp"
#include "servicio/clasificacion.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using plataforma::Value;
using testsupport::MustExec;
using testsupport::Scalar;
using Reloj = std::chrono::steady_clock;

namespace {

constexpr auto kLeer = 4s;
// What each cut statement would otherwise wait, far beyond the time-out.
constexpr int kEspera = 30;

plataforma::DB AbrirConPlazos(plataforma::ConnectionSettings settings, std::chrono::seconds leer) {
  settings.plazos = {.conectar = 5s, .leer = leer, .escribir = 5s};
  auto pool = plataforma::Pool::Open(settings);
  EXPECT_TRUE(pool.has_value());
  return pool ? *pool : nullptr;
}

class Plazos : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    admin = testsupport::Open(testsupport::kSrcDatabase);
    db = AbrirConPlazos(testsupport::Settings(testsupport::kSrcDatabase), kLeer);
    // One session that holds locks: the lock and its release travel on the same connection.
    auto pool = plataforma::Pool::Open(testsupport::Settings(testsupport::kSrcDatabase));
    ASSERT_TRUE(pool.has_value());
    cerrojo = *pool;
    cerrojo->SetMaxOpenConns(1);
    cerrojo->SetMaxIdleConns(1);
  }
  // A statement whose client has gone may still run on the server; the sleeps are ended here.
  void TearDown() override {
    (void)cerrojo->Exec("ROLLBACK");
    (void)cerrojo->Exec("UNLOCK TABLES");
    for (const auto& id : testsupport::Column(admin, "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                                     "'SELECT SLEEP(%' AND ID <> CONNECTION_ID()")) {
      (void)admin->Exec("KILL " + id);
    }
  }

  plataforma::DB admin, db, cerrojo;
};

TEST_F(Plazos, ServerSideLimitIsATenthUnderTheReadTimeOutAtLeastASecondAndAtMostHalf) {
  struct Case {
    std::chrono::seconds leer;
    const char* limite;
  };
  const Case cases[] = {{120s, "108.000000"}, {10s, "9.000000"}, {4s, "3.000000"}, {2s, "1.000000"},
                        {1s, "0.500000"},     {0s, "0.000000"}};
  for (const auto& c : cases) {
    auto pool = AbrirConPlazos(testsupport::Settings(testsupport::kSrcDatabase), c.leer);
    EXPECT_EQ(Scalar(pool, "SELECT @@SESSION.max_statement_time"), c.limite) << c.leer.count() << " s";
  }
}

TEST_F(Plazos, SlowStatementIsEndedByTheServerBeforeTheReadTimeOutAndNothingOfItIsDone) {
  const int64_t id = testsupport::Enqueue(admin, R"({"ident":"lenta","record.seqnum":1})");
  struct Case {
    const char* what;
    std::vector<std::string> cerrojo;  // what another session holds meanwhile
    std::string sql;
    std::vector<Value> params;
    std::string nadaHecho;  // a query that gives "1" when nothing of the statement was done
  };
  const Case cases[] = {
      {"a long statement as text", {}, fmt::format("SELECT SLEEP({})", kEspera), {}, "SELECT 1"},
      {"a long prepared statement", {}, "SELECT SLEEP(?)", {Value::Int(kEspera)}, "SELECT 1"},
      {"an update waiting on another session's row lock",
       {"BEGIN", fmt::format("SELECT id FROM flespi_1 WHERE id = {} FOR UPDATE", id)},
       "UPDATE flespi_1 SET proceso_parseado = 1 WHERE id = ?",
       {Value::Int(id)},
       fmt::format("SELECT proceso_parseado = 0 FROM flespi_1 WHERE id = {}", id)},
      {"an insert queued behind another session's table lock",
       {"LOCK TABLES flespi_1 WRITE"},
       "INSERT INTO flespi_1 (json_data, proceso_parseado) VALUES (?, 0)",
       {Value::Text("encolada")},
       "SELECT COUNT(*) = 0 FROM flespi_1 WHERE json_data = 'encolada'"},
  };
  for (const auto& c : cases) {
    for (const auto& sql : c.cerrojo) MustExec(cerrojo, sql);
    const auto desde = Reloj::now();
    auto r = db->Query(c.sql, c.params);
    const auto tardo = Reloj::now() - desde;
    (void)cerrojo->Exec("ROLLBACK");
    (void)cerrojo->Exec("UNLOCK TABLES");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code, 1969u) << c.what << ": " << r.error().message;
    EXPECT_FALSE(plataforma::RespuestaPerdida(r.error())) << c.what << ": the server's own answer is no lost reply";
    EXPECT_EQ(servicio::ClasificarError(r.error()), servicio::CausaFallo::Pasajera) << c.what;
    EXPECT_LT(tardo, kLeer) << c.what;
    std::this_thread::sleep_for(500ms);  // time for a statement that were still running to finish
    EXPECT_EQ(Scalar(admin, c.nadaHecho), "1") << c.what << ": the statement ran on after its failure";
    auto despues = db->QueryRow("SELECT ?", {Value::Int(7)});
    ASSERT_TRUE(despues.has_value()) << c.what << ": " << despues.error().message;
  }
}

TEST_F(Plazos, AnswerLostOnTheNetworkIsCutByTheReadTimeOutAsALostReply) {
  const int64_t id = testsupport::Enqueue(admin, R"({"ident":"perdida","record.seqnum":1})");
  testsupport::RespuestaRetenida relevo(std::stoi(testsupport::TestEnv("FLESPI_TEST_DB_PORT")), "/* retenida */");
  auto settings = testsupport::Settings(testsupport::kSrcDatabase);
  settings.port = std::to_string(relevo.Puerto());
  auto pool = AbrirConPlazos(settings, kLeer);
  // Idle connections beside the one that will lose its answer.
  {
    std::vector<std::thread> hilos;
    for (int i = 0; i < 3; ++i) hilos.emplace_back([&] { (void)pool->Exec("SELECT SLEEP(?)", {Value::Float(0.2)}); });
    for (auto& h : hilos) h.join();
  }
  ASSERT_EQ(pool->GetStats().idle, 2);

  const auto desde = Reloj::now();
  auto r = pool->Exec("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id = ? /* retenida */", {Value::Int(id)});
  const auto tardo = Reloj::now() - desde;
  ASSERT_TRUE(relevo.Retenida());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 2013u) << r.error().message;
  EXPECT_TRUE(plataforma::RespuestaPerdida(r.error()));
  EXPECT_EQ(servicio::ClasificarError(r.error()), servicio::CausaFallo::Pasajera);
  EXPECT_GE(tardo, kLeer);
  EXPECT_LT(tardo, kLeer + 5s);
  EXPECT_EQ(pool->GetStats().idle, 0) << "after a loss on the network the idle connections are not trusted";
  EXPECT_EQ(pool->GetStats().open, 0);
  // Carried out all the same: only a look at the data can tell.
  EXPECT_EQ(Scalar(admin, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id)), "1");
  auto despues = pool->QueryRow("SELECT ?", {Value::Int(7)});
  ASSERT_TRUE(despues.has_value()) << "the pool must go on: " << despues.error().message;
}

TEST_F(Plazos, LockSessionCutByItsTimeOutStaysBroken) {
  auto sesion = plataforma::DedicatedConnection::Open(testsupport::Settings(testsupport::kSrcDatabase),
                                                      {.connect = 5s, .readWrite = 1s});
  ASSERT_TRUE(sesion.has_value()) << sesion.error().message;
  const auto desde = Reloj::now();
  auto r = (*sesion)->QueryRow("SELECT SLEEP(?)", {Value::Int(kEspera)});
  const auto tardo = Reloj::now() - desde;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 2013u) << r.error().message;
  EXPECT_GE(tardo, 1s);
  EXPECT_LT(tardo, 6s);
  EXPECT_FALSE((*sesion)->LooksAlive());
  auto again = (*sesion)->QueryRow("SELECT ?", {Value::Int(1)});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, plataforma::ErrorKind::BadConnection);
}

}  // namespace
