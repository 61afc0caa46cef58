// The device's last position in ultima_posicion (destination database): one row per device, updated when
// it exists and inserted otherwise. Writes no log line; the caller logs the returned error. Never creates
// the table and reads nothing from it but whether the device's row exists.
#pragma once

#include <span>
#include <string>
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


// One message's values for the device's last position, as PutUltimaPosicion takes them.
struct UltimaPosicion {
  std::string idDisp;
  double velocidad = 0;
  double rumbo = 0;
  double latitud = 0;
  double longitud = 0;
  std::string evento;
  std::string eventoTexto;
  plataforma::Value entradas = plataforma::Value::Null();
  double edadHoras = 0;
  std::string completo;
  std::string puerto;
  std::string pc;
  plataforma::Value nroMensaje = plataforma::Value::Null();
  std::string ignicion;
  std::string direccion;
  double mileage = 0;
  plataforma::TimeValue fechaGPS;
};

// One message's last position (see above for the rule).
plataforma::Status PutUltimaPosicion(const plataforma::DB& db, const UltimaPosicion& p,
                                     const plataforma::TimeValue& fechaGPSMaxima = kSinFechaGPSMaxima);

// The last positions of many messages, of one or many devices, as one statement inside the caller's
// transaction: an upsert on the table's key (Reporte_IdDisp) whose rows the server applies one after the
// other, each under PutUltimaPosicion's rule. The table ends as PutUltimaPosicion called for each message
// in `filas`' order would leave it. Needs ultima_posicion's primary key on Reporte_IdDisp.
plataforma::Status PutUltimasPosiciones(plataforma::Transaccion& tx, std::span<const UltimaPosicion> filas,
                                        const plataforma::TimeValue& fechaGPSMaxima = kSinFechaGPSMaxima);

}  // namespace helper
