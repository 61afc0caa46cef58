#include "servicio/lote.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "modelos/flespi_data.hpp"
#include "observabilidad/metrics.hpp"
#include "plataforma/log.hpp"
#include "servicio/cola.hpp"
#include "servicio/configuracion.hpp"
#include "servicio/fallo.hpp"
#include "servicio/pipeline.hpp"

namespace servicio {

using plataforma::Logf;
using plataforma::Value;

namespace {
// The pages of pending ids (cola.hpp's statement 1).
constexpr int64_t kPaginaSaltando = 10000;
constexpr size_t kSaltos = 16;
// The most pending ids one pass looks at: the next pass goes on from there.
constexpr int64_t kMaximoMirados = 100000;
// Rows held back whose wait is over, tried again in one batch at most. Thousands of them come due together
// (they failed in one sweep); the others count as still waiting until a later batch, so that they never
// keep a new row behind them waiting for their turn.
constexpr size_t kReintentosPorLote = 10;

static_assert(FilasRetenidas::kMaximoReleidas <= kTamanoLote, "the rows read again fit statements 2 and 3");

std::string pendientes(const std::string& srcTable, int64_t pagina) {
  std::string saltos;
  for (size_t i = 0; i < kSaltos; ++i) saltos += " AND id NOT BETWEEN ? AND ?";
  return fmt::format(kPendientes, srcTable, saltos, pagina);
}

// Statements 2 and 3 always name kTamanoLote ids, unused places NULL (equal to no id), so that each is one
// prepared statement on every connection.
std::string listaIds() {
  std::string out;
  for (int i = 0; i < kTamanoLote; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

void ponerIds(std::vector<Value>& params, const std::vector<int64_t>& ids) {
  for (int i = 0; i < kTamanoLote; ++i) {
    params.push_back(static_cast<size_t>(i) < ids.size() ? Value::Int(ids[static_cast<size_t>(i)]) : Value::Null());
  }
}

// What reading the batch's rows touches besides the batch: the rows held back, and the unreadable rows
// to count, which are counted in id order once the batch is read (the count takes each row once by
// remembering the highest id counted, and statements 2 and 3 find such rows out of order).
struct Lectura {
  FilasRetenidas& retenidas;
  std::vector<int64_t> ilegibles;
};

// A failure to read a row, naming the row as the other lines of a row do ("registro N").
plataforma::Error deLaFila(int64_t id, plataforma::Error e) {
  e.message = fmt::format("registro {}: {}", id, e.message);
  return e;
}

// A row that cannot be read or decoded is held back; its line is written unless it fails as it did last.
void retenerFila(Lectura& lectura, int64_t recordID, Paso paso, const std::string& linea) {
  const Firma firma = FirmaDe(Fallo{paso, plataforma::MakeError(linea)});
  if (lectura.retenidas.Anotar(recordID, Desenlace::FalloDeLaFila, firma)) plataforma::LogLine(linea);
  lectura.ilegibles.push_back(recordID);
}

// What statement 2 or 3 says of a row's length: nothing for a NULL json_data or a text over the limit,
// which are held back; otherwise the length.
std::optional<int64_t> longitudLegible(const plataforma::Row& row, int64_t id, size_t maxJsonBytes,
                                       Lectura& lectura) {
  // A NULL json_data has a NULL length; its line is the one reading the NULL text gives, with the row's id.
  auto largo = row.IsNull(1) ? plataforma::Result<int64_t>(plataforma::Fail(row.Text(1).error())) : row.Int(1);
  if (!largo) {
    retenerFila(lectura, id, Paso::Lectura, fmt::format("Error escaneando fila: {}", deLaFila(id, largo.error())));
    return std::nullopt;
  }
  if (static_cast<uint64_t>(*largo) > maxJsonBytes) {
    retenerFila(lectura, id, Paso::Lectura,
                fmt::format("Registro {} retenido sin leerlo: json_data de {} bytes, más que MAX_JSON_BYTES ({})", id,
                            *largo, maxJsonBytes));
    return std::nullopt;
  }
  return *largo;
}

// One fetched row into the batch, or held back when its text does not decode.
void agruparFila(plataforma::Row& row, int64_t id, Grouped& grouped, Lectura& lectura) {
  auto texto = row.TakeText(2);
  if (!texto) {
    retenerFila(lectura, id, Paso::Lectura, fmt::format("Error escaneando fila: {}", deLaFila(id, texto.error())));
    return;
  }
  QueuedRecord rec;
  rec.RecordID = id;
  rec.RawJSON = std::move(*texto);
  if (std::string err = modelos::CheckFlespiData(rec.RawJSON, rec.Ident); !err.empty()) {
    retenerFila(lectura, id, Paso::Decodificacion, fmt::format("Error parseando JSON en registro {}: {}", id, err));
    return;
  }
  grouped.Add(std::move(rec));
}

// Statements 2 and 3 for the ids not held back: the rows within the limits, grouped by device. False when
// a statement failed (logged); the batch then reads nothing.
bool leerFilas(const std::string& srcTable, const std::vector<int64_t>& ids, size_t maxJsonBytes, Conexiones& conns,
               Lectura& lectura, Grouped& grouped, ResultadoLote& lote) {
  std::vector<Value> params;
  ponerIds(params, ids);
  auto largos = conns.srcDB->Query(fmt::format(kLongitudes, srcTable, listaIds()), params);
  if (!largos) {
    lote.falloCola = ConPistaDeLaCola(std::move(largos.error()));
    Logf("Error ejecutando SELECT en {}: {}", srcTable, *lote.falloCola);
    return false;
  }
  std::map<int64_t, const plataforma::Row*> porId;
  for (const auto& row : *largos) {
    if (auto id = row.Int(0)) porId[*id] = &row;
  }
  std::vector<int64_t> aLeer;
  size_t bytes = 0;
  for (int64_t id : ids) {
    auto it = porId.find(id);
    if (it == porId.end()) continue;  // gone from the queue meanwhile
    auto largo = longitudLegible(*it->second, id, maxJsonBytes, lectura);
    if (!largo) continue;
    if (!aLeer.empty() && bytes + static_cast<size_t>(*largo) > kBytesPorLote) {
      lote.cortado = true;
      lote.maxId = id - 1;
      break;
    }
    bytes += static_cast<size_t>(*largo);
    aLeer.push_back(id);
  }
  if (aLeer.empty()) return true;

  params.clear();
  params.push_back(Value::Int(static_cast<int64_t>(maxJsonBytes)));
  ponerIds(params, aLeer);
  auto textos = conns.srcDB->Query(fmt::format(kTextos, srcTable, listaIds()), params);
  if (!textos) {
    lote.falloCola = ConPistaDeLaCola(std::move(textos.error()));
    Logf("Error ejecutando SELECT en {}: {}", srcTable, *lote.falloCola);
    return false;
  }
  for (auto& row : *textos) {
    auto id = row.Int(0);
    if (!id) continue;
    if (longitudLegible(row, *id, maxJsonBytes, lectura)) agruparFila(row, *id, grouped, lectura);
  }
  return true;
}

// The rows that failed for a passing reason in the passes before (or were put off behind one), read with
// statements 2 and 3 through their ids wherever the cursor stands, before the batch's own rows, which keep
// their hundred places; a row that is both is read once, here. Returns the ids that were to be read; when
// they cannot be, they are noted again for the next pass.
std::vector<int64_t> releer(const std::string& srcTable, size_t maxJsonBytes, Conexiones& conns, Lectura& lectura,
                            Grouped& grouped, std::vector<int64_t>& idsDelLote) {
  std::vector<int64_t> ids;
  for (int64_t id : lectura.retenidas.TomarParaReleer()) {
    if (!lectura.retenidas.Esperando(id)) ids.push_back(id);
  }
  if (ids.empty()) return ids;
  std::erase_if(idsDelLote, [&](int64_t id) { return std::ranges::binary_search(ids, id); });
  ResultadoLote propio;  // its own 16 MiB; the cursor does not follow these rows
  if (!leerFilas(srcTable, ids, maxJsonBytes, conns, lectura, grouped, propio)) {
    for (int64_t id : ids) lectura.retenidas.Anotar(id, Desenlace::Aplazada);
    return {};
  }
  // Rows past the byte limit wait for the next pass.
  if (propio.cortado) {
    for (int64_t id : ids) {
      if (id > propio.maxId) lectura.retenidas.Anotar(id, Desenlace::Aplazada);
    }
  }
  return ids;
}
}  // namespace

ResultadoLote ProcesarLote(const ContextoLote& contexto, Pasada& pasada, FilasRetenidas& retenidas,
                           const CursorCola& cursor, size_t maxJsonBytes) {
  const std::string& srcTable = contexto.srcTable;
  Conexiones& conns = contexto.conns;
  plataforma::LogInfof("Procesando tabla origen: {}", srcTable);
  retenidas.EmpezarLote(cursor.desdeId);
  ResultadoLote lote;
  std::vector<int64_t> ids;    // in id order: those whose wait is over, at most a batch's
  std::vector<int64_t> vistas;  // every pending id met, held back or not
  bool todasConId = true;
  size_t reintentos = 0;
  for (bool primera = true;; primera = false) {
    const int64_t desde = primera ? cursor.desdeId : lote.maxId;
    const int64_t pagina = primera ? kTamanoLote : kPaginaSaltando;
    const auto saltos = retenidas.Saltos(desde, kSaltos, kReintentosPorLote - reintentos);
    std::vector<Value> params{Value::Int(desde)};
    for (size_t i = 0; i < kSaltos; ++i) {
      params.push_back(Value::Int(i < saltos.size() ? saltos[i].desde : desde));
      params.push_back(Value::Int(i < saltos.size() ? saltos[i].hasta : desde));
    }
    auto rows = conns.srcDB->Query(pendientes(srcTable, pagina), params);
    if (!rows) {
      ResultadoLote fallido;
      fallido.falloCola = ConPistaDeLaCola(std::move(rows.error()));
      Logf("Error ejecutando SELECT en {}: {}", srcTable, *fallido.falloCola);
      return fallido;
    }
    bool lleno = false;
    std::optional<int64_t> parada;  // the first id the batch leaves to the next one
    for (const auto& row : *rows) {
      auto id = row.Int(0);
      if (!id) {
        ++lote.filas;
        todasConId = false;
        Logf("Error escaneando fila: {}", id.error());
        observabilidad::ContarMensaje(observabilidad::Resultado::Ilegible);  // without an id it cannot be told apart
        continue;
      }
      const auto estado = retenidas.Mirar(*id);
      const bool esperando = estado == FilasRetenidas::Estado::Esperando ||
                             (estado == FilasRetenidas::Estado::Vencida && reintentos >= kReintentosPorLote);
      if (!esperando && ids.size() == static_cast<size_t>(kTamanoLote)) {
        lleno = true;  // the next batch begins here
        parada = *id;
        break;
      }
      ++lote.filas;
      lote.maxId = std::max(lote.maxId, *id);
      vistas.push_back(*id);
      if (esperando) continue;
      ids.push_back(*id);
      if (estado == FilasRetenidas::Estado::Vencida) ++reintentos;
    }
    const bool corta = !lleno && static_cast<int64_t>(rows->size()) < pagina;
    // The ranges stepped over below where the page ended were looked at too.
    if (!corta && !parada && !rows->empty()) {
      if (auto ultimo = rows->back().Int(0)) parada = *ultimo;
    }
    for (const auto& salto : saltos) {
      if (parada && salto.hasta >= *parada) break;
      lote.filas += static_cast<int64_t>(salto.retenidas);
      lote.maxId = std::max(lote.maxId, salto.hasta);
    }
    if (corta) {
      lote.finDeCola = true;
      break;
    }
    // A full batch ends here; the next one reads on from its last id.
    if (lleno || ids.size() == static_cast<size_t>(kTamanoLote) || lote.filas >= kMaximoMirados) break;
  }
  Grouped grouped;
  Lectura lectura{retenidas, {}};
  const std::vector<int64_t> releidas = releer(srcTable, maxJsonBytes, conns, lectura, grouped, ids);
  const bool leido = ids.empty() || leerFilas(srcTable, ids, maxJsonBytes, conns, lectura, grouped, lote);
  std::ranges::sort(lectura.ilegibles);
  for (int64_t id : lectura.ilegibles) observabilidad::ContarIlegible(id);
  if (!leido) {
    for (int64_t id : releidas) retenidas.Anotar(id, Desenlace::Aplazada);
    ResultadoLote fallido;
    fallido.falloCola = std::move(lote.falloCola);
    return fallido;
  }
  // Each device's records in id order: a row read again goes before the device's newer rows of the batch.
  for (size_t g = 0; g < grouped.size(); ++g) {
    std::ranges::stable_sort(grouped.Records(g), {}, &QueuedRecord::RecordID);
  }
  if (!grouped.empty()) ProcesarGrupos(contexto, pasada, retenidas, grouped);
  if (todasConId) retenidas.Cubrir(cursor.desdeId, lote.maxId, vistas);
  if (auto resumen = retenidas.TerminarLote(lote.finDeCola && !lote.cortado)) plataforma::LogLine(*resumen);
  return lote;
}

CursorCola AvanzarCursor(const CursorCola& cursor, const ResultadoLote& lote) {
  if (!lote.finDeCola || lote.cortado) return CursorCola{std::max(cursor.desdeId, lote.maxId)};
  return CursorCola{0};
}

}  // namespace servicio
