// The process-wide logger. Each line is formatted whole and handed to one write(2) on standard error.
#include "plataforma/log.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

namespace plataforma {

namespace {
std::mutex sinkMu;
LogSink sink;  // guarded by sinkMu; empty means standard error
std::atomic<bool> informativo{true};
thread_local LineasEnEspera* enEspera = nullptr;  // this thread's innermost holder of lines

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
  if (enEspera != nullptr) {
    enEspera->lineas_.emplace_back(message);
    return;
  }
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

void SetLogInformativo(bool on) { informativo.store(on, std::memory_order_relaxed); }
bool LogInformativo() { return informativo.load(std::memory_order_relaxed); }

LineasEnEspera::LineasEnEspera() : anterior_(enEspera) { enEspera = this; }

LineasEnEspera::~LineasEnEspera() {
  Escribir();
  enEspera = anterior_;
}

std::string LineasEnEspera::Texto() const {
  std::string texto;
  for (const auto& l : lineas_) texto.append(l).push_back('\n');
  return texto;
}

void LineasEnEspera::Escribir() {
  std::vector<std::string> lineas = std::move(lineas_);
  lineas_.clear();
  LineasEnEspera* yo = enEspera;
  enEspera = anterior_;  // to the next holder out, or to the log itself
  for (const auto& l : lineas) LogLine(l);
  enEspera = yo;
}

void LineasEnEspera::Descartar() { lineas_.clear(); }

std::vector<std::string> LineasEnEspera::Tomar() {
  std::vector<std::string> lineas = std::move(lineas_);
  lineas_.clear();
  return lineas;
}

void SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  sink = std::move(s);
}

}  // namespace plataforma
