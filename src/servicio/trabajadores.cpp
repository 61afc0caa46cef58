#include "servicio/trabajadores.hpp"

#include <optional>
#include <thread>

namespace servicio {

namespace {
// Encoding or freeing a deeply nested message needs a deep stack, as on the batch worker.
constexpr size_t kPilaGrupo = size_t{64} << 20;
}  // namespace

Trabajadores::Trabajadores(size_t maxHilos, size_t pilaBytes) : maxHilos_(maxHilos), pilaBytes_(pilaBytes) {}

Trabajadores::~Trabajadores() {
  {
    std::lock_guard lock(mu_);
    cerrando_ = true;
  }
  hayTarea_.notify_all();
  for (pthread_t t : hilos_) pthread_join(t, nullptr);
}

void Trabajadores::Lanzar(std::function<void()> tarea) {
  std::unique_lock lock(mu_);
  tareas_.push_back(std::move(tarea));
  ++pendientes_;
  // An idle thread takes one queued task: start a thread for each task that no idle thread will take.
  // (Counting idle threads alone would let a burst of tasks queue behind the one thread just woken.)
  if (tareas_.size() > libres_ && hilos_.size() < maxHilos_) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, pilaBytes_);
    pthread_t t;
    if (pthread_create(&t, &attr, &Trabajadores::hilo, this) == 0) hilos_.push_back(t);
    pthread_attr_destroy(&attr);
    if (hilos_.empty()) {
      // No thread could be started at all: run the task here rather than never.
      auto propia = std::move(tareas_.back());
      tareas_.pop_back();
      lock.unlock();
      propia();
      lock.lock();
      --pendientes_;
      return;
    }
  }
  hayTarea_.notify_one();
}

void Trabajadores::Esperar() {
  std::unique_lock lock(mu_);
  terminadas_.wait(lock, [this] { return pendientes_ == 0; });
}

void* Trabajadores::hilo(void* self) {
  static_cast<Trabajadores*>(self)->bucle();
  return nullptr;
}

void Trabajadores::bucle() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++libres_;
    hayTarea_.wait(lock, [this] { return cerrando_ || !tareas_.empty(); });
    --libres_;
    if (tareas_.empty()) return;  // closing, nothing left to run
    auto tarea = std::move(tareas_.front());
    tareas_.pop_front();
    lock.unlock();
    tarea();
    tarea = nullptr;  // the task's captures die on this thread, before the pass may end
    lock.lock();
    if (--pendientes_ == 0) terminadas_.notify_all();
  }
}

void EnParalelo(size_t n, size_t hilos, Trabajadores* grupos, const std::function<void(size_t)>& tarea) {
  if (hilos <= 1) {
    for (size_t i = 0; i < n; ++i) tarea(i);
    return;
  }
  std::optional<Trabajadores> propios;
  if (grupos == nullptr) grupos = &propios.emplace(hilos, kPilaGrupo);
  for (size_t i = 0; i < n; ++i) grupos->Lanzar([&tarea, i] { tarea(i); });
  grupos->Esperar();
}

}  // namespace servicio
