// The process-wide log: every line is "YYYY/MM/DD HH:MM:SS message\n" in local time on standard error,
// written with a single write so that lines of concurrent threads never interleave. No level, no prefix.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace plataforma {

void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Information lines (one per pass or per message, no failure in them) are written unless the operator
// asked for a quiet log; error lines are always written.
void SetLogInformativo(bool on);
bool LogInformativo();

template <class... Args>
void LogInfof(fmt::format_string<Args...> format, Args&&... args) {
  if (LogInformativo()) LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Holds back the lines that this thread logs while it is alive (the innermost one, when nested), so that
// the caller can decide afterwards whether they are written. What it still holds when it ends is written.
class LineasEnEspera {
 public:
  LineasEnEspera();
  ~LineasEnEspera();
  LineasEnEspera(const LineasEnEspera&) = delete;
  LineasEnEspera& operator=(const LineasEnEspera&) = delete;

  // The held lines joined by line feeds: what tells one failure's lines from another's.
  std::string Texto() const;
  void Escribir();   // writes the held lines now, in order
  void Descartar();  // drops them
  // Hands the held lines over, for the caller to write later (LogLine) or not at all.
  std::vector<std::string> Tomar();

 private:
  friend void LogLine(std::string_view message);
  std::vector<std::string> lineas_;
  LineasEnEspera* anterior_;
};

// Tests capture lines here; an empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

}  // namespace plataforma
