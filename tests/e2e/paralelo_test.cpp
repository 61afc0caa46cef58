// Device groups on parallel workers, through the real binary and a real MariaDB: one busy device among
// many quiet ones, with idents that differ only in letter case, ends with every device's history in
// message order, nothing stored twice, every stored row flagged and no write failing.
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::Column;
using testsupport::Enqueue;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

std::string Mensaje(const std::string& ident, int64_t seq) {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"position.timestamp":{}}})", ident, seq,
                     1700000000 + seq);
}

TEST(Paralelo, BusyDeviceAmongManyKeepsEveryHistoryInOrderStoredOnceAndFlagged) {
  struct Case {
    const char* workers;  // DEVICE_WORKERS; "<unset>" for the default
  };
  const Case cases[] = {{"<unset>"}, {"8"}, {"1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    testsupport::ResetDeployment();
    auto src = testsupport::Open(testsupport::kSrcDatabase);
    auto dst = testsupport::Open(testsupport::kDstDatabase);
    // The busy device's messages are spread among the others', so each batch holds many devices.
    std::map<std::string, int> esperados;
    std::vector<std::string> quietos;
    for (int d = 0; d < 50; ++d) quietos.push_back(fmt::format("quiet-{}", d));
    quietos.push_back("Case-X");  // the same device as "case-x" to the database's collation
    quietos.push_back("case-x");
    int colas = 0;
    for (int seq = 1; seq <= 100; ++seq) {
      Enqueue(src, Mensaje("busy", seq));
      ++esperados["busy"];
      ++colas;
      if (seq % 2 == 0) {
        const std::string& q = quietos[(seq / 2) % quietos.size()];
        Enqueue(src, Mensaje(q, ++esperados[q]));
        ++colas;
      }
    }
    for (const auto& q : quietos) {
      for (int k = 0; k < 2; ++k) {
        Enqueue(src, Mensaje(q, ++esperados[q]));
        ++colas;
      }
    }
    ServicioProceso svc(std::map<std::string, std::string>{{"DEVICE_WORKERS", c.workers}});
    svc.Start();
    ASSERT_TRUE(WaitUntil([&] { return Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0") == "0"; },
                          60s))
        << svc.RawLog();
    EXPECT_EQ(Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), std::to_string(colas));
    for (const auto& [ident, n] : esperados) {
      auto seqs = Column(dst, "SELECT Reporte_NroMensaje FROM " + plataforma::QuoteIdentifier("LOG_" + ident) +
                                  " ORDER BY IdReporte");
      std::vector<std::string> enOrden;
      for (int s = 1; s <= n; ++s) enOrden.push_back(std::to_string(s));
      EXPECT_EQ(seqs, enOrden) << ident;
    }
    EXPECT_EQ(svc.CountPrefix("Error"), 0u) << svc.RawLog();
    EXPECT_EQ(Scalar(dst, "SELECT COUNT(*) FROM ultima_posicion"), std::to_string(esperados.size() - 1));
    EXPECT_EQ(svc.Stop(SIGTERM), 0);
  }
}

}  // namespace
