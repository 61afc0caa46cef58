// Puts a test process that needs the test database into its lane before anything else runs. scripts/test
// runs CTest with lanes (the resource file build/carriles.json): lane 0 is this network namespace, each
// other lane a namespace of its own, each with its own MariaDB on 127.0.0.1 (tests/support/carriles), so
// that tests of different lanes run at the same time without sharing the server, port 8080 or any other
// port. A lane's server keeps its data in a directory of its own, which FLESPI_TEST_DB_DIR then names.
//
// Every process on lane 0 (and every test run without lanes: plain ctest, or a test binary by hand) takes
// a lock on lane 0's directory first, so that two of them never use its server at once.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// CTest's "id:2,slots:1" -> "2".
std::string idDelCarril(const std::string& asignacion) {
  const auto inicio = asignacion.find("id:");
  if (inicio == std::string::npos) return "";
  const auto fin = asignacion.find(',', inicio);
  return asignacion.substr(inicio + 3, fin == std::string::npos ? std::string::npos : fin - inicio - 3);
}

[[noreturn]] void fallar(const std::string& que) {
  std::fprintf(stderr, "test lane: %s\n", que.c_str());
  std::_Exit(2);
}

// CTest's discovery lists the tests at build time, and needs no server.
bool soloLista() {
  std::ifstream in("/proc/self/cmdline");
  const std::string argumentos((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return argumentos.find("--gtest_list_tests") != std::string::npos;
}

void entrarEnElCarril() {
  // A server named by hand is the caller's business.
  if (std::getenv("FLESPI_TEST_DB_DIR") != nullptr || soloLista()) return;
  const char* asignacion = std::getenv("CTEST_RESOURCE_GROUP_0_CARRIL");
  const std::string id = asignacion == nullptr ? "0" : idDelCarril(asignacion);
  if (id.empty()) fallar(std::string("cannot read the lane from \"") + asignacion + "\"");
  const std::string dir = FLESPI_DEFAULT_TEST_DB_DIR;
  if (id == "0") {
    const int fd = ::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::flock(fd, LOCK_EX);  // held until the process ends
    return;
  }
  const std::string ns = std::string("/run/netns/") + FLESPI_TEST_NETNS_PREFIX + id;
  const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fallar(ns + ": " + std::strerror(errno) + " (tests/support/carriles start makes the lanes)");
  if (::setns(fd, CLONE_NEWNET) != 0) fallar(ns + ": setns: " + std::strerror(errno));
  ::close(fd);
  ::setenv("FLESPI_TEST_DB_DIR", (dir + "-carril-" + id).c_str(), 1);
}

// Before main, while the process has one thread: only such a process may enter a namespace.
const bool enCarril = (entrarEnElCarril(), true);

}  // namespace
