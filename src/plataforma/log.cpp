// The process-wide logger. Each line is formatted whole and handed to one write(2) on standard error.
#include "plataforma/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace plataforma {

namespace {
std::mutex sinkMu;
LogSink sink;  // guarded by sinkMu; empty means standard error

void WriteAll(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void LogLine(std::string_view message) {
  {
    std::lock_guard lock(sinkMu);
    if (sink) {
      sink(message);
      return;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message).push_back('\n');
  WriteAll(line);
}

void SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  sink = std::move(s);
}

}  // namespace plataforma
