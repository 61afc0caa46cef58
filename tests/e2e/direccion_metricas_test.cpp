// The listen address of /metrics (METRICS_ADDRESS) with the real binary: every address when unset, as
// before, or exactly the one address given; a value that is not a numeric address serves nothing and says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plataforma/http_server.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

// Whether a GET of /metrics at this address and port 8080 gets a 200.
bool Responde(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(8080);
    if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) return false;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(8080);
    if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) return false;
    len = sizeof *a4;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[64] = {};
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ok = n > 0 && std::string(buf).starts_with("HTTP/1.") && std::string(buf).find(" 200 ") == 8;
    }
  }
  ::close(fd);
  return ok;
}

TEST(DireccionMetricas, ListensOnEveryAddressOrOnlyOnTheOneGiven) {
  testsupport::ResetDeployment();
  // 127.0.0.2 is another address of the loopback interface: reached only by a listener on every address.
  const std::vector<std::string> direcciones = {"127.0.0.1", "127.0.0.2", "::1"};
  // Debian 12's CivetWeb has no IPv6: there every address is every IPv4 address, and ::1 is refused.
  const bool v6 = plataforma::HttpServerHasIPv6();
  const std::string forma = v6 ? "IPv4 o IPv6" : "IPv4";
  auto invalida = [&](const std::string& value) {
    return "Configuración: METRICS_ADDRESS inválida: \"" + value + "\" (una dirección " + forma +
           " numérica, o vacía para todas): /metrics no se sirve";
  };
  struct Case {
    std::string value;           // "<unset>" removes the variable
    std::vector<bool> responde;  // per address above
    std::string linea;           // a log line expected, or ""
  };
  const Case cases[] = {
      {"<unset>", {true, true, v6}, ""},
      {"", {true, true, v6}, ""},
      {"127.0.0.1", {true, false, false}, ""},
      {"::1", {false, false, v6}, v6 ? "" : invalida("::1")},
      {"localhost", {false, false, false}, invalida("localhost")},
      {"127.0.0.1,8081", {false, false, false}, invalida("127.0.0.1,8081")},
  };
  for (const auto& c : cases) {
    ServicioProceso svc(testsupport::Entorno{{"METRICS_ADDRESS", c.value}});
    svc.Start();
    // Once the poll loop runs, the endpoint started long before.
    ASSERT_TRUE(WaitUntil([&] { return svc.Count("Procesando tabla origen: flespi_1") >= 1; }, 10s))
        << c.value << "\n" << svc.RawLog();
    for (size_t i = 0; i < direcciones.size(); ++i) {
      EXPECT_EQ(Responde(direcciones[i]), c.responde[i]) << "METRICS_ADDRESS=" << c.value << " at " << direcciones[i];
    }
    if (!c.linea.empty()) {
      EXPECT_EQ(svc.Count(c.linea), 1u) << svc.RawLog();
    }
    EXPECT_EQ(svc.Stop(SIGTERM), 0);
  }
}

}  // namespace
