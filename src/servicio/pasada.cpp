/*
 * Keeps a pass's results under one mutex; getters return copies, so callers never read guarded
 * members after the lock is released.
 */
#include "servicio/pasada.hpp"

namespace servicio {

void Pasada::RegistrarGuardado(int64_t id) {
  std::lock_guard lock(mu_);
  // An id registered twice is listed twice.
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

void Pasada::AnotarRechazo(RechazoDeBase rechazo) {
  std::lock_guard lock(mu_);
  // After a "src" refusal, a later "dst" one is dropped.
  if (!rechazo_) rechazo_ = std::move(rechazo);
}

std::optional<RechazoDeBase> Pasada::Rechazo() const {
  std::lock_guard lock(mu_);
  return rechazo_;
}

bool Pasada::Rechazada() const {
  std::lock_guard lock(mu_);
  return rechazo_.has_value();
}

}  // namespace servicio
