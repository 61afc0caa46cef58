// The process-wide log: every line is "YYYY/MM/DD HH:MM:SS message\n" in local time on standard error,
// written with a single write so that lines of concurrent threads never interleave. When standard error is
// the journal's stream, each line starts with its syslog priority ("<3>" error, "<4>" warning, "<6>"
// information), which journald takes off and files the line under, so that `journalctl -p err` finds the
// errors; elsewhere no line has a prefix.
// A line never carries a raw control character or a byte that is not UTF-8: message content, idents and
// the table names made from them reach the log, and a newline in one would forge a line, an escape
// sequence would reach the operator's terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace plataforma {

// The message as a log line writes it: control characters (U+0000 to U+001F, U+007F and U+0080 to
// U+009F) and bytes that are not UTF-8 as \xNN for each byte, the backslash as \\ so that an escape can
// be told from the same characters written by the sender; every other character as it is.
std::string EscaparLinea(std::string_view message);

// Outside text longer than this is cut in a log line: an ident or a value can be megabytes long.
inline constexpr size_t kMaxTextoAjeno = 200;
// The text's first kMaxTextoAjeno bytes (never splitting a character) followed by "…(+N bytes)" for the
// N bytes left out; shorter text as it is. The line's escaping comes after, over the whole line.
std::string CortarTexto(std::string_view text, size_t max = kMaxTextoAjeno);

// Outside text in a log line: `Logf("... {}", Ajeno(ident))` writes it cut by CortarTexto.
struct Ajeno {
  std::string_view texto;
};

// A line's syslog priority.
enum class Prioridad { Error = 3, Aviso = 4, Info = 6 };

// Whether `fd` is the stream that `journalStream` names: systemd sets JOURNAL_STREAM to "<device>:<inode>"
// of the stream it connects to the journal, and a service whose standard error was redirected elsewhere
// inherits the variable with another file behind it.
bool EsStreamDelJournal(const char* journalStream, int fd);
// With priorities on, every line written to standard error starts with "<N>". Set once at start-up,
// before the first line.
void SetLogPrioridades(bool on);

// An error line.
void LogLine(std::string_view message);
void LogLine(Prioridad prioridad, std::string_view message);

// Error lines: a failure, always written.
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(Prioridad::Error, fmt::format(format, std::forward<Args>(args)...));
}

// Warnings: something the operator should fix or know (a setting that cannot be used, a lost lock), while
// the service goes on; always written.
template <class... Args>
void LogAvisof(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(Prioridad::Aviso, fmt::format(format, std::forward<Args>(args)...));
}

// Information lines (one per pass or per message, no failure in them) are written unless the operator
// asked for a quiet log; error and warning lines are always written.
void SetLogInformativo(bool on);
bool LogInformativo();

template <class... Args>
void LogInfof(fmt::format_string<Args...> format, Args&&... args) {
  if (LogInformativo()) LogLine(Prioridad::Info, fmt::format(format, std::forward<Args>(args)...));
}

// Information lines that say what the service is doing as a whole (start, stop, the instance's state, the
// quiet log's summary): written in the quiet log too.
template <class... Args>
void LogEstadof(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(Prioridad::Info, fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture lines here; an empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

}  // namespace plataforma

template <>
struct fmt::formatter<plataforma::Ajeno> : fmt::formatter<std::string_view> {
  auto format(const plataforma::Ajeno& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(plataforma::CortarTexto(a.texto), ctx);
  }
};
