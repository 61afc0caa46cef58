// The destination server's settings weighed against the fleet it holds: at start-up, one "Configuración:"
// warning line for each setting that is far too small for the number of history tables, naming the value
// to set. It reads the settings and the catalogue once, changes nothing, and never stops the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "helper/tablas_historico.hpp"
#include "plataforma/db.hpp"

namespace servicio {

// The settings the check weighs, as the server reports them.
struct AjustesServidor {
  uint64_t bufferPool = 0;  // innodb_buffer_pool_size, in bytes
};

// The settings' statement: one row.
inline constexpr std::string_view kAjustesServidor = "SELECT @@innodb_buffer_pool_size";

// The buffer pool that keeps, for every history table, the pages a message of its device touches (one of
// each of its seven indexes, with room to spare: 128 KiB a table), and 256 MiB for everything else; in
// whole 128 MiB, as the server sizes its pool. docs/sizing.md measures it.
uint64_t BufferPoolRecomendado(size_t tablas);
// Below this a message of most devices reads its table's pages from the disk: half of what the history
// tables' pages take (64 KiB a table).
uint64_t BufferPoolMinimo(size_t tablas);

// One text per setting far too small for `tablas` history tables, without the "Configuración: " prefix;
// none when every setting will do.
std::vector<std::string> AvisosDeDimension(const AjustesServidor& ajustes, size_t tablas);

// Reads the settings and the number of history tables (through `tablas`, whose catalogue read the first
// batch then uses) on `dst` and logs each text as one warning line "Configuración: ...". Nothing is logged
// when they cannot be read: the check is advice, and the service goes on either way.
void AvisarDimensionDelServidor(const plataforma::DB& dst, helper::TablasHistorico& tablas);

}  // namespace servicio
