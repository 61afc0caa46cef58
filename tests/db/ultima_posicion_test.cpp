// The last-position row against the real server: inserted for a device's first message, overwritten
// by every later one unless its fix is older than the stored one, each value in its own kind, and the
// write's error returned when the table is missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/ultima_posicion.hpp"
#include "test_db.hpp"

namespace {

using plataforma::Value;
using testsupport::MustExec;
using testsupport::Scalar;

// The arguments of one call, in the order the operation takes them.
struct Posicion {
  std::string idDisp = "up-dev";
  double velocidad = 0;
  double rumbo = 0;
  double latitud = 0;
  double longitud = 0;
  std::string evento;
  std::string eventoTexto;
  Value entradas = Value::Int(0);
  double edadHoras = 0;
  std::string completo;
  std::string puerto;
  std::string pc;
  Value nroMensaje = Value::Int(0);
  std::string ignicion;
  std::string direccion;
  double mileage = 0;
  int64_t fechaGPS = 0;  // seconds since the epoch
};

Posicion Primera() {
  Posicion p;
  p.velocidad = 55.5;
  p.rumbo = 90.25;
  p.latitud = -33.4569;
  p.longitud = -70.6483;
  p.evento = "05";
  p.eventoTexto = "Cinco";
  p.entradas = Value::Int(3);
  p.edadHoras = 0.5;
  // The raw queue text, spacing and unknown keys included.
  p.completo = R"({ "ident": "up-dev", "din": 3, "extra.key": [1, 2] })";
  p.puerto = "10.0.0.1:4000";
  p.pc = "";
  p.nroMensaje = Value::Int(100);
  p.ignicion = "SI";
  p.direccion = "";
  p.mileage = 1000.5;
  p.fechaGPS = 1714521600;  // 2024-05-01 00:00:00 UTC
  return p;
}

Posicion Segunda() {
  Posicion p;
  p.velocidad = 12.0;
  p.rumbo = 270.0;
  p.latitud = -34.5;
  p.longitud = -71.25;
  p.evento = "00";
  p.eventoTexto = "EVENTO SIN CODIFICAR";
  p.entradas = Value::Int(0);
  p.edadHoras = 2.0;
  p.completo = R"({"ident":"up-dev","din":0})";
  p.puerto = "10.0.0.2:4001";
  p.pc = "pc-2";
  p.nroMensaje = Value::Int(101);
  p.ignicion = "NO";
  p.direccion = "Calle 2";
  p.mileage = 1010.0;
  p.fechaGPS = 1714525261;  // 2024-05-01 01:01:01 UTC
  return p;
}

class UltimaPosicionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dst_ = testsupport::Open(testsupport::kDstDatabase); }
  static void TearDownTestSuite() { dst_.reset(); }
  void SetUp() override { MustExec(dst_, "DELETE FROM ultima_posicion"); }
  void TearDown() override { MustExec(dst_, "DELETE FROM ultima_posicion"); }

  static helper::UltimaPosicion Fila(const Posicion& p) {
    return {.idDisp = p.idDisp, .velocidad = p.velocidad, .rumbo = p.rumbo, .latitud = p.latitud,
            .longitud = p.longitud, .evento = p.evento, .eventoTexto = p.eventoTexto, .entradas = p.entradas,
            .edadHoras = p.edadHoras, .completo = p.completo, .puerto = p.puerto, .pc = p.pc,
            .nroMensaje = p.nroMensaje, .ignicion = p.ignicion, .direccion = p.direccion, .mileage = p.mileage,
            .fechaGPS = plataforma::TimeValue::FromUnix(p.fechaGPS)};
  }
  // One message's write without the table's unique key: the existence check, then the update or the insert.
  static plataforma::Status Put(const Posicion& p, const plataforma::TimeValue& fechaGPSMaxima = helper::kSinFechaGPSMaxima) {
    auto fallo = helper::EscribirUltimaPosicion(dst_, Fila(p), helper::ClaveUltimaPosicion::Ninguna, fechaGPSMaxima);
    if (fallo) return plataforma::Fail(std::move(fallo->error));
    return plataforma::Ok();
  }
  // The same with the latest GPS time taken as a real fix.
  static plataforma::Status Put(const Posicion& p, int64_t fechaGPSMaxima) {
    return Put(p, plataforma::TimeValue::FromUnix(fechaGPSMaxima));
  }

  static std::string Cell(const std::string& idDisp, const std::string& expr) {
    return Scalar(dst_, "SELECT " + expr + " FROM ultima_posicion WHERE Reporte_IdDisp = '" + idDisp + "'");
  }
  static std::string Rows(const std::string& idDisp) {
    return Scalar(dst_, "SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_IdDisp = '" + idDisp + "'");
  }

  // The row holds exactly the values of `p`, with the server's clock in Reporte_FechaServidor.
  static void ExpectRowIs(const Posicion& p, const char* fechaGPS) {
    struct Case {
      std::string column;  // or an expression over the row
      std::string value;
    };
    const Case cases[] = {
        {"Reporte_FechaGPS", fechaGPS},
        {"Reporte_Velocidad = " + std::to_string(p.velocidad), "1"},
        {"Reporte_Rumbo = " + std::to_string(p.rumbo), "1"},
        {"Reporte_Latitud = " + std::to_string(p.latitud), "1"},
        {"Reporte_Longitud = " + std::to_string(p.longitud), "1"},
        {"Reporte_Evento", p.evento},
        {"Reporte_EventoDescripcion", p.eventoTexto},
        {"Reporte_Entradas", std::to_string(p.entradas.AsInt())},
        {"Reporte_Edad = " + std::to_string(p.edadHoras), "1"},
        {"Reporte_Completo", p.completo},
        {"Reporte_Puerto", p.puerto},
        {"Reporte_PC", p.pc},  // empty text, not NULL
        {"Reporte_NroMensaje", std::to_string(p.nroMensaje.AsInt())},
        {"Reporte_Ignicion", p.ignicion},
        {"Reporte_Direccion", p.direccion},  // empty text, not NULL
        {"Reporte_Mileage = " + std::to_string(p.mileage), "1"},
        {"TIMESTAMPDIFF(SECOND, Reporte_FechaServidor, NOW()) BETWEEN 0 AND 5", "1"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.column);
      EXPECT_EQ(Cell(p.idDisp, c.column), c.value);
    }
  }

  static inline plataforma::DB dst_;
};

TEST_F(UltimaPosicionTest, FirstMessageInsertsTheDeviceRow) {
  const auto p = Primera();
  auto put = Put(p);
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(Rows(p.idDisp), "1");
  ExpectRowIs(p, "2024-05-01 00:00:00");
}

TEST_F(UltimaPosicionTest, LaterMessageOverwritesTheRowUnlessItsFixIsOlder) {
  // GPS times as the pipeline derives them: the position time minus three hours.
  constexpr int64_t kSinPosicion = 0 - 10800;        // position.timestamp absent or 0
  constexpr int64_t kNegativa = -3600 - 10800;       // position.timestamp -3600
  struct Case {
    const char* name;
    int64_t firstFechaGPS;
    int64_t secondFechaGPS;
    bool secondShown;    // whether the row ends with the second call's values
    const char* stored;  // Reporte_FechaGPS afterwards
  };
  const Case cases[] = {
      {"older then newer", 1714521600, 1714525261, true, "2024-05-01 01:01:01"},
      {"newer then older", 1714521600, 1711929600, false, "2024-05-01 00:00:00"},
      {"older by one second", 1714521600, 1714521599, false, "2024-05-01 00:00:00"},
      {"equal times: the later processed wins", 1714521600, 1714521600, true, "2024-05-01 00:00:00"},
      {"no position time after a fix", 1714521600, kSinPosicion, true, "1969-12-31 21:00:00"},
      {"negative position time after a fix", 1714521600, kNegativa, true, "1969-12-31 20:00:00"},
      {"a fix after no position time", kSinPosicion, 1711929600, true, "2024-04-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(dst_, "DELETE FROM ultima_posicion");
    auto primera = Primera();
    primera.fechaGPS = c.firstFechaGPS;
    ASSERT_TRUE(Put(primera).has_value());
    // Another device's row must stay untouched by the update.
    auto otro = Primera();
    otro.idDisp = "up-other";
    ASSERT_TRUE(Put(otro).has_value());

    auto segunda = Segunda();
    segunda.fechaGPS = c.secondFechaGPS;
    auto put = Put(segunda);
    ASSERT_TRUE(put.has_value()) << put.error().message;
    EXPECT_EQ(Rows(segunda.idDisp), "1");
    ExpectRowIs(c.secondShown ? segunda : primera, c.stored);
    ExpectRowIs(otro, "2024-05-01 00:00:00");
  }
}

TEST_F(UltimaPosicionTest, FutureFixNeitherMovesTheRowNorHoldsItAgainstNewerRealFixes) {
  // The latest real GPS time: the host's clock plus the tolerance, as the pipeline computes it.
  constexpr int64_t kMaxima = 1714525261;            // 2024-05-01 01:01:01
  constexpr int64_t kReal = 1714521600;              // 2024-05-01 00:00:00
  constexpr int64_t kFutura = kMaxima + 5 * 86400;   // days ahead of the clock
  constexpr int64_t kSinPosicion = 0 - 10800;
  struct Case {
    const char* name;
    std::optional<int64_t> firstFechaGPS;  // nothing: the device has no row yet
    int64_t secondFechaGPS;
    bool secondShown;
    const char* stored;
  };
  const Case cases[] = {
      {"a future fix does not move a real one", kReal, kFutura, false, "2024-05-01 00:00:00"},
      {"a device without a row gets one from a future fix", std::nullopt, kFutura, true, "2024-05-06 01:01:01"},
      {"a stored future fix does not block a newer real one", kFutura, kReal, true, "2024-05-01 00:00:00"},
      {"a stored future fix does not block an older real one", kFutura, kReal - 86400, true, "2024-04-30 00:00:00"},
      {"a fix exactly at the limit is real", kReal, kMaxima, true, "2024-05-01 01:01:01"},
      {"one second past the limit is not", kReal, kMaxima + 1, false, "2024-05-01 00:00:00"},
      {"a future fix does not replace a stored future one", kFutura, kFutura - 60, false, "2024-05-06 01:01:01"},
      {"no position time replaces a stored future fix", kFutura, kSinPosicion, true, "1969-12-31 21:00:00"},
      {"an older real fix still does not move a newer one", kReal, kReal - 60, false, "2024-05-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(dst_, "DELETE FROM ultima_posicion");
    auto primera = Primera();
    if (c.firstFechaGPS) {
      primera.fechaGPS = *c.firstFechaGPS;
      ASSERT_TRUE(Put(primera, kMaxima).has_value());
    }
    auto segunda = Segunda();
    segunda.fechaGPS = c.secondFechaGPS;
    auto put = Put(segunda, kMaxima);
    ASSERT_TRUE(put.has_value()) << put.error().message;
    EXPECT_EQ(Rows(segunda.idDisp), "1");
    ExpectRowIs(c.secondShown ? segunda : primera, c.stored);
  }
}

TEST_F(UltimaPosicionTest, OlderFixIsRefusedByTheUpdateItselfWithoutAnotherStatement) {
  struct Case {
    const char* name;
    int64_t secondFechaGPS;
    const char* rowsUpdated;
  };
  const Case cases[] = {
      {"older fix: one UPDATE that changes no row", 1711929600, "0"},
      {"newer fix: the same UPDATE changes the row", 1714525261, "1"},
  };
  auto rowsUpdated = [] {
    return Scalar(dst_, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                        "WHERE VARIABLE_NAME = 'HANDLER_UPDATE'");
  };
  MustExec(dst_, "SET GLOBAL log_output = 'TABLE'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(dst_, "DELETE FROM ultima_posicion");
    ASSERT_TRUE(Put(Primera()).has_value());
    auto segunda = Segunda();
    segunda.fechaGPS = c.secondFechaGPS;

    MustExec(dst_, "TRUNCATE TABLE mysql.general_log");
    const std::string before = rowsUpdated();
    MustExec(dst_, "SET GLOBAL general_log = 1");
    testsupport::LogCapture log;
    auto put = Put(segunda);
    MustExec(dst_, "SET GLOBAL general_log = 0");
    ASSERT_TRUE(put.has_value()) << put.error().message;
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(std::stoll(rowsUpdated()) - std::stoll(before), std::stoll(c.rowsUpdated));

    const auto sent = testsupport::Column(
        dst_, "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE command_type IN "
              "('Query', 'Execute') AND argument LIKE '%ultima_posicion%' ORDER BY event_time");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].starts_with("SELECT 1 FROM ultima_posicion")) << sent[0];
    EXPECT_TRUE(sent[1].starts_with("UPDATE ultima_posicion SET")) << sent[1];
    EXPECT_EQ(Cell(segunda.idDisp, "Reporte_NroMensaje"), c.rowsUpdated == std::string("0") ? "100" : "101");
  }
}

// The late write of a message stored already (its own write failed for a passing reason, and its next try
// writes it after later messages of its device may have been written) takes the row only where its write in
// its turn would have left it, with the table's key and without it: from an older real fix, and from a row
// without a position time or of the same fix only when that row's message is an earlier one (a lower number).
TEST_F(UltimaPosicionTest, ALateWriteTakesTheRowOnlyWhereItsWriteInItsTurnWouldHave) {
  constexpr int64_t kFix = 1714521600;         // the late message's fix; its number is 100
  constexpr int64_t kMaxima = kFix + 3600;      // the latest real time
  constexpr int64_t kSinPosicion = 0 - 10800;   // a message without a position time, moved back 3 hours
  constexpr int64_t kAntes = 7, kDespues = 200;  // the stored row's number: an earlier message's, a later one's
  struct Case {
    const char* name;
    std::optional<std::optional<int64_t>> guardada;  // the stored row's time: no row, NULL, or a time
    int64_t nroGuardado;
    int64_t tardia;  // the late message's time
    bool escrita;
  };
  const Case cases[] = {
      {"no row: inserted", std::nullopt, 0, kFix, true},
      {"an older stored fix, of a later message (a buffered one)", std::optional<int64_t>(kFix - 60), kDespues, kFix, true},
      {"a newer stored fix, of an earlier message", std::optional<int64_t>(kFix + 60), kAntes, kFix, false},
      {"the same fix, an earlier message's", std::optional<int64_t>(kFix), kAntes, kFix, true},
      {"the same fix, a later message's", std::optional<int64_t>(kFix), kDespues, kFix, false},
      {"no position time, an earlier message's", std::optional<int64_t>(kSinPosicion), kAntes, kFix, true},
      {"no position time, a later message's", std::optional<int64_t>(kSinPosicion), kDespues, kFix, false},
      {"a stored NULL time", std::optional<int64_t>(), kDespues, kFix, true},
      {"a stored fix past the latest real time", std::optional<int64_t>(kMaxima + 86400), kDespues, kFix, true},
      {"a late message without a position time", std::optional<int64_t>(kFix - 60), kAntes, kSinPosicion, false},
      {"a late message past the latest real time", std::optional<int64_t>(kFix - 60), kAntes, kMaxima + 60, false},
  };
  for (auto clave : {helper::ClaveUltimaPosicion::Unica, helper::ClaveUltimaPosicion::Ninguna}) {
    SCOPED_TRACE(clave == helper::ClaveUltimaPosicion::Unica ? "with the key" : "without the key");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      MustExec(dst_, "DELETE FROM ultima_posicion");
      if (c.guardada) {
        const Value fecha = *c.guardada ? Value::Time(plataforma::TimeValue::FromUnix(**c.guardada)) : Value::Null();
        ASSERT_TRUE(dst_->Exec("INSERT INTO ultima_posicion (Reporte_IdDisp, Reporte_FechaGPS, Reporte_NroMensaje) "
                               "VALUES ('up-dev', ?, ?)",
                               {fecha, Value::Int(c.nroGuardado)}));
      }
      auto p = Primera();
      p.fechaGPS = c.tardia;
      auto fila = Fila(p);
      fila.soloSiEsMasNueva = true;
      auto fallo = helper::EscribirUltimaPosicion(dst_, fila, clave, plataforma::TimeValue::FromUnix(kMaxima));
      ASSERT_FALSE(fallo.has_value()) << fallo->error.message;
      EXPECT_EQ(Rows("up-dev"), "1");
      EXPECT_EQ(Cell("up-dev", "Reporte_NroMensaje"), c.escrita ? "100" : std::to_string(c.nroGuardado));
    }
  }
}

TEST_F(UltimaPosicionTest, EntradasAndNroMensajeKeepTheirOwnKind) {
  struct Case {
    const char* name;
    Value value;
    const char* stored;
  };
  const Case cases[] = {
      // 2^53 + 1: exact only if it travels as an integer, never through a double.
      {"64-bit integer", Value::Int(9007199254740993), "9007199254740993"},
      {"negative integer", Value::Int(-7), "-7"},
      {"null", Value::Null(), "NULL"},
      {"text", Value::Text("17"), "17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool update : {false, true}) {
      SCOPED_TRACE(update ? "update" : "insert");
      MustExec(dst_, "DELETE FROM ultima_posicion");
      auto p = Primera();
      if (update) {
        ASSERT_TRUE(Put(p).has_value());
      }
      p.entradas = c.value;
      p.nroMensaje = c.value;
      auto put = Put(p);
      ASSERT_TRUE(put.has_value()) << put.error().message;
      EXPECT_EQ(Cell(p.idDisp, "Reporte_Entradas"), c.stored);
      EXPECT_EQ(Cell(p.idDisp, "Reporte_NroMensaje"), c.stored);
    }
  }
}

// Moves ultima_posicion out of the way for one test and always puts it back.
class TableMovedAway {
 public:
  explicit TableMovedAway(plataforma::DB db) : db_(std::move(db)) {
    MustExec(db_, "RENAME TABLE ultima_posicion TO ultima_posicion_aparte");
  }
  ~TableMovedAway() { MustExec(db_, "RENAME TABLE ultima_posicion_aparte TO ultima_posicion"); }

 private:
  plataforma::DB db_;
};

TEST_F(UltimaPosicionTest, MissingTableReturnsTheInsertError) {
  plataforma::Status put;
  {
    TableMovedAway away(dst_);
    testsupport::LogCapture log;
    put = Put(Primera());
    EXPECT_TRUE(log.Lines().empty());  // the caller logs
  }
  ASSERT_FALSE(put.has_value());
  EXPECT_NE(put.error().message.find("ultima_posicion"), std::string::npos) << put.error().message;
  EXPECT_NE(put.error().message.find("doesn't exist"), std::string::npos) << put.error().message;
  EXPECT_EQ(Rows("up-dev"), "0");
}

}  // namespace
