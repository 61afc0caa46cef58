// The last positions of a batch written as one upsert against the real server must leave ultima_posicion
// exactly as one EscribirUltimaPosicion per message without the key, in the batch's order, does, under
// either rule (a message's own write, or the late write of a message stored already). Seeded pseudo-random
// sequences over few devices and few GPS times, so that equal times, messages without a position time,
// fixes past the latest real time and stored rows of every kind meet often; a failing case prints its seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "helper/ultima_posicion.hpp"
#include "test_db.hpp"

namespace {

using plataforma::TimeValue;
using plataforma::Value;
using testsupport::MustExec;

constexpr int64_t kMaxima = 1714525261;          // 2024-05-01 01:01:01: the latest real GPS time
constexpr int64_t kReal = 1714521600;            // 2024-05-01 00:00:00
constexpr int64_t kFutura = kMaxima + 5 * 86400;  // days past it: a wrong clock
constexpr int64_t kSinPosicion = 0 - 10800;       // position.timestamp absent or 0, moved back three hours
constexpr int64_t kNegativa = -3600 - 10800;      // a negative position time
constexpr int64_t kPrimerSegundo = 1 - 10800;     // position time 1: the earliest real fix

// GPS times of the messages: few, and the common ones repeated, so that equal times are frequent.
const std::vector<TimeValue> kFechasMensaje = {
    TimeValue::FromUnix(kReal),        TimeValue::FromUnix(kReal),       TimeValue::FromUnix(kReal + 60),
    TimeValue::FromUnix(kReal + 60),   TimeValue::FromUnix(kReal - 60),  TimeValue::FromUnix(kMaxima),
    TimeValue::FromUnix(kMaxima + 1),  TimeValue::FromUnix(kFutura),     TimeValue::FromUnix(kSinPosicion),
    TimeValue::FromUnix(kNegativa),    TimeValue::Zero(),                TimeValue::FromUnix(kPrimerSegundo),
};

// Stored GPS times of a device's row before the batch: nothing means NULL.
const std::vector<std::optional<TimeValue>> kFechasGuardadas = {
    std::nullopt,
    TimeValue::Zero(),
    TimeValue::FromUnix(kSinPosicion),
    TimeValue::FromUnix(kReal - 3600),
    TimeValue::FromUnix(kReal),
    TimeValue::FromUnix(kReal + 60),
    TimeValue::FromUnix(kMaxima),
    TimeValue::FromUnix(kFutura),
};

const char* const kDispositivos[] = {"pp-a", "pp-b", "pp-c"};

// A device's row before the batch.
struct Inicial {
  std::string idDisp;
  std::optional<TimeValue> fechaGPS;
};

struct Caso {
  uint64_t semilla = 0;
  TimeValue fechaGPSMaxima;
  std::vector<Inicial> iniciales;
  std::vector<helper::UltimaPosicion> mensajes;
};

std::string Texto(const TimeValue& t) {
  if (t.zero) return "zero";
  auto s = plataforma::RenderTimeUTC(t);
  return s ? *s : "unrenderable";
}

std::string Describir(const Caso& c) {
  std::ostringstream out;
  out << "seed " << c.semilla << ", fechaGPSMaxima " << Texto(c.fechaGPSMaxima) << "\n  stored rows:";
  if (c.iniciales.empty()) out << " none";
  for (const auto& i : c.iniciales) out << " " << i.idDisp << "@" << (i.fechaGPS ? Texto(*i.fechaGPS) : "NULL");
  out << "\n  messages in order:";
  for (const auto& m : c.mensajes) {
    out << "\n    " << m.idDisp << " " << Texto(m.fechaGPS) << " " << m.completo << (m.soloSiEsMasNueva ? " (late)" : "");
  }
  return out.str();
}

// The case of one seed. The picks use the generator's raw output, whose sequence the standard fixes, so a
// seed names the same case with any library.
Caso Generar(uint64_t semilla) {
  std::mt19937_64 rng(semilla);
  auto elegir = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  Caso c;
  c.semilla = semilla;
  c.fechaGPSMaxima = elegir(4) == 0 ? helper::kSinFechaGPSMaxima : TimeValue::FromUnix(kMaxima);
  const size_t dispositivos = 1 + elegir(3);
  for (size_t d = 0; d < dispositivos; ++d) {
    if (elegir(3) == 0) continue;  // no row yet
    c.iniciales.push_back({kDispositivos[d], kFechasGuardadas[elegir(kFechasGuardadas.size())]});
  }
  const size_t mensajes = 1 + elegir(8);
  for (size_t i = 0; i < mensajes; ++i) {
    helper::UltimaPosicion m;
    m.idDisp = kDispositivos[elegir(dispositivos)];
    m.fechaGPS = kFechasMensaje[elegir(kFechasMensaje.size())];
    m.velocidad = static_cast<double>(elegir(2000)) / 10.0;
    m.rumbo = static_cast<double>(elegir(3600)) / 10.0;
    m.latitud = -33.0 - static_cast<double>(elegir(100000)) / 100000.0;
    m.longitud = -70.0 - static_cast<double>(elegir(100000)) / 100000.0;
    m.evento = std::to_string(elegir(40));
    m.eventoTexto = "Evento " + m.evento;
    const size_t entradas = elegir(6);
    m.entradas = entradas == 0 ? Value::Null() : Value::Int(static_cast<int64_t>(entradas) - 1);
    m.edadHoras = static_cast<double>(elegir(100)) / 4.0;
    // Each message's own text, so that the row tells which message it holds.
    m.completo = "{\"seed\":" + std::to_string(semilla) + ",\"n\":" + std::to_string(i) + "}";
    m.puerto = "10.0.0." + std::to_string(elegir(4)) + ":4000";
    m.pc = elegir(2) == 0 ? "" : "pc";
    m.nroMensaje = Value::Int(static_cast<int64_t>(1000 + i));
    m.ignicion = elegir(2) == 0 ? "SI" : "NO";
    m.direccion = elegir(2) == 0 ? "" : "Calle " + std::to_string(i);
    m.mileage = static_cast<double>(elegir(1000000)) / 10.0;
    // One in three a message stored already, whose write comes late (a completion's).
    m.soloSiEsMasNueva = elegir(3) == 0;
    c.mensajes.push_back(std::move(m));
  }
  return c;
}

class UltimasPosicionesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dst_ = testsupport::Open(testsupport::kDstDatabase);
    // Every column of the deployment's table but the server's clock, each quoted so that NULL and text
    // stay apart.
    auto columnas = testsupport::Column(
        dst_, "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
              "TABLE_NAME = 'ultima_posicion' AND COLUMN_NAME <> 'Reporte_FechaServidor' "
              "ORDER BY ORDINAL_POSITION");
    std::string lista;
    for (const auto& col : columnas) lista += (lista.empty() ? "" : ", ") + ("QUOTE(`" + col + "`)");
    instantanea_ = "SELECT CONCAT_WS(' | ', " + lista + ") FROM ultima_posicion ORDER BY Reporte_IdDisp";
  }
  static void TearDownTestSuite() { dst_.reset(); }
  void SetUp() override { MustExec(dst_, "DELETE FROM ultima_posicion"); }
  void TearDown() override { MustExec(dst_, "DELETE FROM ultima_posicion"); }

  // Empties the table and stores the case's rows as an earlier message would have left them.
  static bool Preparar(const Caso& c) {
    MustExec(dst_, "DELETE FROM ultima_posicion");
    for (const auto& i : c.iniciales) {
      auto r = dst_->Exec(
          "INSERT INTO ultima_posicion (Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, "
          "Reporte_Velocidad, Reporte_Completo, Reporte_NroMensaje) VALUES (?, ?, NOW(), 1.5, 'stored', 7)",
          {Value::Text(i.idDisp), i.fechaGPS ? Value::Time(*i.fechaGPS) : Value::Null()});
      if (!r) {
        ADD_FAILURE() << Describir(c) << "\nstoring the rows before the batch: " << r.error().message;
        return false;
      }
    }
    return true;
  }

  static std::optional<std::vector<std::string>> UnaPorMensaje(const Caso& c) {
    if (!Preparar(c)) return std::nullopt;
    for (const auto& m : c.mensajes) {
      if (auto fallo = helper::EscribirUltimaPosicion(dst_, m, helper::ClaveUltimaPosicion::Ninguna, c.fechaGPSMaxima)) {
        ADD_FAILURE() << Describir(c) << "\none write per message: " << fallo->error.message;
        return std::nullopt;
      }
    }
    return testsupport::Column(dst_, instantanea_);
  }

  static std::optional<std::vector<std::string>> EnLote(const Caso& c) {
    if (!Preparar(c)) return std::nullopt;
    auto st = dst_->EnTransaccion([&c](plataforma::Transaccion& tx) -> plataforma::Status {
      if (auto fallo = helper::EscribirUltimasPosiciones(tx, c.mensajes, helper::ClaveUltimaPosicion::Unica,
                                                         c.fechaGPSMaxima)) {
        return plataforma::Fail(fallo->error);
      }
      return plataforma::Ok();
    });
    if (!st) {
      ADD_FAILURE() << Describir(c) << "\nthe batch's upsert: " << st.error().message;
      return std::nullopt;
    }
    return testsupport::Column(dst_, instantanea_);
  }

  static inline plataforma::DB dst_;
  static inline std::string instantanea_;
};

std::string Filas(const std::vector<std::string>& filas) {
  std::string out;
  for (const auto& f : filas) out += "\n    " + f;
  return out.empty() ? "\n    (no rows)" : out;
}

TEST_F(UltimasPosicionesTest, BatchUpsertLeavesTheTableAsOneWritePerMessageInOrder) {
  constexpr uint64_t kCasos = 500;
  int fallos = 0;
  for (uint64_t semilla = 1; semilla <= kCasos && fallos < 5; ++semilla) {
    const Caso c = Generar(semilla);
    const auto esperado = UnaPorMensaje(c);
    ASSERT_TRUE(esperado.has_value());
    ASSERT_FALSE(esperado->empty()) << Describir(c);
    const auto obtenido = EnLote(c);
    ASSERT_TRUE(obtenido.has_value());
    if (*obtenido != *esperado) {
      ++fallos;
      ADD_FAILURE() << Describir(c) << "\n  one write per message left:" << Filas(*esperado)
                    << "\n  the batch left:" << Filas(*obtenido);
    }
  }
}

// The generator reaches what the property is about; a change to it that stopped doing so would make the
// test above pass on easy cases only.
TEST(UltimasPosicionesGenerador, GeneratedCasesCoverTheHardOnes) {
  int igualesMismoDispositivo = 0, sinPosicion = 0, futuras = 0, guardadaNula = 0, guardadaFutura = 0;
  int sinFila = 0, sinLimite = 0, tardias = 0, tardiasTrasNormal = 0;
  for (uint64_t semilla = 1; semilla <= 300; ++semilla) {
    const Caso c = Generar(semilla);
    if (c.fechaGPSMaxima.unixSeconds != kMaxima) ++sinLimite;
    for (const auto& i : c.iniciales) {
      if (!i.fechaGPS) ++guardadaNula;
      else if (i.fechaGPS->unixSeconds > kMaxima) ++guardadaFutura;
    }
    std::vector<std::string> conFila;
    for (const auto& i : c.iniciales) conFila.push_back(i.idDisp);
    for (size_t a = 0; a < c.mensajes.size(); ++a) {
      const auto& m = c.mensajes[a];
      if (m.fechaGPS.zero || m.fechaGPS.unixSeconds <= kSinPosicion) ++sinPosicion;
      if (!m.fechaGPS.zero && m.fechaGPS.unixSeconds > kMaxima) ++futuras;
      if (std::find(conFila.begin(), conFila.end(), m.idDisp) == conFila.end()) ++sinFila;
      if (m.soloSiEsMasNueva) ++tardias;
      if (m.soloSiEsMasNueva && a > 0 && !c.mensajes[a - 1].soloSiEsMasNueva) ++tardiasTrasNormal;
      for (size_t b = a + 1; b < c.mensajes.size(); ++b) {
        const auto& n = c.mensajes[b];
        if (n.idDisp == m.idDisp && n.fechaGPS.zero == m.fechaGPS.zero &&
            n.fechaGPS.unixSeconds == m.fechaGPS.unixSeconds) {
          ++igualesMismoDispositivo;
        }
      }
    }
  }
  struct Case {
    const char* what;
    int count;
  };
  const Case cases[] = {
      {"two messages of one device with equal times", igualesMismoDispositivo},
      {"messages without a position time", sinPosicion},
      {"fixes past the latest real time", futuras},
      {"stored rows with a NULL time", guardadaNula},
      {"stored rows past the latest real time", guardadaFutura},
      {"messages of devices without a row", sinFila},
      {"cases without a limit", sinLimite},
      {"late writes of messages stored already", tardias},
      {"late writes right after a message's own (a batch's upsert split in runs)", tardiasTrasNormal},
  };
  for (const auto& c : cases) EXPECT_GE(c.count, 20) << c.what;
}

}  // namespace
