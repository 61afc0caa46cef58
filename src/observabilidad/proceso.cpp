// Reading the process's figures. Every read is a short file of /proc/self or a system call that never
// blocks; a figure that cannot be read is simply missing from the answer.
#include "observabilidad/proceso.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace observabilidad {

namespace {

// The whole of a small file of /proc, or nullopt.
std::optional<std::string> leer(const char* ruta) {
  const int fd = ::open(ruta, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string texto;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) texto.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return texto;
}

double segundos(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// When the machine booted, in seconds since the Unix epoch: the wall clock less the time since boot
// (/proc/stat's btime is outside the sandbox). Read once: the two clocks drift apart by microseconds
// between reads, and the start time should not move from one scrape to the next.
std::optional<double> arranqueDelSistema() {
  timespec real{}, desdeArranque{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &desdeArranque) != 0) {
    return std::nullopt;
  }
  return segundos(real) - segundos(desdeArranque);
}

std::optional<uint64_t> descriptoresAbiertos() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // less the directory's own descriptor, open while it is read
}

}  // namespace

std::optional<Stat> ParsearStat(std::string_view texto) {
  const size_t cierre = texto.rfind(')');
  if (cierre == std::string_view::npos) return std::nullopt;
  // Fields from the third (state) on, numbered as proc(5) numbers them.
  std::string_view resto = texto.substr(cierre + 1);
  Stat s{};
  int campo = 2;
  while (!resto.empty()) {
    const size_t inicio = resto.find_first_not_of(" \n");
    if (inicio == std::string_view::npos) break;
    resto.remove_prefix(inicio);
    const size_t fin = std::min(resto.find_first_of(" \n"), resto.size());
    const std::string_view valor = resto.substr(0, fin);
    resto.remove_prefix(fin);
    ++campo;
    uint64_t* destino = campo == 14   ? &s.utimeTicks
                        : campo == 15 ? &s.stimeTicks
                        : campo == 22 ? &s.inicioTicks
                        : campo == 24 ? &s.residentePaginas
                                      : nullptr;
    if (destino == nullptr) continue;
    const auto [p, ec] = std::from_chars(valor.data(), valor.data() + valor.size(), *destino);
    if (ec != std::errc() || p != valor.data() + valor.size()) return std::nullopt;
    if (campo == 24) return s;
  }
  return std::nullopt;
}

Proceso LeerProceso() {
  Proceso p;
  const long tick = ::sysconf(_SC_CLK_TCK);
  const long pagina = ::sysconf(_SC_PAGESIZE);
  if (auto texto = leer("/proc/self/stat"); texto && tick > 0 && pagina > 0) {
    if (auto s = ParsearStat(*texto)) {
      p.cpuSegundos = static_cast<double>(s->utimeTicks + s->stimeTicks) / static_cast<double>(tick);
      p.residenteBytes = s->residentePaginas * static_cast<uint64_t>(pagina);
      static const std::optional<double> arranque = arranqueDelSistema();
      if (arranque) p.inicioUnix = *arranque + static_cast<double>(s->inicioTicks) / static_cast<double>(tick);
    }
  }
  p.descriptores = descriptoresAbiertos();
  if (rlimit limite{}; ::getrlimit(RLIMIT_NOFILE, &limite) == 0 && limite.rlim_cur != RLIM_INFINITY) {
    p.maximoDescriptores = static_cast<uint64_t>(limite.rlim_cur);
  }
  return p;
}

}  // namespace observabilidad
