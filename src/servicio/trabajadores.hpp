// The threads that run a pass's batch workers (they live as long as the poll loop, so an idle service does
// not create a thread ten times a second), a batch's device groups and its write sessions (for one batch).
// They have a large stack, so that freeing or encoding a deeply nested message value can never overflow it.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace servicio {

class Trabajadores {
 public:
  Trabajadores(size_t maxHilos, size_t pilaBytes);
  ~Trabajadores();
  Trabajadores(const Trabajadores&) = delete;
  Trabajadores& operator=(const Trabajadores&) = delete;

  // Runs `tarea` on a free thread, starting one when every idle thread already has a queued task to take
  // and fewer than maxHilos exist: N tasks launched together run on N threads, up to maxHilos.
  void Lanzar(std::function<void()> tarea);
  // The pass's wait group: returns when every task launched so far has ended.
  void Esperar();

 private:
  static void* hilo(void* self);
  void bucle();

  const size_t maxHilos_;
  const size_t pilaBytes_;
  std::mutex mu_;
  std::condition_variable hayTarea_;
  std::condition_variable terminadas_;
  std::deque<std::function<void()>> tareas_;
  size_t pendientes_ = 0;  // launched and not yet ended
  size_t libres_ = 0;      // threads waiting for a task
  bool cerrando_ = false;
  std::vector<pthread_t> hilos_;
};

// Runs tarea(0) to tarea(n - 1) on up to `hilos` threads of `grupos` (threads of its own when null) and
// returns when all have ended. With one thread they run here, in order, and no thread is started.
void EnParalelo(size_t n, size_t hilos, Trabajadores* grupos, const std::function<void(size_t)>& tarea);

}  // namespace servicio
