// migrar-historico against the real server, run as the operator runs it: settings from the environment,
// from --env-file or from .env, one line per table, the unique key added to tables without it or made of the plain one, a
// table holding a number more than once reported and left as it is, non-canonical message numbers
// reported, no row changed, a second run with nothing to do, and an exit status for each thing left to do.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/historico.hpp"
#include "test_db.hpp"

namespace {

using testsupport::Column;
using testsupport::MustExec;
using testsupport::Scalar;
using testsupport::TestEnv;

struct Salida {
  int status = -1;
  std::vector<std::string> lines;
  bool Has(const std::string& text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

class MigrarHistorico : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    dst = testsupport::Open(testsupport::kDstDatabase);
    work = std::filesystem::temp_directory_path() / fmt::format("migrar-historico-{}", ::getpid());
    std::filesystem::create_directories(work);
  }
  void TearDown() override { std::filesystem::remove_all(work); }

  // The destination settings as KEY=value lines.
  std::vector<std::string> Ajustes() {
    return {"DST_DB_HOST=" + TestEnv("FLESPI_TEST_DB_HOST"), "DST_DB_PORT=" + TestEnv("FLESPI_TEST_DB_PORT"),
            "DST_DB_USER=" + TestEnv("FLESPI_TEST_DB_USER"), "DST_DB_PASS=" + TestEnv("FLESPI_TEST_DB_PASS"),
            std::string("DST_DB_NAME=") + testsupport::kDstDatabase};
  }

  // Runs the command in `work` with nothing in its environment but PATH and, unless `desdeDotEnv`, the
  // destination settings; with `desdeDotEnv` they are in work/.env instead.
  Salida Correr(bool desdeDotEnv, const std::string& opciones = "") {
    std::string env = "PATH=/usr/bin:/bin";
    std::filesystem::remove(work / ".env");
    if (desdeDotEnv) {
      std::ofstream f(work / ".env");
      for (const auto& a : Ajustes()) f << a << "\n";
    } else {
      for (const auto& a : Ajustes()) env += " '" + a + "'";
    }
    const std::string tool = (std::filesystem::path(TestEnv("FLESPI_BINARY")).parent_path() / "migrar-historico");
    const std::string cmd = fmt::format("cd '{}' && env -i {} '{}' {} 2>&1", work.string(), env, tool, opciones);
    Salida out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::string line;
    while (fgets(buf, sizeof buf, p) != nullptr) {
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        out.lines.push_back(line);
        line.clear();
      }
    }
    const int st = pclose(p);
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }

  // A history table in the layout the service created before the key existed (or, with `claveSimple`,
  // before it was unique), with `n` rows stored by the service's own insert.
  void TablaAntigua(const std::string& tabla, int n, bool claveSimple = false) {
    ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst, tabla).has_value());
    MustExec(dst, "ALTER TABLE " + plataforma::QuoteIdentifier(tabla) + " DROP KEY nro_mensaje" +
                      (claveSimple ? ", ADD KEY nro_mensaje (Reporte_NroMensaje)" : ""));
    for (int i = 0; i < n; ++i) {
      modelos::FlespiData d;
      d.Ident = tabla.substr(4);
      d.RecordSeqnum = 1000 + i;
      const std::string completo = modelos::EncodeFlespiData(d);
      const helper::FilaHistorico fila{.data = d, .eventNumber = "00", .ignicion = "NO",
                                       .fechaGPS = plataforma::TimeValue::FromUnix(1700000000 + i), .completo = completo};
      ASSERT_TRUE(helper::InsertarHistorico(*dst, tabla, std::span(&fila, 1)).has_value());
    }
  }

  bool TieneClave(const std::string& tabla) {
    return Scalar(dst, "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                       "TABLE_NAME = '" + tabla + "' AND INDEX_NAME = 'nro_mensaje' AND "
                       "COLUMN_NAME = 'Reporte_NroMensaje' AND NON_UNIQUE = 0") == "1";
  }
  // Every key of the table: name, uniqueness and column.
  std::vector<std::string> Claves(const std::string& tabla) {
    return Column(dst, "SELECT CONCAT_WS('|', INDEX_NAME, NON_UNIQUE, COLUMN_NAME) FROM information_schema.STATISTICS "
                       "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" + tabla + "' ORDER BY 1");
  }
  // Every row's every column, to show that nothing changed.
  std::string Contenido(const std::string& tabla) {
    return Scalar(dst, "SELECT MD5(GROUP_CONCAT(CONCAT_WS('|', IdReporte, Reporte_IdDisp, Reporte_FechaGPS, "
                       "Reporte_FechaServidor, Reporte_NroMensaje, Reporte_Completo) ORDER BY IdReporte)) FROM " +
                           plataforma::QuoteIdentifier(tabla));
  }

  plataforma::DB dst;
  std::filesystem::path work;
};

TEST_F(MigrarHistorico, AddsTheKeyToOldTablesReportsOddNumbersAndChangesNoRow) {
  for (bool desdeDotEnv : {false, true}) {
    SCOPED_TRACE(desdeDotEnv ? "settings from .env" : "settings from the environment");
    // .env is read only where the service's own configuration file is not installed.
    if (desdeDotEnv && std::filesystem::exists("/etc/flespi-ingest/flespi-ingest.env")) continue;
    testsupport::ResetDeployment();
    TablaAntigua("LOG_viejo-a", 50);
    TablaAntigua("LOG_viejo b", 3);
    // A number another writer stored with a leading zero: the text comparison cannot find it.
    MustExec(dst, "INSERT INTO `LOG_viejo b` (Reporte_NroMensaje) VALUES ('0042')");
    const std::string raro = Scalar(dst, "SELECT MAX(IdReporte) FROM `LOG_viejo b`");
    ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst, "LOG_nuevo").has_value());
    MustExec(dst, "CREATE TABLE LOG_ajena (id INT PRIMARY KEY) ENGINE=InnoDB");
    const std::string antesA = Contenido("LOG_viejo-a"), antesB = Contenido("LOG_viejo b");

    struct Case {
      const char* tabla;
      const char* primera;  // what the first run's line for the table says
      bool clave;           // whether the table has the key afterwards
    };
    const Case cases[] = {
        {"LOG_ajena", "LOG_ajena: no Reporte_NroMensaje column; not a history table, left alone", false},
        {"LOG_nuevo", "LOG_nuevo: already has a unique key on Reporte_NroMensaje", true},
        {"LOG_viejo b", "LOG_viejo b: 1 of 4 rows has a Reporte_NroMensaje that is not canonical", true},
        {"LOG_viejo-a", "LOG_viejo-a: unique key nro_mensaje added (50 rows", true},
    };

    // A check that finds tables lacking the key fails, so that a script can wait for the upgrade.
    const Salida check = Correr(desdeDotEnv, "--check");
    EXPECT_EQ(check.status, 1) << check.All();
    EXPECT_TRUE(check.Has(fmt::format("IdReporte {}: '0042'", raro))) << check.All();
    EXPECT_TRUE(check.Has("LOG_viejo-a: lacks the unique key (50 rows); not altered (--check)")) << check.All();
    EXPECT_FALSE(TieneClave("LOG_viejo-a"));

    const Salida primera = Correr(desdeDotEnv);
    ASSERT_EQ(primera.status, 0) << primera.All();
    EXPECT_TRUE(primera.Has("4 history tables in flespi_destino")) << primera.All();
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.tabla);
      EXPECT_TRUE(primera.Has(fmt::format("[{}/4] {}", i + 1, c.primera))) << primera.All();
      EXPECT_EQ(TieneClave(c.tabla), c.clave);
    }
    EXPECT_TRUE(primera.Has(fmt::format("IdReporte {}: '0042'", raro))) << primera.All();
    EXPECT_TRUE(primera.Has("2 unique keys added, 0 keys made unique, 1 table already unique")) << primera.All();
    EXPECT_TRUE(primera.Has("1 non-canonical row in 1 table")) << primera.All();
    EXPECT_EQ(Contenido("LOG_viejo-a"), antesA);
    EXPECT_EQ(Contenido("LOG_viejo b"), antesB);
    EXPECT_EQ(Scalar(dst, "SELECT Reporte_NroMensaje FROM `LOG_viejo b` WHERE IdReporte = " + raro), "0042");

    // Again: every table is already keyed, nothing is read or altered.
    const auto definiciones = Column(dst, "SELECT CONCAT(TABLE_NAME, ' ', INDEX_NAME, ' ', COLUMN_NAME) FROM "
                                          "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                                          "ORDER BY 1");
    const Salida segunda = Correr(desdeDotEnv);
    ASSERT_EQ(segunda.status, 0) << segunda.All();
    EXPECT_TRUE(segunda.Has("[3/4] LOG_viejo b: already has a unique key on Reporte_NroMensaje")) << segunda.All();
    EXPECT_TRUE(segunda.Has("[4/4] LOG_viejo-a: already has a unique key on Reporte_NroMensaje")) << segunda.All();
    EXPECT_TRUE(segunda.Has("0 unique keys added, 0 keys made unique, 3 tables already unique")) << segunda.All();
    const Salida checkFinal = Correr(desdeDotEnv, "--check");
    EXPECT_EQ(checkFinal.status, 0) << checkFinal.All();
    EXPECT_TRUE(checkFinal.Has("0 lacking the unique key")) << checkFinal.All();
    EXPECT_FALSE(segunda.Has("not canonical")) << segunda.All();
    EXPECT_EQ(Column(dst, "SELECT CONCAT(TABLE_NAME, ' ', INDEX_NAME, ' ', COLUMN_NAME) FROM "
                          "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1"),
              definiciones);
    EXPECT_EQ(Contenido("LOG_viejo-a"), antesA);
  }
}

TEST_F(MigrarHistorico, MakesThePlainKeyUniqueButLeavesATableWithRepeatedNumbersAsItIs) {
  struct Case {
    const char* tabla;
    std::vector<std::string> repetir;  // message numbers stored once more by another writer
    std::string linea;                 // what the run's line for the table says
    bool unica;                        // whether the table has the unique key afterwards
  };
  std::vector<Case> cases = {
      {"LOG_plana", {}, "LOG_plana: key nro_mensaje made unique (20 rows", true},
      {"LOG_repetida", {"1003", "1007", "1007"}, "", false},
      {"LOG_una", {"1005"}, "", false},
  };
  for (const auto& c : cases) {
    TablaAntigua(c.tabla, 20, true);
    for (const auto& n : c.repetir) {
      MustExec(dst, fmt::format("INSERT INTO {} (Reporte_NroMensaje) VALUES ('{}')", c.tabla, n));
    }
  }
  // The rows of a repeated number, by their ids: what the operator needs to remove the extra ones.
  auto ids = [&](const char* tabla, const char* numero) {
    return Scalar(dst, fmt::format("SELECT GROUP_CONCAT(IdReporte ORDER BY IdReporte SEPARATOR ', ') FROM {} "
                                   "WHERE Reporte_NroMensaje = '{}'", tabla, numero));
  };
  cases[1].linea = "LOG_repetida: 2 message numbers are stored in more than one row (3 rows beyond the first: '1003' "
                   "x2 (IdReporte " + ids("LOG_repetida", "1003") + "), '1007' x3 (IdReporte " +
                   ids("LOG_repetida", "1007") + ")); left as it is, not made unique: remove the extra rows and run again";
  cases[2].linea = "LOG_una: 1 message number is stored in more than one row (1 row beyond the first: '1005' x2 "
                   "(IdReporte " + ids("LOG_una", "1005") + ")); left as it is, not made unique: remove the extra rows "
                   "and run again";
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> antes;
  for (const auto& c : cases) antes[c.tabla] = {Contenido(c.tabla), Claves(c.tabla)};

  // A table lacking the key (1) and tables with repeated numbers (3): the status is the highest.
  const Salida check = Correr(false, "--check");
  EXPECT_EQ(check.status, 3) << check.All();
  EXPECT_TRUE(check.Has("LOG_plana: lacks the unique key (20 rows); not altered (--check)")) << check.All();
  EXPECT_TRUE(check.Has(cases[1].linea)) << check.All();

  const Salida run = Correr(false);
  EXPECT_EQ(run.status, 3) << "a table left with repeated numbers is not done\n" << run.All();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tabla);
    EXPECT_TRUE(run.Has(c.linea)) << run.All();
    EXPECT_EQ(TieneClave(c.tabla), c.unica);
    EXPECT_EQ(Contenido(c.tabla), antes[c.tabla].first) << "no row changed";
    if (!c.unica) {
      EXPECT_EQ(Claves(c.tabla), antes[c.tabla].second) << "the table's keys left as they were";
    }
  }
  EXPECT_TRUE(run.Has("0 unique keys added, 1 key made unique, 0 tables already unique, 0 lacking the unique key "
                      "(not altered), 2 with repeated numbers (not altered)"))
      << run.All();

  // The operator removes the extra rows; the next run makes those tables unique too.
  MustExec(dst, "DELETE FROM LOG_repetida WHERE Reporte_IdDisp IS NULL");
  MustExec(dst, "DELETE FROM LOG_una WHERE Reporte_IdDisp IS NULL");
  const Salida otra = Correr(false);
  EXPECT_EQ(otra.status, 0) << otra.All();
  EXPECT_TRUE(otra.Has("LOG_repetida: key nro_mensaje made unique (20 rows")) << otra.All();
  EXPECT_TRUE(otra.Has("2 keys made unique, 1 table already unique")) << otra.All();
  EXPECT_TRUE(TieneClave("LOG_repetida"));
}

// Only a unique key on the whole column and nothing else makes a second insert a no-op: a unique key over
// two columns, or over a prefix of the column, does not count, and the table gets its key.
TEST_F(MigrarHistorico, OnlyAUniqueKeyOnTheWholeColumnAloneCounts) {
  struct Case {
    const char* tabla;
    const char* clave;  // added to a table without the key
    const char* linea;
  } cases[] = {
      {"LOG_otro_nombre", "UNIQUE KEY otro (Reporte_NroMensaje)",
       "LOG_otro_nombre: already has a unique key on Reporte_NroMensaje"},
      {"LOG_compuesta", "UNIQUE KEY compuesta (Reporte_NroMensaje, IdReporte)",
       "LOG_compuesta: unique key nro_mensaje added (3 rows"},
      {"LOG_prefijo", "UNIQUE KEY prefijo (Reporte_NroMensaje(4))", "LOG_prefijo: unique key nro_mensaje added (3 rows"},
  };
  for (const auto& c : cases) {
    TablaAntigua(c.tabla, 3);
    MustExec(dst, fmt::format("ALTER TABLE {} ADD {}", c.tabla, c.clave));
  }
  const Salida run = Correr(false, "--no-progress");
  EXPECT_EQ(run.status, 0) << run.All();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tabla);
    EXPECT_TRUE(run.Has(c.linea)) << run.All();
  }
}

// Runs the command in `dir` with only PATH and `entorno` (KEY=value words) in its environment.
Salida CorrerEn(const std::filesystem::path& dir, const std::string& entorno, const std::string& opciones) {
  const std::string tool = (std::filesystem::path(TestEnv("FLESPI_BINARY")).parent_path() / "migrar-historico");
  // A settings file that stalled the command would hold the test: it gets 20 s.
  const std::string cmd = fmt::format("cd '{}' && env -i PATH=/usr/bin:/bin {} timeout 20 '{}' {} 2>&1", dir.string(),
                                      entorno, tool, opciones);
  Salida out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::string todo;
  while (fgets(buf, sizeof buf, p) != nullptr) todo += buf;
  const int st = pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  for (size_t at = 0; at < todo.size();) {
    const size_t fin = todo.find('\n', at);
    out.lines.push_back(todo.substr(at, fin == std::string::npos ? std::string::npos : fin - at));
    at = fin == std::string::npos ? todo.size() : fin + 1;
  }
  return out;
}

// The exit status tells a script what is left: 0 nothing, 1 tables lacking the key, 2 a command line it did
// not understand, 3 repeated numbers, 4 a missing right, 5 no settings or no connection.
TEST_F(MigrarHistorico, ExitStatusSaysWhetherTheUpgradeCouldRunAndTheOutputSaysWhy) {
  const std::string configurada = fmt::format("DST_DB_HOST=127.0.0.1 DST_DB_PORT={} DST_DB_USER=x DST_DB_NAME=y",
                                              TestEnv("FLESPI_TEST_DB_PORT"));
  struct Case {
    std::string entorno;
    std::string opciones;
    int estado;
    std::string dice;
  } cases[] = {
      {"", "--help", 0, "Exit status: 0 when every history table has the unique key"},
      {"", "--help", 0, "3 when a table holds repeated message numbers"},
      {configurada, "--chek", 2, "--chek"},
      {configurada, "--check extra", 2, "extra"},
      {configurada, "--env-file", 2, "--env-file"},
      {"", "",
       5, "migrar-historico: the destination database is not configured: DST_DB_HOST, DST_DB_USER, DST_DB_NAME unset "
          "or empty.\nIt reads DST_DB_HOST, DST_DB_PORT, DST_DB_USER, DST_DB_PASS, DST_DB_NAME"},
      {"DST_DB_HOST=db DST_DB_USER=u", "--check", 5, "not configured: DST_DB_NAME unset or empty."},
      {"DST_DB_HOST=127.0.0.1 DST_DB_PORT=1 DST_DB_USER=x DST_DB_NAME=y", "",
       5, "migrar-historico: cannot connect to the destination database: Error 2002"},
      {"DST_DB_HOST=127.0.0.1 DST_DB_PORT=1 DST_DB_USER=x DST_DB_NAME=y", "",
       5, "; revise DST_DB_HOST y DST_DB_PORT (127.0.0.1:1)"},
      {"DST_DB_HOST=127.0.0.1 DST_DB_PORT=33o8 DST_DB_USER=x DST_DB_NAME=y", "",
       5, "invalid port \"33o8\"; revise DST_DB_PORT"},
      {configurada + " DST_DB_PASS=Sup3r-Secret", "",
       5, "Access denied for user 'x'@'127.0.0.1' (using password: YES); revise DST_DB_USER y DST_DB_PASS"},
      {configurada, "--env-file no-such-file", 5, "cannot use the settings file: no-such-file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entorno + " " + c.opciones);
    const Salida out = CorrerEn(work, c.entorno, c.opciones);
    EXPECT_EQ(out.status, c.estado) << out.All();
    EXPECT_NE(out.All().find(c.dice), std::string::npos) << out.All();
    EXPECT_EQ(out.All().find("Sup3r-Secret"), std::string::npos) << out.All();
  }
}

// What the tables and the account leave to do, each its own status, with --check and without.
TEST_F(MigrarHistorico, EachKindOfWorkLeftHasItsOwnExitStatus) {
  const std::string servidor = fmt::format("DST_DB_HOST={} DST_DB_PORT={} DST_DB_NAME={}", TestEnv("FLESPI_TEST_DB_HOST"),
                                           TestEnv("FLESPI_TEST_DB_PORT"), testsupport::kDstDatabase);
  const std::string propia = servidor + fmt::format(" DST_DB_USER='{}' DST_DB_PASS='{}'", TestEnv("FLESPI_TEST_DB_USER"),
                                                    TestEnv("FLESPI_TEST_DB_PASS"));
  // Accounts with less than the upgrade needs: one may read but not alter, one may not use the database.
  for (const char* cuenta : {"migrar_sin_alter", "migrar_sin_base"}) {
    MustExec(dst, fmt::format("DROP USER IF EXISTS '{}'@'%'", cuenta));
    MustExec(dst, fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY 'clave'", cuenta));
  }
  MustExec(dst, fmt::format("GRANT SELECT ON {}.* TO 'migrar_sin_alter'@'%'", testsupport::kDstDatabase));
  struct Restaurar {
    plataforma::DB db;
    ~Restaurar() {
      for (const char* cuenta : {"migrar_sin_alter", "migrar_sin_base"}) {
        (void)db->Exec(fmt::format("DROP USER IF EXISTS '{}'@'%'", cuenta));
      }
    }
  } restaurar{dst};

  struct Case {
    const char* que;
    std::function<void()> tablas;  // the history tables the run meets
    std::string entorno;
    std::string opciones;
    int estado;
    std::string dice;
  };
  const std::vector<Case> cases = {
      {"nothing to do", [&] { ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst, "LOG_nueva").has_value()); }, propia, "",
       0, "1 history table in flespi_destino"},
      {"nothing to check", [&] { ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst, "LOG_nueva").has_value()); }, propia,
       "--check", 0, "0 lacking the unique key"},
      {"a table to alter, checked", [&] { TablaAntigua("LOG_vieja", 3); }, propia, "--check", 1,
       "LOG_vieja: lacks the unique key (3 rows); not altered (--check)"},
      {"a table the server cannot alter online",
       [&] {
         TablaAntigua("LOG_myisam", 3);
         MustExec(dst, "ALTER TABLE LOG_myisam ENGINE=MyISAM");
       },
       propia, "", 1, "LOG_myisam: FAILED: "},
      {"repeated numbers",
       [&] {
         TablaAntigua("LOG_doble", 3);
         MustExec(dst, "INSERT INTO LOG_doble (Reporte_NroMensaje) VALUES ('1001')");
       },
       propia, "", 3, "LOG_doble: 1 message number is stored in more than one row"},
      {"ALTER denied", [&] { TablaAntigua("LOG_vieja", 3); },
       servidor + " DST_DB_USER=migrar_sin_alter DST_DB_PASS=clave", "", 4, "ALTER command denied"},
      {"the database denied", [&] { TablaAntigua("LOG_vieja", 3); },
       servidor + " DST_DB_USER=migrar_sin_base DST_DB_PASS=clave", "", 4, "Access denied for user 'migrar_sin_base'"},
      // The highest of those that apply: a table lacking the key and one with repeated numbers.
      {"several at once",
       [&] {
         TablaAntigua("LOG_vieja", 3);
         TablaAntigua("LOG_doble", 3);
         MustExec(dst, "INSERT INTO LOG_doble (Reporte_NroMensaje) VALUES ('1001')");
       },
       propia, "--check", 3, "LOG_vieja: lacks the unique key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.que);
    testsupport::ResetDeployment();
    c.tablas();
    const Salida out = CorrerEn(work, c.entorno, "--no-progress " + c.opciones);
    EXPECT_EQ(out.status, c.estado) << out.All();
    EXPECT_TRUE(out.Has(c.dice)) << out.All();
  }
}

// The environment first; what it lacks from one file: the one named with --env-file, else the service's
// configuration file, else .env in the working directory. A file that is not a regular file is refused
// without waiting on it.
TEST_F(MigrarHistorico, SettingsComeFromTheEnvironmentThenFromOneFile) {
  ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst, "LOG_nueva").has_value());
  const std::string archivo = (work / "otro.env").string();
  auto escribir = [](const std::string& ruta, const std::vector<std::string>& lineas) {
    std::ofstream f(ruta);
    for (const auto& l : lineas) f << l << "\n";
  };
  const std::vector<std::string> todas = Ajustes();
  std::vector<std::string> sinNombre(todas.begin(), todas.end() - 1);
  const std::string nombre = todas.back();
  const std::string fifo = (work / "fifo.env").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* que;
    std::string entorno;
    std::vector<std::string> enArchivo;  // written to otro.env
    std::vector<std::string> enDotEnv;   // written to ./.env
    std::string opciones;
    int estado;
    std::string dice;
  };
  const std::vector<Case> cases = {
      {"the named file completes the environment", nombre, sinNombre, {}, "--env-file '" + archivo + "'", 0,
       "Settings: the environment, then " + archivo},
      {"the environment wins over the file", nombre, [&] {
         auto v = sinNombre;
         v.push_back("DST_DB_NAME=flespi_no_existe");
         return v;
       }(), {}, "--env-file '" + archivo + "'", 0, "1 history table in flespi_destino"},
      {"a named file is read instead of .env", "", todas, {"DST_DB_NAME=flespi_no_existe"},
       "--env-file '" + archivo + "'", 0, "1 history table in flespi_destino"},
      {"a FIFO is refused at once", "", {}, {}, "--env-file '" + fifo + "'", 5, "not a regular file (a FIFO)"},
      {"a directory is refused", "", {}, {}, "--env-file '" + work.string() + "'", 5, "Is a directory"},
      {"a file with a mistake applies nothing", "", {"DST_DB_HOST=x", "A-B=1"}, {}, "--env-file '" + archivo + "'", 5,
       "line 2: a key may hold only letters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.que);
    std::filesystem::remove(archivo);
    std::filesystem::remove(work / ".env");
    if (!c.enArchivo.empty()) escribir(archivo, c.enArchivo);
    if (!c.enDotEnv.empty()) escribir((work / ".env").string(), c.enDotEnv);
    const std::string entorno = c.entorno.empty() ? "" : "'" + c.entorno + "'";
    const auto inicio = std::chrono::steady_clock::now();
    const Salida out = CorrerEn(work, entorno, "--no-progress " + c.opciones);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(15)) << "waited on the file";
    EXPECT_EQ(out.status, c.estado) << out.All();
    EXPECT_TRUE(out.Has(c.dice)) << out.All();
  }
}

}  // namespace
