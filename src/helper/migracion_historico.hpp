// The upgrade of history tables created before they carried the unique nro_mensaje key: finds the LOG_%
// tables of the destination database without a unique key on Reporte_NroMensaje alone, reports their rows
// whose message number is not canonical decimal text and the numbers they hold more than once, and makes
// the key unique online (adding it, or replacing the plain nro_mensaje key). A table that holds a number
// more than once is left as it is: which of the rows to keep is the operator's decision. It never changes
// a row, and never locks a table against writes: a table the server cannot alter online fails instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plataforma/db.hpp"
#include "plataforma/error.hpp"

namespace helper {

// A history table of the connection's default database, with the server's estimate of its rows.
struct TablaHistorico {
  std::string nombre;
  uint64_t filasEstimadas = 0;
};

// Every base table named LOG_<something> in the default database, by name.
plataforma::Result<std::vector<TablaHistorico>> ListarTablasHistorico(const plataforma::DB& db);

struct MigracionTabla {
  enum class Resultado {
    YaTeniaClave,     // a unique key on Reporte_NroMensaje alone is there: nothing read, nothing changed
    ClaveAgregada,    // the rows were checked and the unique key added (the table had no nro_mensaje key)
    ClaveHechaUnica,  // the rows were checked and the plain nro_mensaje key replaced by the unique one
    Repetidos,        // the table holds a message number more than once: left as it is
    SoloRevisada,     // the rows were checked; the unique key is missing and was not added (a check-only run)
    SinColumna,       // no Reporte_NroMensaje column: not a history table of this service
    Fallo,
  };
  Resultado resultado = Resultado::Fallo;
  uint64_t filas = 0;         // rows read by the check
  uint64_t noCanonicas = 0;   // of them, message numbers the duplicate check cannot find
  std::vector<std::string> ejemplos;  // a few of those, as "IdReporte <n>: '<text>'"
  uint64_t numerosRepetidos = 0;      // message numbers stored in more than one row
  uint64_t filasRepetidas = 0;        // the rows beyond the first of each such number
  std::vector<std::string> ejemplosRepetidos;  // a few of those numbers, as "'<text>' x<rows> (IdReporte <ids>)"
  double segundos = 0;        // time the key took to build
  plataforma::Error error;    // when Fallo
};

// Upgrades one table: a second call on the same table finds the unique key and does nothing. With
// soloRevisar the rows are checked and nothing is altered.
MigracionTabla MigrarTablaHistorico(const plataforma::DB& db, const std::string& tabla, bool soloRevisar);

}  // namespace helper
