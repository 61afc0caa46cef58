// The record pipeline: a batch's device groups in, their messages stored, reported, alerted, flagged and
// counted. A batch runs as sets when it can (conjunto.hpp): each lookup one statement for the batch, one
// destination transaction, one alert insert, one flag update. Otherwise, and whenever a set fails, it runs
// record by record (pasos.hpp): for each device group the history table, then for each record the
// duplicate check, the derived values, the lookups, the last position, the history row, the integration
// report, the alert, the batch update and the counters, in that order, the groups on up to
// DEVICE_WORKERS threads. Both end each record the same way, in the tables, the log and the counters.
#pragma once

#include <string>

#include "servicio/estado.hpp"
#include "servicio/retenidas.hpp"
#include "servicio/trabajadores.hpp"

namespace servicio {

// How each record ends is reported to `retenidas`, with the lines it logged held back until then: a row
// failing because of its content the same way as before is not logged again. Each record is decoded once;
// its text and decoding are let go after its steps.
// `grupos` runs the device groups on their threads (the poll loop's, alive between batches); without it
// they run on threads of their own for the batch.
void ProcesarGrupos(const std::string& srcTable, Grouped& grouped, Conexiones& conns,
                    const DBConfig& alertaCfg, Pasada& pasada, FilasRetenidas& retenidas,
                    const AjustesPipeline& ajustes = {}, Trabajadores* grupos = nullptr);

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
