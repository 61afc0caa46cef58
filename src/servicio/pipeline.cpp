#include "servicio/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "observabilidad/metrics.hpp"
#include "servicio/conjunto.hpp"
#include "servicio/instancia.hpp"
#include "servicio/parada.hpp"
#include "servicio/pasos.hpp"
#include "servicio/supervision.hpp"

namespace servicio {

namespace {

constexpr int64_t kDesfaseGPS = 10800;  // GPS times are stored three hours behind UTC

}  // namespace

ValoresDerivados DerivarValores(const modelos::FlespiData& data, int64_t ahoraUnix) {
  ValoresDerivados v;
  const int64_t ts = data.PositionTimestamp;
  if (ts > 0) v.edadHoras = (static_cast<double>(ahoraUnix) - static_cast<double>(ts)) / 3600.0;
  v.ignicion = data.EngineIgnitionStatus.IsTrue() ? "SI" : "NO";
  v.mileage = data.VehicleMileage;
  int64_t gps = 0;
  // A position time near the lower end of the range cannot move back: keep it out of range so that
  // writing it fails instead of wrapping around.
  if (__builtin_sub_overflow(ts, kDesfaseGPS, &gps)) gps = INT64_MIN;
  v.fechaGPS = plataforma::TimeValue::FromUnix(gps);
  return v;
}

std::string FechaLocal(const plataforma::TimeValue& t) {
  const std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int64_t>(local.tm_year) + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string Coordenada(double v) { return fmt::format("{:f}", v); }

void ProcesarGrupos(const std::string& srcTable, Grouped& grouped, Conexiones& conns,
                    const DBConfig& alertaCfg, Pasada& pasada, FilasRetenidas& retenidas,
                    const AjustesPipeline& ajustes, Trabajadores* grupos) {
  const ContextoLote lote{srcTable, conns, alertaCfg, pasada, retenidas, ajustes, grupos};
  std::vector<size_t> porRegistros(grouped.size());
  for (size_t g = 0; g < grouped.size(); ++g) porRegistros[g] = g;
  if (CabeEnConjunto(grouped) && !StopRequested() && !LockPerdido()) {
    // Each record decoded once, in its device's order, for the sets and for the steps that may follow them.
    size_t registros = 0;
    for (size_t g = 0; g < grouped.size(); ++g) {
      for (auto& rec : grouped.Records(g)) {
        if (decodificar(rec, retenidas)) ++registros;
      }
    }
    const auto inicio = std::chrono::steady_clock::now();
    std::vector<size_t> quedan = ProcesarEnConjunto(lote, grouped, porRegistros);
    // Each record's share of the batch's time, as its steps' time.
    if (quedan.empty() && registros > 0) {
      const auto porRegistro = (std::chrono::steady_clock::now() - inicio) / registros;
      for (size_t n = 0; n < registros; ++n) observabilidad::ObservarPaso(porRegistro);
    }
    for (size_t g = 0; g < grouped.size(); ++g) {
      if (std::ranges::binary_search(quedan, g)) continue;
      for (auto& rec : grouped.Records(g)) soltar(rec);
    }
    AvisarRegistro();
    porRegistros = std::move(quedan);
  }
  if (!porRegistros.empty()) ProcesarPorRegistros(lote, grouped, porRegistros);
}

}  // namespace servicio
