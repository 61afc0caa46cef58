// The `.env` rules: what a file's text yields, that a faulty file changes nothing, and that the process
// environment wins over the file.
#include "plataforma/dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "test_db.hpp"

namespace {

using plataforma::DotEnvEntries;
using plataforma::LoadDotEnv;
using plataforma::ParseDotEnv;

// Each row goes through ParseDotEnv alone, so no row touches the process environment. `expected`
// is the complete result: an extra, missing or altered entry fails the row. A key assigned twice
// appears once, holding its last value.
struct ValidCase {
  const char* name;
  std::string text;
  DotEnvEntries expected;
};

// The escape rows are easiest to read as raw file text. In `B="\\$A"` the first two backslashes
// pair into one, which leaves `$A` free to expand, so with A=1 the result is `\1`. In `B=\$A` the
// single backslash is used up by the dollar and `$A` stays as written. `$lower` also stays as
// written, although a lower-case key is valid: only upper-case names are expanded here. A `.` is
// allowed in a key yet ends a name being expanded, so `$A_1.x` gives `v.x`.
const ValidCase kValidCases[] = {
    {"equals", "A=1", {{"A", "1"}}},
    {"colon", "A: 1", {{"A", "1"}}},
    {"colon then equals in value", "A: b=c", {{"A", "b=c"}}},
    {"colon inside an equals value", "A=b:c", {{"A", "b:c"}}},
    {"export with space", "export A=1", {{"A", "1"}}},
    {"export with tab and blanks", "export\t  A=1", {{"A", "1"}}},
    {"key starting with export", "exporter=1", {{"exporter", "1"}}},
    {"blanks around key and value", "  A  =   hello world  ", {{"A", "hello world"}}},
    {"key with dot, lower case and digits", "a.b_9=x", {{"a.b_9", "x"}}},
    {"blank lines and comments", "# c\n\n   # indented\n\t\nA=1\n#B=2\n", {{"A", "1"}}},
    {"CRLF line ends", "A=1\r\nB=2\r\n\r\n# c\r\nC='x'\r\n", {{"A", "1"}, {"B", "2"}, {"C", "x"}}},
    {"empty value", "A=", {{"A", ""}}},
    {"empty value then next line", "A=\nB=2", {{"A", ""}, {"B", "2"}}},
    {"blank value", "A=   \nB=2", {{"A", ""}, {"B", "2"}}},
    {"comment after blank", "A=1 # note", {{"A", "1"}}},
    {"comment after tab", "A=1\t# note", {{"A", "1"}}},
    {"hash inside a value", "A=a#b", {{"A", "a#b"}}},
    {"hash opening a value", "A=#b", {{"A", "#b"}}},
    {"only a comment after blanks", "A= # note", {{"A", ""}}},
    {"unquoted keeps inner quotes", "A=it's \"x\"", {{"A", "it's \"x\""}}},
    {"unquoted keeps backslashes", "A=C:\\dir\\n", {{"A", "C:\\dir\\n"}}},
    {"one assignment per line", "A=1 B=2", {{"A", "1 B=2"}}},
    {"single quoted literal", "A='x $B ${B} \\n \\\" # y'", {{"A", "x $B ${B} \\n \\\" # y"}}},
    {"single quoted keeps blanks", "A='  x  '", {{"A", "  x  "}}},
    {"single quoted multi-line", "A='line1\nline2 $X'\nB=2", {{"A", "line1\nline2 $X"}, {"B", "2"}}},
    {"single quoted multi-line CRLF", "A='l1\r\nl2'\r\n", {{"A", "l1\nl2"}}},
    {"single quoted never expanded", "A=1\nB='$A'", {{"A", "1"}, {"B", "$A"}}},
    {"single quoted empty", "A=''", {{"A", ""}}},
    {"double quoted empty", "A=\"\"", {{"A", ""}}},
    {"double quoted line feed and return", "A=\"a\\nb\\rc\"", {{"A", "a\nb\rc"}}},
    {"double quoted other escapes dropped", "A=\"say \\\"hi\\\" \\\\ \\q \\'\"", {{"A", "say \"hi\" \\ q '"}}},
    {"double quoted multi-line", "A=\"multi\nline\"\nB=2", {{"A", "multi\nline"}, {"B", "2"}}},
    {"double quoted keeps hash and blanks", "A=\" x # y \"", {{"A", " x # y "}}},
    {"comment after closing quotes", "A='v' # c\nB=\"w\"\t# c\nC='x'#c", {{"A", "v"}, {"B", "w"}, {"C", "x"}}},
    {"blanks after closing quote", "A='v'   \nB=2", {{"A", "v"}, {"B", "2"}}},
    {"expansion plain and braced",
     "A=1\nB=$A\nC=${A}x\nD=\"$A-${A}\"",
     {{"A", "1"}, {"B", "1"}, {"C", "1x"}, {"D", "1-1"}}},
    {"expansion repeated", "A=1\nB=${A}${A}$A", {{"A", "1"}, {"B", "111"}}},
    {"expansion name stops at other chars", "A_1=v\nB=$A_1.x/$A_1-y", {{"A_1", "v"}, {"B", "v.x/v-y"}}},
    {"expansion of a later name is empty", "B=[$A]\nA=1", {{"B", "[]"}, {"A", "1"}}},
    {"expansion of an unknown name is empty", "B=[${NOPE}][$NOPE]", {{"B", "[][]"}}},
    {"expansion sees the latest value", "A=1\nA=2\nB=$A", {{"A", "2"}, {"B", "2"}}},
    {"expansion of a key assigned twice keeps first place", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
    {"expanded text is not expanded again", "A='$B'\nB=2\nC=$A", {{"A", "$B"}, {"B", "2"}, {"C", "$B"}}},
    {"dollar without a name stays", "A=$ $lower ${lower} ${} ${A", {{"A", "$ $lower ${lower} ${} ${A"}}},
    {"backslash dollar unquoted", "A=1\nB=\\$A \\${A}", {{"A", "1"}, {"B", "$A ${A}"}}},
    {"backslash dollar double quoted", "A=1\nB=\"\\$A \\${A}\"", {{"A", "1"}, {"B", "$A ${A}"}}},
    {"escaped backslash before dollar expands", "A=1\nB=\"\\\\$A\"", {{"A", "1"}, {"B", "\\1"}}},
    {"hash in double quotes and expansion", "A=x\nB=\"#no comment $A\"", {{"A", "x"}, {"B", "#no comment x"}}},
    {"expansion in multi-line double quotes", "A=1\nB=\"a\n$A\"", {{"A", "1"}, {"B", "a\n1"}}},
    {"empty file", "", {}},
    {"only comments", "# a\n# b\n", {}},
};

TEST(DotEnvParse, ValidTextYieldsItsAssignments) {
  for (const auto& c : kValidCases) {
    auto got = ParseDotEnv(c.text);
    if (!got) {
      ADD_FAILURE() << c.name << ": " << got.error().message;
      // A row that fails to parse holds an error and no entries, so it must not reach the
      // dereference below. Going on to the next row lets one run report every broken rule.
      continue;
    }
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// These rows state only that the text is refused. The wording of the errors is pinned by a
// separate table further down.
struct InvalidCase {
  const char* name;
  // A std::string rather than a char pointer, because one row holds a NUL byte. That row gives its
  // length, 5, explicitly: without it the text would end at the NUL and become the valid `A=1`.
  std::string text;
};

// Quoted values may span lines, so `A='abc` followed by `B=2` is refused as one quote running to
// the end of the text, not as two lines. Adjacent quoted parts are not joined as a shell would
// join them, and a good line before or after a faulty one does not rescue the text.
const InvalidCase kInvalidCases[] = {
    {"hyphen in key", "A-B=1"},
    {"blank inside key", "A B=1"},
    {"non-ASCII key", "\xc3\x84=1"},
    {"dollar in key", "$A=1"},
    {"quote in key", "\"A\"=1"},
    {"line without separator", "A=1\nJUSTAKEY\nB=2"},
    {"export without assignment", "export A"},
    {"empty key", "=1"},
    {"blank key", "   : 1"},
    {"export alone before separator", "export =1"},
    {"unterminated single quote", "A='abc\nB=2"},
    {"unterminated double quote", "A=\"abc\nB=2"},
    {"double quote closed only by an escaped quote", "A=\"abc\\\""},
    {"text after single quote", "A='x' y"},
    {"text after double quote", "A=\"x\"y"},
    {"second quoted part", "A='x''y'"},
    {"NUL byte", std::string("A=1\0B", 5)},
};

TEST(DotEnvParse, InvalidTextIsRejected) {
  for (const auto& c : kInvalidCases) {
    auto got = ParseDotEnv(c.text);
    EXPECT_FALSE(got.has_value()) << c.name;
  }
}

TEST(DotEnvParse, ErrorNamesTheOffendingLine) {
  auto got = ParseDotEnv("A=1\n# c\nB-C=2\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("line 3"), std::string::npos) << got.error().message;
}

// A faulty line may be a secret typed in the wrong place: the error says the line and what is wrong, and
// quotes none of the text.
TEST(DotEnvParse, ErrorsGiveLineAndReasonButNeverTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Columns count from 1 and point at the first character that cannot belong to the key: in
  // `s3cr3t-PW=x` the hyphen follows six characters, hence column 7, and in `DB_PASS s3cr3t-PW: x`
  // the blank follows seven, hence column 8. The same hyphenated text with no separator on its
  // line is reported as lacking one, not for its hyphen. An unclosed quote is reported at the line
  // that opens it, not where the text ends. The NUL row needs its length of 17 to carry the bytes
  // after `PW`.
  const Case cases[] = {
      {"password typed as a key", "A=1\ns3cr3t-PW=x\n",
       "line 2: a key may hold only letters, digits, \"_\" and \".\" (column 7)"},
      {"password with a blank before its separator", "DB_PASS s3cr3t-PW: x",
       "line 1: a key may hold only letters, digits, \"_\" and \".\" (column 8)"},
      {"password alone on a line", "A=1\n\ns3cr3t-PW\n", "line 3: no \"=\" or \":\" after the key"},
      {"unclosed quote", "A=1\nB='s3cr3t-PW\n", "line 2: a single quote that is never closed"},
      {"text after a quote", "A=\"x\" s3cr3t-PW", "line 1: text after the closing quote"},
      {"NUL byte", std::string("A=1\nB=s3cr3t-PW\0\n", 17), "line 2: a NUL byte"},
  };
  for (const auto& c : cases) {
    auto got = ParseDotEnv(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message, c.expected) << c.name;
    // Kept apart from the exact comparison so that rewording an expected message cannot let the
    // value slip into it.
    EXPECT_EQ(got.error().message.find("s3cr3t"), std::string::npos) << c.name;
  }
}

TEST(DotEnvParse, ProcessEnvironmentIsNotUsedForExpansion) {
  // The variable stays set for the rest of the test process, so its name is used by no other test
  // here. Both unquoted and double-quoted values are tried, since both expand.
  ASSERT_EQ(::setenv("DOTENV_PARSE_ENV_ONLY", "from-env", 1), 0);
  auto got = ParseDotEnv("A=[$DOTENV_PARSE_ENV_ONLY]\nB=\"[${DOTENV_PARSE_ENV_ONLY}]\"");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (DotEnvEntries{{"A", "[]"}, {"B", "[]"}}));
}

// The package's configuration file, every example line taken in, reads as a .env: migrar-historico reads
// the service's settings from it, and must find what systemd finds.
TEST(DotEnvParse, ThePackagedConfigurationReadsAsADotEnvWithEveryExampleLineTakenIn) {
  std::ifstream in(testsupport::TestEnv("FLESPI_SOURCE_DIR") + "/packaging/flespi-ingest.env");
  ASSERT_TRUE(in.good());
  std::string texto;
  // Counts the assignments the parser is expected to find, both the uncommented examples and the
  // settings already active.
  size_t ejemplos = 0;
  for (std::string linea; std::getline(in, linea);) {
    // "#NAME=value": an example line, as the operator uncomments it.
    if (linea.size() > 1 && linea[0] == '#' && linea[1] >= 'A' && linea[1] <= 'Z' && linea.find('=') != std::string::npos) {
      // Only the `#` goes. A prose comment such as `# text` has a blank in second place, fails the
      // test above and is passed on unchanged as a comment.
      linea.erase(0, 1);
      ++ejemplos;
    } else if (!linea.empty() && linea[0] >= 'A' && linea[0] <= 'Z' && linea.find('=') != std::string::npos) {
      ++ejemplos;  // a setting the package makes itself
    }
    texto += linea + "\n";
  }
  auto got = ParseDotEnv(texto);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Equality also catches a key that appears twice, for instance once as an example and once as an
  // active setting: the parser merges the two into one entry, so the size falls below the count.
  EXPECT_EQ(got->size(), ejemplos);
  // A missing key gives `<unset>` rather than an empty string, so a failure tells a lost setting
  // from an empty one.
  auto valor = [&](const std::string& clave) {
    for (const auto& [k, v] : *got) {
      if (k == clave) return v;
    }
    return std::string("<unset>");
  };
  EXPECT_EQ(valor("DST_DB_HOST"), "db-fleet.example.net");
  EXPECT_EQ(valor("DST_DB_PASS"), "change-me");  // single quotes, as systemd reads them
  EXPECT_EQ(valor("DST_DB_NAME"), "flespi_destino");
  EXPECT_EQ(valor("LOG_SILENCIOSO"), "1");
}

// Files for LoadDotEnv in a directory of their own.
class DotEnvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "dotenv_test_XXXXXX";
    // mkdtemp replaces the X characters in the buffer itself, so `tmpl` holds the real name only
    // after the call. If it fails, the test body is skipped and `dir_` stays empty.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so anything a test creates there without Write must
    // be added to `files_` by hand. Unlinking a symbolic link removes the link and leaves its
    // target alone.
    for (const auto& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before a test loads it. Binary mode keeps CRLF line ends as given.
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }
  // Tells an unset variable (nullopt) from one set to an empty string, a difference several tests
  // depend on. The value is copied, since a later setenv may invalidate the pointer getenv
  // returned.
  static std::optional<std::string> Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// Loaded variables outlive the test, and a variable already present beats the file. Each test
// therefore uses variable names of its own; a shared name could keep an earlier test's value and
// hide what the file gave.
TEST_F(DotEnvLoad, ValidFileSetsItsVariables) {
  auto path = Write(".env",
                    "export DOTENV_LOAD_A=1\r\n"
                    "DOTENV_LOAD_B: \"two\\nlines $DOTENV_LOAD_A\"\n"
                    "DOTENV_LOAD_C='$DOTENV_LOAD_A'\n"
                    "DOTENV_LOAD_D=\n");
  auto st = LoadDotEnv(path);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(Env("DOTENV_LOAD_A"), "1");
  EXPECT_EQ(Env("DOTENV_LOAD_B"), "two\nlines 1");
  EXPECT_EQ(Env("DOTENV_LOAD_C"), "$DOTENV_LOAD_A");
  EXPECT_EQ(Env("DOTENV_LOAD_D"), "");
}

// The valid line before the fault is the telling one: it stays unset only if the whole file is
// parsed before the first variable is set.
TEST_F(DotEnvLoad, InvalidKeyAppliesNothing) {
  auto path = Write(".env",
                    "DOTENV_INVALID_BEFORE=1\n"
                    "DOTENV-INVALID=2\n"
                    "DOTENV_INVALID_AFTER=3\n");
  EXPECT_FALSE(LoadDotEnv(path).has_value());
  EXPECT_EQ(Env("DOTENV_INVALID_BEFORE"), std::nullopt);
  EXPECT_EQ(Env("DOTENV_INVALID_AFTER"), std::nullopt);
}

TEST_F(DotEnvLoad, ErrorNamesTheFileAndTheLine) {
  auto path = Write(".env", "DOTENV_NAMED_A=1\n# a comment\nDOTENV_NAMED B=s3cr3t\n");
  auto st = LoadDotEnv(path);
  ASSERT_FALSE(st.has_value());
  // The parser's message follows the path unchanged. `DOTENV_NAMED` is 12 characters long, so the
  // blank after it is column 13.
  EXPECT_EQ(st.error().message,
            path + ": line 3: a key may hold only letters, digits, \"_\" and \".\" (column 13)");
}

TEST_F(DotEnvLoad, UnterminatedQuoteAppliesNothing) {
  auto path = Write(".env", "DOTENV_UNTERMINATED_A=1\nDOTENV_UNTERMINATED_B='open\n");
  EXPECT_FALSE(LoadDotEnv(path).has_value());
  EXPECT_EQ(Env("DOTENV_UNTERMINATED_A"), std::nullopt);
  EXPECT_EQ(Env("DOTENV_UNTERMINATED_B"), std::nullopt);
}

TEST_F(DotEnvLoad, EnvironmentBeatsFile) {
  ASSERT_EQ(::setenv("DOTENV_WINS_SET", "from-env", 1), 0);
  ASSERT_EQ(::setenv("DOTENV_WINS_EMPTY", "", 1), 0);
  auto path = Write(".env", "DOTENV_WINS_SET=from-file\nDOTENV_WINS_EMPTY=from-file\nDOTENV_WINS_NEW=new\n");
  auto st = LoadDotEnv(path);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(Env("DOTENV_WINS_SET"), "from-env");
  EXPECT_EQ(Env("DOTENV_WINS_EMPTY"), "");  // set but empty still counts as present
  EXPECT_EQ(Env("DOTENV_WINS_NEW"), "new");
}

// A name expands to what the file gave it, even when the environment keeps its own value for that name.
TEST_F(DotEnvLoad, ExpansionUsesTheFileValueNotTheEnvironment) {
  ASSERT_EQ(::setenv("DOTENV_EXPAND_BASE", "from-env", 1), 0);
  ASSERT_EQ(::setenv("DOTENV_EXPAND_ENV_ONLY", "from-env", 1), 0);
  auto path = Write(".env",
                    "DOTENV_EXPAND_BASE=from-file\n"
                    "DOTENV_EXPAND_COPY=$DOTENV_EXPAND_BASE\n"
                    "DOTENV_EXPAND_MISSING=[${DOTENV_EXPAND_ENV_ONLY}]\n");
  auto st = LoadDotEnv(path);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(Env("DOTENV_EXPAND_BASE"), "from-env");
  // The file's BASE loses to the environment and is never applied, yet COPY is built from it.
  // Expansion is finished before the environment is consulted.
  EXPECT_EQ(Env("DOTENV_EXPAND_COPY"), "from-file");
  EXPECT_EQ(Env("DOTENV_EXPAND_MISSING"), "[]");
}

// Repeated keys must be merged before anything is set. If each assignment were applied in turn,
// `first` would already be in the environment when `second` came, and the rule that the
// environment wins would keep it.
TEST_F(DotEnvLoad, LaterAssignmentInFileWins) {
  auto path = Write(".env", "DOTENV_TWICE=first\nDOTENV_TWICE=second\n");
  ASSERT_TRUE(LoadDotEnv(path).has_value());
  EXPECT_EQ(Env("DOTENV_TWICE"), "second");
}

TEST_F(DotEnvLoad, MissingOrUnreadableFileIsAnError) {
  struct Case {
    const char* name;
    std::string path;
  };
  // Built inside the test because `dir_` has no value until SetUp has run.
  const Case cases[] = {
      {"missing file", dir_ + "/no-such.env"},
      {"a directory", dir_},
      {"empty path", ""},
  };
  for (const auto& c : cases) {
    auto st = LoadDotEnv(c.path);
    EXPECT_FALSE(st.has_value()) << c.name;
    if (!st) {
      EXPECT_FALSE(st.error().message.empty()) << c.name;
    }
  }
}

// Only a regular file of at most 1 MiB is read, and nothing waits on it: a FIFO would hold start-up until
// someone writes to it, and /dev/zero would be read until memory runs out. Each is refused with its reason,
// and nothing of it is applied.
TEST_F(DotEnvLoad, OnlyARegularFileOfAtMostOneMebibyteIsReadAndNothingWaits) {
  const std::string fifo = dir_ + "/fifo.env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  // The link is followed and judged by its target, so the expected error speaks of a character
  // device and not of a link.
  const std::string cero = dir_ + "/cero.env";
  ASSERT_EQ(::symlink("/dev/zero", cero.c_str()), 0);
  files_.push_back(cero);
  // A file of exactly the limit is read; one byte more is refused.
  const std::string cabeza = "DOTENV_BOUND_A=1\n#";
  // The padding sits in a comment, so size is the only thing under test. The head is 18 bytes;
  // with a limit of 1048576 that leaves 1048557 `x` and one line feed, which add up to exactly the
  // limit.
  const std::string justo = Write("justo.env", cabeza + std::string(plataforma::kMaxDotEnvBytes - cabeza.size() - 1, 'x') + "\n");
  // Valid text as well, so only its size can get it refused: 18 + 1048576 + 1 = 1048595 bytes.
  const std::string grande = Write("grande.env", "DOTENV_BOUND_B=1\n#" + std::string(plataforma::kMaxDotEnvBytes, 'x') + "\n");
  struct Case {
    const char* que;
    std::string path;
    std::string error;  // empty: read and applied
  };
  const Case cases[] = {
      {"a FIFO without a writer", fifo, fifo + ": not a regular file (a FIFO)"},
      {"a link to /dev/zero", cero, cero + ": not a regular file (a character device)"},
      {"a directory", dir_, dir_ + ": Is a directory"},
      {"over 1 MiB", grande, grande + ": larger than 1048576 bytes"},
      {"exactly 1 MiB", justo, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.que);
    // The steady clock cannot jump when the system time is adjusted, so the two-second bound
    // measures only the load.
    const auto inicio = std::chrono::steady_clock::now();
    auto st = LoadDotEnv(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(2));
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, c.error);
      // These paths all exist, so a refusal must not look like a missing file.
      EXPECT_NE(st.error().kind, plataforma::ErrorKind::NotFound);
    }
  }
  EXPECT_EQ(Env("DOTENV_BOUND_A"), "1");
  EXPECT_EQ(Env("DOTENV_BOUND_B"), std::nullopt);
}

TEST_F(DotEnvLoad, FileWithoutReadPermissionIsAnError) {
  // Root bypasses the mode bits, so the load would succeed and the test would fail for no fault of
  // the loader.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  auto path = Write(".env", "DOTENV_NO_PERMISSION=1\n");
  // The mode is dropped only after writing. TearDown can still delete the file, since unlinking
  // needs write permission on the directory, not on the file.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_FALSE(LoadDotEnv(path).has_value());
  EXPECT_EQ(Env("DOTENV_NO_PERMISSION"), std::nullopt);
}

}  // namespace
