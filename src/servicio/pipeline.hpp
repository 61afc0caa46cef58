// The record pipeline: for each device group the history table, then for each record the duplicate check,
// the derived values, the lookups (event, integrating company, alarm), the last position, the history
// row, the integration report, the alert, the batch update and the counters, in that order. A message
// already in the history is completed instead: what an interrupted record left unwritten is written, then
// its queue row deleted. Owns which failure skips which later step, and which leaves the row for a later
// pass. A batch's device groups run on up to DEVICE_WORKERS threads at once, each device's records in
// order on one of them.
#pragma once

#include <string>

#include "servicio/estado.hpp"
#include "servicio/retenidas.hpp"

namespace servicio {

// How each record ends is reported to `retenidas`, with the lines it logged held back until then: a row
// failing because of its content the same way as before is not logged again. Each record is decoded by its
// worker just before its steps, and its text and decoding are let go after them.
void ProcesarGrupos(const std::string& srcTable, Grouped& grouped, Conexiones& conns,
                    const DBConfig& alertaCfg, Pasada& pasada, FilasRetenidas& retenidas,
                    const AjustesPipeline& ajustes = {});

// Values derived from a record for its report rows.
struct ValoresDerivados {
  double edadHoras = 0;
  std::string ignicion;
  double mileage = 0;
  plataforma::TimeValue fechaGPS;
};
ValoresDerivados DerivarValores(const modelos::FlespiData& data, int64_t ahoraUnix);

// The alert's texts: the GPS time in the host's local zone, coordinates with six decimals.
std::string FechaLocal(const plataforma::TimeValue& t);
std::string Coordenada(double v);

}  // namespace servicio
