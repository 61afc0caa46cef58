/*
 * Finds out who holds a port by joining two views of /proc: the kernel's TCP tables give the
 * inodes of the sockets listening on it, and the descriptor links of this process's direct
 * children show whether one of them has such a socket open. The rest opens and closes a loopback
 * listener together with the pipe that wakes its accepting thread.
 */
#include "puerto.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

namespace {
// The inodes of the sockets listening on `port`, as /proc/PID/fd links name them.
std::set<std::string> socketsEscuchando(int port) {
  std::set<std::string> sockets;
  for (const char* tabla : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(tabla);
    std::string linea;
    std::getline(in, linea);  // the heading
    while (std::getline(in, linea)) {
      std::istringstream campos(linea);
      std::string sl, local, remoto, estado, colas, temporizador, reintentos, uid, espera, inodo;
      campos >> sl >> local >> remoto >> estado >> colas >> temporizador >> reintentos >> uid >> espera >> inodo;
      const auto dosPuntos = local.rfind(':');
      // State 0A is LISTEN, and the port is the hexadecimal part after the last colon:
      // "0100007F:1F90" gives 0x1F90, which is 8080.
      if (estado == "0A" && dosPuntos != std::string::npos &&
          std::stoi(local.substr(dosPuntos + 1), nullptr, 16) == port) {
        // Spelled as the links in /proc/PID/fd read, so that the two compare as plain strings.
        sockets.insert("socket:[" + inodo + "]");
      }
    }
  }
  return sockets;
}
}  // namespace

bool PuertoDeUnHijo(int port) {
  const auto sockets = socketsEscuchando(port);
  if (sockets.empty()) return false;
  const std::string yo = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(proc.path() / "stat");
    std::string pid, comm, estado, padre;
    // A command name with blanks would shift the fields; the service's name has none.
    if (!(stat >> pid >> comm >> estado >> padre) || padre != yo) continue;
    // With an error code, an fd directory that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ecFd;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ecFd)) {
      std::error_code ecLink;
      if (sockets.contains(std::filesystem::read_symlink(fd.path(), ecLink).string())) return true;
    }
  }
  return false;
}

Escucha EscucharEnLoopback(std::string_view quien) {
  Escucha e;
  e.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind takes a free one and getsockname must read it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (e.socket < 0 || ::bind(e.socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(e.socket, 64) != 0 || ::getsockname(e.socket, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(e.parar, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string(quien) + ": " + std::strerror(errno));
  }
  e.puerto = ntohs(a.sin_port);
  return e;
}

void CerrarEscucha(Escucha& e) {
  // Setting each descriptor to -1 makes a second call close nothing.
  for (int* fd : {&e.socket, &e.parar[0], &e.parar[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace testsupport
