// The batch workers' threads: a burst of tasks runs on as many threads as tasks, up to the limit, also
// after the pool has threads idle from an earlier pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "servicio/trabajadores.hpp"

using namespace std::chrono_literals;

namespace {

// Tasks that wait, each for at most a few seconds, until `esperadas` of them run at the same time.
class Encuentro {
 public:
  explicit Encuentro(size_t esperadas) : esperadas_(esperadas) {}

  void Llegar() {
    std::unique_lock lock(mu_);
    ++dentro_;
    maxDentro_ = std::max(maxDentro_, dentro_);
    hilos_.insert(std::this_thread::get_id());
    cv_.notify_all();
    // Once one task gave up waiting, the others do not wait either, so a failure is quick.
    if (!cv_.wait_for(lock, 3s, [&] { return maxDentro_ >= esperadas_ || rendido_; })) rendido_ = true;
    --dentro_;
  }
  size_t MaxDentro() const { std::lock_guard lock(mu_); return maxDentro_; }
  size_t Hilos() const { std::lock_guard lock(mu_); return hilos_.size(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const size_t esperadas_;
  size_t dentro_ = 0;
  size_t maxDentro_ = 0;
  bool rendido_ = false;
  std::set<std::thread::id> hilos_;
};

TEST(Trabajadores, BurstRunsOnOneThreadPerTaskUpToTheLimit) {
  struct Case {
    size_t maxHilos;
    size_t calentamiento;  // tasks of an earlier pass, which leave that many threads idle
    size_t tareas;
    size_t simultaneas;    // expected: tasks running at once, which is min(tareas, maxHilos)
  };
  const Case cases[] = {
      {10, 0, 10, 10},
      {10, 1, 10, 10},  // one idle thread left by the earlier pass
      {10, 3, 10, 10},
      {4, 1, 10, 4},
      {10, 10, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "maxHilos=" << c.maxHilos << " calentamiento=" << c.calentamiento
                                    << " tareas=" << c.tareas);
    servicio::Trabajadores wg(c.maxHilos, size_t{1} << 20);
    if (c.calentamiento > 0) {
      Encuentro previo(c.calentamiento);
      for (size_t i = 0; i < c.calentamiento; ++i) wg.Lanzar([&] { previo.Llegar(); });
      wg.Esperar();
      ASSERT_EQ(previo.MaxDentro(), c.calentamiento);
    }
    Encuentro encuentro(c.simultaneas);
    for (size_t i = 0; i < c.tareas; ++i) wg.Lanzar([&] { encuentro.Llegar(); });
    wg.Esperar();
    EXPECT_EQ(encuentro.MaxDentro(), c.simultaneas);
    EXPECT_LE(encuentro.Hilos(), c.maxHilos);
  }
}

}  // namespace
