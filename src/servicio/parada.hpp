// Stopping from outside. SIGTERM or SIGINT asks the service to stop: the one stop source of the run is
// requested to stop, every loop and pause that holds its token ends, the record in flight is finished with
// its closing step, and the process exits with status 0; a second signal ends the process at once. SIGHUP
// is logged and otherwise ignored: there is nothing to reload, and it must not end the service.
#pragma once

#include <chrono>
#include <stop_token>

namespace servicio {

// Installs the handlers. A handler can do nothing but write to a pipe; the watcher thread that
// VigilarSenales starts reads it.
void InstallStopHandlers();

// Starts the thread that turns a stop signal into `fuente.request_stop()` and logs a SIGHUP. It lives as
// long as the process; call it once, after InstallStopHandlers.
void VigilarSenales(std::stop_source fuente);

// Sleeps for `d` unless a stop is requested on `parada` first; returns false when it was.
bool Dormir(std::stop_token parada, std::chrono::milliseconds d);

}  // namespace servicio
