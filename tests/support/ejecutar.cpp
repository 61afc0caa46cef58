/*
 * Runs commands for the tests and waits for them to end. Ejecutar sends both output streams to
 * files in a new temporary directory and reads them back after the exit, so a command may print
 * any amount without blocking on a full pipe. EjecutarShell captures nothing: its command writes
 * wherever the test itself does.
 */
#include "ejecutar.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {

namespace {
std::string leer(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

Salida Ejecutar(const std::vector<std::string>& argv, const std::string& dir) {
  char tmpl[] = "/tmp/flespi-cmd-XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  const std::string outPath = tmp + "/out", errPath = tmp + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A command that reads its input meets the end of file at once instead of waiting on a terminal.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // The spawn call takes non-const char pointers, hence the copy. It must not change once ptrs
  // points into it.
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  Salida s;
  pid_t pid = -1;
  if (posix_spawnp(&pid, ptrs[0], &fa, nullptr, ptrs.data(), environ) == 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A command killed by signal 9 gives 128 + 9 = 137, as a shell reports it.
    s.estado = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  s.out = leer(outPath);
  s.err = leer(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  ::rmdir(tmp.c_str());
  return s;
}

int EjecutarShell(const std::string& comando) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    ::execl("/bin/sh", "sh", "-c", comando.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace testsupport
