// The operator's side of the rows the service cannot process, against a real MariaDB: each reason a check
// of a row finds, the destination's answer to a table name, the dead-letter table made on first use, moves
// that never lose a row, and filas-retenidas' exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ejecutar.hpp"
#include "servicio/descartes.hpp"
#include "test_db.hpp"

using plataforma::Value;
using servicio::Motivo;
using testsupport::Column;
using testsupport::MustExec;
using testsupport::Scalar;
using testsupport::TestEnv;

namespace {

class Descartes : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    src = testsupport::Open(testsupport::kSrcDatabase);
    dst = testsupport::Open(testsupport::kDstDatabase);
  }
  plataforma::DB src, dst;
};

std::string Mensaje(const std::string& ident, int64_t positionTimestamp) {
  return fmt::format(R"({{"ident":"{}","record.seqnum":1,"position.timestamp":{}}})", ident, positionTimestamp);
}

// Each reason, in the order the service meets them, from rows of the real queue; a sound row has none.
TEST_F(Descartes, EachPendingRowIsCheckedAsTheServiceChecksIt) {
  struct Case {
    std::optional<std::string> json;
    std::optional<Motivo> motivo;
    std::string detalle;  // how the detail begins
    std::string ident;
  };
  const Case cases[] = {
      {Mensaje("sano", 1700000000), std::nullopt, "", "sano"},
      {std::nullopt, Motivo::Nulo, "json_data is NULL", ""},
      {std::string(250, ' ') + "{}", Motivo::Largo, "json_data of 252 bytes, more than MAX_JSON_BYTES (250)", ""},
      {"{roto", Motivo::Ilegible, "", ""},
      {Mensaje("tabla ", 1700000000), Motivo::NombreDeTabla, "Error 1103", "tabla "},
      {Mensaje(std::string(61, 'x'), 1700000000), Motivo::NombreDeTabla, "Error 1103", std::string(61, 'x')},
      {Mensaje("futuro", 9223372036854775807), Motivo::FechaGps, "position.timestamp 9223372036854775807: time value out of range", "futuro"},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(testsupport::Enqueue(src, c.json));
  servicio::ReglasDeRevision reglas{.maxJsonBytes = 250, .nombreRechazado = [&](const std::string& tabla) {
                                      return servicio::NombreDeTablaRechazado(dst, tabla).value();
                                    }};
  std::vector<servicio::FilaRevisada> vistas;
  ASSERT_TRUE(servicio::RevisarPendientes(src, "flespi_1", reglas, [&](const auto& f) { vistas.push_back(f); }));
  ASSERT_EQ(vistas.size(), std::size(cases));
  for (size_t i = 0; i < vistas.size(); ++i) {
    const auto& c = cases[i];
    const auto& f = vistas[i];
    SCOPED_TRACE(c.json.value_or("NULL").substr(0, 80));
    EXPECT_EQ(f.id, ids[i]);
    EXPECT_EQ(f.motivo, c.motivo) << f.detalle;
    EXPECT_TRUE(f.detalle.starts_with(c.detalle)) << f.detalle;
    EXPECT_EQ(f.ident, c.ident);
    // The first bytes, and how many more.
    if (c.json && c.json->size() > servicio::kBytesDeMuestra) {
      EXPECT_EQ(f.muestra, c.json->substr(0, servicio::kBytesDeMuestra) +
                               fmt::format("…(+{} bytes)", c.json->size() - servicio::kBytesDeMuestra));
    } else {
      EXPECT_EQ(f.muestra, c.json.value_or("NULL"));
    }
  }
  // Without the destination, a table name is not looked at.
  reglas.nombreRechazado = nullptr;
  vistas.clear();
  ASSERT_TRUE(servicio::RevisarIds(src, "flespi_1", {ids[4], ids[0] + 1000}, reglas, [&](const auto& f) { vistas.push_back(f); }));
  ASSERT_EQ(vistas.size(), 1u);
  EXPECT_EQ(vistas[0].motivo, std::nullopt);
}

// The dead-letter table is made on first use with the queue's columns, then the reason and the time; a
// move copies before it deletes, in one transaction, and leaves alone a row that is not where it should be.
TEST_F(Descartes, MovesCopyBeforeTheyDeleteAndNeverLoseARow) {
  const int64_t a = testsupport::Enqueue(src, "{roto");
  const int64_t b = testsupport::Enqueue(src, Mensaje("b", 1));
  MustExec(src, fmt::format("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id = {}", b));
  auto filas = [&](const char* tabla) {
    return Column(src, fmt::format("SELECT CONCAT_WS('|', id, json_data, proceso_parseado) FROM {} ORDER BY id", tabla));
  };
  const auto antes = filas("flespi_1");

  ASSERT_TRUE(servicio::AsegurarDescartes(src, "flespi_1"));
  ASSERT_TRUE(servicio::AsegurarDescartes(src, "flespi_1"));  // a second time finds it made
  EXPECT_EQ(Column(src, "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'flespi_origen' AND "
                        "TABLE_NAME = 'flespi_1_descartes' AND COLUMN_NAME IN ('id', 'json_data', 'proceso_parseado', "
                        "'motivo', 'descartada') ORDER BY ORDINAL_POSITION"),
            (std::vector<std::string>{"id", "json_data", "proceso_parseado", "motivo", "descartada"}));

  struct Paso {
    const char* que;
    bool descartar;  // else restore
    int64_t id;
    servicio::Movida esperada;
  };
  const Paso pasos[] = {
      {"a processed row is not pending", true, b, servicio::Movida::NoEsta},
      {"an id the queue does not have", true, b + 100, servicio::Movida::NoEsta},
      {"a pending row", true, a, servicio::Movida::Hecha},
      {"the same row again: no longer in the queue", true, a, servicio::Movida::NoEsta},
      {"a row the dead-letter table does not have", false, b, servicio::Movida::NoEsta},
      {"back", false, a, servicio::Movida::Hecha},
  };
  for (const auto& p : pasos) {
    auto m = p.descartar ? servicio::Descartar(src, "flespi_1", p.id, "undecodable: prueba")
                         : servicio::Devolver(src, "flespi_1", p.id);
    ASSERT_TRUE(m.has_value()) << p.que << ": " << m.error().message;
    EXPECT_EQ(*m, p.esperada) << p.que;
    // Every row is in exactly one of the two tables, as it was.
    auto juntas = filas("flespi_1");
    for (auto& f : filas("flespi_1_descartes")) juntas.push_back(f);
    std::ranges::sort(juntas);
    EXPECT_EQ(juntas, antes) << p.que;
  }
  // A row in both places (put back in the queue by someone else meanwhile) is not moved over its twin.
  ASSERT_EQ(servicio::Descartar(src, "flespi_1", a, "undecodable: prueba").value(), servicio::Movida::Hecha);
  MustExec(src, fmt::format("INSERT INTO flespi_1 (id, json_data, proceso_parseado) VALUES ({}, '{{roto', 0)", a));
  EXPECT_EQ(servicio::Devolver(src, "flespi_1", a).value(), servicio::Movida::YaEstaAlla);
  EXPECT_EQ(Scalar(src, "SELECT COUNT(*) FROM flespi_1_descartes"), "1");
  EXPECT_EQ(Scalar(src, fmt::format("SELECT motivo FROM flespi_1_descartes WHERE id = {}", a)), "undecodable: prueba");
}

// filas-retenidas' exit status says what is left, and its lines why.
TEST_F(Descartes, TheCommandsExitStatusSaysWhatIsLeft) {
  const int64_t a = testsupport::Enqueue(src, "{roto");
  const std::string vacio = ::testing::TempDir() + "descartes_db_test.env";
  std::ofstream(vacio) << "";
  const std::string servidor = fmt::format("SRC_DB_HOST={} SRC_DB_PORT={} SRC_DB_NAME={}", TestEnv("FLESPI_TEST_DB_HOST"),
                                           TestEnv("FLESPI_TEST_DB_PORT"), testsupport::kSrcDatabase);
  const std::string propia = servidor + fmt::format(" SRC_DB_USER={} SRC_DB_PASS={}", TestEnv("FLESPI_TEST_DB_USER"),
                                                    TestEnv("FLESPI_TEST_DB_PASS"));
  MustExec(src, "DROP USER IF EXISTS 'descartes_solo_lee'@'%'");
  MustExec(src, "CREATE USER 'descartes_solo_lee'@'%' IDENTIFIED BY 'clave'");
  MustExec(src, fmt::format("GRANT SELECT ON {}.* TO 'descartes_solo_lee'@'%'", testsupport::kSrcDatabase));
  const std::string soloLee = servidor + " SRC_DB_USER=descartes_solo_lee SRC_DB_PASS=clave";
  const std::string herramienta =
      (std::filesystem::path(TestEnv("FLESPI_BINARY")).parent_path() / "filas-retenidas").string();
  struct Case {
    std::string entorno;
    std::string opciones;
    int estado;
    std::string dice;
  };
  const Case cases[] = {
      {propia, "", 2, "A subcommand is required"},
      {propia, "list --reason nada", 2, "--reason"},
      {propia, "discard", 2, "give row ids or --reason"},
      {propia, "discard 1 --reason null", 2, "give row ids or --reason"},
      {propia, "restore", 2, "give row ids or --all"},
      {"", "list", 5, "the source database is not configured: SRC_DB_HOST, SRC_DB_USER, SRC_DB_NAME unset or empty"},
      {servidor + " SRC_DB_USER=x SRC_DB_PASS=Sup3r-Secret", "list", 5, "revise SRC_DB_USER y SRC_DB_PASS"},
      {propia, "list --reason null", 0, "0 of 1 pending row listed"},
      {propia, "list", 1, fmt::format("id {}: undecodable: ", a)},
      {soloLee, "discard --reason undecodable", 4, "CREATE command denied"},
      {propia, fmt::format("discard {} {}", a, a + 1), 1, fmt::format("id {}: not moved: not a pending row of flespi_1", a + 1)},
      {propia, fmt::format("restore {}", a), 0, "1 row moved back to flespi_1"},
      {propia, "restore --all", 0, "0 rows moved back to flespi_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entorno + " " + c.opciones);
    const auto s = testsupport::Ejecutar(
        {"sh", "-c", fmt::format("env -i PATH=/usr/bin:/bin {} timeout 20 '{}' --env-file '{}' {}", c.entorno, herramienta,
                                 vacio, c.opciones)});
    EXPECT_EQ(s.estado, c.estado) << s.out << s.err;
    EXPECT_NE((s.out + s.err).find(c.dice), std::string::npos) << s.out << s.err;
    EXPECT_EQ((s.out + s.err).find("Sup3r-Secret"), std::string::npos) << s.out << s.err;
  }
  MustExec(src, "DROP USER 'descartes_solo_lee'@'%'");
}

}  // namespace
