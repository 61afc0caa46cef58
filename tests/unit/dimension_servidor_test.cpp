// The start-up check of the destination server's buffer pool against the number of history tables: a
// warning only when the pool is far too small (under 64 KiB a table), naming the setting and a value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servicio/dimension_servidor.hpp"

namespace {

using servicio::AjustesServidor;
using servicio::AvisosDeDimension;
using servicio::BufferPoolMinimo;
using servicio::BufferPoolRecomendado;

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(DimensionServidor, OnlyAFarTooSmallBufferPoolIsWarnedAboutWithTheValueToSet) {
  struct Case {
    uint64_t bufferPool;
    size_t tablas;
    std::vector<std::string> avisos;
  };
  const Case cases[] = {
      {128 * kMiB, 50000,
       {"innodb_buffer_pool_size es 128 MiB para 50000 tablas de historial; con menos de 3125 MiB la mayoría de "
        "los mensajes leen de disco las páginas de su tabla: súbalo a 6528 MiB (innodb_buffer_pool_size = 6528M)"}},
      {3125 * kMiB - 1, 50000,
       {"innodb_buffer_pool_size es 3125 MiB para 50000 tablas de historial; con menos de 3125 MiB la mayoría de "
        "los mensajes leen de disco las páginas de su tabla: súbalo a 6528 MiB (innodb_buffer_pool_size = 6528M)"}},
      {3125 * kMiB, 50000, {}},  // half of what the tables' pages take: small, not far too small
      {6528 * kMiB, 50000, {}},
      {128 * kMiB, 2048, {}},    // the server's default pool holds up to 2,048 tables' pages at 64 KiB
      {128 * kMiB, 2049,
       {"innodb_buffer_pool_size es 128 MiB para 2049 tablas de historial; con menos de 129 MiB la mayoría de los "
        "mensajes leen de disco las páginas de su tabla: súbalo a 640 MiB (innodb_buffer_pool_size = 640M)"}},
      {128 * kMiB, 0, {}},
      {16 * kMiB, 200, {}},
      {0, 1, {"innodb_buffer_pool_size es 0 MiB para 1 tablas de historial; con menos de 1 MiB la mayoría de los "
              "mensajes leen de disco las páginas de su tabla: súbalo a 384 MiB (innodb_buffer_pool_size = 384M)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AvisosDeDimension(AjustesServidor{c.bufferPool}, c.tablas), c.avisos)
        << c.bufferPool << " bytes, " << c.tablas << " tables";
  }
}

TEST(DimensionServidor, TheRecommendedPoolHoldsEveryTablesPagesAndTheRestInWholeChunks) {
  struct Case {
    size_t tablas;
    uint64_t recomendadoMiB;
  };
  const Case cases[] = {{0, 256}, {1, 384}, {1024, 384}, {1025, 512}, {50000, 6528}, {200000, 25344}};
  for (const Case& c : cases) {
    EXPECT_EQ(BufferPoolRecomendado(c.tablas), c.recomendadoMiB * kMiB) << c.tablas;
    EXPECT_EQ(BufferPoolRecomendado(c.tablas) % (128 * kMiB), 0u);
    EXPECT_GE(BufferPoolRecomendado(c.tablas), 2 * BufferPoolMinimo(c.tablas)) << c.tablas;
  }
}

}  // namespace
