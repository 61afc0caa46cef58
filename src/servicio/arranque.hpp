// Start-up: metrics endpoint, .env, configuration, the three database connections, then the poll loop.
#pragma once

namespace servicio {

// Runs the service; returns only when it was asked to stop.
int Run();

}  // namespace servicio
