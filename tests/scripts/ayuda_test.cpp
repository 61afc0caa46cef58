// Every command's --help, as a terminal or a pipe shows it: on standard output, with status 0, and ending
// in exactly one line feed (a prompt must not land on the last line of the text).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "test_db.hpp"

namespace {

TEST(Ayuda, EveryCommandsHelpEndsInOneLineFeed) {
  const std::filesystem::path bin = std::filesystem::path(testsupport::TestEnv("FLESPI_BINARY")).parent_path();
  const std::string fuentes = testsupport::TestEnv("FLESPI_SOURCE_DIR");
  const std::string comandos[] = {
      (bin / "flespi-ingest").string(), (bin / "migrar-historico").string(), (bin / "generar-mensajes").string(),
      fuentes + "/scripts/dev-db",      fuentes + "/scripts/run",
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

}  // namespace
