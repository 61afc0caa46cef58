#include "servicio/pasada.hpp"

namespace servicio {

void Pasada::RegistrarGuardado(int64_t id) {
  std::lock_guard lock(mu_);
  idsProcesados_.push_back(id);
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
