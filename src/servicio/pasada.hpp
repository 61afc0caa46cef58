// The state of one pass of the poll loop that its record pipelines share: the queue ids stored in the
// pass and whether any record was carried through. Device groups run on several threads at once, so every
// operation here is whole and locked.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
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

 private:
  mutable std::mutex mu_;
  std::optional<RechazoDeBase> rechazo_;
  bool huboTrabajo_ = false;
  std::vector<int64_t> idsProcesados_;
};

}  // namespace servicio
