// The device's last position in ultima_posicion (destination database): one row per device, taken by every
// new message whose fix is not older than the stored one. Writes no log line; the caller logs the returned
// error. Never creates the table and reads nothing from it but whether a device's row exists, and that only
// where the table has no unique key on Reporte_IdDisp: there the check is a locking read, so that no other
// writer can add the device's row between the check and the write.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plataforma/db.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"

namespace helper {

// The latest GPS time that no fix can be past: the default when the caller sets no limit of its own.
inline constexpr plataforma::TimeValue kSinFechaGPSMaxima{253402300799, 0, false};  // 9999-12-31 23:59:59

// One message's values for the device's last position. `entradas` and `nroMensaje` are bound with whatever
// kind the caller gave them.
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
  // A message stored already, whose write comes late, after its device's later messages may have been
  // written: it takes the row only where its write in its turn would have left it (a device without a row
  // still gets it). Only a real fix writes late; it replaces an older stored fix, and a stored row without a
  // position time or of the same fix only when that row's message number is lower than its own.
  bool soloSiEsMasNueva = false;
};

// The rule every write follows: an existing row takes the message's values unless its stored GPS time is
// newer than the message's (a buffered or retried old message never moves the device back in time). A
// message without a position time and a row without a stored time always take the values. `fechaGPSMaxima`
// is the latest GPS time taken as real (the host's clock plus a tolerance, in GPS time): a later fix never
// moves an existing row (a device without one still gets it), and a stored time later than it never holds
// the row against a newer real fix. Equal times update: of two messages with the same fix the one written
// last is shown.

// Whether ultima_posicion has a unique key on Reporte_IdDisp alone, which lets a write be one statement
// (an upsert) instead of an existence check and an update or an insert.
plataforma::Result<bool> TieneClaveUnica(const plataforma::DB& db);

// How the last positions are written: with the table's unique key, or without it.
enum class ClaveUltimaPosicion { Unica, Ninguna };

// What a write of last positions met: nothing, or the failure of the existence check (which says nothing
// about the rows: no row was written) or of the write itself.
struct FalloUltimaPosicion {
  plataforma::Error error;
  bool enComprobacion = false;
};

// The last positions of many messages, of one or many devices, in `filas`' order, each under the rule
// above. With the unique key: one upsert for each run of messages' own writes, whose rows the server applies
// one after the other. Without it, and for late writes: one locking existence check for every device
// (SELECT ... FOR UPDATE), then an update of the device's row or, when it has none, an insert, message by
// message; run it inside a transaction, which keeps the check's locks until it ends (EscribirUltimaPosicion
// does so for one message). The table ends as writing the messages one at a time in that order would leave
// it.
std::optional<FalloUltimaPosicion> EscribirUltimasPosiciones(plataforma::Sentencias& db,
                                                            std::span<const UltimaPosicion> filas,
                                                            ClaveUltimaPosicion clave,
                                                            const plataforma::TimeValue& fechaGPSMaxima = kSinFechaGPSMaxima);

// One message's last position on its own. With the unique key, the upsert; without it (or for a late
// write), the locking check and the write in a transaction of their own, sent again when the server rolled
// it back for a conflict (another writer of the same rows: a deadlock is how the server settles two such
// transactions).
std::optional<FalloUltimaPosicion> EscribirUltimaPosicion(const plataforma::DB& db, const UltimaPosicion& p,
                                                          ClaveUltimaPosicion clave,
                                                          const plataforma::TimeValue& fechaGPSMaxima = kSinFechaGPSMaxima);

}  // namespace helper
