// The MySQL client layer against a real MariaDB: parameter kinds, reading rows, bytes kept intact,
// broken connections and the pool's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_db.hpp"

using namespace std::chrono_literals;
using plataforma::DB;
using plataforma::ErrorKind;
using plataforma::Pool;
using plataforma::TimeValue;
using plataforma::Value;
using testsupport::MustExec;
using testsupport::Scalar;

namespace {

// Each test gets a newly created pool_kinds and two separate pools on the same database. `db` runs
// the statements under test. `admin` does what needs another connection: killing one of `db`'s,
// watching the process list, or reading only what was committed.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testsupport::Open(testsupport::kSrcDatabase);
    admin = testsupport::Open(testsupport::kSrcDatabase);
    // A table left by a run that ended before TearDown would make the CREATE below fail, so it is
    // dropped first.
    MustExec(db, "DROP TABLE IF EXISTS pool_kinds");
    MustExec(db,
             "CREATE TABLE pool_kinds (id INT AUTO_INCREMENT PRIMARY KEY, i BIGINT NULL, f DOUBLE NULL, "
             "fv VARCHAR(50) NULL, t LONGTEXT NULL, b TINYINT NULL, bv VARCHAR(5) NULL, "
             "ts DATETIME(6) NULL, tv VARCHAR(40) NULL, n VARCHAR(5) NULL) DEFAULT CHARSET=utf8mb4");
  }
  // Dropped through `admin`, so the cleanup does not depend on the state a test left `db` in: some
  // tests kill its connection or shorten its lifetime.
  void TearDown() override { MustExec(admin, "DROP TABLE IF EXISTS pool_kinds"); }

  // The server's id of the connection the pool picked for this one statement. Two calls in a row
  // give the same id while the pool reuses its connection, and a different one once it was
  // replaced. A failed query is recorded as a test failure and gives -1, so the caller still goes
  // on.
  int64_t ConnectionId(const DB& pool) {
    auto row = pool->QueryRow("SELECT CONNECTION_ID()");
    EXPECT_TRUE(row.has_value());
    return row ? *row->Int(0) : -1;
  }

  DB db;
  DB admin;
};

TEST_F(PoolTest, EachParameterKindReachesTheServerAsItself) {
  // CREATE TABLE ... AS SELECT ? types each column from the parameter's own kind.
  MustExec(db, "DROP TABLE IF EXISTS pool_param_types");
  auto made = db->Exec("CREATE TABLE pool_param_types AS SELECT ? AS i, ? AS f, ? AS t, ? AS b, ? AS n",
                       {Value::Int(-5), Value::Float(2.5), Value::Text("x"), Value::Bool(true), Value::Null()});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  auto types = testsupport::Column(
      db,
      "SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'pool_param_types' ORDER BY ORDINAL_POSITION");
  // ASSERT, not EXPECT: the indexes below would run past the end of a shorter list. The NULL
  // parameter's column is only counted here; its type is not compared.
  ASSERT_EQ(types.size(), 5u);
  EXPECT_EQ(types[0], "bigint");
  EXPECT_EQ(types[1], "double");
  EXPECT_NE(types[2].find("char"), std::string::npos) << types[2];
  EXPECT_EQ(types[3], "tinyint");
  MustExec(db, "DROP TABLE pool_param_types");
}

TEST_F(PoolTest, StoredValuesReadBackWithTheServersOwnText) {
  auto ins = db->Exec(
      "INSERT INTO pool_kinds (i, f, fv, t, b, bv, ts, tv, n) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {Value::Int(INT64_MIN), Value::Float(-33.4569), Value::Float(0.1), Value::Text("texto"), Value::Bool(true),
       Value::Bool(false), Value::Time(TimeValue::FromUnix(1700000000, 250000000)),
       Value::Time(TimeValue::FromUnix(1700000000)), Value::Null()});
  ASSERT_TRUE(ins.has_value()) << ins.error().message;
  EXPECT_EQ(ins->affectedRows, 1u);
  EXPECT_GT(ins->lastInsertId, 0u);
  auto row = db->QueryRow("SELECT i, f, fv, t, b, bv, ts, tv, n FROM pool_kinds");
  ASSERT_TRUE(row.has_value()) << row.error().message;
  EXPECT_EQ(*row->Int(0), INT64_MIN);
  EXPECT_EQ(*row->Text(2), "0.1");  // a float in a VARCHAR column: the server's text of the double
  EXPECT_EQ(*row->Text(3), "texto");
  EXPECT_EQ(*row->Int(4), 1);
  EXPECT_EQ(*row->Text(5), "0");
  // 1700000000 is 2023-11-14 22:13:20 in UTC, and 250000000 ns are the .25 s that DATETIME(6)
  // shows with six digits. The next column is a VARCHAR, so it keeps the text the value arrived
  // as: with no nanoseconds, no fraction.
  EXPECT_EQ(*row->Text(6), "2023-11-14 22:13:20.250000");
  EXPECT_EQ(*row->Text(7), "2023-11-14 22:13:20");
  EXPECT_TRUE(row->IsNull(8));
  // Compared inside the server, so the DOUBLE must be exactly the one the literal gives; how the
  // client turns it into text on reading plays no part.
  EXPECT_EQ(Scalar(db, "SELECT f = -33.4569 FROM pool_kinds"), "1");
}

TEST_F(PoolTest, TimeValueOutsideSupportedYearsFailsWithoutReachingTheServer) {
  // One second before 0001-01-01 00:00:00 UTC (-62135596800), so the value falls just below year
  // 1.
  auto r = db->Exec("INSERT INTO pool_kinds (ts) VALUES (?)", {Value::Time(TimeValue::FromUnix(-62135596801))});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("year"), std::string::npos) << r.error().message;
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM pool_kinds"), "0");
}

TEST_F(PoolTest, MissingRowIsTheDistinctNoRowsError) {
  // Statements with and without parameters must behave alike, so this test and several below run
  // both forms.
  for (bool withParams : {false, true}) {
    auto r = withParams ? db->QueryRow("SELECT id FROM pool_kinds WHERE id = ?", {Value::Int(42)})
                        : db->QueryRow("SELECT id FROM pool_kinds WHERE id = 42");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().IsNoRows());
    EXPECT_EQ(r.error().message, "sql: no rows in result set");
  }
}

TEST_F(PoolTest, NullIntoTextOrIntegerIsAnErrorAndIntegersReadAsDigits) {
  for (bool withParams : {false, true}) {
    // -9000000000 is below the 32-bit minimum of -2147483648, so a reader that narrowed the
    // integer would show here. 'x7' is text that is no number: reading it as an integer must give
    // an error, not 0.
    auto row = withParams ? db->QueryRow("SELECT NULL, CAST(? AS SIGNED), 'x7'", {Value::Int(-9000000000)})
                          : db->QueryRow("SELECT NULL, CAST(-9000000000 AS SIGNED), 'x7'");
    ASSERT_TRUE(row.has_value()) << row.error().message;
    auto text = row->Text(0);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, ErrorKind::NullValue);
    EXPECT_EQ(row->Int(0).error().kind, ErrorKind::NullValue);
    EXPECT_EQ(*row->Text(1), "-9000000000");
    EXPECT_EQ(*row->Int(1), -9000000000);
    EXPECT_FALSE(row->Int(2).has_value());
  }
}

TEST_F(PoolTest, FirstRowIsUsedAndTheRestDiscarded) {
  for (int i = 1; i <= 3; ++i) MustExec(db, "INSERT INTO pool_kinds (i) VALUES (" + std::to_string(i) + ")");
  // Three rows match and only the one with i = 1 is handed back, which leaves two that must be
  // read off the connection before it can carry another statement.
  auto row = db->QueryRow("SELECT i FROM pool_kinds WHERE i > ? ORDER BY i", {Value::Int(0)});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row->Int(0), 1);
  // The connection is usable afterwards: the rest of the result was drained.
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM pool_kinds"), "3");
}

TEST_F(PoolTest, HostileAndBinaryTextIsStoredByteForByte) {
  // The explicit length 8 keeps the NUL and what follows it: built from the bare literal, the
  // string would end after "nul".
  const std::string texts[] = {
      "it's \"quoted\"",
      "back`quote`; DROP TABLE pool_kinds; --",
      std::string("nul\0byte", 8),
      "emoji \xF0\x9F\x9A\x97 and \xC3\xB1",
      "\\' OR '1'='1",
      std::string(10 * 1024 * 1024, 'j'),  // larger than any read buffer
  };
  for (const auto& t : texts) {
    MustExec(db, "DELETE FROM pool_kinds");
    auto ins = db->Exec("INSERT INTO pool_kinds (t) VALUES (?)", {Value::Text(t)});
    ASSERT_TRUE(ins.has_value()) << ins.error().message;
    for (bool withParams : {false, true}) {
      // DELETE does not restart AUTO_INCREMENT, so the row's id grows with each text; `id > 0`
      // finds the single row whatever its id is.
      auto row = withParams ? db->QueryRow("SELECT t, LENGTH(t) FROM pool_kinds WHERE id > ?", {Value::Int(0)})
                            : db->QueryRow("SELECT t, LENGTH(t) FROM pool_kinds");
      ASSERT_TRUE(row.has_value()) << row.error().message;
      EXPECT_EQ(*row->Text(0), t);
      // LENGTH counts bytes, not characters: the emoji text has 13 characters but 17 bytes, the
      // same as t.size().
      EXPECT_EQ(*row->Int(1), static_cast<int64_t>(t.size()));
    }
  }
  // The table is still there, so the DROP TABLE inside one of the texts was stored as data and not
  // run.
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_NAME = 'pool_kinds'"), "1");
}

TEST_F(PoolTest, ConnectionsUseTheServiceSettings) {
  auto row = db->QueryRow(
      "SELECT @@character_set_connection, @@collation_connection, @@autocommit, @@session.time_zone, "
      "(SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher')");
  ASSERT_TRUE(row.has_value()) << row.error().message;
  EXPECT_EQ(*row->Text(0), "utf8mb4");
  EXPECT_EQ(*row->Text(1), "utf8mb4_general_ci");
  // With autocommit on, a write outside a transaction is visible to other connections as soon as
  // its statement ends.
  EXPECT_EQ(*row->Text(2), "1");
  EXPECT_EQ(*row->Text(3), "SYSTEM");
  EXPECT_EQ(row->IsNull(4) ? "" : *row->Text(4), "");
}

TEST_F(PoolTest, StatementErrorsCarryTheServerCodeAndText) {
  auto r = db->Exec("SELECT * FROM no_such_table WHERE id = ?", {Value::Int(1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Error 1146 (42S02): Table 'flespi_origen.no_such_table' doesn't exist");
  auto s = db->Exec("SELEC 1");
  ASSERT_FALSE(s.has_value());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // server's wording after it open.
  EXPECT_EQ(s.error().message.rfind("Error 1064 (42000):", 0), 0u) << s.error().message;
}

TEST_F(PoolTest, KilledPooledConnectionIsReplacedAndTheStatementSucceeds) {
  for (bool withParams : {false, true}) {
    // Read again on each pass, because the first pass leaves the pool with a new connection.
    const int64_t victim = ConnectionId(db);
    MustExec(admin, "KILL CONNECTION " + std::to_string(victim));
    // KILL may return before the server has closed the victim's socket. The pause lets the pool
    // find the connection dead before it sends the statement; a failure after sending is not
    // retried, as the next test shows.
    std::this_thread::sleep_for(100ms);
    auto r = withParams ? db->QueryRow("SELECT CONNECTION_ID(), ?", {Value::Int(1)})
                        : db->QueryRow("SELECT CONNECTION_ID()");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_NE(*r->Int(0), victim);
  }
  EXPECT_TRUE(db->Ping().has_value());
}

TEST_F(PoolTest, FailureDuringExecuteIsNotRetried) {
  // The insert only completes after a sleep; the connection is killed meanwhile. Run again, it would
  // leave a row behind.
  std::atomic<int64_t> runningId{0};
  // Looks for the running insert every 20 ms, up to 100 times, while its SLEEP(2) holds it open.
  // The LIKE pattern is anchored at the start, so the polling query, which begins with SELECT,
  // does not find itself.
  std::thread killer([&] {
    for (int i = 0; i < 100 && runningId == 0; ++i) {
      auto id = admin->QueryRow(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO pool_kinds (i) SELECT%'");
      if (id) runningId = *id->Int(0);
      std::this_thread::sleep_for(20ms);
    }
    if (runningId != 0) MustExec(admin, "KILL CONNECTION " + std::to_string(runningId.load()));
  });
  auto r = db->Exec("INSERT INTO pool_kinds (i) SELECT ? FROM (SELECT SLEEP(2)) AS s", {Value::Int(7)});
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  killer.join();
  // If the insert was never seen, nothing was killed and the checks below would prove nothing.
  ASSERT_NE(runningId.load(), 0);
  EXPECT_FALSE(r.has_value());
  // Longer than the SLEEP(2), so an insert sent a second time would have finished and be counted
  // below.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Scalar(admin, "SELECT COUNT(*) FROM pool_kinds"), "0");
}

TEST_F(PoolTest, NeverOpensMoreThanTheOpenLimit) {
  auto pool = testsupport::Open("gps");  // its own database, to find its connections on the server
  pool->SetMaxOpenConns(3);
  pool->SetMaxIdleConns(3);
  std::atomic<bool> done{false};
  std::atomic<int> serverMax{0};
  std::thread watcher([&] {
    while (!done) {
      auto n = admin->QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = 'gps'");
      // Loading and then storing is not one atomic step, which is enough here because only this
      // thread writes serverMax.
      if (n) serverMax = std::max(serverMax.load(), static_cast<int>(*n->Int(0)));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  // 80 statements of 20 ms make 1.6 s of sleep, at least half a second over three connections, so
  // sampling every 5 ms has many chances to see all three at once.
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!pool->Exec("SELECT SLEEP(?)", {Value::Float(0.02)})) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers have ended, so the watcher samples during their whole run.
  done = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(serverMax.load(), 3);
  EXPECT_EQ(serverMax.load(), 3);  // the limit was actually reached: the callers waited
  EXPECT_LE(pool->GetStats().open, 3);
}

TEST_F(PoolTest, IdleConnectionsAboveTheLimitAreClosed) {
  auto pool = testsupport::Open("gps");
  pool->SetMaxIdleConns(2);
  std::vector<std::thread> workers;
  // No open limit is set here, and the five 0.3 s sleeps overlap, so each needs its own
  // connection. As they come back, two are kept idle and the other three are closed.
  for (int t = 0; t < 5; ++t) {
    workers.emplace_back([&] { ASSERT_TRUE(pool->Exec("SELECT SLEEP(?)", {Value::Float(0.3)}).has_value()); });
  }
  for (auto& w : workers) w.join();
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.opened, 5u);
  EXPECT_EQ(stats.idle, 2);
  EXPECT_EQ(stats.open, 2);
  EXPECT_EQ(stats.closedIdle, 3u);
  std::string onServer;
  // The server drops a closed connection from its process list a little later, so the count is
  // polled for about a second before it is judged.
  for (int i = 0; i < 50; ++i) {
    onServer = Scalar(admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = 'gps'");
    if (onServer == "2") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(onServer, "2");
}

// The client keeps a connection's read buffer as large as the largest row it read: a connection that
// read a row above 1 MiB is closed after its statement, one that read only small rows goes on serving.
TEST_F(PoolTest, ConnectionThatReadALargeRowIsClosedAndItsBufferGivenBack) {
  struct Case {
    size_t bytes;
    // Whether the read must cost the connection. The second case, 1048576 - 1000 = 1047576 bytes,
    // stays just under 1 MiB with room for the rest of the row; the third is well above it.
    bool cerrada;
  } cases[] = {{1000, false}, {(size_t{1} << 20) - 1000, false}, {size_t{2} << 20, true}, {size_t{8} << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A new pool for each case, so its counters start at zero.
    auto pool = testsupport::Open(testsupport::kSrcDatabase);
    const int64_t antes = ConnectionId(pool);
    auto texto = pool->QueryRow("SELECT REPEAT('x', ?)", {Value::Int(static_cast<int64_t>(c.bytes))});
    ASSERT_TRUE(texto.has_value()) << texto.error().message;
    EXPECT_EQ(texto->Text(0)->size(), c.bytes);
    // Taken before ConnectionId runs again: after a close, that call opens a replacement and idle
    // would be back at 1.
    const auto stats = pool->GetStats();
    EXPECT_EQ(stats.closedLargeBuffer, c.cerrada ? 1u : 0u);
    EXPECT_EQ(stats.idle, c.cerrada ? 0 : 1);
    EXPECT_EQ(ConnectionId(pool) != antes, c.cerrada);
    // Writing a large text grows nothing that is kept: the connection stays.
    const uint64_t cerradas = pool->GetStats().closedLargeBuffer;
    ASSERT_TRUE(pool->Exec("INSERT INTO pool_kinds (t) VALUES (?)", {Value::Text(std::string(c.bytes, 'y'))}));
    EXPECT_EQ(pool->GetStats().closedLargeBuffer, cerradas);
  }
}

TEST_F(PoolTest, ConnectionPastItsLifetimeIsReplaced) {
  db->SetConnMaxLifetime(300ms);
  const int64_t first = ConnectionId(db);
  EXPECT_EQ(ConnectionId(db), first);
  // 400 ms is past the 300 ms lifetime, so the next statement must not get the old connection.
  std::this_thread::sleep_for(400ms);
  EXPECT_NE(ConnectionId(db), first);
  EXPECT_GE(db->GetStats().closedLifetime, 1u);
}

TEST_F(PoolTest, OpeningMakesNoConnectionAndBadSettingsFailAtPing) {
  auto settings = testsupport::Settings(testsupport::kSrcDatabase);
  settings.password = "definitely-wrong-password";
  auto pool = Pool::Open(settings);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->GetStats().opened, 0u);
  // Open only checks the settings, so a wrong password first shows when Ping logs in.
  auto ping = (*pool)->Ping();
  ASSERT_FALSE(ping.has_value());
  EXPECT_NE(ping.error().message.find("Access denied"), std::string::npos) << ping.error().message;
  EXPECT_EQ(ping.error().message.find("definitely-wrong-password"), std::string::npos);

  // The port is text, and this one has the letter o in place of a zero. Open itself refuses it,
  // with no need of a Ping.
  settings.port = "33o6";
  EXPECT_FALSE(Pool::Open(settings).has_value());
}

TEST_F(PoolTest, ClosedPoolRefusesStatements) {
  auto pool = testsupport::Open(testsupport::kSrcDatabase);
  pool->Close();
  auto r = pool->Exec("SELECT 1");
  ASSERT_FALSE(r.has_value());
  // The error has a kind of its own, so a caller can tell a closed pool from a statement that
  // failed.
  EXPECT_EQ(r.error().kind, ErrorKind::Closed);
}

TEST_F(PoolTest, TransactionKeepsItsWritesOnlyWhenItsBodySucceeds) {
  struct Case {
    const char* name;
    bool bodySucceeds;
    const char* rowsAfter;
  };
  const Case cases[] = {
      {"body succeeds: committed", true, "1"},
      {"body fails after a write: rolled back, nothing stays", false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the row committed by the first case would still be counted in the second.
    MustExec(db, "DELETE FROM pool_kinds");
    // The status the body returns decides: Ok commits, while a failure rolls back and comes out of
    // EnTransaccion as the body's own error. In the second case the insert itself succeeds, so the
    // 0 rows found afterwards can only come from the rollback.
    auto st = db->EnTransaccion([&c](plataforma::Transaccion& tx) -> plataforma::Status {
      const Value uno[] = {Value::Int(1)};
      auto w = tx.Exec("INSERT INTO pool_kinds (i) VALUES (?)", uno);
      if (!w) return plataforma::Fail(w.error());
      if (!c.bodySucceeds) return plataforma::Fail("the body's own failure");
      return plataforma::Ok();
    });
    EXPECT_EQ(st.has_value(), c.bodySucceeds);
    if (!st) {
      EXPECT_EQ(st.error().message, "the body's own failure");
    }
    // Read on another pool's connection: only what was committed is there.
    EXPECT_EQ(Scalar(admin, "SELECT COUNT(*) FROM pool_kinds"), c.rowsAfter);
  }
}

}  // namespace
