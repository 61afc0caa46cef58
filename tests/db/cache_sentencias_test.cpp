// Prepared statements kept per connection, against a real MariaDB: a repeated statement is executed
// without a new prepare, statements on many device tables do not push out the shared ones, and the
// cache recovers from a table re-created under it, a killed connection and a server restart without
// losing a row.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "ejecutar.hpp"
#include "test_db.hpp"

using plataforma::DB;
using plataforma::Value;
using testsupport::MustExec;
using testsupport::Scalar;

namespace {


// Reads one server counter: SHOW STATUS gives name and value, so the number is column 1, and -1
// stands for no row. SESSION counters belong to the connection that runs the query, so they
// describe `db` only because its pool holds a single one. The exact counts below also need this
// query to add no prepare of its own.
int64_t Status(const DB& db, const std::string& scope, const std::string& name) {
  auto row = db->QueryRow("SHOW " + scope + " STATUS LIKE '" + name + "'");
  EXPECT_TRUE(row.has_value());
  return row ? *row->Int(1) : -1;
}

// `admin` is a separate pool that makes tables, disturbs the server and checks results, so its
// statements touch neither the session counters nor the cached statements of `db`.
class CacheSentencias : public ::testing::Test {
 public:
  void SetUp() override {
    admin = testsupport::Open(testsupport::kDstDatabase);
    Abrir();
    MustExec(admin, "DROP TABLE IF EXISTS cache_filas");
    MustExec(admin, "CREATE TABLE cache_filas (id INT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(80), n INT)");
  }
  void TearDown() override { MustExec(admin, "DROP TABLE IF EXISTS cache_filas"); }

  // One connection, so that every statement meets the statements cached before it.
  void Abrir() {
    // A new pool means a new connection, with nothing cached and its session counters starting
    // over. The idle limit of 1 keeps that connection open between statements.
    db = testsupport::Open(testsupport::kDstDatabase);
    db->SetMaxOpenConns(1);
    db->SetMaxIdleConns(1);
  }

  // The values travel as parameters, so the text is identical on every call and can be found in
  // the cache.
  static constexpr std::string_view kInsert = "INSERT INTO cache_filas (k, n) VALUES (?, ?)";

  void Insertar(const std::string& k, int n) {
    auto r = db->Exec(kInsert, {Value::Text(k), Value::Int(n)});
    EXPECT_TRUE(r.has_value()) << k << " " << n << ": " << r.error().message;
  }

  DB admin;
  DB db;
};

TEST_F(CacheSentencias, RepeatedStatementIsPreparedOnce) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cache on" : "cache off");
    // Reopened for each setting, so the second round cannot use what the first one prepared.
    Abrir();
    db->SetStatementCache(cache);
    const int64_t antes = Status(db, "SESSION", "Com_stmt_prepare");
    constexpr int kVeces = 20;
    for (int i = 0; i < kVeces; ++i) Insertar("r", i);
    const int64_t preparadas = Status(db, "SESSION", "Com_stmt_prepare") - antes;
    EXPECT_EQ(preparadas, cache ? 1 : kVeces);
  }
  // Both rounds insert the pairs ("r", 0) to ("r", 19), so the 40 rows hold 20 distinct pairs.
  EXPECT_EQ(Scalar(admin, "SELECT COUNT(DISTINCT k, n) FROM cache_filas"), "20");
}

TEST_F(CacheSentencias, StatementsOnManyDeviceTablesLeaveTheSharedOnesCached) {
  constexpr int kDispositivos = 30;  // more device tables than a connection keeps statements for
  constexpr int kRondas = 3;
  for (int d = 0; d < kDispositivos; ++d) {
    const std::string t = plataforma::QuoteIdentifier("LOG_cache_" + std::to_string(d));
    MustExec(admin, "DROP TABLE IF EXISTS " + t);
    MustExec(admin, "CREATE TABLE " + t + " (n INT)");
  }
  const int64_t globalesAntes = Status(admin, "GLOBAL", "Prepared_stmt_count");
  // Taken before `db` first runs the shared insert, whose single prepare is the + 1 below: 30 * 3
  // + 1 = 91.
  const int64_t antes = Status(db, "SESSION", "Com_stmt_prepare");
  for (int r = 0; r < kRondas; ++r) {
    for (int d = 0; d < kDispositivos; ++d) {
      const std::string t = plataforma::QuoteIdentifier("LOG_cache_" + std::to_string(d));
      auto ins = db->Exec("INSERT INTO " + t + " (n) VALUES (?)", {Value::Int(r)});
      ASSERT_TRUE(ins.has_value()) << ins.error().message;
      // Gives each insert its own n, from 0 to 89 (round 2, device 29: 2 * 30 + 29), so a lost row
      // shows in the distinct count.
      Insertar("compartida", r * kDispositivos + d);
    }
  }
  // Every device statement is pushed out before its table comes round again; the shared one never is.
  EXPECT_EQ(Status(db, "SESSION", "Com_stmt_prepare") - antes, kDispositivos * kRondas + 1);
  const int64_t globalesDespues = Status(admin, "GLOBAL", "Prepared_stmt_count");
  // The gauge counts statements open on the server now. Staying under 30 after 91 prepares shows
  // that those pushed out of the cache are also closed there.
  EXPECT_LT(globalesDespues - globalesAntes, kDispositivos);
  for (int d = 0; d < kDispositivos; ++d) {
    const std::string t = plataforma::QuoteIdentifier("LOG_cache_" + std::to_string(d));
    EXPECT_EQ(Scalar(admin, "SELECT COUNT(*) FROM " + t), std::to_string(kRondas));
    MustExec(admin, "DROP TABLE " + t);
  }
  EXPECT_EQ(Scalar(admin, "SELECT COUNT(DISTINCT n) FROM cache_filas"), std::to_string(kDispositivos * kRondas));
}

TEST_F(CacheSentencias, CachedStatementRecoversFromEachDisruption) {
  struct Case {
    const char* nombre;
    std::function<void(CacheSentencias&)> perturbar;
  };
  const Case cases[] = {
      {"table dropped and re-created with another layout",
       [](CacheSentencias& t) {
         // Keeps the rows inserted before the disruption, which the count of 10 below includes.
         MustExec(t.admin, "CREATE TABLE cache_copia AS SELECT * FROM cache_filas");
         MustExec(t.admin, "DROP TABLE cache_filas");
         MustExec(t.admin,
                  "CREATE TABLE cache_filas (extra INT NULL, id INT AUTO_INCREMENT PRIMARY KEY, n INT, "
                  "k VARCHAR(80))");
         // Columns are named because their order differs between the two tables.
         MustExec(t.admin, "INSERT INTO cache_filas (id, k, n) SELECT id, k, n FROM cache_copia");
         MustExec(t.admin, "DROP TABLE cache_copia");
       }},
      {"connection killed from the server side",
       [](CacheSentencias& t) {
         // Asked through `db`, whose only connection is the one holding the cached insert, so that
         // is the one killed.
         auto id = t.db->QueryRow("SELECT CONNECTION_ID()");
         ASSERT_TRUE(id.has_value());
         MustExec(t.admin, fmt::format("KILL CONNECTION {}", *id->Int(0)));
       }},
      {"server restart",
       [](CacheSentencias& t) {
         const std::string dir = testsupport::TestEnv("FLESPI_TEST_DB_DIR");
         const std::string fuentes = testsupport::TestEnv("FLESPI_SOURCE_DIR");
         // Only `admin` is closed and reopened around the restart; `db` keeps its old connection,
         // so the next insert has to recover by itself.
         t.admin.reset();
         ASSERT_EQ(testsupport::EjecutarShell(fmt::format("'{}/scripts/dev-db' restart --dir '{}'", fuentes, dir)), 0);
         t.admin = testsupport::Open(testsupport::kDstDatabase);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nombre);
    // These five leave the insert cached before the disruption; the first of the next five is the
    // one that meets it.
    for (int i = 0; i < 5; ++i) Insertar(c.nombre, n++);
    c.perturbar(*this);
    for (int i = 0; i < 5; ++i) Insertar(c.nombre, n++);
    // Exactly 10 rules out both a lost row and one written twice by a retry.
    EXPECT_EQ(Scalar(admin, fmt::format("SELECT COUNT(*) FROM cache_filas WHERE k = '{}'", c.nombre)), "10");
  }
  // n runs on across the cases, so three cases of 10 inserts must leave 30 distinct values,
  // including rows that lived through later disruptions.
  EXPECT_EQ(Scalar(admin, "SELECT COUNT(DISTINCT n) FROM cache_filas"), std::to_string(n));
}

}  // namespace
