#include "servicio/lote.hpp"

#include <algorithm>

#include "observabilidad/metrics.hpp"
#include "plataforma/log.hpp"
#include "servicio/pipeline.hpp"

namespace servicio {

using plataforma::Logf;

namespace {
constexpr std::string_view kBatchQuery =
    "SELECT id, json_data FROM {} WHERE proceso_parseado = 0 AND id > ? ORDER BY id LIMIT 100";

// A row that cannot be read or decoded is held back; its line is written unless it repeats the row's last.
void retenerFila(FilasRetenidas& retenidas, int64_t recordID, const std::string& linea) {
  if (retenidas.Anotar(recordID, Desenlace::FalloDeLaFila, linea)) plataforma::LogLine(linea);
}

// One row into the batch, or its log line when it cannot be read or decoded. A row held back is skipped.
void agruparFila(const plataforma::Row& row, Grouped& grouped, ResultadoLote& lote, FilasRetenidas& retenidas) {
  auto recordID = row.Int(0);
  if (recordID) lote.maxId = std::max(lote.maxId, *recordID);
  if (!recordID) {
    Logf("Error escaneando fila: {}", recordID.error());
    observabilidad::ContarMensaje(observabilidad::Resultado::Ilegible);  // without an id it cannot be told apart
    return;
  }
  if (retenidas.Esperando(*recordID)) return;
  auto jsonData = row.Text(1);
  if (!jsonData) {
    retenerFila(retenidas, *recordID, fmt::format("Error escaneando fila: {}", jsonData.error()));
    observabilidad::ContarIlegible(*recordID);
    return;
  }
  QueuedRecord rec{*recordID, {}, std::move(*jsonData)};
  if (std::string err = modelos::DecodeFlespiData(rec.RawJSON, rec.Data); !err.empty()) {
    retenerFila(retenidas, *recordID, fmt::format("Error parseando JSON en registro {}: {}", *recordID, err));
    observabilidad::ContarIlegible(*recordID);
    return;
  }
  grouped.Add(std::move(rec));
}
}  // namespace

ResultadoLote ProcesarLote(const std::string& srcTable, const CursorCola& cursor, Conexiones& conns,
                           const DBConfig& alertaCfg, Pasada& pasada, FilasRetenidas& retenidas,
                           const AjustesPipeline& ajustes) {
  plataforma::LogInfof("Procesando tabla origen: {}", srcTable);
  ResultadoLote lote;
  auto rows = conns.srcDB->Query(fmt::format(kBatchQuery, srcTable), {plataforma::Value::Int(cursor.desdeId)});
  if (!rows) {
    Logf("Error ejecutando SELECT en {}: {}", srcTable, rows.error());
    return lote;
  }
  retenidas.EmpezarLote(cursor.desdeId);
  Grouped grouped;
  for (const auto& row : *rows) {
    ++lote.filas;
    agruparFila(row, grouped, lote, retenidas);
  }
  rows->clear();
  if (lote.filas > 0) ProcesarGrupos(srcTable, grouped, conns, alertaCfg, pasada, retenidas, ajustes);
  if (auto resumen = retenidas.TerminarLote(lote.filas < kTamanoLote)) plataforma::LogLine(*resumen);
  return lote;
}

CursorCola AvanzarCursor(const CursorCola& cursor, const ResultadoLote& lote) {
  if (lote.filas >= kTamanoLote) return CursorCola{std::max(cursor.desdeId, lote.maxId)};
  return CursorCola{0};
}

}  // namespace servicio
