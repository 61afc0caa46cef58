// Which history tables exist, so that a device's table is created only when it is missing. The process
// reads the destination database's catalogue once, the first time it needs it, and remembers the tables
// it lists and those it creates since; a statement that finds a table missing (1146) makes it read the
// catalogue again at the next need. A table that exists is never sent a CREATE TABLE: on a Galera cluster
// each one, even for an existing table, is a cluster-wide ordered schema change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plataforma/db.hpp"
#include "plataforma/error.hpp"

namespace helper {

// The destination database's history tables, with the server's lower_case_table_names on every row (so
// that one statement tells both). Only the name column is read: the server lists the names from its files
// without opening a table.
inline constexpr std::string_view kCatalogoTablasHistorico =
    "SELECT @@lower_case_table_names, TABLE_NAME FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME LIKE 'LOG!_%' ESCAPE '!'";

// CrearTablaSiNoExiste (it logs nothing), unless the table is known to exist: listed by the catalogue, or
// ensured by this process since. The catalogue is read first when it has not been read yet, or when a
// table was found missing since; when it cannot be read, the table is created as if it were missing.
plataforma::Status AsegurarTablaHistorico(const plataforma::DB& db, std::string_view tableName);

// After a statement on history tables failed with `error`: a missing table (1146) makes the catalogue be
// read again before the next table is ensured, and that table created if the catalogue does not list it.
// The whole list is forgotten, whichever table was missing, so the failed statement's tables need not be
// named.
void OlvidarSiFalta(const plataforma::Error& error);

// How many history tables the catalogue lists, read now unless it has been read and nothing was found
// missing since.
plataforma::Result<size_t> ContarTablasHistorico(const plataforma::DB& db);

// What the process knows, for tests and measurements.
struct EstadoTablasHistorico {
  uint64_t lecturasCatalogo = 0;  // catalogue reads that succeeded since the start (or the last reset)
  size_t conocidas = 0;           // tables known to exist now
  size_t bytes = 0;               // the memory the known names take
};
EstadoTablasHistorico LeerEstadoTablasHistorico();

// Forgets every table and the catalogue, as a process that has just started: for tests whose fixture drops
// the history tables, and for those that play a restart.
void OlvidarTablasHistorico();

}  // namespace helper
