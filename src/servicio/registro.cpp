/*
 * Turns a queue row into a record and, once its lookups are answered, into the rows its writes
 * store. ConstruirRegistro runs first and fills the decoding, the derived values and the
 * re-encoding; the builders further down only read the record, so its answers must be in place
 * before they are called, and for the last position its plan too. The last position, report and
 * alert, with the alert's key, take their event and GPS time from one choice, escritoDe, so they
 * agree with each other when a message is completed.
 */
#include "servicio/registro.hpp"

#include <ctime>

#include <fmt/format.h>

#include "modelos/fecha_gps.hpp"

namespace servicio {

ValoresDerivados DerivarValores(const modelos::FlespiData& data, int64_t ahoraUnix) {
  ValoresDerivados v;
  const int64_t ts = data.PositionTimestamp;
  // Without a positive timestamp the age stays 0. A fix 5400 seconds old gives 1.5 hours, and one
  // ahead of the host's clock gives a negative age.
  if (ts > 0) v.edadHoras = (static_cast<double>(ahoraUnix) - static_cast<double>(ts)) / 3600.0;
  v.ignicion = data.EngineIgnitionStatus.IsTrue() ? "SI" : "NO";
  v.mileage = data.VehicleMileage;
  v.fechaGPS = plataforma::TimeValue::FromUnix(modelos::SegundosGPS(ts));
  return v;
}

std::string FechaLocal(const plataforma::TimeValue& t) {
  const std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm local{};
  // A time whose year does not fit std::tm gives an empty text. The year is widened below before
  // 1900 is added, so the sum cannot overflow an int.
  if (localtime_r(&secs, &local) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int64_t>(local.tm_year) + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Fixed notation, never an exponent: 0.00001 becomes "0.000010".
std::string Coordenada(double v) { return fmt::format("{:f}", v); }

Registro ConstruirRegistro(QueuedRecord&& fila, int64_t ahoraUnix) {
  Registro r;
  r.id = fila.RecordID;
  r.rawJSON = std::move(fila.RawJSON);
  std::string error = modelos::DecodeFlespiData(r.rawJSON, r.data, r.entradas);
  // A record that fails here keeps only its id and text as usable values: the table name, derived
  // values and re-encoding stay empty, so callers check `fallo` before using them.
  if (!error.empty()) {
    r.fallo = Fallo{Paso::Decodificacion, plataforma::MakeError(std::move(error))};
    return r;
  }
  r.dstTable = "LOG_" + r.data.Ident;
  r.valores = DerivarValores(r.data, ahoraUnix);
  r.completo = modelos::EncodeFlespiData(r.data);
  return r;
}

plataforma::TimeValue FechaGPSMaxima(const AjustesPipeline& ajustes) {
  const auto ahora = static_cast<int64_t>(std::time(nullptr));
  // The clock goes through the same conversion as a record's own GPS time, so the two can be
  // compared directly.
  return plataforma::TimeValue::FromUnix(modelos::SegundosGPS(ahora) + ajustes.futureFixTolerance.count());
}

namespace {

// The event and GPS time the record's writes take.
struct Escrito {
  // These refer into the record, which must outlive them and stay unchanged meanwhile.
  const std::string& evento;
  const std::string& texto;
  const plataforma::TimeValue& fechaGPS;
};

Escrito escritoDe(const Registro& r) {
  const auto& ev = r.respuestas.evento;
  const auto& g = r.respuestas.guardado;
  if (r.respuestas.existencia != Existencia::MismoMensaje || !g) {
    return {ev.eventNumber, ev.eventDescription, r.valores.fechaGPS};
  }
  // Each stored value falls back on its own: a row holding an event but no text gives the stored
  // event with the text just resolved.
  return {g->evento ? *g->evento : ev.eventNumber, g->eventoTexto ? *g->eventoTexto : ev.eventDescription,
          g->fechaGPS ? *g->fechaGPS : r.valores.fechaGPS};
}

}  // namespace

// Takes the queue row's raw text, not the re-encoding. The decision must already be taken, since a
// completion may only replace an older position.
helper::UltimaPosicion UltimaPosicionDe(const Registro& r) {
  using plataforma::Value;
  const auto& d = r.data;
  const Escrito e = escritoDe(r);
  return helper::UltimaPosicion{
      .idDisp = d.Ident, .velocidad = d.PositionSpeed, .rumbo = d.PositionDirection, .latitud = d.PositionLatitude,
      .longitud = d.PositionLongitude, .evento = e.evento, .eventoTexto = e.texto,
      .entradas = Value::Int(d.Din), .edadHoras = r.valores.edadHoras, .completo = r.rawJSON, .puerto = d.Peer,
      .pc = "", .nroMensaje = Value::Int(d.RecordSeqnum), .ignicion = r.valores.ignicion, .direccion = "",
      .mileage = r.valores.mileage, .fechaGPS = e.fechaGPS,
      .soloSiEsMasNueva = r.plan.accion == Accion::Completar};
}

// Uses the resolved event directly, as this row is what later completions read back. Its text is
// the re-encoding, which the duplicate check compares.
helper::FilaHistorico FilaHistoricoDe(const Registro& r) {
  const auto& ev = r.respuestas.evento;
  return helper::FilaHistorico{.data = r.data,
                               .eventNumber = ev.eventNumber,
                               .eventDescription = ev.eventDescription,
                               .direccion = "",
                               .ignicion = r.valores.ignicion,
                               .mileage = r.valores.mileage,
                               .edadHoras = r.valores.edadHoras,
                               .fechaGPS = r.valores.fechaGPS,
                               .completo = r.completo};
}

procesadores::ReporteIntegracion ReporteDe(const Registro& r) {
  const auto& d = r.data;
  const Escrito e = escritoDe(r);
  return procesadores::ReporteIntegracion{
      .idDisp = d.Ident,
      .fechaGPS = e.fechaGPS,
      .velocidad = d.PositionSpeed,
      .rumbo = d.PositionDirection,
      .latitud = d.PositionLatitude,
      .longitud = d.PositionLongitude,
      .evento = e.evento,
      .eventoTexto = e.texto,
      .entradas = plataforma::Value::Int(d.Din),
      .edadHoras = r.valores.edadHoras,
      .completo = r.rawJSON,
      .puerto = d.Peer,
      .pc = "",
      .nroMensaje = fmt::format("{}", d.RecordSeqnum),
      .val1 = "",
      .val2 = "",
      .val3 = "",
      .direccion = "",
      .ignicion = r.valores.ignicion,
      .empresa = r.respuestas.empresa.empresa.value_or(""),
  };
}

procesadores::Alerta AlertaDe(const Registro& r) {
  const auto& d = r.data;
  const Escrito e = escritoDe(r);
  return procesadores::Alerta{
      .dispID = d.Ident,
      .fechaGPS = FechaLocal(e.fechaGPS),
      .eventoTexto = e.texto,
      .evento = e.evento,
      .latitud = Coordenada(d.PositionLatitude),
      .longitud = Coordenada(d.PositionLongitude),
      .completo = r.completo,
      .direccion = "",
  };
}

// The date is formatted as in AlertaDe, so key and alert match; the separator keeps date and event
// from running together.
std::string ClaveAlertaDe(const Registro& r) {
  const Escrito e = escritoDe(r);
  return FechaLocal(e.fechaGPS) + '\x1f' + e.evento;
}

helper::MensajeGuardado GuardadoDe(const Registro& r) {
  const Escrito e = escritoDe(r);
  // The text is put in its stored form, so a later record of the batch compares against what a
  // lookup would have returned.
  return helper::MensajeGuardado{
      .completo = helper::ComoSeGuarda(r.completo), .evento = e.evento, .eventoTexto = e.texto, .fechaGPS = e.fechaGPS};
}

}  // namespace servicio
