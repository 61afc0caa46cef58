// The "/metrics" endpoint: both counters as plain text over HTTP, on every local address. It only reads the
// counters, and a port it cannot listen on leaves it absent without a word in the log.
#pragma once

#include <string>
#include <string_view>

namespace observabilidad {

// Starts the endpoint on `port` ("8080" in the service) and returns at once. The server runs on threads of
// its own for the rest of the process; whether it could listen is not reported.
void StartMetricsServer(std::string_view port);

// The body of every "/metrics" answer: "registros_procesados <Procesados>\nerrores <Errores>\n".
std::string MetricsBody();

}  // namespace observabilidad
