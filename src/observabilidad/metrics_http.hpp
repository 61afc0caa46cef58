// The "/metrics" endpoint: the counters as plain text over HTTP, on every local address or on the one given.
// It only reads the metrics, and a port it cannot listen on leaves it absent without a word in the log.
#pragma once

#include <string>
#include <string_view>

namespace observabilidad {

// Starts the endpoint on `port` ("8080" in the service) and returns at once. The server runs on threads of
// its own for the rest of the process; whether it could listen is not reported.
void StartMetricsServer(std::string_view port);
// The same on one local address (numeric IPv4 or IPv6); empty is every address.
void StartMetricsServer(std::string_view address, std::string_view port);

// The body of every "/metrics" answer: "registros_procesados <Procesados>\nerrores <Errores>\n", then every
// other series in the Prometheus text format, each with its # HELP and # TYPE lines.
std::string MetricsBody();

}  // namespace observabilidad
