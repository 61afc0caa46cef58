// The catalogue of history tables: the names known to exist behind their own mutex, and the one reader of
// the destination's catalogue.
#include "helper/tablas_historico.hpp"

#include <utility>

#include "helper/historico.hpp"
#include "plataforma/numeros_de_error.hpp"

namespace helper {

plataforma::Status TablasHistorico::leerSiHaceFalta(const plataforma::DB& db) {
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

void TablasHistorico::olvidarSiFalta(const plataforma::Error& error) {
  if (!plataforma::TablaInexistente(error)) return;
  std::lock_guard lock(mu_);
  nombres_ = NombresDeTablas(nombres_.comparacion());
  leido_ = false;
  ++generacion_;
}

plataforma::Status TablasHistorico::Asegurar(const plataforma::DB& db, std::string_view tableName) {
  auto conocida = [&] {
    std::lock_guard lock(mu_);
    return nombres_.Contiene(tableName);
  };
  if (conocida()) return plataforma::Ok();
  // A catalogue that cannot be read costs this table its CREATE TABLE IF NOT EXISTS, as if it were missing;
  // the statement's own failure, if any, is what the caller hears about.
  if (leerSiHaceFalta(db) && conocida()) return plataforma::Ok();
  auto st = CrearTablaSiNoExiste(*db, tableName);
  if (st) {
    std::lock_guard lock(mu_);
    nombres_.Insertar(tableName);
  }
  return st;
}

plataforma::Result<size_t> TablasHistorico::Contar(const plataforma::DB& db) {
  if (auto st = leerSiHaceFalta(db); !st) return plataforma::Fail(std::move(st.error()));
  std::lock_guard lock(mu_);
  return nombres_.size();
}

EstadoTablasHistorico TablasHistorico::Estado() const {
  std::lock_guard lock(mu_);
  return {lecturas_, nombres_.size(), nombres_.Bytes()};
}

plataforma::Result<plataforma::ExecResult> SentenciasHistorico::Exec(std::string_view sql,
                                                                     std::span<const plataforma::Value> params) {
  return vigilar(db_.Exec(sql, params));
}

plataforma::Result<std::vector<plataforma::Row>> SentenciasHistorico::Query(std::string_view sql,
                                                                            std::span<const plataforma::Value> params) {
  return vigilar(db_.Query(sql, params));
}

plataforma::Result<plataforma::Row> SentenciasHistorico::QueryRow(std::string_view sql,
                                                                  std::span<const plataforma::Value> params) {
  return vigilar(db_.QueryRow(sql, params));
}

}  // namespace helper
