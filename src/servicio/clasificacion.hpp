// What a failed statement says about the queue row it was working for, as the platform's table of error
// numbers decides it (plataforma/numeros_de_error.hpp). The backoff of failing rows asks whether the row
// itself is at fault; a step asks whether a failure only says the server could not answer now, so that a
// record's step is never taken for "nothing to do" merely because its server was briefly away.
#pragma once

#include "plataforma/error.hpp"
#include "plataforma/numeros_de_error.hpp"

namespace servicio {

using plataforma::CausaConocida;
using plataforma::CausaFallo;
using plataforma::CausasConocidas;
using plataforma::ClasificarError;

// A passing failure: the server could not answer now (a conflict included). A lookup that fails so stops
// its record before the first write, never replaced by a fixed value; a report or alert step that fails so
// leaves the row for a later pass.
inline bool EsPasajera(const plataforma::Error& e) {
  const CausaFallo c = ClasificarError(e);
  return c == CausaFallo::Pasajera || c == CausaFallo::Conflicto;
}

}  // namespace servicio
