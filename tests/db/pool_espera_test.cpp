// The pool's wait for a connection under contention: with the open limit reached and connections killed
// from the server side while many threads run statements, every statement ends (no waiter left asleep
// after the last release, no waiter for a new connection stuck behind idle ones) and the limit holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "test_db.hpp"

using namespace std::chrono_literals;
using plataforma::Value;

namespace {

// Kills every connection to `database` except the caller's own.
void KillConnections(const plataforma::DB& admin, const std::string& database) {
  auto ids = admin->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()",
                          {Value::Text(database)});
  if (!ids) return;
  for (const auto& row : *ids) {
    if (auto id = row.Int(0)) (void)admin->Exec(fmt::format("KILL CONNECTION {}", *id));
  }
}

TEST(PoolEspera, EveryStatementEndsUnderContentionAndKills) {
  struct Case {
    int maxOpen;
    int maxIdle;
    int hilos;
    int pausaUs;  // between a thread's statements, so that connections also die while idle
  };
  const Case cases[] = {{1, 1, 4, 0}, {2, 2, 8, 0}, {3, 1, 8, 0}, {2, 2, 6, 300}, {4, 4, 8, 500}};
  auto admin = testsupport::Open(testsupport::kSrcDatabase);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "maxOpen=" << c.maxOpen << " maxIdle=" << c.maxIdle);
    auto db = testsupport::Open(testsupport::kDstDatabase);
    db->SetMaxOpenConns(c.maxOpen);
    db->SetMaxIdleConns(c.maxIdle);
    std::atomic<bool> fin{false};
    std::atomic<int> exitos{0};
    std::atomic<int> maxAbiertas{0};
    std::thread asesino([&] {
      while (!fin.load()) {
        KillConnections(admin, testsupport::kDstDatabase);
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::future<void>> hilos;
    for (int h = 0; h < c.hilos; ++h) {
      hilos.push_back(std::async(std::launch::async, [&, h] {
        for (int i = 0; i < 150; ++i) {
          auto r = i % 2 == 0 ? db->QueryRow("SELECT ?", {Value::Int(h * 1000 + i)}) : db->QueryRow("SELECT 1");
          if (r) exitos.fetch_add(1);
          if (c.pausaUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.pausaUs));
          int abiertas = db->GetStats().open;
          int prev = maxAbiertas.load();
          while (abiertas > prev && !maxAbiertas.compare_exchange_weak(prev, abiertas)) {
          }
        }
      }));
    }
    bool colgado = false;
    for (auto& f : hilos) {
      if (f.wait_until(std::chrono::steady_clock::now() + 60s) != std::future_status::ready) colgado = true;
      if (colgado) break;
    }
    fin.store(true);
    asesino.join();
    EXPECT_FALSE(colgado) << "a statement waited for a connection that never came";
    // Closing wakes any waiter left, so the threads can be joined either way.
    db->Close();
    for (auto& f : hilos) f.wait();
    EXPECT_GT(exitos.load(), 0);
    EXPECT_LE(maxAbiertas.load(), c.maxOpen);
  }
}

}  // namespace
