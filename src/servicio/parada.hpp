// Stopping from outside. SIGTERM or SIGINT asks the service to finish the record in flight (with its
// batch update) and exit with status 0; a second signal ends the process at once. Sleeps of the service
// wake up as soon as a stop is asked for.
#pragma once

#include <chrono>

namespace servicio {

void InstallStopHandlers();
bool StopRequested();
// Sleeps for `d` unless a stop is asked for first; returns false when it was.
bool SleepUnlessStopped(std::chrono::milliseconds d);

}  // namespace servicio
