#include "respuesta_retenida.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

int conectar(int puerto) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool enviarTodo(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

RespuestaRetenida::RespuestaRetenida(int puertoServidor, std::string marca)
    : puertoServidor_(puertoServidor), marca_(std::move(marca)) {
  escucha_ = EscucharEnLoopback("relay");
  aceptador_ = std::thread([this] { aceptar(); });
}

RespuestaRetenida::~RespuestaRetenida() {
  (void)!::write(escucha_.parar[1], "x", 1);
  aceptador_.join();
  for (auto& t : relevos_) t.join();
  CerrarEscucha(escucha_);
}

void RespuestaRetenida::Cortar() { cortar_ = true; }

void RespuestaRetenida::aceptar() {
  for (;;) {
    pollfd fds[2] = {{escucha_.socket, POLLIN, 0}, {escucha_.parar[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int cliente = ::accept4(escucha_.socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (cliente < 0) continue;
    std::lock_guard lock(mu_);
    relevos_.emplace_back([this, cliente] { relevar(cliente); });
  }
}

void RespuestaRetenida::relevar(int cliente) {
  int servidor = conectar(puertoServidor_);
  bool retiene = false;  // this connection carried the marked statement: nothing more reaches the client
  std::string cola;      // the end of what the client sent, so that a marker split across reads is found
  char buf[65536];
  bool seguir = servidor >= 0;
  while (seguir) {
    // A closed server side is left out of the poll (a negative descriptor is ignored).
    pollfd fds[3] = {{cliente, POLLIN, 0}, {servidor, POLLIN, 0}, {escucha_.parar[0], POLLIN, 0}};
    ::poll(fds, 3, 50);
    if (fds[2].revents != 0 || (retiene && cortar_)) break;
    if (fds[0].revents != 0) {
      ssize_t n = ::recv(cliente, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!retenida_) {
        cola.append(buf, static_cast<size_t>(n));
        bool esperado = false;
        if (cola.find(marca_) != std::string::npos && retenida_.compare_exchange_strong(esperado, true)) {
          retiene = true;
        }
        if (cola.size() > marca_.size()) cola.erase(0, cola.size() - marca_.size());
      }
      if (servidor >= 0 && !enviarTodo(servidor, buf, static_cast<size_t>(n)) && !retiene) break;
    }
    if (servidor >= 0 && fds[1].revents != 0) {
      ssize_t n = ::recv(servidor, buf, sizeof buf, 0);
      if (n <= 0) {
        // The server went away: a held connection stays open towards the client until it is cut.
        if (!retiene) break;
        ::close(servidor);
        servidor = -1;
        continue;
      }
      if (!retiene) seguir = enviarTodo(cliente, buf, static_cast<size_t>(n));
    }
  }
  if (servidor >= 0) ::close(servidor);
  ::close(cliente);
}

}  // namespace testsupport
