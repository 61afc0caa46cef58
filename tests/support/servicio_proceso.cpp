/*
 * Starts the service binary as a child with a composed environment, follows its life by signals
 * and waitpid, and reads its log file and its HTTP port from outside. The constructor prepares the
 * variables and the temporary directory, Start spawns, and Stop, Kill or Running reaps the child.
 * pid_ is the shared state: it is -1 while no child is held, and status_ keeps how the last one
 * ended. The free functions poll a condition and take /metrics answers apart, and need no process
 * object.
 */
#include "servicio_proceso.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_db.hpp"

extern char** environ;

namespace testsupport {

namespace {
std::string Env(const char* name) { return TestEnv(name); }

// The three roles share one server and one account and differ only in the database name.
std::map<std::string, std::string> RoleEnv() {
  std::map<std::string, std::string> env;
  const std::pair<const char*, const char*> roles[] = {
      {"SRC", kSrcDatabase}, {"DST", kDstDatabase}, {"ALERTA", kAlertDatabase}};
  for (auto [prefix, db] : roles) {
    const std::string p = prefix;
    env[p + "_DB_HOST"] = Env("FLESPI_TEST_DB_HOST");
    env[p + "_DB_PORT"] = Env("FLESPI_TEST_DB_PORT");
    env[p + "_DB_USER"] = Env("FLESPI_TEST_DB_USER");
    env[p + "_DB_PASS"] = Env("FLESPI_TEST_DB_PASS");
    env[p + "_DB_NAME"] = db;
  }
  env["NOTIFY_SOCKET"] = "<unset>";  // a test run under systemd must not notify its manager from our service
  return env;
}
}  // namespace

ServicioProceso::ServicioProceso(std::map<std::string, std::string> env) : env_(RoleEnv()) {
  // Applied after the role variables, so the caller's value wins; "<unset>" is stored like any
  // other value and acted on in Start.
  for (auto& [k, v] : env) env_[k] = v;
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/flespi-e2e-XXXXXX";
  workDir_ = mkdtemp(tmpl);
  logPath_ = workDir_ + "/service.log";
}

ServicioProceso::~ServicioProceso() {
  // The child must be gone before its working directory and log are removed.
  Kill();
  std::error_code ec;
  std::string cmd = "rm -rf '" + workDir_ + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

uint64_t ServicioProceso::PicoMemoriaKiB() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // "VmHWM:" is 6 characters; stoull skips the blanks and stops at the unit, so "VmHWM:   20480
    // kB" gives 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void ServicioProceso::Start() {
  // Holds again once Stop, Kill or Running has reaped the child; after a Stop that timed out the
  // pid is still held and this fails.
  ASSERT_EQ(pid_, -1) << "already running";
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so a value may contain more of them.
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Laid over the inherited environment, so "<unset>" can also remove a variable that the test
  // process itself was given.
  for (auto& [k, v] : env_) {
    if (v == "<unset>") {
      all.erase(k);
    } else {
      all[k] = v;
    }
  }
  std::vector<std::string> kvs;
  for (auto& [k, v] : all) kvs.push_back(k + "=" + v);
  // These pointers lead into the strings of kvs, so kvs must be complete before the first is
  // taken: growing it later could move the strings. Both must outlive the spawn.
  std::vector<char*> envp;
  for (auto& s : kvs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string binary = Env("FLESPI_BINARY");
  ASSERT_FALSE(binary.empty()) << "FLESPI_BINARY is not set";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Appending keeps the lines of earlier runs, so after a restart Lines and the counts cover all
  // runs of this object.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, workDir_.c_str());
  char* argv[] = {binary.data(), nullptr};
  int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number, so the text comes from rc and not from errno.
  ASSERT_EQ(rc, 0) << "spawning " << binary << ": " << std::strerror(rc);
}

// Polls every 20 ms, so that the wait can be bounded. With no child held it sends nothing and
// returns the status kept from the last one. On a time-out the pid is kept, and a later Stop or
// Kill can still reach the process.
int ServicioProceso::Stop(int sig, std::chrono::milliseconds wait) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // An exit with 3 gives 3; a death by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void ServicioProceso::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // This wait blocks until the child is reaped. The status is then set to 137 (128 + 9) without
  // looking at st.
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  status_ = 128 + SIGKILL;
}

// Not a pure query: the call that finds the child ended also reaps it and records its status,
// which a later Stop returns.
bool ServicioProceso::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::string ServicioProceso::RawLog() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ServicioProceso::Lines() const {
  std::vector<std::string> out;
  std::istringstream in(RawLog());
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

size_t ServicioProceso::Count(const std::string& line) const {
  auto lines = Lines();
  return std::count(lines.begin(), lines.end(), line);
}

size_t ServicioProceso::CountPrefix(const std::string& prefix) const {
  size_t n = 0;
  // rfind with position 0 matches only at the start of the line; the comparison adds 0 or 1.
  for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
  return n;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the clock is looked at, so `done` runs at least once even with a zero limit,
    // and once more after the last sleep. The whole wait can therefore exceed the limit by one
    // pause and the time `done` takes.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

std::optional<HttpResponse> Http(const std::string& method, int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each recv to 5 seconds; when it expires the reading ends, and what has arrived by then
  // is parsed.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // "Connection: close" matters: the end of the stream is what ends the body here, as no
  // Content-Length is read.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpResponse r;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200" is 12 characters and the code starts at index 9; atoi stops at the blank after
  // it.
  if (line.size() < 12) return std::nullopt;
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A header that comes twice keeps its last value.
    r.headers[name] = value;
  }
  r.body = raw.substr(headEnd + 4);
  return r;
}

std::optional<Contadores> LeerMetricas(int port) {
  auto r = Http("GET", port, "/metrics");
  if (!r || r->status != 200) return std::nullopt;
  Contadores c;
  // The two counters must open the body, in this order; both have to be read for the answer to
  // count.
  if (std::sscanf(r->body.c_str(), "registros_procesados %lu\nerrores %lu\n", &c.procesados, &c.errores) != 2) {
    return std::nullopt;
  }
  return c;
}

std::map<std::string, std::string> MuestrasMetricas(int port, std::string* cuerpo) {
  std::map<std::string, std::string> out;
  auto r = Http("GET", port, "/metrics");
  if (!r || r->status != 200) return out;
  // Left untouched when there was no answer with status 200.
  if (cuerpo != nullptr) *cuerpo = r->body;
  std::istringstream in(r->body);
  std::string l;
  while (std::getline(in, l)) {
    if (l.empty() || l.front() == '#') continue;
    // Split at the last blank, since a label value may hold blanks: `x{a="b c"} 3` gives `x{a="b
    // c"}` and `3`.
    const size_t blanco = l.rfind(' ');
    out[l.substr(0, blanco)] = l.substr(blanco + 1);
  }
  return out;
}

}  // namespace testsupport
