// The state of one pass of the poll loop that its record pipelines share: the queue ids stored in the
// pass and whether any record was carried through. Device groups run on several threads at once, so every
// operation here is whole and locked.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace servicio {

class Pasada {
 public:
  // A record was carried through the pipeline: its message is stored (`idsProcesados`), and the pass had
  // work.
  void RegistrarGuardado(int64_t id);
  bool HuboTrabajo() const;
  // Every id stored in the pass, in the order the records ended.
  std::vector<int64_t> IdsProcesados() const;

 private:
  mutable std::mutex mu_;
  bool huboTrabajo_ = false;
  std::vector<int64_t> idsProcesados_;
};

}  // namespace servicio
