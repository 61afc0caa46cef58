// Runs the real service binary for end-to-end tests: its environment points the three roles at the test
// server, its working directory is a fresh temporary one (for .env), and its log is kept in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Entorno = std::map<std::string, std::string>;

class ServicioProceso {
 public:
  // `env` adds to or overrides the role variables; a value of "<unset>" removes the variable.
  explicit ServicioProceso(std::map<std::string, std::string> env = {});
  ~ServicioProceso();
  ServicioProceso(const ServicioProceso&) = delete;
  ServicioProceso& operator=(const ServicioProceso&) = delete;

  // Sets or overrides one variable of the environment the next Start gives the process.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void Start();
  // Sends `sig` and waits for the exit; returns the exit status (128+N for a signal death), -1 on time-out.
  int Stop(int sig, std::chrono::milliseconds wait = std::chrono::seconds(30));
  void Kill();
  bool Running();
  const std::string& WorkDir() const { return workDir_; }
  // The file the process's standard error is appended to; a file made there before Start is kept.
  const std::string& LogPath() const { return logPath_; }
  // The process started, or -1; the binary itself, unless FLESPI_BINARY names a wrapper that runs it.
  pid_t Pid() const { return pid_; }
  // The process's peak resident memory so far (VmHWM of /proc/PID/status), in KiB; 0 when not running.
  uint64_t PicoMemoriaKiB() const;

  // Log lines so far, without their date and time.
  std::vector<std::string> Lines() const;
  size_t Count(const std::string& line) const;
  size_t CountPrefix(const std::string& prefix) const;
  std::string RawLog() const;

 private:
  std::map<std::string, std::string> env_;
  std::string workDir_;
  std::string logPath_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// Calls `done` until it returns true or the time is up; returns its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(50));

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// One HTTP/1.1 request to 127.0.0.1:port; nothing when the connection fails.
std::optional<HttpResponse> Http(const std::string& method, int port, const std::string& path);

// The two counters from /metrics on port 8080; nothing when it does not answer.
struct Contadores {
  uint64_t procesados = 0;
  uint64_t errores = 0;
};
std::optional<Contadores> LeerMetricas(int port = 8080);

// Every sample of one /metrics answer on `port`, `name{labels}` to its value, both as written; empty when
// there is no answer. `cuerpo`, when given, receives the whole body.
std::map<std::string, std::string> MuestrasMetricas(int port = 8080, std::string* cuerpo = nullptr);

}  // namespace testsupport
