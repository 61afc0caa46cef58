// Which history tables exist, so that a device's table is created only when it is missing. The catalogue is
// one object that the service makes at start-up and hands to every batch: it reads the destination
// database's catalogue once, the first time it needs it, and remembers the tables it lists and those made
// since. Statements on history tables run through it (SentenciasHistorico), and one that finds a table
// missing (1146) makes it read the catalogue again at the next need. A table that exists is never sent a
// CREATE TABLE: on a Galera cluster each one, even for an existing table, is a cluster-wide ordered schema
// change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "helper/nombres_tablas.hpp"
#include "plataforma/db.hpp"
#include "plataforma/error.hpp"

namespace helper {

// The destination database's history tables, with the server's lower_case_table_names on every row (so
// that one statement tells both). Only the name column is read: the server lists the names from its files
// without opening a table.
inline constexpr std::string_view kCatalogoTablasHistorico =
    "SELECT @@lower_case_table_names, TABLE_NAME FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME LIKE 'LOG!_%' ESCAPE '!'";

// What the catalogue knows, for tests and measurements.
struct EstadoTablasHistorico {
  uint64_t lecturasCatalogo = 0;  // catalogue reads that succeeded since it was made
  size_t conocidas = 0;           // tables known to exist now
  size_t bytes = 0;               // the memory the known names take
};

// Device groups on several threads ask it at once: every operation is whole. The catalogue's statement runs
// outside the lock that guards the names, one reader at a time, so a worker that only asks about a known
// table never waits for a read.
class TablasHistorico {
 public:
  // CrearTablaSiNoExiste (it logs nothing), unless the table is known to exist: listed by the catalogue, or
  // ensured since. The catalogue is read first when it has not been read yet, or when a table was found
  // missing since; when it cannot be read, the table is created as if it were missing.
  plataforma::Status Asegurar(const plataforma::DB& db, std::string_view tableName);

  // How many history tables the catalogue lists, read now unless it has been read and nothing was found
  // missing since.
  plataforma::Result<size_t> Contar(const plataforma::DB& db);

  EstadoTablasHistorico Estado() const;

 private:
  friend class SentenciasHistorico;

  plataforma::Status leerSiHaceFalta(const plataforma::DB& db);
  // After a statement on history tables failed with `error`: a missing table (1146) makes the catalogue be
  // read again before the next table is ensured. Everything is forgotten, whichever table was missing: until
  // the catalogue is read again, no table is taken to exist on the word of a list that has proved out of date.
  void olvidarSiFalta(const plataforma::Error& error);

  std::mutex lecturaMu_;  // one catalogue read at a time
  mutable std::mutex mu_;
  NombresDeTablas nombres_;
  bool leido_ = false;
  uint64_t generacion_ = 0;  // counts the times the known tables were forgotten
  uint64_t lecturas_ = 0;
};

// Statements on history tables, run on `db`: the one place where a statement that finds a table missing
// tells the catalogue. Its failures are passed on as they are.
class SentenciasHistorico : public plataforma::Sentencias {
 public:
  SentenciasHistorico(plataforma::Sentencias& db, TablasHistorico& tablas) : db_(db), tablas_(tablas) {}

  plataforma::Result<plataforma::ExecResult> Exec(std::string_view sql, std::span<const plataforma::Value> params) override;
  plataforma::Result<std::vector<plataforma::Row>> Query(std::string_view sql,
                                                         std::span<const plataforma::Value> params) override;
  plataforma::Result<plataforma::Row> QueryRow(std::string_view sql, std::span<const plataforma::Value> params) override;

 private:
  template <class T>
  T vigilar(T resultado) {
    if (!resultado) tablas_.olvidarSiFalta(resultado.error());
    return resultado;
  }

  plataforma::Sentencias& db_;
  TablasHistorico& tablas_;
};

}  // namespace helper
