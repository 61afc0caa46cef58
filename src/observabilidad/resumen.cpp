#include "observabilidad/resumen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "plataforma/log.hpp"

namespace observabilidad {

namespace {

std::string contar(uint64_t n, std::string_view palabra) {
  return fmt::format("{} {}{}", n, palabra, n == 1 ? "" : "s");
}

// The process's summary, behind its mutex: the poll loop is its only caller, but nothing says it must stay so.
struct ResumenDelProceso {
  std::mutex mu;
  Resumen resumen;
};

ResumenDelProceso& delProceso() {
  static ResumenDelProceso r;
  return r;
}

}  // namespace

std::optional<std::string> Resumen::Pasada(const Lectura& l, std::string_view tabla, Instante ahora) {
  if (!desde_) {
    // The first pass has already run: its messages belong to the first minute, whose counts start at 0.
    desde_ = ahora;
    return std::nullopt;
  }
  if (ahora - *desde_ < kIntervaloResumen) return std::nullopt;
  const Instante desde = *desde_;
  const uint64_t almacenados = l.mensajes[static_cast<size_t>(Resultado::Almacenado)];
  const uint64_t duplicados = l.mensajes[static_cast<size_t>(Resultado::Duplicado)];
  const uint64_t nuevos = almacenados - almacenados_;
  const uint64_t repetidos = duplicados - duplicados_;
  desde_ = ahora;
  almacenados_ = almacenados;
  duplicados_ = duplicados;

  // Rows held back alone are no reason for a line: they stay until someone mends or moves them, and the
  // summary of the rows held back already says them, once and then only when their number changes.
  if (nuevos == 0 && repetidos == 0 && l.colaPendientes <= 0) return std::nullopt;
  const int64_t retenidas = std::max<int64_t>(0, l.filasRetenidas);
  const auto minutos = std::chrono::duration_cast<std::chrono::minutes>(ahora - desde).count();
  const std::string tramo =
      minutos < 2 ? std::string("del último minuto") : fmt::format("de los últimos {} minutos", minutos);
  const std::string pendientes =
      l.colaPendientes < 0 ? std::string("pendientes sin contar")
                           : contar(static_cast<uint64_t>(l.colaPendientes), "pendiente");
  return fmt::format("Resumen {}: {}, {}, {}, {} en {}", tramo, contar(nuevos, "almacenado"),
                     contar(repetidos, "duplicado"), contar(static_cast<uint64_t>(retenidas), "retenido"), pendientes,
                     tabla);
}

void ResumirMinuto(std::string_view tabla) {
  if (plataforma::LogInformativo()) return;
  auto& r = delProceso();
  std::optional<std::string> linea;
  {
    std::lock_guard lock(r.mu);
    linea = r.resumen.Pasada(Leer(), tabla, std::chrono::steady_clock::now());
  }
  if (linea) plataforma::LogEstadof("{}", *linea);
}

}  // namespace observabilidad
