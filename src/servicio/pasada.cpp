// A pass's shared state: each operation takes the lock for its whole length, so that ids whose update
// failed are handed to exactly one later update at a time.
#include "servicio/pasada.hpp"

namespace servicio {

std::vector<int64_t> Pasada::IdsParaMarcar(int64_t id) {
  std::lock_guard lock(mu_);
  idsProcesados_.push_back(id);
  std::vector<int64_t> ids;
  ids.swap(sinMarcar_);
  ids.push_back(id);
  return ids;
}

void Pasada::MarcadoTerminado(const std::vector<int64_t>& ids, bool ok) {
  if (ok) return;
  std::lock_guard lock(mu_);
  sinMarcar_.insert(sinMarcar_.end(), ids.begin(), ids.end());
}

void Pasada::RegistrarTrabajo() {
  std::lock_guard lock(mu_);
  huboTrabajo_ = true;
}

bool Pasada::HuboTrabajo() const {
  std::lock_guard lock(mu_);
  return huboTrabajo_;
}

std::vector<int64_t> Pasada::IdsProcesados() const {
  std::lock_guard lock(mu_);
  return idsProcesados_;
}

}  // namespace servicio
