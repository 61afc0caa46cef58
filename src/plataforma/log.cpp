// The process-wide logger. Each line is formatted whole and handed to one write(2) on standard error.
#include "plataforma/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

namespace plataforma {

namespace {
// Held for the whole of a sink call, so captured lines reach the sink one at a time. The mutex is
// not recursive: a sink must neither log nor call SetLogSink.
std::mutex sinkMu;
LogSink sink;  // guarded by sinkMu; empty means standard error
// Only LogInfof asks this flag. escribir does not, so the other kinds of line are written in a
// quiet log too.
std::atomic<bool> informativo{true};
std::atomic<bool> prioridades{false};

// Length (2 to 4) of the valid UTF-8 sequence at p (RFC 3629: no overlong form, no surrogate, nothing
// above U+10FFFF), or 0 when the byte at p (>= 0x80) starts none.
size_t LargoUtf8(const unsigned char* p, const unsigned char* end) {
  // Each branch checks room before it reads past p[0], so a sequence cut off by the end of the
  // text gives 0.
  const size_t room = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const unsigned char b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) return room >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (room < 3) return 0;
    // The second byte's range is narrowed for two leads: E0 80 would begin an overlong form, and
    // ED A0 80 would be the surrogate U+D800.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (room < 4) return 0;
    // F0 90 80 80 is U+10000, the first character that needs four bytes, and F4 8F BF BF is
    // U+10FFFF, the last one there is.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

void AnadirHex(std::string& out, unsigned char b) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += 'x';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

void WriteAll(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A short write leaves the rest for the next turn, and a call interrupted by a signal is
    // repeated from the same place.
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

std::string EscaparLinea(std::string_view message) {
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  const auto* end = p + message.size();
  auto simple = [](unsigned char b) { return b >= 0x20 && b < 0x7F && b != '\\'; };
  const auto* q = p;
  while (q != end && simple(*q)) ++q;
  if (q == end) return std::string(message);  // the usual line: plain ASCII
  std::string out(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(q));
  out.reserve(message.size() + 16);
  while (q != end) {
    const unsigned char b = *q;
    if (simple(b)) {
      out += static_cast<char>(b);
      ++q;
    } else if (b == '\\') {
      out += "\\\\";
      ++q;
    } else if (b < 0x80) {
      AnadirHex(out, b);
      ++q;
    } else if (const size_t n = LargoUtf8(q, end); n == 0) {
      // Only this byte is consumed, and decoding resumes at the next one: E2 82 41 becomes
      // \xe2\x82A, so the valid A survives.
      AnadirHex(out, b);
      ++q;
    } else if (n == 2 && b == 0xC2 && q[1] < 0xA0) {
      // U+0080 to U+009F: the C1 controls, which terminals take as escape sequences too (U+009B is CSI).
      AnadirHex(out, q[0]);
      AnadirHex(out, q[1]);
      q += 2;
    } else {
      out.append(reinterpret_cast<const char*>(q), n);
      q += n;
    }
  }
  return out;
}

std::string CortarTexto(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Walk whole characters (an invalid byte is one) while they fit.
  size_t kept = 0;
  while (kept < max) {
    // The minimum of 1 keeps the walk advancing over invalid bytes. With max 4, "abc€" (6 bytes)
    // keeps 3, since the euro sign would end at 6, and gives "abc…(+3 bytes)".
    const size_t n = p[kept] < 0x80 ? 1 : std::max<size_t>(1, LargoUtf8(p + kept, end));
    if (kept + n > max) break;
    kept += n;
  }
  return fmt::format("{}…(+{} bytes)", text.substr(0, kept), text.size() - kept);
}

namespace {

void escribir(Prioridad prioridad, std::string_view message) {
  const std::string escaped = EscaparLinea(message);
  {
    // The lock ends with this block, so a slow standard error never holds up other threads here. A
    // sink gets the escaped message alone, without priority, time or newline.
    std::lock_guard lock(sinkMu);
    if (sink) {
      sink(escaped);
      return;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(3 + n + escaped.size() + 1);
  if (prioridades.load(std::memory_order_relaxed)) {
    // One digit is enough because the priorities are 3, 4 and 6; the reserve above counts these
    // three characters.
    line.append({'<', static_cast<char>('0' + static_cast<int>(prioridad)), '>'});
  }
  line.append(stamp, n).append(escaped).push_back('\n');
  WriteAll(line);
}
}  // namespace

bool EsStreamDelJournal(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  unsigned long long dispositivo = 0, inodo = 0;
  char resto = 0;
  // The trailing %c catches leftovers: "8:123" converts two fields and passes, "8:123x" converts
  // three and is refused.
  if (std::sscanf(journalStream, "%llu:%llu%c", &dispositivo, &inodo, &resto) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dispositivo && static_cast<unsigned long long>(st.st_ino) == inodo;
}

void SetLogPrioridades(bool on) { prioridades.store(on, std::memory_order_relaxed); }

void LogLine(Prioridad prioridad, std::string_view message) { escribir(prioridad, message); }

void LogLine(std::string_view message) { escribir(Prioridad::Error, message); }

void SetLogInformativo(bool on) { informativo.store(on, std::memory_order_relaxed); }
bool LogInformativo() { return informativo.load(std::memory_order_relaxed); }

void SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  // Taking the lock waits for a running sink call, so the old sink is not called again once this
  // returns.
  sink = std::move(s);
}

}  // namespace plataforma
