// The device's last position in ultima_posicion (destination database): one row per device, updated when
// it exists and inserted otherwise. Writes no log line; the caller logs the returned error. Never creates
// the table and reads nothing from it but whether the device's row exists.
#pragma once

#include <string_view>

#include "plataforma/db.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"

namespace helper {

// The latest GPS time that no fix can be past: the default when the caller sets no limit of its own.
inline constexpr plataforma::TimeValue kSinFechaGPSMaxima{253402300799, 0, false};  // 9999-12-31 23:59:59

// `entradas` and `nroMensaje` are bound with whatever kind the caller gave them. An existing row takes the
// values of the call unless the stored GPS time is newer than `fechaGPS`: a buffered or retried old
// message never moves the device back in time. A `fechaGPS` of a message without a position time (at or
// before the epoch minus three hours) and a row without a stored time always take the call's values.
// `fechaGPSMaxima` is the latest GPS time taken as real (the host's clock plus a tolerance, in GPS time):
// a later `fechaGPS` never moves an existing row (a device without one still gets it), and a stored time
// later than it never holds the row against a newer real fix.
plataforma::Status PutUltimaPosicion(const plataforma::DB& db, std::string_view idDisp, double velocidad,
                                     double rumbo, double latitud, double longitud, std::string_view evento,
                                     std::string_view eventoTexto, const plataforma::Value& entradas,
                                     double edadHoras, std::string_view completo, std::string_view puerto,
                                     std::string_view pc, const plataforma::Value& nroMensaje,
                                     std::string_view ignicion, std::string_view direccion, double mileage,
                                     const plataforma::TimeValue& fechaGPS,
                                     const plataforma::TimeValue& fechaGPSMaxima = kSinFechaGPSMaxima);

}  // namespace helper
