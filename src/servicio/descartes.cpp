/*
 * Finds the pending queue rows whose message fails a check, and moves rows between the queue and a
 * dead-letter table beside it. A review reads lengths and first characters, fetches only the texts
 * within the size limit, and passes every row through RevisarFila to the caller's callback. Moves
 * both ways share one transaction helper, mover, fed with different statements by Descartar and
 * Devolver. AsegurarDescartes has to have succeeded before Descartar, whose copy names the columns
 * it adds. Nothing is kept in memory between calls: the two tables hold the state.
 */
#include "servicio/descartes.hpp"

#include <algorithm>
#include <ctime>
#include <span>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "modelos/flespi_data.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "plataforma/value.hpp"
#include "servicio/lote.hpp"
#include "servicio/registro.hpp"

namespace servicio {

using plataforma::Value;

namespace {

// 1. The pending rows' lengths and first characters, from the flag's index, a page at a time.
constexpr std::string_view kPendientes =
    "SELECT id, LENGTH(json_data), LEFT(json_data, 60) FROM {} WHERE proceso_parseado = 0 AND id > ? "
    "ORDER BY id LIMIT 1000";
// Must equal the LIMIT written in kPendientes, because a page shorter than this is how
// RevisarPendientes knows it reached the end. With a LIMIT of 500 and this still 1000, the first
// full page would look like the last and the rest of the queue would go unread.
constexpr int64_t kPagina = 1000;
// The same for one chosen row.
constexpr std::string_view kPendiente =
    "SELECT id, LENGTH(json_data), LEFT(json_data, 60) FROM {} WHERE proceso_parseado = 0 AND id = ?";
// 2. The texts within the limit, kTamanoLote ids a statement (unused places NULL, so that it is always the
// same prepared statement).
constexpr std::string_view kTextos = "SELECT id, json_data FROM {} WHERE id IN ({})";
// A history table's name as the server takes it, reading nothing.
constexpr std::string_view kProbarNombre = "SELECT 1 FROM {} LIMIT 0";

// The dead-letter table.
constexpr std::string_view kColumnas =
    "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
    "ORDER BY ORDINAL_POSITION";
// LIKE copies the queue's columns and its indexes, so a unique key on id comes along and a second
// copy of the same id is refused. IF NOT EXISTS lets AsegurarDescartes run again over a table
// already made.
constexpr std::string_view kCrear = "CREATE TABLE IF NOT EXISTS {} LIKE {}";
constexpr std::string_view kAgregarMotivo = "ALTER TABLE {} ADD COLUMN motivo TEXT NOT NULL";
constexpr std::string_view kAgregarDescartada = "ALTER TABLE {} ADD COLUMN descartada DATETIME NOT NULL";
// A move: the row locked where it is, copied, then deleted; the transaction commits only when each
// statement touched exactly that one row.
constexpr std::string_view kBloquearPendiente = "SELECT id FROM {} WHERE id = ? AND proceso_parseado = 0 FOR UPDATE";
// The columns are named on both sides because the target has two more than the queue, and need not
// have them in the same order. The reason is the first parameter and the id the second, the order
// in which Descartar builds them.
constexpr std::string_view kCopiarADescartes =
    "INSERT INTO {} ({}, motivo, descartada) SELECT {}, ?, NOW() FROM {} WHERE id = ? AND proceso_parseado = 0";
constexpr std::string_view kBorrarPendiente = "DELETE FROM {} WHERE id = ? AND proceso_parseado = 0";
// Taken from the dead-letter table, where the id alone picks the row: the processed flag plays no
// part on the way back.
constexpr std::string_view kBloquear = "SELECT id FROM {} WHERE id = ? FOR UPDATE";
// Naming only the queue's columns leaves motivo and descartada behind, and the row returns under
// the id it had.
constexpr std::string_view kCopiarALaCola = "INSERT INTO {} ({}) SELECT {} FROM {} WHERE id = ?";
constexpr std::string_view kBorrar = "DELETE FROM {} WHERE id = ?";
constexpr std::string_view kListarDescartes =
    "SELECT id, LENGTH(json_data), LEFT(json_data, 60), json_data, motivo, descartada FROM {} ORDER BY id";

constexpr unsigned kClaveDuplicada = 1062;  // ER_DUP_ENTRY
constexpr size_t kBytesPorLectura = size_t{16} << 20;

// The first bytes of a text, cut at a character, and how many more the whole text has.
std::string muestra(const std::optional<std::string>& inicio, std::optional<int64_t> largo) {
  // A NULL text is shown as the word NULL, which sets it apart from an empty one, shown as
  // nothing.
  if (!inicio || !largo) return "NULL";
  // LEFT counts characters but the limit here is in bytes, so the cut may land inside a character.
  // The loop steps back over UTF-8 continuation bytes (10xxxxxx): a cut before the second byte of
  // "ñ" (C3 B1) sees B1, moves back to C3 and stops, leaving the whole letter out. When the text
  // fits, corte equals its size and the loop never indexes past the end.
  size_t corte = std::min(inicio->size(), kBytesDeMuestra);
  while (corte > 0 && corte < inicio->size() && (static_cast<unsigned char>((*inicio)[corte]) & 0xC0) == 0x80) --corte;
  std::string out = inicio->substr(0, corte);
  // `largo` is the byte length of the whole stored text, not of the part fetched: 500 bytes cut at
  // 58 give "…(+442 bytes)".
  if (static_cast<size_t>(*largo) > corte) out += fmt::format("…(+{} bytes)", static_cast<size_t>(*largo) - corte);
  return out;
}

// The number of places is fixed at kTamanoLote, however few ids there are; revisarTandas fills the
// rest. For a size of 3 it would give "?, ?, ?".
std::string listaIds() {
  std::string out;
  for (int i = 0; i < kTamanoLote; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// A row of statement 1 (or of the single-row form): id, length, first characters.
plataforma::Result<FilaRevisada> leerPendiente(const plataforma::Row& row) {
  auto id = row.Int(0);
  if (!id) return plataforma::Fail(std::move(id.error()));
  FilaRevisada f;
  f.id = *id;
  // A NULL length means a NULL json_data. `largo` then stays empty, which is what RevisarFila
  // reports as Motivo::Nulo.
  if (!row.IsNull(1)) {
    auto largo = row.Int(1);
    if (!largo) return plataforma::Fail(std::move(largo.error()));
    f.largo = *largo;
  }
  std::optional<std::string> inicio;
  if (!row.IsNull(2)) inicio = row.Text(2).value_or("");
  f.muestra = muestra(inicio, f.largo);
  return f;
}

// Checks the rows, reading the texts of those within the limit in statements of at most kTamanoLote rows
// and 16 MiB, and hands each to `cada` in their order.
plataforma::Status revisarTandas(const plataforma::DB& src, const std::string& cola, std::vector<FilaRevisada>& filas,
                                 const ReglasDeRevision& reglas, const std::function<void(const FilaRevisada&)>& cada) {
  const std::string sql = fmt::format(kTextos, cola, listaIds());
  // Each turn takes the window [inicio, fin) of rows. Rows that are NULL or too long stay in the
  // window without using a place in the statement, so they still reach `cada` in their turn and a
  // window may span more than kTamanoLote rows.
  for (size_t inicio = 0; inicio < filas.size();) {
    std::vector<Value> params;
    size_t bytes = 0;
    size_t fin = inicio;
    for (; fin < filas.size() && params.size() < static_cast<size_t>(kTamanoLote); ++fin) {
      const auto& f = filas[fin];
      if (!f.largo || static_cast<size_t>(*f.largo) > reglas.maxJsonBytes) continue;
      // Only a statement that already has an id is closed for size. A single text over 16 MiB
      // therefore goes alone, and the window always advances. With texts of 10, 7 and 1 MiB, the
      // first statement reads the 10 (17 would exceed 16) and the second reads 7 and 1.
      if (!params.empty() && bytes + static_cast<size_t>(*f.largo) > kBytesPorLectura) break;
      bytes += static_cast<size_t>(*f.largo);
      params.push_back(Value::Int(f.id));
    }
    std::map<int64_t, std::string> textos;
    if (!params.empty()) {
      // `id IN (..., NULL)` matches nothing through the NULLs, so the padding adds no rows.
      params.resize(static_cast<size_t>(kTamanoLote), Value::Null());
      auto rows = src->Query(sql, params);
      if (!rows) return plataforma::Fail(std::move(rows.error()));
      // An IN list promises no order and may return fewer rows than asked, so the texts are kept
      // by id and matched to the window afterwards.
      for (auto& row : *rows) {
        auto id = row.Int(0);
        if (!id || row.IsNull(1)) continue;  // NULL meanwhile: checked as it was read
        if (auto texto = row.TakeText(1)) textos[*id] = std::move(*texto);
      }
    }
    for (size_t i = inicio; i < fin; ++i) {
      auto it = textos.find(filas[i].id);
      std::optional<std::string> texto;
      if (it != textos.end()) texto = std::move(it->second);
      RevisarFila(filas[i], texto, reglas);
      // Called as each window finishes: if a later statement fails, the caller has already
      // received the rows before it.
      cada(filas[i]);
    }
    inicio = fin;
  }
  return plataforma::Ok();
}

// The table is looked up by its plain, unquoted name in the connection's current database. One
// that does not exist gives an empty list, not a failure, and ListarDescartes relies on that.
plataforma::Result<std::vector<std::string>> columnas(const plataforma::DB& src, const std::string& tabla) {
  auto rows = src->Query(kColumnas, {Value::Text(tabla)});
  if (!rows) return plataforma::Fail(std::move(rows.error()));
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    auto nombre = row.Text(0);
    if (!nombre) return plataforma::Fail(std::move(nombre.error()));
    out.push_back(std::move(*nombre));
  }
  return out;
}

// Quoted and joined with commas, ready to stand in both the INSERT and the SELECT of a copy.
std::string lista(const std::vector<std::string>& nombres) {
  std::string out;
  for (const auto& n : nombres) out += (out.empty() ? "" : ", ") + plataforma::QuoteIdentifier(n);
  return out;
}

// One statement of a move that must touch exactly one row.
plataforma::Result<bool> unaFila(plataforma::Transaccion& tx, const std::string& sql, std::span<const Value> params) {
  auto r = tx.Exec(sql, params);
  if (!r) return plataforma::Fail(std::move(r.error()));
  return r->affectedRows == 1;
}

// Moves row `id` from `desde` to `hacia`, copying the queue's columns (and, into the dead-letter table, the
// reason and the time), in one transaction that commits only when the row was copied and then deleted.
plataforma::Result<Movida> mover(const plataforma::DB& src, const std::string& desde, const std::string& hacia,
                                 const std::string& bloquear, const std::string& copiar, const std::string& borrar,
                                 std::vector<Value> paramsCopia, int64_t id) {
  // Says why the transaction was abandoned, which the failed status alone does not tell. It is
  // changed only for the two outcomes the caller gets as an answer; left at Hecha beside a failed
  // status, it means a real error.
  Movida movida = Movida::Hecha;
  const Value clave = Value::Int(id);
  auto hecho = src->EnTransaccion([&](plataforma::Transaccion& tx) -> plataforma::Status {
    // The lock comes first: it tells an absent row from a failed copy, and holds the row unchanged
    // until the commit, so what is deleted is what was copied. Only this statement is formatted
    // here; `copiar` and `borrar` arrive complete.
    auto fila = tx.Query(fmt::format(fmt::runtime(bloquear), plataforma::QuoteIdentifier(desde)),
                         std::span<const Value>(&clave, 1));
    if (!fila) return plataforma::Fail(std::move(fila.error()));
    if (fila->empty()) {
      movida = Movida::NoEsta;
      return plataforma::Fail("the row is not there");  // rolled back: nothing was changed
    }
    auto copiada = unaFila(tx, copiar, paramsCopia);
    if (!copiada) {
      // The id already exists at the destination. The rollback leaves both tables as they were, so
      // the row stays in `desde`.
      if (copiada.error().code == kClaveDuplicada) movida = Movida::YaEstaAlla;
      return plataforma::Fail(std::move(copiada.error()));
    }
    if (!*copiada) return plataforma::Fail(fmt::format("the row was not copied to {}", hacia));
    auto borrada = unaFila(tx, borrar, std::span<const Value>(&clave, 1));
    if (!borrada) return plataforma::Fail(std::move(borrada.error()));
    if (!*borrada) return plataforma::Fail(fmt::format("the row was not deleted from {}", desde));
    return plataforma::Ok();
  });
  if (hecho) return Movida::Hecha;
  // NoEsta and YaEstaAlla are returned as successful results, so callers must look at the value
  // and not only at whether there was an error.
  if (movida != Movida::Hecha) return movida;
  return plataforma::Fail(std::move(hecho.error()));
}

}  // namespace

// These words are also what MotivoDeNombre accepts, and they begin the reason text built by
// MotivoCompleto. Changing one changes the accepted input and no longer matches reasons already
// stored.
std::string_view NombreMotivo(Motivo m) {
  switch (m) {
    case Motivo::Nulo: return "null";
    case Motivo::Largo: return "too-long";
    case Motivo::Ilegible: return "undecodable";
    case Motivo::NombreDeTabla: return "table-name";
    case Motivo::FechaGps: return "gps-time";
    case Motivo::Elegida: return "chosen";
  }
  return "?";
}

// The match is exact, case included, and only against kMotivosRevisables; any other word gives
// nullopt.
std::optional<Motivo> MotivoDeNombre(std::string_view nombre) {
  for (Motivo m : kMotivosRevisables) {
    if (NombreMotivo(m) == nombre) return m;
  }
  return std::nullopt;
}

// For a row too long, for example: "too-long: json_data of 2000 bytes, more than MAX_JSON_BYTES
// (1000)".
std::string FilaRevisada::MotivoCompleto() const {
  if (!motivo) return "chosen: no check finds anything wrong with it";
  return fmt::format("{}: {}", NombreMotivo(*motivo), detalle);
}

// The first check that fails decides the reason and ends the review; a row that passes them keeps
// `motivo` as it came. The length checks must precede the one for a missing text, because
// revisarTandas reads no text for NULL or over-long rows and they would otherwise leave without a
// reason.
void RevisarFila(FilaRevisada& fila, const std::optional<std::string>& texto, const ReglasDeRevision& reglas) {
  auto marcar = [&](Motivo m, std::string detalle) {
    fila.motivo = m;
    fila.detalle = std::move(detalle);
  };
  if (!fila.largo) return marcar(Motivo::Nulo, "json_data is NULL");
  // A text of exactly maxJsonBytes passes, the same boundary revisarTandas uses to choose which
  // texts to read.
  if (static_cast<size_t>(*fila.largo) > reglas.maxJsonBytes) {
    return marcar(Motivo::Largo, fmt::format("json_data of {} bytes, more than MAX_JSON_BYTES ({})", *fila.largo,
                                             reglas.maxJsonBytes));
  }
  if (!texto) return;  // changed since its length was read: checked at the next look
  modelos::FlespiData data;
  if (std::string error = modelos::DecodeFlespiData(*texto, data); !error.empty()) {
    return marcar(Motivo::Ilegible, std::move(error));
  }
  // Set before the remaining checks, so a row refused for its table name or its time still shows
  // its device.
  fila.ident = data.Ident;
  // This check is optional: with no function given, names go untested. An ident of 123 is tried as
  // LOG_123.
  if (reglas.nombreRechazado) {
    if (auto rechazo = reglas.nombreRechazado("LOG_" + data.Ident)) return marcar(Motivo::NombreDeTabla, *rechazo);
  }
  const auto valores = DerivarValores(data, static_cast<int64_t>(std::time(nullptr)));
  // The time is tested by rendering it. The detail quotes position.timestamp as the message gave
  // it, together with the renderer's own complaint.
  if (auto fecha = plataforma::RenderTimeUTC(valores.fechaGPS); !fecha) {
    return marcar(Motivo::FechaGps, fmt::format("position.timestamp {}: {}", data.PositionTimestamp,
                                                fecha.error().message));
  }
}

// Pages by the last id seen and not by an offset, so rows that leave the pending set while the
// review runs do not make later ones be skipped. Starting after 0, it covers positive ids.
plataforma::Status RevisarPendientes(const plataforma::DB& src, const std::string& cola, const ReglasDeRevision& reglas,
                                     const std::function<void(const FilaRevisada&)>& cada) {
  const std::string sql = fmt::format(kPendientes, cola);
  for (int64_t desde = 0;;) {
    auto rows = src->Query(sql, {Value::Int(desde)});
    if (!rows) return plataforma::Fail(std::move(rows.error()));
    std::vector<FilaRevisada> filas;
    for (const auto& row : *rows) {
      auto f = leerPendiente(row);
      if (!f) return plataforma::Fail(std::move(f.error()));
      // The rows come ordered by id, so the last one read leaves `desde` at the page's highest.
      desde = f->id;
      filas.push_back(std::move(*f));
    }
    if (auto hecho = revisarTandas(src, cola, filas, reglas, cada); !hecho) return hecho;
    // With 2500 pending rows the pages hold 1000, 1000 and 500, and the third ends it. With
    // exactly 2000, a third, empty page does.
    if (static_cast<int64_t>(rows->size()) < kPagina) return plataforma::Ok();
  }
}

// The chosen rows' lengths are read one by one before any is checked, then reviewed together in
// the order of `ids`.
plataforma::Status RevisarIds(const plataforma::DB& src, const std::string& cola, const std::vector<int64_t>& ids,
                              const ReglasDeRevision& reglas, const std::function<void(const FilaRevisada&)>& cada) {
  const std::string sql = fmt::format(kPendiente, cola);
  std::vector<FilaRevisada> filas;
  for (int64_t id : ids) {
    auto rows = src->Query(sql, {Value::Int(id)});
    if (!rows) return plataforma::Fail(std::move(rows.error()));
    // An id that is absent or no longer pending is passed over without calling `cada`; the caller
    // learns of it only by its absence.
    if (rows->empty()) continue;
    auto f = leerPendiente(rows->front());
    if (!f) return plataforma::Fail(std::move(f.error()));
    filas.push_back(std::move(*f));
  }
  return revisarTandas(src, cola, filas, reglas, cada);
}

// Three answers: an empty optional when the name is acceptable, the server's message when it
// refuses the name, and a failure when the query could not tell. A missing table counts as
// acceptable, since the server took the name and merely found nothing under it.
plataforma::Result<std::optional<std::string>> NombreDeTablaRechazado(const plataforma::DB& dst, const std::string& tabla) {
  auto r = dst->Query(fmt::format(kProbarNombre, plataforma::QuoteIdentifier(tabla)));
  if (r || plataforma::TablaInexistente(r.error())) return std::optional<std::string>();
  // Only an error classed as the row's own is blamed on the name. Others, such as a lost
  // connection, go back as failures so that a good row is not marked for them.
  if (plataforma::ClasificarError(r.error()) == plataforma::CausaFallo::Fila) {
    return std::optional<std::string>(r.error().message);
  }
  return plataforma::Fail(std::move(r.error()));
}

std::string TablaDescartes(std::string_view cola) { return fmt::format("{}_descartes", cola); }

// Can be repeated: on a complete table it changes nothing. The columns are read after the CREATE,
// so a table just made and an old one go through the same checks.
plataforma::Status AsegurarDescartes(const plataforma::DB& src, const std::string& cola) {
  const std::string descartes = TablaDescartes(cola);
  if (auto creada = src->Exec(fmt::format(kCrear, plataforma::QuoteIdentifier(descartes), plataforma::QuoteIdentifier(cola)));
      !creada) {
    return plataforma::Fail(std::move(creada.error()));
  }
  auto deLaCola = columnas(src, cola);
  if (!deLaCola) return plataforma::Fail(std::move(deLaCola.error()));
  auto tiene = columnas(src, descartes);
  if (!tiene) return plataforma::Fail(std::move(tiene.error()));
  auto falta = [&](std::string_view c) { return std::ranges::find(*tiene, c) == tiene->end(); };
  // Two statements after the CREATE: a run cut short between them finishes the table the next time.
  if (falta("motivo")) {
    if (auto r = src->Exec(fmt::format(kAgregarMotivo, plataforma::QuoteIdentifier(descartes))); !r) {
      return plataforma::Fail(std::move(r.error()));
    }
  }
  if (falta("descartada")) {
    if (auto r = src->Exec(fmt::format(kAgregarDescartada, plataforma::QuoteIdentifier(descartes))); !r) {
      return plataforma::Fail(std::move(r.error()));
    }
  }
  // Columns the queue gained after the dead-letter table was made. They are reported and not
  // added, because Descartar's copy names every queue column and would fail without them.
  std::vector<std::string> faltan;
  for (const auto& c : *deLaCola) {
    if (falta(c)) faltan.push_back(c);
  }
  if (!faltan.empty()) {
    return plataforma::Fail(fmt::format("{} lacks the queue's column(s) {}: add them as the queue has them", descartes,
                                        lista(faltan)));
  }
  return plataforma::Ok();
}

// The column list is read from the queue at each call, so a column added since is copied too,
// provided the dead-letter table has it.
plataforma::Result<Movida> Descartar(const plataforma::DB& src, const std::string& cola, int64_t id,
                                     const std::string& motivo) {
  const std::string descartes = TablaDescartes(cola);
  auto deLaCola = columnas(src, cola);
  if (!deLaCola) return plataforma::Fail(std::move(deLaCola.error()));
  const std::string q = plataforma::QuoteIdentifier(cola);
  const std::string d = plataforma::QuoteIdentifier(descartes);
  const std::string cols = lista(*deLaCola);
  return mover(src, cola, descartes, std::string(kBloquearPendiente), fmt::format(kCopiarADescartes, d, cols, cols, q),
               fmt::format(kBorrarPendiente, q), {Value::Text(motivo), Value::Int(id)}, id);
}

// The list again comes from the queue, not from the dead-letter table, which is what keeps the two
// extra columns out of the copy. If the id is in use in the queue, the answer is YaEstaAlla and
// the row stays discarded.
plataforma::Result<Movida> Devolver(const plataforma::DB& src, const std::string& cola, int64_t id) {
  const std::string descartes = TablaDescartes(cola);
  auto deLaCola = columnas(src, cola);
  if (!deLaCola) return plataforma::Fail(std::move(deLaCola.error()));
  const std::string q = plataforma::QuoteIdentifier(cola);
  const std::string d = plataforma::QuoteIdentifier(descartes);
  const std::string cols = lista(*deLaCola);
  return mover(src, descartes, cola, std::string(kBloquear), fmt::format(kCopiarALaCola, q, cols, cols, d),
               fmt::format(kBorrar, d), {Value::Int(id)}, id);
}

plataforma::Result<std::vector<FilaDescartada>> ListarDescartes(const plataforma::DB& src, const std::string& cola) {
  const std::string descartes = TablaDescartes(cola);
  auto tiene = columnas(src, descartes);
  if (!tiene) return plataforma::Fail(std::move(tiene.error()));
  std::vector<FilaDescartada> out;
  if (tiene->empty()) return out;  // not made yet
  // Row by row as they arrive: a dead-letter table may hold large texts, which are only decoded for the ident.
  auto leidas = src->QueryEach(fmt::format(kListarDescartes, plataforma::QuoteIdentifier(descartes)),
                               [&](plataforma::Row&& row) {
                                 FilaDescartada f;
                                 // Here and below, a field that cannot be read gets a plain
                                 // default, so that one odd row does not stop the listing.
                                 f.id = row.Int(0).value_or(0);
                                 std::optional<int64_t> largo;
                                 if (!row.IsNull(1)) largo = row.Int(1).value_or(0);
                                 std::optional<std::string> inicio;
                                 if (!row.IsNull(2)) inicio = row.Text(2).value_or("");
                                 f.muestra = muestra(inicio, largo);
                                 // Called for the ident it puts in `f`; its result is ignored,
                                 // since rows discarded as undecodable must be listed as well.
                                 if (!row.IsNull(3)) modelos::CheckFlespiData(row.TakeText(3).value_or(""), f.ident);
                                 f.motivo = row.Text(4).value_or("");
                                 f.descartada = row.Text(5).value_or("");
                                 out.push_back(std::move(f));
                               });
  // A failure midway discards the rows gathered so far: the caller gets the whole list or the
  // error.
  if (!leidas) return plataforma::Fail(std::move(leidas.error()));
  return out;
}

}  // namespace servicio
