// What a failed statement says about the queue row it was working for, decided by the error's number in
// one table. The backoff of failing rows asks whether the row itself is at fault; a statement that may
// simply be run again (a deadlock, a lock wait) is told apart for the callers that retry at once; and a
// server's number the table does not know is told apart too, since only its repetition can say whose it is.
// A failure that only says the server could not answer now is told apart from one that will repeat (a
// missing table, a denied privilege), so that a record's step is never taken for "nothing to do" merely
// because its server was briefly away.
#pragma once

#include <span>
#include <string_view>

#include "plataforma/error.hpp"

namespace servicio {

enum class CausaFallo {
  Fila,       // the row's own content: its values, or a table name taken from it; it fails the same way again
  Conflicto,  // a deadlock or a lock wait that ran out: the same statement may succeed if run again at once
  Pasajera,   // the server could not answer now: a lost or refused connection, a lost reply, its load or a
              // cluster node not ready; says nothing about the row, and passes by itself
  Ajena,      // the schema, a privilege, a setting, the server's disk: says nothing about the row, and does
              // not pass by waiting
  Desconocida,  // a server's error number not in the table: the row's own only if it keeps failing so
};

struct CausaConocida {
  unsigned code;
  CausaFallo causa;
  std::string_view que;  // the server's (or client library's) name for the error
};

// The table itself, for tests and documentation. A server's number (1000 to 1999, 3000 and above) not in
// it is Desconocida; a client library's number (2000 to 2999) not in it is Pasajera, since the client
// library's failures are the connection's.
std::span<const CausaConocida> CausasConocidas();

CausaFallo ClasificarError(const plataforma::Error& e);

inline bool EsDeLaFila(const plataforma::Error& e) { return ClasificarError(e) == CausaFallo::Fila; }
inline bool EsReintentable(const plataforma::Error& e) { return ClasificarError(e) == CausaFallo::Conflicto; }
// A passing failure: the server could not answer now (a conflict included). The record's step is to be
// done again later, never replaced by a fixed value.
inline bool EsPasajera(const plataforma::Error& e) {
  const CausaFallo c = ClasificarError(e);
  return c == CausaFallo::Pasajera || c == CausaFallo::Conflicto;
}

}  // namespace servicio
