// The state of one pass of the poll loop that its record pipelines share and change: the queue ids stored
// in the pass, whether any record was carried through, whether a database refused every write, and the
// pass's stop. Device groups run on several threads at once, so every operation here is whole and locked.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "plataforma/error.hpp"

namespace servicio {

// A database that refuses every write (or every statement) while its state lasts: which role, and the
// failure that said so.
struct RechazoDeBase {
  std::string base;  // "src", "dst" or "alerta", as the log names the handles
  plataforma::Error error;
};

class Pasada {
 public:
  // `parada`: a stop of the service, or the loss of the queue's lock. Nothing new is begun once it is
  // requested; a record in flight is finished.
  explicit Pasada(std::stop_token parada = {}) : parada_(std::move(parada)) {}

  // A record was carried through the pipeline: its message is stored (`idsProcesados`), and the pass had
  // work.
  void RegistrarGuardado(int64_t id);
  bool HuboTrabajo() const;
  // Every id stored in the pass, in the order the records ended.
  std::vector<int64_t> IdsProcesados() const;
  // A database refused a write whatever the row: the pass stops before its next record, and the poll loop
  // waits as it does for a database that does not answer. The first such failure is kept.
  void AnotarRechazo(RechazoDeBase rechazo);
  std::optional<RechazoDeBase> Rechazo() const;
  bool Rechazada() const;
  // Nothing new is begun: the pass was asked to stop, or a database refuses every write.
  bool Detenida() const { return parada_.stop_requested() || Rechazada(); }
  // The pass's stop, for its waits.
  const std::stop_token& Parada() const { return parada_; }

 private:
  const std::stop_token parada_;
  mutable std::mutex mu_;
  std::optional<RechazoDeBase> rechazo_;
  bool huboTrabajo_ = false;
  std::vector<int64_t> idsProcesados_;
};

}  // namespace servicio
