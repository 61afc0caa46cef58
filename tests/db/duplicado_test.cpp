// The pipeline's duplicate check against the real server: a message is a duplicate exactly when its
// record.seqnum's decimal text is stored in the device's history, for every 64-bit number, in tables with
// and without the message-number key.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/historico.hpp"
#include "servicio/pipeline.hpp"
#include "test_db.hpp"

namespace {

using testsupport::MustExec;
using testsupport::Scalar;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t k2e53 = int64_t{1} << 53;

// A history row: a number stored by the service's own insert, or a text put there by someone else.
struct Guardado {
  std::optional<int64_t> numero;
  std::string texto;
};
Guardado N(int64_t n) { return {n, ""}; }
Guardado T(std::string t) { return {std::nullopt, std::move(t)}; }

class Duplicado : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    testsupport::AbrirDespliegue(conns, alertaCfg);
  }

  void Guardar(const Guardado& g) {
    if (g.numero) {
      modelos::FlespiData d;
      d.Ident = "dup-t";
      d.RecordSeqnum = *g.numero;
      const std::string completo = modelos::EncodeFlespiData(d);
      const helper::FilaHistorico fila{.data = d, .eventNumber = "00", .ignicion = "NO",
                                       .fechaGPS = plataforma::TimeValue::FromUnix(1700000000), .completo = completo};
      ASSERT_TRUE(helper::InsertarHistorico(*conns.dstDB, "LOG_dup-t", std::span(&fila, 1)).has_value());
    } else {
      MustExec(conns.dstDB, "INSERT INTO `LOG_dup-t` (Reporte_NroMensaje) VALUES ('" + g.texto + "')");
    }
  }

  servicio::Conexiones conns;
  servicio::DBConfig alertaCfg;
};

TEST_F(Duplicado, FoundExactlyWhenTheNumbersTextIsStored) {
  struct Case {
    const char* name;
    std::vector<Guardado> stored;
    int64_t seqnum;
    bool duplicate;
  };
  const std::vector<Case> cases = {
      {"zero stored", {N(0)}, 0, true},
      {"zero, not stored", {N(1), N(10)}, 0, false},
      {"negative stored", {N(-7)}, -7, true},
      {"negative, its positive stored", {N(7)}, -7, false},
      {"INT64_MIN stored", {N(kMin)}, kMin, true},
      {"INT64_MIN, its neighbour stored", {N(kMin + 1)}, kMin, false},
      {"INT64_MAX stored", {N(kMax)}, kMax, true},
      // 2^63 - 1 and 2^63 - 2 are the same double.
      {"INT64_MAX, its neighbour stored", {N(kMax - 1)}, kMax, false},
      {"2^53 + 1 stored next to 2^53", {N(k2e53), N(k2e53 + 1)}, k2e53 + 1, true},
      // 2^53 + 1 is not a double: as a double it equals 2^53.
      {"2^53 + 1, only 2^53 stored", {N(k2e53)}, k2e53 + 1, false},
      {"2^53, only 2^53 + 1 stored", {N(k2e53 + 1)}, k2e53, false},
      // Text the service never writes is not its number (migrar-historico reports such rows).
      {"leading zero stored by another writer", {T("05")}, 5, false},
      {"plus sign stored by another writer", {T("+5")}, 5, false},
  };
  for (bool conClave : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, conClave ? "with the nro_mensaje key" : "old layout"));
      MustExec(conns.dstDB, "DROP TABLE IF EXISTS `LOG_dup-t`");
      MustExec(conns.srcDB, "DELETE FROM flespi_1");
      ASSERT_TRUE(helper::CrearTablaSiNoExiste(*conns.dstDB, "LOG_dup-t").has_value());
      if (!conClave) MustExec(conns.dstDB, "ALTER TABLE `LOG_dup-t` DROP KEY nro_mensaje");
      for (const auto& g : c.stored) Guardar(g);
      const std::string filas = Scalar(conns.dstDB, "SELECT COUNT(*) FROM `LOG_dup-t`");

      const std::string json = fmt::format(R"({{"ident":"dup-t","record.seqnum":{}}})", c.seqnum);
      servicio::QueuedRecord rec;
      rec.RecordID = testsupport::Enqueue(conns.srcDB, json);
      rec.Ident = "dup-t";
      rec.RawJSON = json;
      servicio::Grouped grouped;
      grouped.Add(rec);
      servicio::Pasada pasada;
      servicio::FilasRetenidas retenidas("flespi_1");
      servicio::ProcesarGrupos(testsupport::Contexto(conns, alertaCfg), pasada, retenidas, grouped);

      const std::string queued = Scalar(conns.srcDB, fmt::format("SELECT COUNT(*) FROM flespi_1 WHERE id = {}", rec.RecordID));
      if (c.duplicate) {
        EXPECT_EQ(queued, "0");  // deleted from the queue
        EXPECT_TRUE(pasada.IdsProcesados().empty());
        EXPECT_EQ(Scalar(conns.dstDB, "SELECT COUNT(*) FROM `LOG_dup-t`"), filas);
      } else {
        EXPECT_EQ(queued, "1");
        EXPECT_EQ(pasada.IdsProcesados(), std::vector<int64_t>{rec.RecordID});
        EXPECT_EQ(Scalar(conns.dstDB, fmt::format("SELECT COUNT(*) FROM `LOG_dup-t` WHERE Reporte_NroMensaje = '{}'",
                                                  c.seqnum)),
                  "1");
      }
    }
  }
}

}  // namespace
