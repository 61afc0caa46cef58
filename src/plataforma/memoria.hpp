// How the process's allocator treats large blocks. A message's text and the statements that carry it are
// blocks of up to MAX_JSON_BYTES and more; glibc's malloc would keep them in its per-thread heaps once
// freed (its threshold for mapping a block on its own rises with every large block freed, up to 32 MiB),
// so that each device worker's heap held on to as much as its largest message: the memory grew with the
// workers and never went back. Large blocks are mapped on their own instead, and given back when freed.
#pragma once

#include <cstddef>

namespace plataforma {

// Blocks of at least this size are mapped on their own and returned to the system when freed: far above
// what a real message (a few kilobytes) or a batch's statements need, so the common path never pays for it.
inline constexpr size_t kBloqueGrande = size_t{1} << 20;

// Fixes the allocator's threshold at kBloqueGrande; called once, before any thread starts.
void DevolverBloquesGrandes();

}  // namespace plataforma
