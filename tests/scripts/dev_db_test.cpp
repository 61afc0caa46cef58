// scripts/dev-db as a developer meets it: its usage on --help or a bare call, and a start that never deletes
// a directory holding data unless told to.
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "test_db.hpp"

using testsupport::Ejecutar;
using testsupport::Salida;
namespace fs = std::filesystem;

namespace {

const std::string kDevDb = testsupport::TestEnv("FLESPI_SOURCE_DIR") + "/scripts/dev-db";

TEST(DevDb, HelpAndABareCallPrintTheUsageWithExactlyTheOptionsThereAre) {
  const Salida ayuda = Ejecutar({kDevDb, "--help"});
  EXPECT_EQ(ayuda.estado, 0) << ayuda.err;
  ASSERT_TRUE(ayuda.out.starts_with("usage: dev-db start ")) << ayuda.out;
  const Salida sola = Ejecutar({kDevDb});
  EXPECT_EQ(sola.estado, 2);
  // A bare call is an error, so the same text goes to standard error with status 2, where --help
  // prints it on standard output with status 0.
  EXPECT_EQ(sola.err, ayuda.out);
  EXPECT_EQ(Ejecutar({kDevDb, "start", "--help"}).out, ayuda.out);

  // Every option the usage names is one the script takes, and no other.
  struct Case {
    const char* opcion;
    bool listada;
  } cases[] = {{"--port", true},  {"--dir", true},     {"--password", true}, {"--schema", true},
               {"--tmpfs", true}, {"--durable", true}, {"--tls-dir", true},  {"--force", true},
               {"--keep", true},  {"--help", true},    {"--fast", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ayuda.out.find(c.opcion) != std::string::npos, c.listada) << c.opcion;
    if (!c.listada) {
      // Should the script take the option after all, port 1 and a directory under /nonexistent
      // keep this call off the port and directory of the other tests.
      const Salida s = Ejecutar({kDevDb, "start", c.opcion, "--port", "1", "--dir", "/nonexistent"});
      EXPECT_EQ(s.estado, 2) << c.opcion;
      EXPECT_NE(s.err.find(fmt::format("unknown option \"{}\"", c.opcion)), std::string::npos) << s.err;
    }
  }
}

class DevDbStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/flespi-devdb-XXXXXX";
    base_ = mkdtemp(tmpl);
    // Only the parent exists at this point: a test that wants dir_ to be there before the start
    // creates it itself.
    dir_ = base_ + "/db";
  }
  void TearDown() override {
    // The stop comes before the removal, or a server could still be using the files being deleted.
    // Its result is ignored, because a test whose start was refused has no server to stop.
    Ejecutar({kDevDb, "stop", "--dir", dir_});
    fs::remove_all(base_);
  }
  Salida Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kDevDb, "start", "--port", FLESPI_TEST_DEVDB_PORT, "--dir", dir_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Ejecutar(argv);
  }
  // The statement lands between double quotes in a shell line, so it must hold no double quote,
  // dollar sign, backquote or backslash. The status is that of the last command of the pipe, the
  // script's.
  Salida Sql(const std::string& sql) {
    return Ejecutar({"sh", "-c", fmt::format("echo \"{}\" | '{}' sql --dir '{}' -N", sql, kDevDb, dir_)});
  }
  std::string base_, dir_;
};

TEST_F(DevDbStart, RefusesADirectoryHoldingAServersDataUnlessForced) {
  fs::create_directories(dir_);  // an empty directory is taken (mktemp -d gives one)
  ASSERT_EQ(Start().estado, 0);
  ASSERT_EQ(Sql("CREATE DATABASE guardada").estado, 0);

  // Running, then stopped with its data kept: refused both times, and nothing is touched.
  for (const char* estado : {"running", "stopped"}) {
    SCOPED_TRACE(estado);
    // The stop belongs to the second pass, so the first meets a live server and the second only
    // its files, which --keep leaves in place.
    if (std::string(estado) == "stopped") {
      ASSERT_EQ(Ejecutar({kDevDb, "stop", "--keep", "--dir", dir_}).estado, 0);
    }
    const Salida s = Start();
    EXPECT_EQ(s.estado, 1);
    EXPECT_NE(s.err.find(dir_ + " holds a MariaDB server's data"), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("--force"), std::string::npos) << s.err;
    // MariaDB keeps each database as a directory under its data directory, so this one shows
    // whether the data survived.
    EXPECT_TRUE(fs::exists(dir_ + "/data/guardada"));
  }
  EXPECT_EQ(Ejecutar({kDevDb, "status", "--dir", dir_}).out, "stopped\n");

  const Salida forzado = Start({"--force"});
  ASSERT_EQ(forzado.estado, 0) << forzado.err;
  EXPECT_EQ(Ejecutar({kDevDb, "status", "--dir", dir_}).out, fmt::format("running on port {}\n", FLESPI_TEST_DEVDB_PORT));
  // The forced start began with fresh data: the database created earlier is gone.
  EXPECT_FALSE(fs::exists(dir_ + "/data/guardada"));
}

TEST_F(DevDbStart, RefusesADirectoryWithOtherFiles) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/notas.txt") << "mine\n";
  const Salida s = Start();
  EXPECT_EQ(s.estado, 1);
  EXPECT_NE(s.err.find(dir_ + " holds files"), std::string::npos) << s.err;
  EXPECT_TRUE(fs::exists(dir_ + "/notas.txt"));
}

}  // namespace
