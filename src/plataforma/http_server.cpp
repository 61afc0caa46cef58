// The CivetWeb wrapper behind HttpServer. Without a document root CivetWeb answers every path that has no
// handler with 404, so registering one handler on the exact path is the whole router.
#include "plataforma/http_server.hpp"

#include <arpa/inet.h>
#include <civetweb.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace plataforma {

namespace {

// CivetWeb would print its own complaints (a port it cannot bind, a client that went away) to standard
// error; the service wants none of them.
int swallowMessage(const mg_connection*, const char*) { return 1; }

bool validPort(std::string_view port) {
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path goes into a CivetWeb URI pattern, so it may not carry the pattern's special characters.
bool validPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find_first_of("*?|$") == std::string_view::npos;
}

// The parts one after the other. Appended rather than "+" + std::string(port): g++ 12 at -O3 takes the
// inlined insert of operator+ for an overlapping copy and warns (-Wrestrict) where there is none.
std::string unir(std::initializer_list<std::string_view> partes) {
  std::string out;
  for (std::string_view parte : partes) out.append(parte);
  return out;
}

}  // namespace

HttpServer::HttpServer(std::string path, HttpHandler handler) : path_(std::move(path)), handler_(std::move(handler)) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  if (ctx_ != nullptr) {
    mg_stop(ctx_);
    ctx_ = nullptr;
  }
}

int HttpServer::Dispatch(mg_connection* conn, void* self) {
  auto* server = static_cast<HttpServer*>(self);
  const mg_request_info* request = mg_get_request_info(conn);
  if (request == nullptr || request->local_uri == nullptr) return 0;
  // CivetWeb also hands a registered URI's sub-paths to its handler; those fall through to its 404.
  if (server->path_ != request->local_uri) return 0;

  HttpReply reply = server->handler_();
  mg_send_http_ok(conn, reply.contentType.c_str(), static_cast<long long>(reply.body.size()));
  const bool head = request->request_method != nullptr && std::strcmp(request->request_method, "HEAD") == 0;
  if (!head && !reply.body.empty()) {
    mg_write(conn, reply.body.data(), reply.body.size());  // a client that went away is no concern of ours
  }
  return 200;
}

bool HttpServerHasIPv6() { return mg_check_feature(MG_FEATURES_IPV6) != 0; }

bool IsListenAddress(std::string_view address) {
  if (address.empty()) return true;
  const std::string text(address);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         (HttpServerHasIPv6() && ::inet_pton(AF_INET6, text.c_str(), buf) == 1);
}

std::unique_ptr<HttpServer> StartHttpServer(std::string_view port, std::string_view path, HttpHandler handler) {
  return StartHttpServer("", port, path, std::move(handler));
}

std::unique_ptr<HttpServer> StartHttpServer(std::string_view address, std::string_view port, std::string_view path,
                                            HttpHandler handler) {
  // The address goes into CivetWeb's list of listeners, where a "," would add another one: only numeric
  // addresses pass.
  if (!IsListenAddress(address) || !validPort(port) || !validPath(path) || !handler) return nullptr;
  std::unique_ptr<HttpServer> server(new HttpServer(std::string(path), std::move(handler)));

  mg_callbacks callbacks{};
  callbacks.log_message = swallowMessage;

  std::vector<std::string> listeners;
  if (address.empty()) {
    // Every local address: IPv4 and IPv6 on one dual-stack socket ("+port") where the library and the host
    // have IPv6, otherwise IPv4 alone.
    if (HttpServerHasIPv6()) listeners.push_back(unir({"+", port}));
    listeners.emplace_back(port);
  } else if (address.find(':') != std::string_view::npos) {
    listeners.push_back(unir({"[", address, "]:", port}));
  } else {
    listeners.push_back(unir({address, ":", port}));
  }
  for (const std::string& listener : listeners) {
    // No document_root: CivetWeb serves no files. A connection holds one of the server's threads from
    // its accept until it closes, also while it sends nothing, so there are more threads than idle or slow
    // clients one should expect (kHilos), and a client that has not sent its whole request within
    // kPlazoPeticion, or a kept-alive one silent for kPlazoInactiva, is closed. A scrape sends its request
    // at once.
    const std::string hilos = std::to_string(kHilos);
    const std::string plazoPeticion = std::to_string(kPlazoPeticion.count());
    const std::string plazoInactiva = std::to_string(kPlazoInactiva.count());
    const char* options[] = {"listening_ports",       listener.c_str(),      "num_threads",
                             hilos.c_str(),           "request_timeout_ms",  plazoPeticion.c_str(),
                             "keep_alive_timeout_ms", plazoInactiva.c_str(), nullptr};
    server->ctx_ = mg_start(&callbacks, nullptr, options);
    if (server->ctx_ != nullptr) break;
  }
  if (server->ctx_ == nullptr) return nullptr;

  const std::string pattern = server->path_ + "$";  // "$" anchors the pattern: the exact path only
  mg_set_request_handler(server->ctx_, pattern.c_str(), &HttpServer::Dispatch, server.get());
  return server;
}

}  // namespace plataforma
