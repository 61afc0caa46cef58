// The batch worker against the real database: batch size, grouping, rows that cannot be read or decoded,
// and the cursor that keeps such rows from blocking the queue.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "helper/historico.hpp"
#include "mensajes.hpp"
#include "servicio/lote.hpp"
#include "test_db.hpp"

using servicio::AvanzarCursor;
using servicio::CursorCola;
using servicio::FilasRetenidas;
using servicio::Pasada;
using servicio::ProcesarLote;
using testsupport::Enqueue;
using testsupport::Scalar;

namespace {

std::string Mensaje(const std::string& ident, int seq) {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"position.timestamp":{}}})", ident, seq, 1700000000 + seq);
}

class Lote : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    testsupport::AbrirDespliegue(conns, alertaCfg);
  }

  std::string Pendientes() { return Scalar(conns.srcDB, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"); }

  servicio::Conexiones conns;
  servicio::DBConfig alertaCfg;
  testsupport::LogCapture log;
  FilasRetenidas::Instante ahora{std::chrono::hours(1000)};
  FilasRetenidas retenidas{"flespi_1", [this] { return ahora; }};
};

TEST_F(Lote, ReadsAtMostOneHundredRowsPerPassAndKeepsDevicesApartInReadOrder) {
  for (int i = 1; i <= 250; ++i) Enqueue(conns.srcDB, Mensaje(i % 2 ? "odd" : "even", i));
  CursorCola cursor;
  std::vector<size_t> porPasada;
  for (int pass = 0; pass < 3; ++pass) {
    Pasada pasada;
    auto lote = ProcesarLote(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, cursor);
    porPasada.push_back(pasada.IdsProcesados().size());
    EXPECT_LE(lote.filas, 100);
    EXPECT_TRUE(pasada.HuboTrabajo());
    cursor = AvanzarCursor(cursor, lote);
  }
  EXPECT_EQ(porPasada, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(Pendientes(), "0");
  for (const char* device : {"odd", "even"}) {
    auto seqs = testsupport::Column(conns.dstDB, fmt::format("SELECT Reporte_NroMensaje FROM `LOG_{}` ORDER BY IdReporte", device));
    ASSERT_EQ(seqs.size(), 125u);
    for (size_t i = 0; i < seqs.size(); ++i) {
      EXPECT_EQ(std::stoi(seqs[i]) % 2, std::string(device) == "odd" ? 1 : 0);
      if (i > 0) {
        EXPECT_LT(std::stoi(seqs[i - 1]), std::stoi(seqs[i]));
      }
    }
  }
}

TEST_F(Lote, UnreadableAndUndecodableRowsAreLoggedLeftUnprocessedAndAreNoWork) {
  const int64_t nullRow = Enqueue(conns.srcDB, std::nullopt);
  const int64_t badRow = Enqueue(conns.srcDB, R"({"ident":"x",)");
  const int64_t wrongKind = Enqueue(conns.srcDB, R"({"ident":"x","timestamp":12.5})");
  Pasada pasada;
  auto lote = ProcesarLote(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, CursorCola{});
  EXPECT_EQ(lote.filas, 3);
  EXPECT_FALSE(pasada.HuboTrabajo());
  EXPECT_TRUE(pasada.IdsProcesados().empty());
  EXPECT_EQ(Pendientes(), "3");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Procesando tabla origen: flespi_1");
  EXPECT_EQ(lines[1], fmt::format("Error escaneando fila: registro {}: sql: Scan error on column index 1: converting "
                                  "NULL to string is unsupported",
                                  nullRow));
  EXPECT_TRUE(lines[2].starts_with(fmt::format("Error parseando JSON en registro {}: ", badRow))) << lines[2];
  EXPECT_TRUE(lines[3].starts_with(fmt::format("Error parseando JSON en registro {}: ", wrongKind))) << lines[3];
  EXPECT_NE(lines[3].find("timestamp"), std::string::npos) << lines[3];
  // The sweep reached the end of the queue with rows held back: one summary line.
  EXPECT_EQ(lines[4], fmt::format("Filas retenidas en flespi_1: 3 (ids {} a {})", nullRow, wrongKind));
  EXPECT_GT(badRow, nullRow);
}

TEST_F(Lote, RowsThatNeverDecodeDoNotStallTheRowsBehindThem) {
  for (int i = 0; i < 150; ++i) Enqueue(conns.srcDB, "{broken");
  for (int i = 1; i <= 50; ++i) Enqueue(conns.srcDB, Mensaje("behind", i));
  CursorCola cursor;
  int passes = 0;
  while (Pendientes() != "150" && passes < 5) {
    Pasada pasada;
    auto lote = ProcesarLote(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, cursor);
    cursor = AvanzarCursor(cursor, lote);
    ++passes;
  }
  EXPECT_EQ(Pendientes(), "150");
  EXPECT_EQ(Scalar(conns.dstDB, "SELECT COUNT(*) FROM LOG_behind"), "50");
  EXPECT_LE(passes, 3);
  // Past the end of the queue the sweep starts over. The undecodable rows are held back now: a batch full
  // of them is skipped, not logged again, and still moves the cursor on.
  Pasada end;
  cursor = AvanzarCursor(cursor, ProcesarLote(testsupport::Contexto(conns, alertaCfg), end, retenidas, cursor));
  EXPECT_EQ(cursor.desdeId, 0);
  EXPECT_EQ(retenidas.Cuantas(), 150u);
  auto parseErrors = [&] {
    size_t n = 0;
    for (const auto& l : log.Lines()) n += l.starts_with("Error parseando JSON en registro ");
    return n;
  };
  EXPECT_EQ(parseErrors(), 150u);
  log.Clear();
  Pasada pasada;
  auto lote = ProcesarLote(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, cursor);
  // Every id it met was held back: it read on past them to the end of the queue in the same pass.
  EXPECT_EQ(lote.filas, 150);
  EXPECT_TRUE(lote.finDeCola);
  cursor = AvanzarCursor(cursor, lote);
  EXPECT_EQ(cursor.desdeId, 0);
  EXPECT_EQ(parseErrors(), 0u);
  // Once due they are found by the next sweep and tried again: the same failure is not logged again.
  ahora += FilasRetenidas::kPrimeraEspera;
  Enqueue(conns.srcDB, Mensaje("behind", 51));
  for (int pass = 0; pass < 3; ++pass) {
    Pasada p;
    cursor = AvanzarCursor(cursor, ProcesarLote(testsupport::Contexto(conns, alertaCfg), p, retenidas, cursor));
  }
  EXPECT_EQ(Scalar(conns.dstDB, "SELECT COUNT(*) FROM LOG_behind"), "51");
  EXPECT_EQ(parseErrors(), 0u);
  EXPECT_EQ(retenidas.Cuantas(), 150u);
}

// Every kind of row that fails because of its content, among valid rows: the valid ones are stored at
// once; each failing row is logged once, held back for 1 s, then 2 s, and skipped meanwhile even when
// repaired; repaired, it is stored at its next try.
TEST_F(Lote, FailingRowsAreLoggedOnceAndTriedAgainOnlyOnTheBackoffSchedule) {
  struct Case {
    const char* what;
    std::optional<std::string> json;
    std::vector<std::string> lineas;  // how its lines begin ("{id}" stands for the row's id)
    std::string reparado;             // json_data put right
  };
  const Case cases[] = {
      {"NULL json_data", std::nullopt, {"Error escaneando fila: "}, Mensaje("rep-null", 1)},
      {"undecodable", R"({"ident":"rep-json",)", {"Error parseando JSON en registro {id}: "}, Mensaje("rep-json", 1)},
      {"history insert refused",
       R"({"ident":"rep-hist","record.seqnum":1,"position.timestamp":9223372036854775807})",
       {"Error insertando/actualizando ultima_posicion para rep-hist: ", "Error insertando en LOG_rep-hist: ",
        "Error insertando en LOG_rep-hist: "},
       Mensaje("rep-hist", 1)},
      {"table name refused", R"({"ident":"rep-tabla ","record.seqnum":1})",
       {"Error creando tabla LOG_rep-tabla : ", "No se pudo crear la tabla destino LOG_rep-tabla : "},
       Mensaje("rep-tabla", 1)},
  };
  std::vector<int64_t> ids;
  int valid = 0;
  for (const auto& c : cases) {
    Enqueue(conns.srcDB, Mensaje("valido", ++valid));
    ids.push_back(Enqueue(conns.srcDB, c.json));
  }
  Enqueue(conns.srcDB, Mensaje("valido", ++valid));
  CursorCola cursor;
  auto barrer = [&] {  // passes until the sweep has reached the end of the queue
    do {
      Pasada pasada;
      cursor = AvanzarCursor(cursor, ProcesarLote(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, cursor));
    } while (cursor.desdeId != 0);
  };
  // The quiet log leaves only the lines of failures.
  plataforma::SetLogInformativo(false);
  struct Restaurar {
    ~Restaurar() { plataforma::SetLogInformativo(true); }
  } restaurar;
  auto errores = [&] { return log.Lines(); };

  barrer();
  EXPECT_EQ(Scalar(conns.dstDB, "SELECT COUNT(*) FROM LOG_valido"), std::to_string(valid));
  EXPECT_EQ(Pendientes(), "4");
  auto lineas = errores();
  ASSERT_EQ(lineas.size(), 1 + 1 + 3 + 2 + 1u) << fmt::format("{}", fmt::join(lineas, "\n"));
  // Device groups run in parallel, so the rows' lines may come in any order; each comes exactly once.
  std::vector<std::string> porVer(lineas.begin(), lineas.end() - 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const auto& want : cases[i].lineas) {
      const std::string prefix = fmt::format(fmt::runtime(want), fmt::arg("id", ids[i]));
      auto it = std::find_if(porVer.begin(), porVer.end(), [&](const std::string& l) { return l.starts_with(prefix); });
      EXPECT_NE(it, porVer.end()) << cases[i].what << ": no line starts with " << prefix;
      if (it != porVer.end()) porVer.erase(it);
    }
  }
  EXPECT_TRUE(porVer.empty()) << fmt::format("{}", fmt::join(porVer, "\n"));
  EXPECT_EQ(lineas.back(), fmt::format("Filas retenidas en flespi_1: 4 (ids {} a {})", ids.front(), ids.back()));
  log.Clear();

  // Before 1 s: skipped on every pass. At 1 s: tried again, failing the same way, not logged.
  for (int i = 0; i < 3; ++i) barrer();
  ahora += std::chrono::milliseconds(999);
  barrer();
  ahora += std::chrono::milliseconds(1);
  barrer();
  EXPECT_EQ(errores(), std::vector<std::string>{});
  EXPECT_EQ(Pendientes(), "4");

  // Repaired within the next wait of 2 s, the rows still wait it out, then are stored at once.
  ahora += std::chrono::milliseconds(1500);
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(conns.srcDB->Exec("UPDATE flespi_1 SET json_data = ? WHERE id = ?",
                                  {plataforma::Value::Text(cases[i].reparado), plataforma::Value::Int(ids[i])}));
  }
  barrer();
  EXPECT_EQ(Pendientes(), "4");
  ahora += std::chrono::milliseconds(500);
  barrer();
  EXPECT_EQ(Pendientes(), "0");
  EXPECT_EQ(retenidas.Cuantas(), 0u);
  EXPECT_EQ(errores(), std::vector<std::string>{});
  for (const char* ident : {"rep-null", "rep-json", "rep-hist", "rep-tabla"}) {
    EXPECT_EQ(Scalar(conns.dstDB, fmt::format("SELECT COUNT(*) FROM `LOG_{}`", ident)), "1") << ident;
  }
}

// A history table of another layout is named after the row's device: its failure is that row's own, held
// back and logged once, while the other devices go on.
TEST_F(Lote, HistoryTableOfAnotherLayoutHoldsBackItsDevicesRowsAndIsLoggedOnce) {
  testsupport::MustExec(conns.dstDB, "CREATE TABLE LOG_ajena (IdReporte INT AUTO_INCREMENT PRIMARY KEY, "
                                     "Reporte_NroMensaje VARCHAR(45))");
  const int64_t id = Enqueue(conns.srcDB, Mensaje("ajena", 1));
  Enqueue(conns.srcDB, Mensaje("sana", 1));
  for (int i = 0; i < 3; ++i) {
    Pasada pasada;
    ProcesarLote(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, CursorCola{});
    ahora += std::chrono::seconds(2 << i);  // past each wait
  }
  EXPECT_EQ(retenidas.Cuantas(), 1u);
  EXPECT_EQ(Scalar(conns.srcDB, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id)), "0");
  EXPECT_EQ(log.Count("Error insertando en LOG_ajena: Error 1054 (42S22): Unknown column 'Reporte_IdDisp' in 'INSERT INTO'"),
            2u) << "the insert's line and the pipeline's, once";
  EXPECT_EQ(Scalar(conns.dstDB, "SELECT COUNT(*) FROM `LOG_sana`"), "1");
}

// A history insert refused with a number nobody classified is tried again at the next pass, and is held
// back once it has failed the same way three times in a row; an outage's number never holds it back: a
// deadlock that repeats waits a little and is logged once, a full disk stops the pass with no line of the
// row's own (the poll loop writes one line and waits).
TEST_F(Lote, AnUnknownFailureBecomesTheRowsOwnOnlyWhenItRepeats) {
  struct Case {
    const char* que;
    const char* ident;
    unsigned errno_;
    bool retenida;    // held back after three passes
    bool espera;      // the third pass finds it waiting a little: a passing failure that repeated
    size_t lineas;    // its history insert's line, over the passes
    bool rechazada;   // every pass stops: the server refuses every write
  };
  const Case cases[] = {
      {"unknown number", "desconocido", 1999, true, false, 2, false},
      {"full disk", "disco", 1021, false, false, 0, true},
      {"deadlock", "bloqueo", 1213, false, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.que);
    const std::string tabla = std::string("LOG_") + c.ident;
    ASSERT_TRUE(helper::CrearTablaSiNoExiste(*conns.dstDB, tabla));
    testsupport::MustExec(conns.dstDB, fmt::format("CREATE TRIGGER `rechaza_{0}` BEFORE INSERT ON `{1}` FOR EACH ROW "
                                                   "SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = {2}, MESSAGE_TEXT = 'x'",
                                                   c.ident, tabla, c.errno_));
    const int64_t id = Enqueue(conns.srcDB, Mensaje(c.ident, 1));
    const std::string linea = fmt::format("Error insertando en {}: Error {} (HY000): x", tabla, c.errno_);
    for (int pasada = 1; pasada <= 3; ++pasada) {
      // Tried every pass until then, but a repeated passing failure's row waits at the third.
      EXPECT_EQ(retenidas.Esperando(id), c.espera && pasada == 3) << "pass " << pasada;
      Pasada p;
      ProcesarLote(testsupport::Contexto(conns, alertaCfg), p, retenidas, CursorCola{});
      EXPECT_EQ(p.Rechazada(), c.rechazada) << "pass " << pasada;
    }
    EXPECT_EQ(retenidas.Esperando(id), c.retenida || c.espera);
    // This row itself: an earlier case's row, deleted from the queue, is only forgotten by a whole sweep.
    EXPECT_EQ(retenidas.EstaRetenida(id), c.retenida);
    // A failed history insert writes its line twice: the insert's own and the record's.
    EXPECT_EQ(log.Count(linea), c.lineas);
    ahora += std::chrono::seconds(1);
    EXPECT_FALSE(retenidas.Esperando(id)) << "held back 1 s, as any failing row";
    testsupport::MustExec(conns.srcDB, fmt::format("DELETE FROM flespi_1 WHERE id = {}", id));
  }
}

// A device whose older message keeps failing its history insert: the retries never put the device's last
// position back on that older message once a newer one is stored.
TEST_F(Lote, LastPositionStaysOnTheNewestStoredMessageWhileAnOlderRowKeepsFailing) {
  ASSERT_TRUE(helper::CrearTablaSiNoExiste(*conns.dstDB, "LOG_vuelta"));
  // The server refuses the older message's values, as it would a value out of range.
  testsupport::MustExec(conns.dstDB,
                        "CREATE TRIGGER rechaza_viejo BEFORE INSERT ON LOG_vuelta FOR EACH ROW "
                        "IF NEW.Reporte_NroMensaje = '1' THEN "
                        "SIGNAL SQLSTATE '22003' SET MYSQL_ERRNO = 1264, MESSAGE_TEXT = 'Out of range value'; END IF");
  Enqueue(conns.srcDB, Mensaje("vuelta", 1));
  Enqueue(conns.srcDB, Mensaje("vuelta", 2));
  CursorCola cursor;
  for (int i = 0; i < 6; ++i) {
    Pasada pasada;
    cursor = AvanzarCursor(cursor, ProcesarLote(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, cursor));
    EXPECT_EQ(Scalar(conns.dstDB, "SELECT Reporte_NroMensaje FROM ultima_posicion WHERE Reporte_IdDisp = 'vuelta'"),
              "2") << "pass " << i;
    ahora += std::chrono::seconds(1 << i);  // every try of the older row is due
  }
  EXPECT_EQ(Pendientes(), "1");
  EXPECT_EQ(retenidas.Cuantas(), 1u);
  EXPECT_EQ(log.Count("Error insertando en LOG_vuelta: Error 1264 (22003): Out of range value"), 2u);
}

// A row that fails for a passing reason (here the server says its lock wait ran out) inside a full batch is
// read again at the very next pass, through its id, while the cursor goes on past the batch; the device's
// newer row in that batch waits for it, so that the device's history keeps the order of its messages.
TEST_F(Lote, PassingFailureInAFullBatchIsReadAgainAtTheNextPassBeforeTheDevicesNewerRows) {
  ASSERT_TRUE(helper::CrearTablaSiNoExiste(*conns.dstDB, "LOG_lento"));
  testsupport::MustExec(conns.dstDB, "CREATE OR REPLACE TABLE corte (n INT) ENGINE=MEMORY");
  testsupport::MustExec(conns.dstDB, "INSERT INTO corte VALUES (1)");
  testsupport::MustExec(conns.dstDB,
                        "CREATE TRIGGER espera_agotada BEFORE INSERT ON LOG_lento FOR EACH ROW "
                        "IF NEW.Reporte_NroMensaje = '1' AND EXISTS (SELECT 1 FROM corte) THEN "
                        "SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, "
                        "MESSAGE_TEXT = 'Lock wait timeout exceeded; try restarting transaction'; END IF");
  // Rows 10 and 20 are the device's messages 1 and 2; 148 rows of other devices around them.
  for (int i = 1; i <= 150; ++i) {
    if (i == 10 || i == 20) {
      Enqueue(conns.srcDB, Mensaje("lento", i / 10));
    } else {
      Enqueue(conns.srcDB, Mensaje(fmt::format("otro-{}", i % 7), i));
    }
  }
  auto estado = [&](int id) {
    return Scalar(conns.srcDB, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id));
  };

  Pasada primera;
  CursorCola cursor =
      AvanzarCursor(CursorCola{}, ProcesarLote(testsupport::Contexto(conns, alertaCfg), primera, retenidas, CursorCola{}));
  EXPECT_EQ(cursor.desdeId, 100);
  EXPECT_EQ(estado(10), "0");
  EXPECT_EQ(estado(20), "0") << "the device's newer message must wait for the older one";
  EXPECT_EQ(Pendientes(), "52");
  EXPECT_EQ(retenidas.Cuantas(), 0u) << "a passing failure holds no row back";
  EXPECT_EQ(testsupport::Column(conns.dstDB, "SELECT Reporte_NroMensaje FROM LOG_lento").size(), 0u);

  testsupport::MustExec(conns.dstDB, "DELETE FROM corte");
  Pasada segunda;
  ProcesarLote(testsupport::Contexto(conns, alertaCfg), segunda, retenidas, cursor);
  EXPECT_EQ(Pendientes(), "0") << "the rows behind the cursor are read again at once; the batch keeps its turn";
  EXPECT_EQ(testsupport::Column(conns.dstDB, "SELECT Reporte_NroMensaje FROM LOG_lento ORDER BY IdReporte"),
            (std::vector<std::string>{"1", "2"}));
  testsupport::MustExec(conns.dstDB, "DROP TABLE corte");
}

// The row that failed was in the last full batch of the queue: the next batch from the cursor is empty,
// and the row is read again all the same.
TEST_F(Lote, RowReadAgainIsProcessedWhenTheCursorsBatchIsEmpty) {
  ASSERT_TRUE(helper::CrearTablaSiNoExiste(*conns.dstDB, "LOG_ultimo"));
  testsupport::MustExec(conns.dstDB, "CREATE OR REPLACE TABLE corte (n INT) ENGINE=MEMORY");
  testsupport::MustExec(conns.dstDB, "INSERT INTO corte VALUES (1)");
  testsupport::MustExec(conns.dstDB,
                        "CREATE TRIGGER espera_agotada_ultimo BEFORE INSERT ON LOG_ultimo FOR EACH ROW "
                        "IF EXISTS (SELECT 1 FROM corte) THEN SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, "
                        "MESSAGE_TEXT = 'Lock wait timeout exceeded; try restarting transaction'; END IF");
  int64_t ultimo = 0;
  for (int i = 1; i <= 100; ++i) {
    ultimo = Enqueue(conns.srcDB, Mensaje(i == 50 ? "ultimo" : fmt::format("otro-{}", i % 7), i));
  }
  Pasada primera;
  ProcesarLote(testsupport::Contexto(conns, alertaCfg), primera, retenidas, CursorCola{});
  ASSERT_EQ(Pendientes(), "1");
  const CursorCola cursor{ultimo};  // a cursor past every pending row
  testsupport::MustExec(conns.dstDB, "DELETE FROM corte");
  Pasada segunda;
  const auto lote = ProcesarLote(testsupport::Contexto(conns, alertaCfg), segunda, retenidas, cursor);
  EXPECT_EQ(lote.filas, 0) << "rows read again are not the cursor's";
  EXPECT_EQ(Pendientes(), "0");
  EXPECT_TRUE(segunda.HuboTrabajo());
  testsupport::MustExec(conns.dstDB, "DROP TABLE corte");
}

TEST_F(Lote, CursorMovesPastWhatABatchLookedAtAndRestartsAtTheEndOfTheQueue) {
  struct Case {
    int64_t desde;
    int64_t filas;
    int64_t maxId;
    bool cortado;
    bool finDeCola;
    int64_t want;
  } cases[] = {
      {0, 100, 340, false, false, 340},
      {340, 100, 512, false, false, 512},
      {340, 20100, 90000, false, false, 90000},  // stepped over held-back rows in larger pages
      {340, 99, 512, false, true, 0},
      {340, 0, 0, false, true, 0},
      {340, 7, 400, true, true, 400},  // ended early at the batch's text budget: the sweep goes on
  };
  for (const auto& c : cases) {
    servicio::ResultadoLote lote;
    lote.filas = c.filas;
    lote.maxId = c.maxId;
    lote.cortado = c.cortado;
    lote.finDeCola = c.finDeCola;
    EXPECT_EQ(AvanzarCursor(CursorCola{c.desde}, lote).desdeId, c.want);
  }
}

// Bytes the server has sent to every client so far.
int64_t BytesEnviados(const plataforma::DB& db) {
  auto rows = db->Query("SHOW GLOBAL STATUS LIKE 'Bytes_sent'");
  EXPECT_TRUE(rows && rows->size() == 1);
  return rows && rows->size() == 1 ? std::stoll(*(*rows)[0].Text(1)) : -1;
}

std::vector<int64_t> Ordenados(std::vector<int64_t> ids) {
  std::ranges::sort(ids);
  return ids;
}

TEST_F(Lote, RowsOverTheLimitAndRowsWaitingOutTheirBackoffAreNeverFetched) {
  constexpr int64_t kMiB = 1 << 20;
  const std::string roto = R"({"ident":"roto","relleno":")" + std::string(39 * kMiB / 10, 'x');  // unterminated
  const std::string largo = R"({"ident":"largo","record.seqnum":1,"relleno":")" + std::string(5 * kMiB, 'x') + "\"}";
  const int64_t idRoto = Enqueue(conns.srcDB, roto);
  const int64_t idLargo = Enqueue(conns.srcDB, largo);
  Enqueue(conns.srcDB, Mensaje("sano", 1));
  Enqueue(conns.srcDB, Mensaje("sano", 2));
  const std::string lineaLargo = fmt::format(
      "Registro {} retenido sin leerlo: json_data de {} bytes, más que MAX_JSON_BYTES (4194304)", idLargo, largo.size());
  struct Paso {
    const char* que;
    std::chrono::milliseconds avance;  // of the backoff's clock, before the batch
    int64_t minimo, maximo;            // bytes the server sends for the batch
    int filas;                         // pending rows the batch meets
  };
  const Paso pasos[] = {
      {"first batch: the broken row is read once, the long one never", {}, 39 * kMiB / 10, 9 * kMiB / 2, 4},
      {"both wait out their backoff: nothing of theirs is sent", {}, 0, 64 << 10, 2},
      {"after 1 s both are due: the broken row is read again, the long one's length only", std::chrono::seconds(1),
       39 * kMiB / 10, 9 * kMiB / 2, 2},
  };
  for (const auto& p : pasos) {
    SCOPED_TRACE(p.que);
    ahora += p.avance;
    const int64_t antes = BytesEnviados(conns.srcDB);
    Pasada pasada;
    auto lote = ProcesarLote(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, CursorCola{});
    const int64_t enviados = BytesEnviados(conns.srcDB) - antes;
    EXPECT_GE(enviados, p.minimo);
    EXPECT_LT(enviados, p.maximo);
    EXPECT_EQ(lote.filas, p.filas);
  }
  EXPECT_EQ(Pendientes(), "2");
  EXPECT_EQ(log.Count(lineaLargo), 1u);
  EXPECT_EQ(Scalar(conns.dstDB, "SELECT COUNT(*) FROM `LOG_sano`"), "2");
  EXPECT_EQ(retenidas.Cuantas(), 2u);
  EXPECT_TRUE(retenidas.Esperando(idRoto));
}

// Thousands of rows held back: once a sweep has read them, the queue read steps over them itself and their
// ids are not sent again on every pass, until the sweep that reads the whole queue every kRevision; a good
// row behind them is met at the next pass all the same.
TEST_F(Lote, HeldRowsAreNotSentAgainUntilTheQueueIsReadWhole) {
  constexpr int64_t kRotas = 3000;
  testsupport::EncolarVarios(conns.srcDB, std::vector<std::string>(kRotas, "{roto"));
  auto barrer = [&] {  // one sweep; the bytes the server sent for it and its last batch
    const int64_t antes = BytesEnviados(conns.srcDB);
    CursorCola cursor;
    servicio::ResultadoLote lote;
    do {
      Pasada pasada;
      lote = ProcesarLote(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, cursor);
      cursor = AvanzarCursor(cursor, lote);
    } while (cursor.desdeId != 0);
    return std::pair{BytesEnviados(conns.srcDB) - antes, lote};
  };
  barrer();
  ASSERT_EQ(retenidas.Cuantas(), static_cast<size_t>(kRotas));
  const auto [saltadas, salto] = barrer();
  EXPECT_EQ(salto.filas, kRotas);  // stepped over, and counted as looked at
  EXPECT_TRUE(salto.finDeCola);
  Enqueue(conns.srcDB, Mensaje("tras-rotas", 1));
  barrer();
  EXPECT_EQ(Scalar(conns.dstDB, "SELECT COUNT(*) FROM `LOG_tras-rotas`"), "1");
  // Every kRevision the whole queue is read again: the ids are sent, and rows gone from the queue forgotten.
  ASSERT_TRUE(conns.srcDB->Exec("DELETE FROM flespi_1 WHERE proceso_parseado = 0 ORDER BY id LIMIT 1000"));
  ahora += FilasRetenidas::kRevision;
  const auto [revisadas, revision] = barrer();
  EXPECT_LT(saltadas * 10, revisadas) << "the held rows' ids were sent on every pass";
  EXPECT_EQ(revision.filas, kRotas - 1000);
  EXPECT_EQ(retenidas.Cuantas(), static_cast<size_t>(kRotas - 1000));
  EXPECT_EQ(Pendientes(), std::to_string(kRotas - 1000));
}

TEST_F(Lote, ABatchReadsAtMost16MiBOfTextAndTheNextOneGoesOn) {
  static_assert(servicio::kBytesPorLote == 16 << 20);
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) {  // 3 MiB each: five fit in a batch, the sixth does not
    std::string json = fmt::format(R"({{"ident":"grande-{}","record.seqnum":1,"relleno":")", i);
    json += std::string((3 << 20) - json.size() - 2, 'x') + "\"}";
    ids.push_back(Enqueue(conns.srcDB, json));
  }
  ids.push_back(Enqueue(conns.srcDB, Mensaje("sano", 1)));
  Pasada primera;
  auto lote = ProcesarLote(testsupport::Contexto(conns, alertaCfg), primera, retenidas, CursorCola{});
  EXPECT_TRUE(lote.cortado);
  EXPECT_EQ(lote.maxId, ids[5] - 1);
  EXPECT_EQ(Ordenados(primera.IdsProcesados()), std::vector<int64_t>(ids.begin(), ids.begin() + 5));
  const CursorCola cursor = AvanzarCursor(CursorCola{}, lote);
  EXPECT_EQ(cursor.desdeId, ids[5] - 1);
  Pasada segunda;
  lote = ProcesarLote(testsupport::Contexto(conns, alertaCfg), segunda, retenidas, cursor);
  EXPECT_FALSE(lote.cortado);
  EXPECT_EQ(Ordenados(segunda.IdsProcesados()), std::vector<int64_t>(ids.begin() + 5, ids.end()));
  EXPECT_EQ(AvanzarCursor(cursor, lote).desdeId, 0);
  EXPECT_EQ(Pendientes(), "0");
}

TEST_F(Lote, MissingQueueTableLogsTheSelectError) {
  Pasada pasada;
  const std::string cola = "flespi_999";
  servicio::ContextoLote contexto = testsupport::Contexto(conns, alertaCfg);
  const servicio::ContextoLote otraCola{.srcTable = cola, .conns = contexto.conns, .tablas = contexto.tablas,
                                        .alertaCfg = contexto.alertaCfg, .ajustes = contexto.ajustes};
  auto lote = ProcesarLote(otraCola, pasada, retenidas, CursorCola{});
  EXPECT_EQ(lote.filas, 0);
  EXPECT_FALSE(pasada.HuboTrabajo());
  EXPECT_TRUE(log.Contains(
      "Error ejecutando SELECT en flespi_999: Error 1146 (42S02): Table 'flespi_origen.flespi_999' doesn't exist; "
      "revise SRC_DB_NAME_TABLE_PORT y SRC_DB_NAME"));
}

}  // namespace
