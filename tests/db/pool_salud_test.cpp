// The pool's health observer against a real MariaDB: an answered statement or ping reports the server
// reached, a server it cannot reach or that refuses the login reports it lost, and a statement the server
// merely rejects reports nothing.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test_db.hpp"

using plataforma::DB;
using plataforma::Pool;

namespace {

// What an observer heard, in order.
struct Oido {
  std::mutex mu;
  std::vector<bool> avisos;
  Pool::HealthObserver Observador() {
    return [this](bool reached) {
      std::lock_guard lock(mu);
      avisos.push_back(reached);
    };
  }
};

DB Abrir(plataforma::ConnectionSettings settings, Oido& oido) {
  auto pool = Pool::Open(settings);
  EXPECT_TRUE(pool.has_value());
  (*pool)->SetHealthObserver(oido.Observador());
  return *pool;
}

TEST(PoolSalud, EachOutcomeTellsWhetherTheServerWasReached) {
  const auto buenos = testsupport::Settings(testsupport::kSrcDatabase);
  auto claveMala = buenos;
  claveMala.password = "no-es-la-clave";
  auto sinServidor = buenos;
  sinServidor.port = "1";  // nothing listens there

  struct Case {
    const char* name;
    plataforma::ConnectionSettings settings;
    std::function<bool(const DB&)> run;  // true when the call succeeded
    std::vector<bool> want;              // the last notice is what counts; earlier ones may repeat it
  };
  const Case cases[] = {
      {"answered query", buenos, [](const DB& db) { return db->QueryRow("SELECT 1").has_value(); }, {true}},
      {"answered ping", buenos, [](const DB& db) { return db->Ping().has_value(); }, {true}},
      {"statement the server rejects", buenos,
       [](const DB& db) { return db->Exec("SELECT * FROM tabla_que_no_existe").has_value(); }, {}},
      {"refused login", claveMala, [](const DB& db) { return db->Ping().has_value(); }, {false}},
      {"no server", sinServidor, [](const DB& db) { return db->Exec("SELECT 1").has_value(); }, {false}},
  };
  for (const auto& c : cases) {
    Oido oido;
    DB db = Abrir(c.settings, oido);
    const bool ok = c.run(db);
    EXPECT_EQ(ok, !c.want.empty() && c.want.back()) << c.name;
    std::lock_guard lock(oido.mu);
    if (c.want.empty()) {
      EXPECT_TRUE(oido.avisos.empty()) << c.name;
    } else {
      ASSERT_FALSE(oido.avisos.empty()) << c.name;
      for (bool aviso : oido.avisos) EXPECT_EQ(aviso, c.want.back()) << c.name;
    }
    db->Close();
  }
}

TEST(PoolSalud, AKilledConnectionIsReachedAgainOnANewOne) {
  Oido oido;
  DB db = Abrir(testsupport::Settings(testsupport::kSrcDatabase), oido);
  DB admin = testsupport::Open(testsupport::kSrcDatabase);
  const std::string id = testsupport::Scalar(db, "SELECT CONNECTION_ID()");
  testsupport::MustExec(admin, "KILL " + id);
  // The pooled connection is found dead before the statement is sent, so it runs on a new one.
  ASSERT_TRUE(db->QueryRow("SELECT 1").has_value());
  std::lock_guard lock(oido.mu);
  ASSERT_FALSE(oido.avisos.empty());
  EXPECT_TRUE(oido.avisos.back());
}

}  // namespace
