#include "servicio/lote.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "observabilidad/metrics.hpp"
#include "plataforma/log.hpp"
#include "servicio/pipeline.hpp"

namespace servicio {

using plataforma::Logf;

namespace {
constexpr std::string_view kBatchQuery =
    "SELECT id, json_data FROM {} WHERE proceso_parseado = 0 AND id > ? ORDER BY id LIMIT 100";
// The rows to read again, by id. Always FilasRetenidas::kMaximoReleidas parameters, the last id repeated
// to fill them, so that the statement is one text that every connection keeps prepared.
constexpr std::string_view kRereadQuery = "SELECT id, json_data FROM {} WHERE proceso_parseado = 0 AND id IN ({})";

// A row that cannot be read or decoded is held back; its line is written unless it repeats the row's last.
void retenerFila(FilasRetenidas& retenidas, int64_t recordID, const std::string& linea) {
  if (retenidas.Anotar(recordID, Desenlace::FalloDeLaFila, linea)) plataforma::LogLine(linea);
}

// One row into the batch, or its log line when it cannot be read or decoded. A row held back is skipped.
void agruparFila(int64_t recordID, const plataforma::Row& row, Grouped& grouped, FilasRetenidas& retenidas) {
  if (retenidas.Esperando(recordID)) return;
  auto jsonData = row.Text(1);
  if (!jsonData) {
    retenerFila(retenidas, recordID, fmt::format("Error escaneando fila: {}", jsonData.error()));
    observabilidad::ContarIlegible(recordID);
    return;
  }
  QueuedRecord rec{recordID, {}, std::move(*jsonData)};
  if (std::string err = modelos::DecodeFlespiData(rec.RawJSON, rec.Data); !err.empty()) {
    retenerFila(retenidas, recordID, fmt::format("Error parseando JSON en registro {}: {}", recordID, err));
    observabilidad::ContarIlegible(recordID);
    return;
  }
  grouped.Add(std::move(rec));
}

// The rows that failed for a passing reason in an earlier pass (or were put off behind one), read again
// through their ids wherever the cursor is. When they cannot be read they are noted again for the next pass.
std::vector<plataforma::Row> releer(const std::string& srcTable, Conexiones& conns, FilasRetenidas& retenidas) {
  const std::vector<int64_t> ids = retenidas.TomarParaReleer();
  if (ids.empty()) return {};
  std::vector<plataforma::Value> params;
  params.reserve(FilasRetenidas::kMaximoReleidas);
  for (size_t i = 0; i < FilasRetenidas::kMaximoReleidas; ++i) {
    params.push_back(plataforma::Value::Int(ids[std::min(i, ids.size() - 1)]));
  }
  std::string marcas = "?";
  for (size_t i = 1; i < FilasRetenidas::kMaximoReleidas; ++i) marcas += ",?";
  auto rows = conns.srcDB->Query(fmt::format(kRereadQuery, srcTable, marcas), params);
  if (rows) return std::move(*rows);
  Logf("Error ejecutando SELECT en {}: {}", srcTable, rows.error());
  for (int64_t id : ids) retenidas.Anotar(id, Desenlace::Aplazada, "");
  return {};
}
}  // namespace

ResultadoLote ProcesarLote(const std::string& srcTable, const CursorCola& cursor, Conexiones& conns,
                           const DBConfig& alertaCfg, Pasada& pasada, FilasRetenidas& retenidas) {
  plataforma::LogInfof("Procesando tabla origen: {}", srcTable);
  ResultadoLote lote;
  auto rows = conns.srcDB->Query(fmt::format(kBatchQuery, srcTable), {plataforma::Value::Int(cursor.desdeId)});
  if (!rows) {
    Logf("Error ejecutando SELECT en {}: {}", srcTable, rows.error());
    return lote;
  }
  retenidas.EmpezarLote(cursor.desdeId);
  std::vector<plataforma::Row> releidas = releer(srcTable, conns, retenidas);
  // Every row once, in id order: a device's older row read again goes before its newer ones.
  std::map<int64_t, const plataforma::Row*> porId;
  for (const auto& row : *rows) {
    ++lote.filas;
    auto recordID = row.Int(0);
    if (!recordID) {
      Logf("Error escaneando fila: {}", recordID.error());
      observabilidad::ContarMensaje(observabilidad::Resultado::Ilegible);  // without an id it cannot be told apart
      continue;
    }
    lote.maxId = std::max(lote.maxId, *recordID);
    porId.emplace(*recordID, &row);
  }
  for (const auto& row : releidas) {
    if (auto recordID = row.Int(0)) porId.emplace(*recordID, &row);
  }
  Grouped grouped;
  for (const auto& [recordID, row] : porId) agruparFila(recordID, *row, grouped, retenidas);
  porId.clear();
  rows->clear();
  releidas.clear();
  // Rows read again count too: the cursor's batch may be empty while they wait.
  if (!grouped.empty()) ProcesarGrupos(srcTable, grouped, conns, alertaCfg, pasada, retenidas);
  if (auto resumen = retenidas.TerminarLote(lote.filas < kTamanoLote)) plataforma::LogLine(*resumen);
  return lote;
}

CursorCola AvanzarCursor(const CursorCola& cursor, const ResultadoLote& lote) {
  if (lote.filas >= kTamanoLote) return CursorCola{std::max(cursor.desdeId, lote.maxId)};
  return CursorCola{0};
}

}  // namespace servicio
