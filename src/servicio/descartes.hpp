// The operator's side of the rows the service cannot process: each pending queue row checked again as the
// service checks it before writing, and the dead-letter table beside the queue (<queue>_descartes) that
// rows are moved to and back from, each move one transaction that copies the row before it deletes it.
// The operator's command filas-retenidas runs these; the service never does: it never moves a row.
//
// What a check can tell without the service's memory: a NULL json_data, a text longer than
// MAX_JSON_BYTES, a text the service's own decoder refuses, an ident whose history table name the
// destination server refuses, and a GPS time outside the years 1 to 9999 (which no statement can bind).
// What it cannot: a value the destination refused for a reason of its own (a column's type or size), and a
// failure the service did not know and met three times; such a row passes every check and is only found by
// its id in the service's log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/db.hpp"

namespace servicio {

// Why a row cannot be processed, as a check of the row finds it; Elegida for a row the operator chose
// although no check finds anything wrong with it.
enum class Motivo { Nulo, Largo, Ilegible, NombreDeTabla, FechaGps, Elegida };
// The reason's name, as the command takes it and as the dead-letter table's `motivo` starts:
// "null", "too-long", "undecodable", "table-name", "gps-time", "chosen".
std::string_view NombreMotivo(Motivo m);
std::optional<Motivo> MotivoDeNombre(std::string_view nombre);
// Every reason a check can find, in the order the service meets them.
inline constexpr Motivo kMotivosRevisables[] = {Motivo::Nulo, Motivo::Largo, Motivo::Ilegible, Motivo::NombreDeTabla,
                                                Motivo::FechaGps};

// The first bytes of json_data a listing shows.
inline constexpr size_t kBytesDeMuestra = 60;

struct FilaRevisada {
  int64_t id = 0;
  std::optional<int64_t> largo;  // LENGTH(json_data); none for NULL
  std::string muestra;           // the first kBytesDeMuestra bytes, and how many more there are
  std::string ident;             // the device, when the text decodes
  std::optional<Motivo> motivo;  // none: no check finds anything wrong with it
  std::string detalle;           // what the check found, in the words of the decoder, the client or the server

  // "undecodable: <detail>", as the dead-letter table keeps it; "chosen: ..." for a row without a reason.
  std::string MotivoCompleto() const;
};

struct ReglasDeRevision {
  size_t maxJsonBytes = 0;
  // The destination server's answer to a history table's name: its refusal, or none when it takes the name.
  // Empty when the destination cannot be asked: the check is then skipped.
  std::function<std::optional<std::string>(const std::string& tabla)> nombreRechazado;
};

// The checks of one row, given its length and its text (none when it was not read: NULL or too long).
void RevisarFila(FilaRevisada& fila, const std::optional<std::string>& texto, const ReglasDeRevision& reglas);

// Every pending row of `cola` (proceso_parseado = 0), in id order, checked and handed to `cada`: lengths
// first, from the flag's index and without the texts, then the texts within the limit, a hundred rows and
// at most 16 MiB at a time.
plataforma::Status RevisarPendientes(const plataforma::DB& src, const std::string& cola, const ReglasDeRevision& reglas,
                                     const std::function<void(const FilaRevisada&)>& cada);
// The same for the chosen rows that are pending; the others are not handed.
plataforma::Status RevisarIds(const plataforma::DB& src, const std::string& cola, const std::vector<int64_t>& ids,
                              const ReglasDeRevision& reglas, const std::function<void(const FilaRevisada&)>& cada);

// The destination's answer to a history table's name, asked with a statement that reads nothing: the
// server's refusal of the name (1059, 1103), or none when it takes it (the table may not exist yet).
// Another failure says nothing about the name: it is returned as an error.
plataforma::Result<std::optional<std::string>> NombreDeTablaRechazado(const plataforma::DB& dst, const std::string& tabla);

// <queue>_descartes.
std::string TablaDescartes(std::string_view cola);

// Makes the dead-letter table when it is not there: the queue's columns and keys (CREATE TABLE ... LIKE),
// then `motivo` (TEXT) and `descartada` (DATETIME, the server's NOW()). A table that lacks a column of the
// queue is an error naming it.
plataforma::Status AsegurarDescartes(const plataforma::DB& src, const std::string& cola);

enum class Movida {
  Hecha,
  NoEsta,       // not in the table it was to leave (a queue row no longer pending, or gone)
  YaEstaAlla,   // the other table already holds a row with its id: nothing was moved
};

// Moves a pending queue row to the dead-letter table with its reason, in one transaction: the row is
// locked, copied, and deleted only once the copy is there. The dead-letter table must exist.
plataforma::Result<Movida> Descartar(const plataforma::DB& src, const std::string& cola, int64_t id,
                                     const std::string& motivo);
// Moves a row of the dead-letter table back into the queue as it was (same id, same columns), in one
// transaction, copied before it is deleted.
plataforma::Result<Movida> Devolver(const plataforma::DB& src, const std::string& cola, int64_t id);

struct FilaDescartada {
  int64_t id = 0;
  std::string muestra;
  std::string ident;
  std::string motivo;
  std::string descartada;  // the server's time of the move
};
// The rows of the dead-letter table, by id; none when the table does not exist yet.
plataforma::Result<std::vector<FilaDescartada>> ListarDescartes(const plataforma::DB& src, const std::string& cola);

}  // namespace servicio
