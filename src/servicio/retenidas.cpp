#include "servicio/retenidas.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace servicio {

FilasRetenidas::FilasRetenidas(std::string srcTable, Reloj reloj)
    : srcTable_(std::move(srcTable)),
      reloj_(reloj ? std::move(reloj) : Reloj([] { return std::chrono::steady_clock::now(); })) {}

void FilasRetenidas::EmpezarLote(int64_t desdeId) {
  std::lock_guard lock(mu_);
  if (desdeId == 0) {
    ++barrido_;
    barridoEntero_ = true;
  }
}

bool FilasRetenidas::Esperando(int64_t id) { return Mirar(id) == Estado::Esperando; }

FilasRetenidas::Estado FilasRetenidas::Mirar(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = filas_.find(id);
  if (it == filas_.end()) {
    auto p = pasajeras_.find(id);
    if (p == pasajeras_.end()) return Estado::Libre;
    p->second.barrido = barrido_;
    return reloj_() < p->second.proximoIntento ? Estado::Esperando : Estado::Libre;
  }
  it->second.barrido = barrido_;
  return reloj_() < it->second.proximoIntento ? Estado::Esperando : Estado::Vencida;
}

bool FilasRetenidas::Anotar(int64_t id, Desenlace desenlace, const Firma& firma) {
  std::lock_guard lock(mu_);
  if (desenlace == Desenlace::FalloPasajero || desenlace == Desenlace::FalloDesconocido ||
      desenlace == Desenlace::Aplazada || desenlace == Desenlace::Rechazada) {
    releer_.insert(id);
    if (releer_.size() > kMaximoReleidas) releer_.erase(std::prev(releer_.end()));
  } else {
    releer_.erase(id);
  }
  switch (desenlace) {
    case Desenlace::Resuelta:
      filas_.erase(id);
      sospechosas_.erase(id);
      pasajeras_.erase(id);
      return true;
    case Desenlace::Aplazada:
    case Desenlace::Rechazada:
      return true;  // not tried, or stopped by the server's state: nothing is learnt about the row
    case Desenlace::FalloPasajero:
    case Desenlace::FalloAjeno:
      // Says nothing about the row: a row already held back keeps its wait, and is not extended; a run of
      // unknown failures is broken.
      sospechosas_.erase(id);
      if (auto it = filas_.find(id); it != filas_.end()) it->second.barrido = barrido_;
      if (desenlace == Desenlace::FalloPasajero) return pasajera(id, firma);
      pasajeras_.erase(id);
      return true;
    case Desenlace::FalloDeLaFila:
      sospechosas_.erase(id);
      pasajeras_.erase(id);
      return retener(id, firma, false);
    case Desenlace::FalloDesconocido:
      pasajeras_.erase(id);
      break;
  }
  // A row already held back that fails again stays held back, whatever the failure: it waits, and is not
  // read again before its wait is over.
  if (filas_.contains(id)) {
    releer_.erase(id);
    return retener(id, firma, false);
  }
  Sospechosa& s = sospechosas_[id];
  const bool igual = s.veces > 0 && s.firma == firma;
  s.veces = igual ? s.veces + 1 : 1;
  s.firma = firma;
  s.barrido = barrido_;
  if (s.veces < kFallosDesconocidos) return !igual;
  sospechosas_.erase(id);
  releer_.erase(id);
  return retener(id, firma, true);
}

bool FilasRetenidas::pasajera(int64_t id, const Firma& firma) {
  auto [it, nueva] = pasajeras_.try_emplace(id);
  Pasajera& p = it->second;
  p.barrido = barrido_;
  if (nueva || p.firma != firma) {
    p.firma = firma;
    p.espera = std::chrono::milliseconds(0);
    p.proximoIntento = reloj_();
    return true;
  }
  p.espera = p.espera.count() == 0 ? kPrimeraEsperaPasajera : std::min(p.espera * 2, kEsperaMaximaPasajera);
  p.proximoIntento = reloj_() + p.espera;
  return false;
}

bool FilasRetenidas::retener(int64_t id, const Firma& firma, bool yaEscrita) {
  auto [it, nueva] = filas_.try_emplace(id);
  Retenida& r = it->second;
  const bool escribir = nueva ? !yaEscrita : r.firma != firma;
  r.espera = nueva ? kPrimeraEspera : std::min(r.espera * 2, kEsperaMaxima);
  r.proximoIntento = reloj_() + r.espera;
  r.firma = firma;
  r.barrido = barrido_;
  return escribir;
}

std::optional<std::string> FilasRetenidas::TerminarLote(bool finDeCola) {
  std::lock_guard lock(mu_);
  if (!finDeCola || !barridoEntero_) return std::nullopt;
  barridoEntero_ = false;
  std::erase_if(filas_, [&](const auto& entrada) { return entrada.second.barrido != barrido_; });
  std::erase_if(sospechosas_, [&](const auto& entrada) { return entrada.second.barrido != barrido_; });
  std::erase_if(pasajeras_, [&](const auto& entrada) { return entrada.second.barrido != barrido_; });
  const size_t cuantas = filas_.size();
  const Instante ahora = reloj_();
  if (cuantas == cuantasDichas_) {
    if (cuantas == 0 || ahora - *ultimoResumen_ < kRepeticionResumen) return std::nullopt;
  } else if (ultimoResumen_ && ahora - *ultimoResumen_ < kIntervaloCambio) {
    return std::nullopt;
  }
  ultimoResumen_ = ahora;
  cuantasDichas_ = cuantas;
  if (cuantas == 0) return fmt::format("Filas retenidas en {}: 0", srcTable_);
  return fmt::format("Filas retenidas en {}: {} (ids {} a {})", srcTable_, cuantas, filas_.begin()->first,
                     filas_.rbegin()->first);
}

size_t FilasRetenidas::Cuantas() const {
  std::lock_guard lock(mu_);
  return filas_.size();
}

bool FilasRetenidas::EstaRetenida(int64_t id) const {
  std::lock_guard lock(mu_);
  return filas_.contains(id);
}

std::vector<int64_t> FilasRetenidas::TomarParaReleer() {
  std::lock_guard lock(mu_);
  const Instante ahora = reloj_();
  std::vector<int64_t> ids;
  for (auto it = releer_.begin(); it != releer_.end();) {
    auto p = pasajeras_.find(*it);
    if (p != pasajeras_.end() && ahora < p->second.proximoIntento) {
      ++it;
      continue;
    }
    ids.push_back(*it);
    it = releer_.erase(it);
  }
  return ids;
}

}  // namespace servicio
