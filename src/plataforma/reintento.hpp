// What a failed statement's error says about the statement: whether it certainly did nothing and may be
// sent again at once, or whether it may have been carried out although its answer never arrived.
// Decided by the server's or client library's error number (Error::code) alone.
#pragma once

#include <chrono>
#include <thread>

#include "plataforma/error.hpp"

namespace plataforma {

// A deadlock or a cluster certification failure (1213) or a lock wait timeout (1205): the server rolled
// the statement back, so running it again cannot store anything twice.
bool EsConflictoReintentable(const Error& e);

// The connection broke after the statement was sent (lost connection, server gone): the server may have
// carried it out, and only a look at the data can tell.
bool RespuestaPerdida(const Error& e);

// Runs `op` (returning a Result or Status) and runs it again, after a short and growing pause, while it
// fails with a conflict worth another try; at most `intentos` runs in all. The last outcome is returned.
template <class Op>
auto ReintentarConflictos(Op&& op, int intentos = 4,
                          std::chrono::milliseconds pausa = std::chrono::milliseconds(50)) -> decltype(op()) {
  auto r = op();
  for (int i = 1; i < intentos && !r && EsConflictoReintentable(r.error()); ++i) {
    std::this_thread::sleep_for(pausa * i);
    r = op();
  }
  return r;
}

}  // namespace plataforma
