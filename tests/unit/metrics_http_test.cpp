// The "/metrics" endpoint over a real socket: every method gets both counters as the body's first two lines,
// every other path gets 404, and a port that is taken leaves the endpoint absent without a word.
#include "observabilidad/metrics_http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "observabilidad/metrics.hpp"
#include "plataforma/http_server.hpp"
#include "test_db.hpp"

namespace {

using observabilidad::GetMetrics;
using observabilidad::IncErrores;
using observabilidad::IncProcesados;

constexpr const char* kContentType = "text/plain; charset=utf-8";

struct Response {
  bool ok = false;  // a complete answer was read
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A socket bound to an ephemeral port on every local address; listening when asked.
int boundSocket(bool listening, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listening && ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

int freePort() {
  int port = 0;
  int fd = boundSocket(false, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 request on its own connection, read until the server closes it.
Response request(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  Response r;
  int fd = connectTo(port);
  if (fd < 0) return r;
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    return r;
  }
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return r;

  const size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  std::istringstream head(in.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  if (std::sscanf(line.c_str(), "HTTP/1.1 %d", &r.status) != 1) return r;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  r.body = in.substr(headEnd + 4);
  r.ok = true;
  return r;
}

// The body's first two lines, which keep the form they always had.
std::string expectedHead(uint64_t procesados, uint64_t errores) {
  return "registros_procesados " + std::to_string(procesados) + "\nerrores " + std::to_string(errores) + "\n";
}

// The first two lines of a body.
std::string head(const std::string& body) {
  const size_t first = body.find('\n');
  const size_t second = first == std::string::npos ? first : body.find('\n', first + 1);
  return second == std::string::npos ? body : body.substr(0, second + 1);
}

// The body without the process series' samples, which change between two answers (CPU time, memory, open
// descriptors) while everything else stays.
std::string sinProceso(const std::string& body) {
  std::string out;
  size_t inicio = 0;
  while (inicio < body.size()) {
    size_t fin = body.find('\n', inicio);
    fin = fin == std::string::npos ? body.size() : fin + 1;
    if (body.compare(inicio, 8, "process_") != 0) out.append(body, inicio, fin - inicio);
    inicio = fin;
  }
  return out;
}

// One process-wide endpoint for the suite, as the service starts it, on a free port instead of 8080.
class MetricsEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initial_ = GetMetrics();
    port_ = freePort();
    ASSERT_NE(port_, 0);
    observabilidad::StartMetricsServer(std::to_string(port_));
    firstAnswer_ = request(port_, "GET", "/metrics");
  }

  static inline int port_ = 0;
  static inline observabilidad::Metrics initial_{};
  static inline Response firstAnswer_;
};

TEST_F(MetricsEndpoint, FreshProcessAnswersZeros) {
  EXPECT_EQ(initial_.Procesados, 0u);
  EXPECT_EQ(initial_.Errores, 0u);
  ASSERT_TRUE(firstAnswer_.ok);
  EXPECT_EQ(firstAnswer_.status, 200);
  EXPECT_EQ(head(firstAnswer_.body), "registros_procesados 0\nerrores 0\n");
  EXPECT_EQ(firstAnswer_.body.substr(head(firstAnswer_.body).size(), 7), "# HELP ");
}

TEST_F(MetricsEndpoint, EveryMethodGetsTheCounters) {
  struct Case {
    const char* method;
    const char* target;
    const char* requestBody;
  };
  const Case cases[] = {
      {"GET", "/metrics", ""},
      {"POST", "/metrics", "ignored=1"},
      {"PUT", "/metrics", "ignored"},
      {"DELETE", "/metrics", ""},
      {"PATCH", "/metrics", "x"},
      {"OPTIONS", "/metrics", ""},
      {"GET", "/metrics?query=ignored", ""},
  };
  IncProcesados(2);
  IncErrores();
  const std::string body = observabilidad::MetricsBody();
  for (const auto& c : cases) {
    Response r = request(port_, c.method, c.target, c.requestBody);
    ASSERT_TRUE(r.ok) << c.method << " " << c.target;
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(r.headers["content-type"], kContentType) << c.method << " " << c.target;
    EXPECT_EQ(sinProceso(r.body), sinProceso(body)) << c.method << " " << c.target;
  }
}

TEST_F(MetricsEndpoint, HeadGetsTheHeadersWithoutTheBody) {
  const std::string body = observabilidad::MetricsBody();
  Response r = request(port_, "HEAD", "/metrics");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], kContentType);
  // The length of the body the server made for it: as long as this one, but for a few digits of the
  // process series, which may have changed in between.
  const long largo = std::stol(r.headers["content-length"]);
  EXPECT_NEAR(largo, static_cast<long>(body.size()), 16);
  EXPECT_EQ(r.body, "");
}

TEST_F(MetricsEndpoint, BodyFollowsTheCounters) {
  const auto before = GetMetrics();
  IncErrores();  // the pipeline bumps Errores before Procesados for a record whose flag update failed
  for (int i = 0; i < 3; ++i) IncProcesados(1);
  Response r = request(port_, "GET", "/metrics");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(head(r.body), expectedHead(before.Procesados + 3, before.Errores + 1));
}

TEST_F(MetricsEndpoint, CountersPrintAsUnsignedDecimals) {
  const auto before = GetMetrics();
  IncProcesados(std::numeric_limits<int64_t>::min());  // adds 2^63
  Response r = request(port_, "GET", "/metrics");
  IncProcesados(std::numeric_limits<int64_t>::min());  // and 2^63 again: back where it was, modulo 2^64
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(head(r.body), expectedHead(before.Procesados + (uint64_t{1} << 63), before.Errores));
  EXPECT_EQ(GetMetrics().Procesados, before.Procesados);
}

TEST_F(MetricsEndpoint, OtherPathsGet404) {
  const char* targets[] = {"/metrics/", "/", "/metrics/x", "/metricsx", "/Metrics", "/other", "/metrics$"};
  for (const char* method : {"GET", "POST", "HEAD"}) {
    for (const char* target : targets) {
      Response r = request(port_, method, target);
      ASSERT_TRUE(r.ok) << method << " " << target;
      EXPECT_EQ(r.status, 404) << method << " " << target;
      EXPECT_EQ(r.body.find("registros_procesados"), std::string::npos) << method << " " << target;
    }
  }
}

TEST_F(MetricsEndpoint, ConcurrentClientsSeeGrowingCounters) {
  std::atomic<bool> done{false};
  std::thread bumper([&] {
    while (!done) {
      IncErrores();
      IncProcesados(1);
    }
  });
  std::vector<std::string> failures;
  std::mutex failuresMu;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      uint64_t last = 0;
      for (int i = 0; i < 25; ++i) {
        Response r = request(port_, "GET", "/metrics");
        unsigned long long procesados = 0, errores = 0;
        const bool parsed =
            r.ok && std::sscanf(r.body.c_str(), "registros_procesados %llu\nerrores %llu", &procesados, &errores) == 2;
        if (r.status != 200 || !parsed || head(r.body) != expectedHead(procesados, errores)) {
          std::lock_guard lock(failuresMu);
          failures.push_back(r.ok ? std::to_string(r.status) + " " + r.body : "no answer");
          continue;
        }
        if (procesados < last) {
          std::lock_guard lock(failuresMu);
          failures.push_back("went back: " + r.body);
        }
        last = procesados;
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  bumper.join();
  EXPECT_TRUE(failures.empty()) << failures.size()
                                << " failures, first: " << (failures.empty() ? "" : failures.front());
}

// Clients that hold connections to the endpoint without ever finishing a request, as a careless or hostile
// peer would: some send nothing at all, the others one byte of a request line at a time. Whenever the server
// closes one, it connects again at once, so that the count never drops.
class Ocupantes {
 public:
  Ocupantes(int port, int callados, int lentos) : port_(port) {
    for (int i = 0; i < callados + lentos; ++i) conexiones_.push_back({-1, i >= callados, 0});
    hilo_ = std::thread([this] { ocupar(); });
  }
  ~Ocupantes() {
    parar_ = true;
    hilo_.join();
    for (auto& c : conexiones_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  int Reconexiones() const { return reconexiones_.load(); }

 private:
  struct Conexion {
    int fd;
    bool lenta;
    size_t enviados;  // bytes of the request line sent so far
  };
  static constexpr std::string_view kInicio = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Relleno: ";

  void ocupar() {
    while (!parar_) {
      for (auto& c : conexiones_) {
        if (c.fd >= 0) {
          char b;
          const ssize_t n = ::recv(c.fd, &b, 1, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(c.fd);
            c.fd = -1;
          }
        }
        if (c.fd < 0) {
          c.fd = connectTo(port_);
          c.enviados = 0;
          if (c.fd >= 0) ++reconexiones_;
          continue;
        }
        if (c.lenta) {
          // The request line, then a header that never ends: one byte a round.
          const char b = c.enviados < kInicio.size() ? kInicio[c.enviados] : 'x';
          if (::send(c.fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.enviados;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  const int port_;
  std::vector<Conexion> conexiones_;
  std::atomic<bool> parar_{false};
  std::atomic<int> reconexiones_{0};
  std::thread hilo_;
};

TEST_F(MetricsEndpoint, IdleAndSlowConnectionsDoNotHoldUpAScrape) {
  // The connections count as reopened from their first connect on; 50 are the ones held from the start.
  Ocupantes ocupantes(port_, 40, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every one of them connected and waiting
  std::vector<std::string> tardias;
  double peor = 0;
  for (int i = 0; i < 20; ++i) {
    const auto inicio = std::chrono::steady_clock::now();
    Response r = request(port_, "GET", "/metrics");
    const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    peor = std::max(peor, segundos);
    // A Prometheus scrape gives up after 10 s by default; an answer should come well within that.
    if (!r.ok || r.status != 200 || segundos > 2.0) {
      tardias.push_back(std::to_string(i) + ": " + (r.ok ? std::to_string(r.status) : "no answer") + " after " +
                        std::to_string(segundos) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(tardias.empty()) << tardias.size() << " of 20 scrapes late or unanswered, first: " << (tardias.empty() ? "" : tardias.front());
  std::printf("slowest of 20 scrapes: %.3f s; connections opened by the 50 idle clients: %d\n", peor,
              ocupantes.Reconexiones());
}

// Runs `f` with standard error sent to a file and returns what was written there.
template <class F>
std::string stderrDuring(F f) {
  std::string path = ::testing::TempDir() + "metrics_http_test_stderr_XXXXXX";
  int file = ::mkstemp(path.data());
  if (file < 0) return "cannot capture standard error";
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  f();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path.c_str());
  return text;
}

TEST(MetricsEndpointTakenPort, EndpointIsAbsentAndNothingIsSaid) {
  int port = 0;
  int holder = boundSocket(true, &port);
  ASSERT_GE(holder, 0);
  testsupport::LogCapture log;
  std::unique_ptr<plataforma::HttpServer> server;
  const std::string said = stderrDuring([&] {
    server = plataforma::StartHttpServer(std::to_string(port), "/metrics", [] {
      return plataforma::HttpReply{kContentType, "x"};
    });
    observabilidad::StartMetricsServer(std::to_string(port));
  });
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(said, "");
  EXPECT_TRUE(log.Lines().empty());
  // The port still belongs to its holder: a client lands in its queue, not in a server of ours.
  int client = connectTo(port);
  ASSERT_GE(client, 0);
  int accepted = ::accept(holder, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(client);
  ::close(holder);
}

TEST(HttpServer, RefusesMalformedPortOrPath) {
  struct Case {
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"", "/metrics"},
      {"abc", "/metrics"},
      {"8080,8081", "/metrics"},
      {"8080s", "/metrics"},
      {"123456", "/metrics"},
      {"-1", "/metrics"},
      {"0", "metrics"},
      {"0", ""},
      {"0", "/metrics*"},
      {"0", "/metrics$"},
      {"0", "/a|/b"},
      {"0", "/me?rics"},
  };
  for (const auto& c : cases) {
    auto server = plataforma::StartHttpServer(c.port, c.path, [] { return plataforma::HttpReply{"a/b", "x"}; });
    EXPECT_EQ(server, nullptr) << "port \"" << c.port << "\" path \"" << c.path << "\"";
  }
}

TEST(HttpServer, StopReleasesThePort) {
  const int port = freePort();
  auto handler = [] { return plataforma::HttpReply{"application/x-test", "hello"}; };
  auto server = plataforma::StartHttpServer(std::to_string(port), "/hello", handler);
  ASSERT_NE(server, nullptr);
  Response r = request(port, "GET", "/hello");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/x-test");
  EXPECT_EQ(r.body, "hello");

  server->Stop();
  int fd = connectTo(port);
  EXPECT_LT(fd, 0) << "still listening after Stop";
  if (fd >= 0) ::close(fd);

  auto again = plataforma::StartHttpServer(std::to_string(port), "/hello", handler);
  ASSERT_NE(again, nullptr) << "the port was not released";
  EXPECT_EQ(request(port, "GET", "/hello").body, "hello");
}

}  // namespace
