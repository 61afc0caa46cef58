// The state of one pass of the poll loop that its record pipelines share: the queue ids stored in the
// pass, which of them still wait for a successful batch update, and whether any record was carried
// through. Device groups run on several threads at once, so every operation here is whole and locked.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace servicio {

class Pasada {
 public:
  // Notes a stored record's queue id and returns the ids its batch update names: this one, after every
  // id whose earlier update failed and that no other update is naming right now.
  std::vector<int64_t> IdsParaMarcar(int64_t id);
  // The outcome of the update that named `ids`: when it failed they are named again by a later one.
  void MarcadoTerminado(const std::vector<int64_t>& ids, bool ok);
  void RegistrarTrabajo();

  bool HuboTrabajo() const;
  // Every id stored in the pass (`idsProcesados`), in the order the records were stored.
  std::vector<int64_t> IdsProcesados() const;

 private:
  mutable std::mutex mu_;
  bool huboTrabajo_ = false;
  std::vector<int64_t> idsProcesados_;
  std::vector<int64_t> sinMarcar_;  // named by a failed update and by no update since
};

}  // namespace servicio
