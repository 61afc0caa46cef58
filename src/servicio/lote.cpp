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

// One row into the batch, or its log line when it cannot be read or decoded.
void agruparFila(const plataforma::Row& row, Grouped& grouped, ResultadoLote& lote) {
  auto recordID = row.Int(0);
  if (recordID) lote.maxId = std::max(lote.maxId, *recordID);
  if (!recordID) {
    Logf("Error escaneando fila: {}", recordID.error());
    observabilidad::ContarMensaje(observabilidad::Resultado::Ilegible);  // without an id it cannot be told apart
    return;
  }
  auto jsonData = row.Text(1);
  if (!jsonData) {
    Logf("Error escaneando fila: {}", jsonData.error());
    observabilidad::ContarIlegible(*recordID);
    return;
  }
  QueuedRecord rec{*recordID, {}, std::move(*jsonData)};
  if (std::string err = modelos::DecodeFlespiData(rec.RawJSON, rec.Data); !err.empty()) {
    Logf("Error parseando JSON en registro {}: {}", *recordID, err);
    observabilidad::ContarIlegible(*recordID);
    return;
  }
  grouped.Add(std::move(rec));
}
}  // namespace

ResultadoLote ProcesarLote(const std::string& srcTable, const CursorCola& cursor, Conexiones& conns,
                           const DBConfig& alertaCfg, Pasada& pasada) {
  Logf("Procesando tabla origen: {}", srcTable);
  ResultadoLote lote;
  auto rows = conns.srcDB->Query(fmt::format(kBatchQuery, srcTable), {plataforma::Value::Int(cursor.desdeId)});
  if (!rows) {
    Logf("Error ejecutando SELECT en {}: {}", srcTable, rows.error());
    return lote;
  }
  Grouped grouped;
  for (const auto& row : *rows) {
    ++lote.filas;
    agruparFila(row, grouped, lote);
  }
  rows->clear();
  if (lote.filas == 0) return lote;
  ProcesarGrupos(srcTable, grouped, conns, alertaCfg, pasada);
  return lote;
}

CursorCola AvanzarCursor(const CursorCola& cursor, const ResultadoLote& lote) {
  if (lote.filas >= kTamanoLote) return CursorCola{std::max(cursor.desdeId, lote.maxId)};
  return CursorCola{0};
}

}  // namespace servicio
