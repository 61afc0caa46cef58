// The log's treatment of outside text: every line written is escaped (control characters, C1 controls and
// bytes that are not UTF-8 as \xNN, the backslash doubled), outside text is cut to 200 bytes with a marker,
// and a line held back and written later is escaped exactly once. And its priorities: each line starts with
// "<N>" only when standard error is the journal's stream, held lines too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "plataforma/log.hpp"

namespace {

using plataforma::CortarTexto;
using plataforma::EscaparLinea;

// Checks escaping and cutting first as plain string functions, then together through Logf with a
// sink that captures the lines, and finally the priorities by sending real standard error to a
// temporary file. The sink and the priority switch outlive the call that sets them, so the tests
// set them back to nullptr and false once their lines are written.
TEST(Log, LinesCarryNoRawControlCharacterNorInvalidByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Some literals are split, as in "\x9B" "31m", because a hex escape would otherwise swallow the
  // digits after it; the NUL case passes its length, or the string would end at the NUL. C2 9B is
  // valid UTF-8 for U+009B and is still escaped byte by byte, while C2 A0, just past the C1 range,
  // stays. In a bad sequence each byte gets its own escape.
  const Case cases[] = {
      {"plain ASCII as it is", "Error insertando en LOG_123: x", "Error insertando en LOG_123: x"},
      {"empty", "", ""},
      {"newline cannot forge a line", "dev\n2024/01/01 00:00:00 falso", "dev\\x0a2024/01/01 00:00:00 falso"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"tab", "a\tb", "a\\x09b"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"terminal escape sequence", "\x1b[31mrojo\x1b]0;titulo\x07", "\\x1b[31mrojo\\x1b]0;titulo\\x07"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"backslash told apart from an escape", "a\\x0a", "a\\\\x0a"},
      {"accents and other scripts as they are", "ñandú-Ω-東京", "ñandú-Ω-東京"},
      {"character outside the BMP", "emoji-\xF0\x9F\x98\x80", "emoji-\xF0\x9F\x98\x80"},
      {"C1 control CSI", "a\xC2\x9B" "31m", "a\\xc2\\x9b31m"},
      {"C1 control NEL", "a\xC2\x85" "b", "a\\xc2\\x85b"},
      {"no-break space is no control", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"stray byte", "a\xFF" "b", "a\\xffb"},
      {"continuation byte alone", "\x80", "\\x80"},
      {"truncated sequence", "a\xE2\x82", "a\\xe2\\x82"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"valid then invalid", "é\xC3", "é\\xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscaparLinea(c.in), c.out) << c.name;
  }
}

TEST(Log, OutsideTextLongerThan200BytesIsCutAtACharacterWithAMarker) {
  const std::string a199(199, 'a');
  const std::string a200(200, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The marker counts the bytes left out and is not itself part of the 200. With 199 letters, "ñ"
  // would take bytes 200 and 201, so the cut backs up to 199 and leaves out 3 of the 202 bytes. An
  // invalid byte may be split from its neighbour: the first FF fills byte 200 and is kept raw,
  // since escaping is a separate step.
  const Case cases[] = {
      {"short", "LOG_abc", "LOG_abc"},
      {"exactly 200 bytes", a200, a200},
      {"201 bytes", a200 + "b", a200 + "…(+1 bytes)"},
      {"a megabyte", a200 + std::string(1 << 20, 'z'), a200 + "…(+1048576 bytes)"},
      {"two-byte character across the limit", a199 + "ñb", a199 + "…(+3 bytes)"},
      {"two-byte character ending at the limit", std::string(198, 'a') + "ñb", std::string(198, 'a') + "ñ…(+1 bytes)"},
      {"four-byte character across the limit", std::string(197, 'a') + "\xF0\x9F\x98\x80", std::string(197, 'a') + "…(+4 bytes)"},
      {"invalid bytes count one each", a199 + "\xFF\xFF", a199 + "\xFF…(+1 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CortarTexto(c.in), c.out) << c.name;
  }
}

TEST(Log, WrittenLinesAreEscapedOnceAndOutsideTextIsCut) {
  std::vector<std::string> escritas;
  // The sink holds a reference to the local vector, so it has to be removed before the test ends.
  // Each view is copied into a string of its own.
  plataforma::SetLogSink([&](std::string_view l) { escritas.emplace_back(l); });
  // Six bytes before the letters, 306 in all: the cut at 200 keeps 194 of the "y" and leaves out
  // 106. The limit applies to the raw bytes, before escapes lengthen them.
  const std::string ident = "x\n\x1b[2J" + std::string(300, 'y');
  // Only the argument wrapped in Ajeno is cut, but the escaping covers the whole line, so the
  // backslash in the plain argument is doubled too.
  plataforma::Logf("Error creando tabla LOG_{}: {}", plataforma::Ajeno(ident), "Error 1103 (42000): bad \\ name");
  plataforma::Logf("retenida {}", plataforma::Ajeno("a\\b\tc"));
  plataforma::SetLogSink(nullptr);
  ASSERT_EQ(escritas.size(), 2u);
  EXPECT_EQ(escritas[0], "Error creando tabla LOG_x\\x0a\\x1b[2J" + std::string(194, 'y') +
                             "…(+106 bytes): Error 1103 (42000): bad \\\\ name");
  // A second pass of escaping would show here as four backslashes before the "b" and two before
  // "x09".
  EXPECT_EQ(escritas[1], "retenida a\\\\b\\x09c");
}

// Runs `f` with standard error sent to a new file and returns that file's path, kept for the caller.
template <class F>
std::string StderrAArchivo(F f) {
  // mkstemp writes the final name over the X's, so the string is passed as a writable buffer and
  // holds the real path afterwards.
  std::string path = ::testing::TempDir() + "log_test_stderr_XXXXXX";
  const int file = ::mkstemp(path.data());
  if (file < 0) return "";
  // Flushed before the switch so that text already buffered goes to the old destination and not
  // into the file.
  std::fflush(stderr);
  // The duplicate keeps the original standard error reachable while descriptor 2 points at the
  // file; it is what restores it after the call.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  return path;
}

// A file that can't be opened gives no lines, which the caller's count check then catches.
std::vector<std::string> LineasDe(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

TEST(Log, JournalStreamNamesStandardErrorOnlyByItsDeviceAndInode) {
  std::string path = ::testing::TempDir() + "log_test_stream_XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Written as "device:inode", the form of systemd's JOURNAL_STREAM; an ordinary temporary file
  // stands in for the stream, so no journal is needed.
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    const char* name;
    // The optional keeps an unset variable, passed as a null pointer, apart from one that is set
    // but empty.
    std::optional<std::string> variable;
    bool journal;
  };
  const Case cases[] = {
      {"its device and inode", dev + ":" + ino, true},
      {"unset", std::nullopt, false},
      {"another inode", dev + ":" + std::to_string(st.st_ino + 1), false},
      {"another device", std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"trailing text", dev + ":" + ino + "x", false},
      {"no inode", dev, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plataforma::EsStreamDelJournal(c.variable ? c.variable->c_str() : nullptr, fd), c.journal) << c.name;
  }
  ::close(fd);
  ::unlink(path.c_str());
}

TEST(Log, EachLineCarriesItsPriorityOnlyForTheJournal) {
  auto escribir = [] {
    plataforma::SetLogInformativo(true);
    plataforma::Logf("Error ejecutando SELECT en flespi_1: x");
    plataforma::LogAvisof("Configuración: SRC_DB_NAME no está definida");
    plataforma::LogInfof("Procesando tabla origen: flespi_1");
    plataforma::LogEstadof("Iniciando flespi-ingest");
    plataforma::LogInfof("Integración guardada para dev-1");
    plataforma::Logf("No se pudo guardar la alerta: x");
    plataforma::LogLine(plataforma::Prioridad::Info, "ProcesarAlertas: dispID=dev-1, evento=3");
  };
  // In the same order as the calls above, since the lines are compared by position. The numbers
  // are syslog levels: 3 error, 4 warning, 6 informational.
  const std::vector<std::pair<std::string, std::string>> esperadas = {
      {"<3>", "Error ejecutando SELECT en flespi_1: x"},
      {"<4>", "Configuración: SRC_DB_NAME no está definida"},
      {"<6>", "Procesando tabla origen: flespi_1"},
      {"<6>", "Iniciando flespi-ingest"},
      {"<6>", "Integración guardada para dev-1"},
      {"<3>", "No se pudo guardar la alerta: x"},
      {"<6>", "ProcesarAlertas: dispID=dev-1, evento=3"},
  };
  // The same calls run in both modes, so the two files may differ only in the prefix and the time.
  for (const bool journal : {true, false}) {
    plataforma::SetLogPrioridades(journal);
    const std::string path = StderrAArchivo(escribir);
    plataforma::SetLogPrioridades(false);
    ASSERT_FALSE(path.empty());
    const auto lineas = LineasDe(path);
    ::unlink(path.c_str());
    // Guards the indexing of the expected list below.
    ASSERT_EQ(lineas.size(), esperadas.size()) << (journal ? "journal" : "file");
    for (size_t i = 0; i < lineas.size(); ++i) {
      // The line's own text, its time stamp first, is the same either way.
      const std::string prefijo = journal ? esperadas[i].first : "";
      // The whole line has to match, so a stray "<3>" fails when the prefix is empty. The expected
      // texts go into the pattern unescaped and must stay free of regex metacharacters.
      EXPECT_TRUE(std::regex_match(lineas[i], std::regex(prefijo + R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                                                               esperadas[i].second)))
          << lineas[i];
    }
  }
}

}  // namespace
