// What a failed statement's error says about the statement: whether it certainly did nothing and may be
// sent again at once, or whether it may have been carried out although its answer never arrived.
// Decided by the server's or client library's error number (Error::code) alone.
#pragma once

#include <chrono>
#include <thread>

#include "plataforma/error.hpp"
#include "plataforma/numeros_de_error.hpp"

namespace plataforma {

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
