// A set of table names, compared as the server compares them, in little memory: a fleet's tens of thousands
// of history table names live in one block of text and one table of offsets (about 30 bytes a name, where
// a hash set of strings takes about 100). Not thread-safe: its owner holds it behind a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

// How the server compares table names: its lower_case_table_names. With 0 (the default on Linux) names are
// case-sensitive; with 1 (stored in lower case) and 2 (stored as given) they are not.
enum class ComparacionDeNombres { Exacta, SinMayusculas };

// The comparison that lower_case_table_names gives.
ComparacionDeNombres ComparacionPara(int64_t lowerCaseTableNames);

class NombresDeTablas {
 public:
  explicit NombresDeTablas(ComparacionDeNombres comparacion = ComparacionDeNombres::Exacta)
      : comparacion_(comparacion) {}

  // Room for `n` names without growing.
  void Reservar(size_t n);
  // Adds the name (once); a name longer than the server's longest (64 characters, 192 bytes) is not kept.
  void Insertar(std::string_view nombre);
  // Whether the set holds the name, or, with SinMayusculas, a name that differs from it only in the case of
  // ASCII letters. Other letters are compared as they are: a name the server folds differently is missed,
  // never confused with another.
  bool Contiene(std::string_view nombre) const;
  size_t size() const { return cuenta_; }
  ComparacionDeNombres comparacion() const { return comparacion_; }
  // The bytes its text and offsets take.
  size_t Bytes() const { return texto_.capacity() + ranuras_.capacity() * sizeof(uint32_t); }

 private:
  std::string clave(std::string_view nombre) const;
  std::string_view nombreEn(uint32_t ranura) const;
  size_t buscar(std::string_view clave, size_t hash) const;  // the slot holding it, or the empty one to use
  void crecer(size_t ranuras);

  ComparacionDeNombres comparacion_;
  std::string texto_;               // each name's key: one byte of length, then its bytes
  std::vector<uint32_t> ranuras_;   // open addressing, a power of two long: 0 is empty, else offset + 1
  size_t cuenta_ = 0;
};

}  // namespace helper
