#include "plataforma/memoria.hpp"

#include <malloc.h>

namespace plataforma {

void DevolverBloquesGrandes() {
  // Setting the threshold also turns off its dynamic rise. The trim threshold follows the same reasoning:
  // the top of a heap above it is given back at once.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kBloqueGrande));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kBloqueGrande));
}

}  // namespace plataforma
