// One process-wide record of the history tables known to exist, behind its own mutex: device groups on
// several threads consult it at once. The catalogue's statement runs outside that mutex, one reader at a
// time, so a worker that only asks about a known table never waits for a read.
#include "helper/tablas_historico.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "helper/historico.hpp"
#include "helper/nombres_tablas.hpp"
#include "plataforma/numeros_de_error.hpp"

namespace helper {

namespace {

class TablasConocidas {
 public:
  // Reads the catalogue unless it is read and current. A failure leaves what was known as it was.
  plataforma::Status LeerSiHaceFalta(const plataforma::DB& db) {
    std::lock_guard lectura(lecturaMu_);
    uint64_t generacion = 0;
    {
      std::lock_guard lock(mu_);
      if (leido_) return plataforma::Ok();
      generacion = generacion_;
    }
    NombresDeTablas leidas;
    bool primera = true;
    auto st = db->QueryEach(kCatalogoTablasHistorico, [&](plataforma::Row&& fila) {
      if (primera) {
        leidas = NombresDeTablas(ComparacionPara(fila.Int(0).value_or(0)));
        primera = false;
      }
      if (auto nombre = fila.Text(1)) leidas.Insertar(*nombre);
    });
    if (!st) return st;
    std::lock_guard lock(mu_);
    ++lecturas_;
    // A table found missing while the statement ran may be listed: the catalogue is read again next time.
    if (generacion != generacion_) return plataforma::Ok();
    nombres_ = std::move(leidas);
    leido_ = true;
    return plataforma::Ok();
  }

  bool Contiene(std::string_view name) {
    std::lock_guard lock(mu_);
    return nombres_.Contiene(name);
  }
  void Anotar(std::string_view name) {
    std::lock_guard lock(mu_);
    nombres_.Insertar(name);
  }
  // Everything is forgotten, not only the missing table: until the catalogue is read again, no table is
  // taken to exist on the word of a list that has proved out of date.
  void Olvidar() {
    std::lock_guard lock(mu_);
    nombres_ = NombresDeTablas(nombres_.comparacion());
    leido_ = false;
    ++generacion_;
  }
  size_t Cuenta() {
    std::lock_guard lock(mu_);
    return nombres_.size();
  }
  EstadoTablasHistorico Estado() {
    std::lock_guard lock(mu_);
    return {lecturas_, nombres_.size(), nombres_.Bytes()};
  }
  void Reiniciar() {
    std::lock_guard lock(mu_);
    nombres_ = NombresDeTablas();
    leido_ = false;
    ++generacion_;
    lecturas_ = 0;
  }

 private:
  std::mutex lecturaMu_;  // one catalogue read at a time
  std::mutex mu_;
  NombresDeTablas nombres_;
  bool leido_ = false;
  uint64_t generacion_ = 0;  // counts the times the known tables were forgotten
  uint64_t lecturas_ = 0;
};

TablasConocidas& conocidas() {
  static TablasConocidas tablas;
  return tablas;
}

}  // namespace

plataforma::Status AsegurarTablaHistorico(const plataforma::DB& db, std::string_view tableName) {
  if (conocidas().Contiene(tableName)) return plataforma::Ok();
  // A catalogue that cannot be read costs this table its CREATE TABLE IF NOT EXISTS, as if it were missing;
  // the statement's own failure, if any, is what the caller hears about.
  if (conocidas().LeerSiHaceFalta(db) && conocidas().Contiene(tableName)) return plataforma::Ok();
  auto st = CrearTablaSiNoExiste(*db, tableName);
  if (st) conocidas().Anotar(tableName);
  return st;
}

void OlvidarSiFalta(const plataforma::Error& error) {
  if (plataforma::TablaInexistente(error)) conocidas().Olvidar();
}

plataforma::Result<size_t> ContarTablasHistorico(const plataforma::DB& db) {
  if (auto st = conocidas().LeerSiHaceFalta(db); !st) return plataforma::Fail(std::move(st.error()));
  return conocidas().Cuenta();
}

EstadoTablasHistorico LeerEstadoTablasHistorico() { return conocidas().Estado(); }

void OlvidarTablasHistorico() { conocidas().Reiniciar(); }

}  // namespace helper
