// One process-wide set of ensured table names behind its own mutex; device groups on several threads
// consult it at once. It grows by one short name per device seen.
#include "helper/tablas_historico.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

#include "helper/historico.hpp"
#include "plataforma/numeros_de_error.hpp"

namespace helper {

namespace {

class TablasAseguradas {
 public:
  bool Contiene(std::string_view name) {
    std::lock_guard lock(mu_);
    return names_.contains(std::string(name));
  }
  void Anotar(std::string_view name) {
    std::lock_guard lock(mu_);
    names_.emplace(name);
  }
  void Olvidar(std::string_view name) {
    std::lock_guard lock(mu_);
    names_.erase(std::string(name));
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> names_;
};

TablasAseguradas& aseguradas() {
  static TablasAseguradas tablas;
  return tablas;
}

}  // namespace

plataforma::Status AsegurarTablaHistorico(const plataforma::DB& db, std::string_view tableName) {
  if (aseguradas().Contiene(tableName)) return plataforma::Ok();
  auto st = CrearTablaSiNoExiste(*db, tableName);
  if (st) aseguradas().Anotar(tableName);
  return st;
}

void OlvidarSiFalta(std::string_view tableName, const plataforma::Error& error) {
  if (plataforma::TablaInexistente(error)) aseguradas().Olvidar(tableName);
}

}  // namespace helper
