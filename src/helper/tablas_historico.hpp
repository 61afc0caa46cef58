// The history tables this process has already ensured. A device's table is created (if missing) once in
// the process's lifetime instead of once per pass; a statement that finds it missing forgets it, so the
// next pass creates it again.
#pragma once

#include <string_view>

#include "plataforma/db.hpp"
#include "plataforma/error.hpp"

namespace helper {

// CrearTablaSiNoExiste (it logs nothing), unless this process ensured the table before and has not
// forgotten it since.
plataforma::Status AsegurarTablaHistorico(const plataforma::DB& db, std::string_view tableName);

// After a statement on the table failed with `error`: a missing table (1146) is ensured again next time.
void OlvidarSiFalta(std::string_view tableName, const plataforma::Error& error);

}  // namespace helper
