/*
 * Keeps per-row failure state in ordered maps behind one mutex; public methods take the lock,
 * while the private helpers assume it is held, since std::mutex cannot be locked twice by one
 * thread. A batch opens with EmpezarLote, consults Mirar for a row and reports its end through
 * Anotar, which moves the id between the maps. Cubrir must follow those reports, as it judges rows
 * by their outcomes, and TerminarLote closes the batch. Sweeps are numbered by barrido_; entries
 * stamped with an older number at the end of a whole sweep are candidates for forgetting.
 */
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
  // Cubrir accepts a resolved row only on the strength of this set, so it must not carry ids over
  // from an earlier batch.
  resueltas_.clear();
  if (desdeId == 0) {
    ++barrido_;
    barridoEntero_ = true;
    const Instante ahora = reloj_();
    // The first sweep has no earlier revision and therefore reads everything.
    revision_ = !ultimaRevision_ || ahora - *ultimaRevision_ >= kRevision;
    if (revision_) {
      ultimaRevision_ = ahora;
      tramos_.clear();
    }
  }
}

// Asking also stamps the row as met in this sweep, unlike EstaRetenida.
bool FilasRetenidas::Esperando(int64_t id) { return Mirar(id) == Estado::Esperando; }

FilasRetenidas::Estado FilasRetenidas::Mirar(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = filas_.find(id);
  if (it == filas_.end()) {
    auto p = pasajeras_.find(id);
    if (p == pasajeras_.end()) return Estado::Libre;
    p->second.barrido = barrido_;
    // Once its short wait is over a passing failure is Libre, not Vencida, because the row was
    // never held back.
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
    // The id dropped can be the one just inserted, when it is the highest.
    if (releer_.size() > kMaximoReleidas) releer_.erase(std::prev(releer_.end()));
  } else {
    releer_.erase(id);
  }
  switch (desenlace) {
    case Desenlace::Resuelta:
      filas_.erase(id);
      sospechosas_.erase(id);
      pasajeras_.erase(id);
      resueltas_.insert(id);
      return true;
    case Desenlace::Aplazada:
    case Desenlace::Rechazada:
      // Not tried, or stopped by the server's state: nothing is learnt about the row, which stays pending.
      if (!filas_.contains(id)) partir(id);
      return true;
    case Desenlace::FalloPasajero:
    case Desenlace::FalloAjeno:
      // Says nothing about the row: a row already held back keeps its wait, and is not extended; a run of
      // unknown failures is broken.
      sospechosas_.erase(id);
      if (auto it = filas_.find(id); it != filas_.end()) {
        it->second.barrido = barrido_;
      } else {
        partir(id);
      }
      // For a row already held back this adds a second entry, but Mirar looks in filas_ first, so
      // the longer backoff still governs.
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
    // The id was put on this list at the top of the method, before it was known to be held back.
    releer_.erase(id);
    return retener(id, firma, false);
  }
  Sospechosa& s = sospechosas_[id];
  // A new entry has a default signature, which could equal a real one of all zeros; the count
  // tells them apart.
  const bool igual = s.veces > 0 && s.firma == firma;
  // With one signature repeated, the first failure returns true, the second false, and the third
  // holds the row back. A different signature starts again at 1.
  s.veces = igual ? s.veces + 1 : 1;
  s.firma = firma;
  s.barrido = barrido_;
  if (s.veces < kFallosDesconocidos) {
    partir(id);
    return !igual;
  }
  sospechosas_.erase(id);
  releer_.erase(id);
  // The lines were written at the first failure of the run, so holding the row back now is not
  // news.
  return retener(id, firma, true);
}

bool FilasRetenidas::pasajera(int64_t id, const Firma& firma) {
  auto [it, nueva] = pasajeras_.try_emplace(id);
  Pasajera& p = it->second;
  p.barrido = barrido_;
  if (nueva || p.firma != firma) {
    p.firma = firma;
    p.espera = std::chrono::milliseconds(0);
    // Due at once, so Mirar answers Libre straight away.
    p.proximoIntento = reloj_();
    return true;
  }
  // Doubling zero would stay at zero, hence the separate first step: waits run 0, 1 s, 2 s, then
  // stay at 2 s.
  p.espera = p.espera.count() == 0 ? kPrimeraEsperaPasajera : std::min(p.espera * 2, kEsperaMaximaPasajera);
  p.proximoIntento = reloj_() + p.espera;
  return false;
}

bool FilasRetenidas::retener(int64_t id, const Firma& firma, bool yaEscrita) {
  auto [it, nueva] = filas_.try_emplace(id);
  Retenida& r = it->second;
  // Must be compared before the stored signature is overwritten below.
  const bool escribir = nueva ? !yaEscrita : r.firma != firma;
  // Waits go 1, 2, 4 and so on to 512 s at the tenth failure; the eleventh would give 1024 s and
  // is capped at 600 s.
  r.espera = nueva ? kPrimeraEspera : std::min(r.espera * 2, kEsperaMaxima);
  r.proximoIntento = reloj_() + r.espera;
  r.firma = firma;
  r.barrido = barrido_;
  return escribir;
}

bool FilasRetenidas::enTramo(int64_t id) const {
  auto it = tramos_.lower_bound(id);
  // Keys are excluded starts and ranges do not overlap, so only the last range starting below the
  // id can contain it.
  return it != tramos_.begin() && std::prev(it)->second >= id;
}

void FilasRetenidas::partir(int64_t id) {
  auto it = tramos_.lower_bound(id);  // the first range that begins at or after the id: not the id's
  if (it == tramos_.begin()) return;
  --it;
  // Copied, not referenced, because the entry is erased before the values are used.
  const auto [antes, hasta] = *it;
  if (hasta < id) return;
  tramos_.erase(it);
  // Cutting 15 out of 10→20 leaves 10→14 and 15→20, the second starting at 16. An id at either
  // edge leaves one piece, and a range of one id vanishes.
  if (id - 1 > antes) tramos_.emplace(antes, id - 1);
  if (hasta > id) tramos_.emplace(id, hasta);
}

std::vector<FilasRetenidas::Salto> FilasRetenidas::Saltos(int64_t desdeId, size_t maximo, size_t vencidas) {
  std::lock_guard lock(mu_);
  std::vector<Salto> saltos;
  if (revision_ || maximo == 0) return saltos;
  const Instante ahora = reloj_();
  auto it = tramos_.lower_bound(desdeId);
  // A range that began before the cursor but reaches past it still counts, clipped to the part
  // beyond the cursor.
  if (it != tramos_.begin() && std::prev(it)->second > desdeId) --it;
  for (; it != tramos_.end() && saltos.size() < maximo; ++it) {
    Salto salto{std::max(it->first, desdeId) + 1, it->second, 0};
    for (auto f = filas_.lower_bound(salto.desde); f != filas_.end() && f->first <= salto.hasta; ++f) {
      if (vencidas > 0 && ahora >= f->second.proximoIntento) {
        --vencidas;
        // With 11 to 20 held back and 15 due, this emits 11–14 with 4 rows, and the loop goes on
        // with 16–20 and 5 rows. A due row at the start leaves nothing to emit before it.
        if (f->first > salto.desde) saltos.push_back({salto.desde, f->first - 1, salto.retenidas});
        if (saltos.size() == maximo) return saltos;
        salto = {f->first + 1, salto.hasta, 0};
        continue;
      }
      ++salto.retenidas;
    }
    // Empty when the due row was the last id of the range.
    if (salto.desde <= salto.hasta) saltos.push_back(salto);
  }
  return saltos;
}

void FilasRetenidas::Cubrir(int64_t desdeId, int64_t hastaId, const std::vector<int64_t>& vistas) {
  std::lock_guard lock(mu_);
  if (hastaId <= desdeId) return;
  for (int64_t id : vistas) {
    // One row still pending on its own account disproves the whole span, so nothing is recorded.
    if (id > desdeId && id <= hastaId && !filas_.contains(id) && !resueltas_.contains(id)) return;
  }
  // Joined with every range it overlaps or touches.
  auto it = tramos_.lower_bound(desdeId);
  // Starts being excluded, 10→20 and 20→30 are adjacent and become 10→30.
  if (it != tramos_.begin() && std::prev(it)->second >= desdeId) --it;
  while (it != tramos_.end() && it->first <= hastaId) {
    desdeId = std::min(desdeId, it->first);
    hastaId = std::max(hastaId, it->second);
    it = tramos_.erase(it);
  }
  tramos_.emplace(desdeId, hastaId);
}

std::optional<std::string> FilasRetenidas::TerminarLote(bool finDeCola) {
  std::lock_guard lock(mu_);
  if (!finDeCola || !barridoEntero_) return std::nullopt;
  // A further call does nothing until a new sweep starts at 0.
  barridoEntero_ = false;
  // A row of a range the sweep stepped over was not met, and is taken to be there still; the sweep that
  // read the whole queue stepped over nothing.
  std::erase_if(filas_, [&](const auto& entrada) {
    return entrada.second.barrido != barrido_ && (revision_ || !enTramo(entrada.first));
  });
  // Only Anotar stamps these, so a whole sweep without another unknown failure ends the run.
  std::erase_if(sospechosas_, [&](const auto& entrada) { return entrada.second.barrido != barrido_; });
  std::erase_if(pasajeras_, [&](const auto& entrada) { return entrada.second.barrido != barrido_; });
  const size_t cuantas = filas_.size();
  const Instante ahora = reloj_();
  if (cuantas == cuantasDichas_) {
    // A nonzero match means a summary was given before, since cuantasDichas_ starts at 0, so
    // ultimoResumen_ has a value.
    if (cuantas == 0 || ahora - *ultimoResumen_ < kRepeticionResumen) return std::nullopt;
  } else if (ultimoResumen_ && ahora - *ultimoResumen_ < kIntervaloCambio) {
    // The stored count stays as it was, so a later sweep can still report the change.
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
    // Ids without a passing entry, such as those put off or refused, are taken without waiting.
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
