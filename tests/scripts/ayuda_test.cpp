// Every command's --help, as a terminal or a pipe shows it: on standard output, with status 0, and ending
// in exactly one line feed (a prompt must not land on the last line of the text).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "servicio/configuracion.hpp"
#include "test_db.hpp"

namespace {

TEST(Ayuda, EveryCommandsHelpEndsInOneLineFeed) {
  const std::filesystem::path bin = std::filesystem::path(testsupport::TestEnv("FLESPI_BINARY")).parent_path();
  const std::string fuentes = testsupport::TestEnv("FLESPI_SOURCE_DIR");
  const std::string comandos[] = {
      (bin / "flespi-ingest").string(), (bin / "migrar-historico").string(), (bin / "filas-retenidas").string(),
      (bin / "generar-mensajes").string(), (bin / "suelo-historico").string(), fuentes + "/scripts/dev-db",
      fuentes + "/scripts/run",
  };
  for (const auto& comando : comandos) {
    SCOPED_TRACE(comando);
    const auto s = testsupport::Ejecutar({comando, "--help"});
    EXPECT_EQ(s.estado, 0) << s.err;
    EXPECT_EQ(s.err, "");
    ASSERT_GE(s.out.size(), 2u);
    EXPECT_EQ(s.out.back(), '\n');
    EXPECT_NE(s.out[s.out.size() - 2], '\n') << "a blank line at the end";
  }
}

// The variables the service knows are listed once in the code; --help, the manual page, the example
// configuration and the README name each of them, so that none is documented nowhere or misspelt.
TEST(Ayuda, EveryKnownVariableIsNamedWhereTheOperatorLooks) {
  const std::string fuentes = testsupport::TestEnv("FLESPI_SOURCE_DIR");
  auto leer = [](const std::string& ruta) {
    std::ifstream in(ruta);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const auto ayuda = testsupport::Ejecutar(
      {(std::filesystem::path(testsupport::TestEnv("FLESPI_BINARY")).parent_path() / "flespi-ingest").string(),
       "--help"});
  const std::pair<std::string, std::string> textos[] = {
      {"flespi-ingest --help", ayuda.out},
      {"packaging/man/flespi-ingest.8", leer(fuentes + "/packaging/man/flespi-ingest.8")},
      {"packaging/flespi-ingest.env", leer(fuentes + "/packaging/flespi-ingest.env")},
      {"README.md", leer(fuentes + "/README.md")},
  };
  for (const auto& [donde, texto] : textos) {
    ASSERT_FALSE(texto.empty()) << donde;
    for (const auto& variable : servicio::VariablesConocidas()) {
      EXPECT_NE(texto.find(variable), std::string::npos) << variable << " is not named in " << donde;
    }
  }
}

}  // namespace
