#include "plataforma/archivo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace plataforma {

namespace {

std::string_view queEs(mode_t modo) {
  if (S_ISDIR(modo)) return "a directory";
  if (S_ISFIFO(modo)) return "a FIFO";
  if (S_ISCHR(modo)) return "a character device";
  if (S_ISBLK(modo)) return "a block device";
  if (S_ISSOCK(modo)) return "a socket";
  return "not a plain file";
}

// Closes the descriptor whatever path the read takes.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<ArchivoLeido> LeerArchivoAcotado(const std::string& path, size_t limite) {
  auto failure = [&path](int err) {
    return Fail(MakeError(fmt::format("{}: {}", path, std::system_category().message(err)),
                          err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes nothing for the
  // regular file that is read below.
  const Descriptor d{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (d.fd < 0) return failure(errno);
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file ({})", path, queEs(st.st_mode)));
  ArchivoLeido out{.texto = {}, .excede = false, .modo = st.st_mode & 07777};
  if (static_cast<uint64_t>(st.st_size) > limite) {
    out.excede = true;
    return out;
  }
  // The size was looked at before: a file that grows meanwhile is still read no further than one byte
  // past the limit, which is enough to refuse it.
  char buf[8192];
  while (out.texto.size() <= limite) {
    const size_t quiero = std::min(sizeof buf, limite + 1 - out.texto.size());
    const ssize_t n = ::read(d.fd, buf, quiero);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) break;
    out.texto.append(buf, static_cast<size_t>(n));
  }
  if (out.texto.size() > limite) {
    out.excede = true;
    out.texto.clear();
  }
  return out;
}

}  // namespace plataforma
