// The endpoint on the platform's HTTP server. The servers started here are never stopped: they live as long
// as the process, and even a graceful stop does not wait for them.
#include "observabilidad/metrics_http.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <vector>

#include "observabilidad/metrics.hpp"
#include "plataforma/http_server.hpp"

namespace observabilidad {

namespace {
constexpr std::string_view kMetricsPath = "/metrics";
constexpr const char* kContentType = "text/plain; charset=utf-8";

// Servers are kept reachable and never destroyed: stopping one at exit would only wait for its threads.
void keepForever(std::unique_ptr<plataforma::HttpServer> server) {
  static std::mutex mu;
  static auto* servers = new std::vector<plataforma::HttpServer*>();
  std::lock_guard lock(mu);
  servers->push_back(server.release());
}
}  // namespace

std::string MetricsBody() {
  const Metrics m = GetMetrics();
  return fmt::format("registros_procesados {}\nerrores {}\n", m.Procesados, m.Errores);
}

void StartMetricsServer(std::string_view port) {
  auto server = plataforma::StartHttpServer(port, kMetricsPath, [] {
    return plataforma::HttpReply{kContentType, MetricsBody()};
  });
  if (!server) return;  // the endpoint is simply absent for this run
  keepForever(std::move(server));
}

}  // namespace observabilidad
