// A small HTTP/1.1 server on CivetWeb that answers one exact path, for every method, and gives 404 for every
// other path. It serves no files and never writes anything itself: CivetWeb's own messages are swallowed.
// This is the only code that knows CivetWeb; callers speak in ports, paths and replies.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct mg_context;
struct mg_connection;

namespace plataforma {

// What one server can take: kHilos connections at once, each served on a thread of its own; the others wait
// for a thread. A connection that has not sent its whole request within kPlazoPeticion of its start, or
// (kept alive) sends nothing more for kPlazoInactiva after an answer, is closed.
inline constexpr int kHilos = 64;
inline constexpr std::chrono::milliseconds kPlazoPeticion{5000};
inline constexpr std::chrono::milliseconds kPlazoInactiva{1000};

// A 200 answer: the handler chooses the body and its Content-Type, the server adds the rest.
struct HttpReply {
  std::string contentType;
  std::string body;
};

// Called on the server's own threads, possibly on several at once.
using HttpHandler = std::function<HttpReply()>;

class HttpServer {
 public:
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Closes the listening socket and waits until the server's threads have ended (CivetWeb 1.15 may take up
  // to 2 seconds once it has served a request). Idempotent.
  void Stop();

 private:
  HttpServer(std::string path, HttpHandler handler);
  static int Dispatch(mg_connection* conn, void* self);

  friend std::unique_ptr<HttpServer> StartHttpServer(std::string_view address, std::string_view port,
                                                     std::string_view path, HttpHandler handler);

  std::string path_;
  HttpHandler handler_;
  mg_context* ctx_ = nullptr;
};

// Starts a server listening on every local address at `port` (decimal digits) that answers requests for
// exactly `path` (no pattern: "/metrics" matches neither "/metrics/" nor "/metrics/x") with the handler's
// reply; a HEAD request gets the same headers without the body. Returns at once, with nullptr when the
// server could not start (a port that is taken or malformed); nothing is logged in that case.
std::unique_ptr<HttpServer> StartHttpServer(std::string_view port, std::string_view path, HttpHandler handler);

// The same on one local address only: an IPv4 address in numeric form ("127.0.0.1"), or an IPv6 one ("::1")
// where the library has IPv6; empty is every address. Anything else (a host name, a bracketed or scoped
// address) starts nothing.
std::unique_ptr<HttpServer> StartHttpServer(std::string_view address, std::string_view port, std::string_view path,
                                            HttpHandler handler);

// Whether `address` is one StartHttpServer can listen on: empty, or a numeric address of a family it serves.
bool IsListenAddress(std::string_view address);
// Whether the server can listen on IPv6 at all: Debian 12's CivetWeb is built without it, and then every
// address means every IPv4 address.
bool HttpServerHasIPv6();

}  // namespace plataforma
