// Rows that cannot be processed, through the real binary: with the quiet log, the valid rows are stored
// at once, each failing row is logged once however many passes go by, one summary line reports them, and
// a row repaired in the queue is stored at its next try.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mensajes.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::Enqueue;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

std::string Mensaje(const std::string& ident, int seq) {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"position.timestamp":{}}})", ident, seq, 1700000000 + seq);
}

TEST(ServicioConFilasRetenidas, FailingRowsAreLoggedOnceSummarisedAndPickedUpWhenRepaired) {
  testsupport::ResetDeployment();
  auto src = testsupport::Open(testsupport::kSrcDatabase);
  auto dst = testsupport::Open(testsupport::kDstDatabase);
  struct Fallida {
    std::optional<std::string> json;
    std::string linea;  // how its failure's line begins; "{id}" is the row's id
    int64_t id = 0;
  };
  Fallida fallidas[] = {
      {std::nullopt, "Error escaneando fila: "},
      {"{broken", "Error parseando JSON en registro {id}: "},
      {R"({"ident":"e2e-hist","record.seqnum":1,"position.timestamp":9223372036854775807})",
       "Error insertando en LOG_e2e-hist: "},
      {R"({"ident":"e2e-tabla ","record.seqnum":1})", "No se pudo crear la tabla destino LOG_e2e-tabla : "},
  };
  int validos = 0;
  for (auto& f : fallidas) {
    Enqueue(src, Mensaje("e2e-ok", ++validos));
    f.id = Enqueue(src, f.json);
    f.linea = fmt::format(fmt::runtime(f.linea), fmt::arg("id", f.id));
  }
  Enqueue(src, Mensaje("e2e-ok", ++validos));

  ServicioProceso svc(testsupport::Entorno{{"LOG_SILENCIOSO", "1"}});
  svc.Start();
  const std::string resumen =
      fmt::format("Filas retenidas en flespi_1: 4 (ids {} a {})", fallidas[0].id, fallidas[3].id);
  ASSERT_TRUE(WaitUntil([&] { return svc.Count(resumen) == 1; }, 10s)) << svc.RawLog();
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM `LOG_e2e-ok`"), std::to_string(validos));

  // About thirty passes: each failing row is tried a few times on its backoff and logged once.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(svc.Running());
  for (const auto& f : fallidas) {
    // The history insert's failure comes as its usual identical pair, once.
    EXPECT_EQ(svc.CountPrefix(f.linea), f.linea.starts_with("Error insertando en") ? 2u : 1u) << f.linea;
  }
  EXPECT_EQ(svc.Count(resumen), 1u);
  EXPECT_EQ(svc.CountPrefix("Procesando tabla origen"), 0u);  // the quiet log
  EXPECT_EQ(svc.CountPrefix("ProcesarAlertas"), 0u);

  // Repaired in the queue, a held-back row is stored at its next try (at most 8 s away here).
  ASSERT_TRUE(src->Exec("UPDATE flespi_1 SET json_data = ? WHERE id = ?",
                        {plataforma::Value::Text(Mensaje("e2e-rep", 1)), plataforma::Value::Int(fallidas[1].id)}));
  ASSERT_TRUE(WaitUntil([&] { return Scalar(src, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}",
                                                                 fallidas[1].id)) == "1"; },
                        15s))
      << svc.RawLog();
  EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM `LOG_e2e-rep`"), "1");
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// Fifty thousand rows held back (each undecodable) in front of a good row: the passes step over them in large pages and without the idle pause, and the good
// row is stored within 2 s of its insert, also while the held rows come due for another try.
TEST(ServicioConFilasRetenidas, AGoodRowBehindFiftyThousandHeldRowsIsStoredWithinTwoSeconds) {
  testsupport::ResetDeployment();
  auto src = testsupport::Open(testsupport::kSrcDatabase);
  constexpr int kRetenidas = 50000;
  testsupport::EncolarVarios(src, std::vector<std::string>(kRetenidas, "{roto"), 5000);

  ServicioProceso svc(testsupport::Entorno{{"LOG_SILENCIOSO", "1"}});
  svc.Start();
  const std::string pendientes = "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0";
  ASSERT_TRUE(WaitUntil([&] { return svc.CountPrefix("Filas retenidas en flespi_1: 50000") == 1; }, 120s))
      << svc.RawLog().substr(0, 2000);
  for (int i = 1; i <= 3; ++i) {
    const auto inicio = std::chrono::steady_clock::now();
    const int64_t id = Enqueue(src, Mensaje("tras-retenidas", i));
    ASSERT_TRUE(WaitUntil(
        [&] { return Scalar(src, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id)) == "1"; }, 30s))
        << svc.RawLog().substr(svc.RawLog().size() > 3000 ? svc.RawLog().size() - 3000 : 0);
    const auto espera = std::chrono::steady_clock::now() - inicio;
    std::printf("fila buena %d tras %d retenidas: guardada en %lld ms\n", i, kRetenidas,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(espera).count()));
    EXPECT_LT(espera, 2s) << "good row " << i;
    std::this_thread::sleep_for(1500ms);  // the held rows come due again meanwhile
  }
  EXPECT_EQ(Scalar(src, pendientes), std::to_string(kRetenidas));
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
