// The command line of the real binary (--version, --help, anything else refused with status 2), and that
// --help and the example configuration name every setting the README documents.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "plataforma/dotenv.hpp"
#include "servicio/version.hpp"
#include "test_db.hpp"

using testsupport::Ejecutar;
using testsupport::TestEnv;

namespace {

// Runs the built binary through Ejecutar and compares its exit status and both output streams with
// what is expected. The README's configuration table, parsed afresh into a set by each test that
// needs it, is the reference for both the help text and the packaged example. A file that can't be
// opened reads as an empty string instead of failing, so those tests check the size of the set
// before relying on it.
std::string Leer(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The variables of the README's configuration table.
std::set<std::string> VariablesDelReadme() {
  const std::string readme = Leer(TestEnv("FLESPI_SOURCE_DIR") + "/README.md");
  const auto desde = readme.find("\n## Configuration\n");
  if (desde == std::string::npos) return {};
  // The search starts one past the heading's own newline, or it would find that heading again.
  // "### " subheadings don't end the section, and if no section follows, substr simply runs to the
  // end of the text.
  const auto hasta = readme.find("\n## ", desde + 1);
  const std::string seccion = readme.substr(desde, hasta - desde);
  std::set<std::string> vars;
  std::istringstream lineas(seccion);
  const std::regex nombre("`([A-Z][A-Z0-9_]*)`");
  for (std::string linea; std::getline(lineas, linea);) {
    // Only table rows whose first cell opens with a backtick count; the header, the separator and
    // the prose are skipped.
    if (!linea.starts_with("| `")) continue;
    for (std::sregex_iterator it(linea.begin(), linea.end(), nombre), fin; it != fin; ++it) vars.insert((*it)[1]);
  }
  return vars;
}

TEST(LineaDeComandos, VersionPrintsTheProjectVersionAndTheCommit) {
  const auto s = Ejecutar({TestEnv("FLESPI_BINARY"), "--version"});
  EXPECT_EQ(s.estado, 0);
  EXPECT_EQ(s.out, fmt::format("flespi-ingest {} (commit {})\n", servicio::Version(), servicio::Commit()));
  EXPECT_EQ(s.err, "");
  EXPECT_TRUE(std::regex_match(std::string(servicio::Version()), std::regex(R"(\d+\.\d+\.\d+)")));
  // The commit's form is checked only where the source tree has a .git entry; elsewhere the test
  // requires only that --version prints whatever Commit() returns.
  if (std::filesystem::exists(TestEnv("FLESPI_SOURCE_DIR") + "/.git")) {
    EXPECT_TRUE(std::regex_match(std::string(servicio::Commit()), std::regex("[0-9a-f]{12}(-dirty)?")))
        << servicio::Commit();
  }
}

TEST(LineaDeComandos, HelpNamesEveryVariableOfTheReadme) {
  const auto vars = VariablesDelReadme();
  // Stops here on an empty set, because the loop below would pass without checking anything.
  ASSERT_GE(vars.size(), 16u) << "the README's configuration table was not found";
  const auto s = Ejecutar({TestEnv("FLESPI_BINARY"), "--help"});
  EXPECT_EQ(s.estado, 0);
  EXPECT_EQ(s.err, "");
  EXPECT_TRUE(s.out.starts_with("Usage: flespi-ingest")) << s.out;
  for (const auto& v : vars) {
    // The word boundaries matter because an underscore is a word character: DB_NAME is not found
    // inside SRC_DB_NAME.
    EXPECT_TRUE(std::regex_search(s.out, std::regex("\\b" + v + "\\b"))) << v << " is missing from --help";
  }
}

TEST(LineaDeComandos, AnyOtherArgumentIsRefusedWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string nombrado;  // the argument the message must name
  };
  // A valid option doesn't excuse a second argument, and then the extra one is named. An empty
  // argument has to appear as two quotes, or the message would show nothing.
  const Case cases[] = {
      {{"-h"}, "-h"},
      {{"--verbose"}, "--verbose"},
      {{"start"}, "start"},
      {{""}, "\"\""},
      {{"--version", "--help"}, "--help"},
      {{"--help", "extra"}, "extra"},
      {{"--VERSION"}, "--VERSION"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TestEnv("FLESPI_BINARY")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto s = Ejecutar(argv);
    EXPECT_EQ(s.estado, 2) << c.nombrado;
    EXPECT_EQ(s.out, "") << c.nombrado;
    EXPECT_NE(s.err.find(c.nombrado), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("--help"), std::string::npos) << s.err;
    EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 1) << s.err;
  }
}

// Uncommenting every assignment of the example configuration sets exactly the README's variables, in the
// syntax both systemd's EnvironmentFile= and the .env reader accept; as shipped, it sets only the quiet log.
TEST(ConfiguracionDeEjemplo, NamesEveryVariableOfTheReadmeAndSetsOnlyTheQuietLogUntilEdited) {
  const auto vars = VariablesDelReadme();
  ASSERT_GE(vars.size(), 16u);
  const std::string ejemplo = Leer(TestEnv("FLESPI_SOURCE_DIR") + "/packaging/flespi-ingest.env");
  auto tal_cual = plataforma::ParseDotEnv(ejemplo);
  ASSERT_TRUE(tal_cual.has_value()) << tal_cual.error().message;
  // Must hold before front() is used, which is undefined on an empty list.
  ASSERT_EQ(tal_cual->size(), 1u);
  EXPECT_EQ(tal_cual->front().first, "LOG_SILENCIOSO");
  EXPECT_EQ(tal_cual->front().second, "1");

  // "#NAME=" loses its hash while "# prose" keeps it, since a capital must follow at once; $1 puts
  // back the newline that the match consumed.
  const std::string editado = std::regex_replace(ejemplo, std::regex("(^|\n)#([A-Z][A-Z0-9_]*=)"), "$1$2");
  auto entradas = plataforma::ParseDotEnv(editado);
  ASSERT_TRUE(entradas.has_value()) << entradas.error().message;
  std::set<std::string> nombres;
  for (const auto& [k, v] : *entradas) {
    nombres.insert(k);
    EXPECT_FALSE(v.empty()) << k;
  }
  // Equality works both ways: a variable missing from the example fails, and so does one the
  // README lacks.
  EXPECT_EQ(nombres, vars);
}

}  // namespace
