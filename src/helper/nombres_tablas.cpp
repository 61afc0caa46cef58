/*
 * Keeps a set of names as length-prefixed keys in one string, with a hash table of offsets into
 * it. Insertion and lookup both fold the name first, then hash and probe with that same key, so
 * the two must stay in step. Growth rebuilds only the offsets; the text stays where it is.
 */
#include "helper/nombres_tablas.hpp"

#include <functional>
#include <limits>

namespace helper {

namespace {

// 64 characters of at most three bytes each (utf8mb3): the longest table name the server takes.
constexpr size_t kMaxBytesNombre = 192;
static_assert(kMaxBytesNombre <= std::numeric_limits<unsigned char>::max());

}  // namespace

ComparacionDeNombres ComparacionPara(int64_t lowerCaseTableNames) {
  return lowerCaseTableNames == 0 ? ComparacionDeNombres::Exacta : ComparacionDeNombres::SinMayusculas;
}

std::string NombresDeTablas::clave(std::string_view nombre) const {
  std::string k(nombre);
  if (comparacion_ == ComparacionDeNombres::SinMayusculas) {
    for (char& c : k) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return k;
}

std::string_view NombresDeTablas::nombreEn(uint32_t ranura) const {
  // With "LOG_1" stored first, its slot holds 1 (length byte at 0) and the next name's slot holds
  // 7 (length byte at 6).
  const size_t at = ranura - 1;
  return std::string_view(texto_).substr(at + 1, static_cast<unsigned char>(texto_[at]));
}

size_t NombresDeTablas::buscar(std::string_view k, size_t hash) const {
  const size_t mascara = ranuras_.size() - 1;
  // Ends only because at least half the slots are empty; the mask needs a power-of-two size.
  for (size_t i = hash & mascara;; i = (i + 1) & mascara) {
    if (ranuras_[i] == 0 || nombreEn(ranuras_[i]) == k) return i;
  }
}

void NombresDeTablas::crecer(size_t ranuras) {
  std::vector<uint32_t> antes;
  antes.swap(ranuras_);
  ranuras_.assign(ranuras, 0);
  for (uint32_t r : antes) {
    if (r == 0) continue;
    const std::string_view k = nombreEn(r);
    ranuras_[buscar(k, std::hash<std::string_view>{}(k))] = r;
  }
}

void NombresDeTablas::Reservar(size_t n) {
  size_t ranuras = 16;
  while (ranuras < 2 * n) ranuras *= 2;  // at most half full: short probes
  if (ranuras > ranuras_.size()) crecer(ranuras);
  texto_.reserve(n * 21);  // "LOG_" and a 15-digit IMEI, with its length byte, and a little more
}

void NombresDeTablas::Insertar(std::string_view nombre) {
  if (nombre.size() > kMaxBytesNombre) return;
  if (texto_.size() + 1 + nombre.size() >= std::numeric_limits<uint32_t>::max()) return;
  // Must precede the probe, since growing moves slots: the ninth name makes 18 > 16, so 16 slots
  // become 32.
  if (2 * (cuenta_ + 1) > ranuras_.size()) crecer(ranuras_.empty() ? 16 : 2 * ranuras_.size());
  const std::string k = clave(nombre);
  const size_t i = buscar(k, std::hash<std::string_view>{}(k));
  if (ranuras_[i] != 0) return;
  ranuras_[i] = static_cast<uint32_t>(texto_.size() + 1);
  texto_.push_back(static_cast<char>(static_cast<unsigned char>(k.size())));
  texto_.append(k);
  ++cuenta_;
}

bool NombresDeTablas::Contiene(std::string_view nombre) const {
  // An unallocated table has no slot to probe, and its mask would wrap around.
  if (ranuras_.empty() || nombre.size() > kMaxBytesNombre) return false;
  const std::string k = clave(nombre);
  return ranuras_[buscar(k, std::hash<std::string_view>{}(k))] != 0;
}

}  // namespace helper
