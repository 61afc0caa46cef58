/*
 * Weighs the destination server's buffer pool against the number of history tables and logs a
 * warning when it is too small. The sizing functions are pure arithmetic on a table count;
 * AvisarDimensionDelServidor does the reading, and passes both figures to AvisosDeDimension only
 * once both are known.
 */
#include "servicio/dimension_servidor.hpp"

#include <fmt/format.h>

#include "helper/tablas_historico.hpp"
#include "plataforma/log.hpp"

namespace servicio {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kKiB = uint64_t{1} << 10;
constexpr uint64_t kPorTabla = 128 * kKiB;
constexpr uint64_t kResto = 256 * kMiB;
constexpr uint64_t kPaso = 128 * kMiB;  // the server's default innodb_buffer_pool_chunk_size

uint64_t enMiB(uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

}  // namespace

// Rounds up to whole steps: 1000 tables need 256 + 125 = 381 MiB, which gives 384 MiB.
uint64_t BufferPoolRecomendado(size_t tablas) {
  const uint64_t bytes = kResto + tablas * kPorTabla;
  return (bytes + kPaso - 1) / kPaso * kPaso;
}

uint64_t BufferPoolMinimo(size_t tablas) { return tablas * kPorTabla / 2; }

std::vector<std::string> AvisosDeDimension(const AjustesServidor& ajustes, size_t tablas) {
  std::vector<std::string> avisos;
  // Strictly less: a 128 MiB pool passes with 2048 tables (64 KiB each) and warns from 2049.
  if (ajustes.bufferPool < BufferPoolMinimo(tablas)) {
    avisos.push_back(fmt::format(
        "innodb_buffer_pool_size es {} MiB para {} tablas de historial; con menos de {} MiB la mayoría de los "
        "mensajes leen de disco las páginas de su tabla: súbalo a {} MiB (innodb_buffer_pool_size = {}M)",
        enMiB(ajustes.bufferPool), tablas, enMiB(BufferPoolMinimo(tablas)), enMiB(BufferPoolRecomendado(tablas)),
        enMiB(BufferPoolRecomendado(tablas))));
  }
  return avisos;
}

void AvisarDimensionDelServidor(const plataforma::DB& dst, helper::TablasHistorico& tablas) {
  auto fila = dst->QueryRow(kAjustesServidor);
  if (!fila) return;
  auto bufferPool = fila->Int(0);
  // A negative value cast to unsigned would pass as a huge pool.
  if (!bufferPool || *bufferPool < 0) return;
  auto cuantas = tablas.Contar(dst);
  if (!cuantas) return;
  for (const auto& aviso : AvisosDeDimension({static_cast<uint64_t>(*bufferPool)}, *cuantas)) {
    plataforma::LogAvisof("Configuración: {}", aviso);
  }
}

}  // namespace servicio
