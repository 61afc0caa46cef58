#include "servicio/comando_operador.hpp"

#include <filesystem>
#include <span>

#include "plataforma/dotenv.hpp"

namespace servicio {

AjustesDelComando CargarAjustesDelComando(const std::string& nombrado, std::string_view archivoDelServicio) {
  AjustesDelComando out;
  std::error_code ec;
  const auto aqui = std::filesystem::current_path(ec);
  const std::string candidatos[] = {std::string(archivoDelServicio), ec ? ".env" : (aqui / ".env").string()};
  for (const std::string& ruta : nombrado.empty() ? std::span<const std::string>(candidatos)
                                                  : std::span<const std::string>(&nombrado, 1)) {
    auto cargado = plataforma::LoadDotEnv(ruta);
    if (cargado) {
      out.leido = ruta;
      return out;
    }
    if (cargado.error().kind != plataforma::ErrorKind::NotFound || !nombrado.empty()) {
      out.error = cargado.error().message;
      return out;
    }
  }
  return out;
}

std::vector<std::string> AjustesFaltantes(const DBConfig& cfg) {
  std::vector<std::string> faltan;
  const std::pair<std::string_view, const std::string*> requeridos[] = {
      {"HOST", &cfg.Host}, {"USER", &cfg.User}, {"NAME", &cfg.Database}};
  for (const auto& [ajuste, valor] : requeridos) {
    if (valor->empty()) faltan.push_back(fmt::format("{}_DB_{}", cfg.Prefijo, ajuste));
  }
  return faltan;
}

}  // namespace servicio
