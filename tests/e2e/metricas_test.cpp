// /metrics of the real binary read by a real Prometheus parser (prometheus_client, through
// tests/support/metricas_prometheus.py) and linted by promtool: the original two lines come first and
// unchanged, the outcome counters and the backlog agree with the database after a drain, a restart counts
// no history table that exists, and a stopped source database shows.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "promtool.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::Enqueue;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

struct Respuesta {
  std::string cuerpo;
  std::map<std::string, double> muestras;  // `name{labels}` as the parser gives them, to their value
};

// One answer of /metrics on port 8080, parsed. Fails the test when there is no answer or the body is not
// valid Prometheus text with HELP and TYPE on every new series.
std::optional<Respuesta> LeerRespuesta() {
  auto r = testsupport::Http("GET", 8080, "/metrics");
  if (!r || r->status != 200) return std::nullopt;
  std::string path = ::testing::TempDir() + "metricas_test_XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::ofstream(path, std::ios::binary) << r->body;
  const std::string cmd = "/usr/bin/python3 " + testsupport::TestEnv("FLESPI_SOURCE_DIR") +
                          "/tests/support/metricas_prometheus.py < " + path + " 2>&1";
  std::string salida;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) salida.append(buf, n);
  const int status = ::pclose(p);
  ::unlink(path.c_str());
  if (status != 0) {
    ADD_FAILURE() << "the parser refused the body: " << salida << "\n--- body:\n" << r->body;
    return std::nullopt;
  }
  Respuesta out{r->body, {}};
  size_t inicio = 0;
  while (inicio < salida.size()) {
    size_t fin = salida.find('\n', inicio);
    if (fin == std::string::npos) fin = salida.size();
    const std::string linea = salida.substr(inicio, fin - inicio);
    inicio = fin + 1;
    const size_t blanco = linea.rfind(' ');
    if (blanco == std::string::npos) continue;
    out.muestras[linea.substr(0, blanco)] = std::stod(linea.substr(blanco + 1));
  }
  return out;
}

// The first answer of /metrics (asked every 200 ms, for up to `plazo`) for which `listo` holds, or the last
// one read when none did in time.
template <class Condicion>
std::optional<Respuesta> EsperarRespuesta(Condicion listo, std::chrono::milliseconds plazo = std::chrono::seconds(30)) {
  std::optional<Respuesta> r;
  testsupport::WaitUntil(
      [&] {
        r = LeerRespuesta();
        return r && listo(*r);
      },
      plazo, std::chrono::milliseconds(200));
  return r;
}

// A sample's value, or -1 when the answer lacks it.
double Valor(const Respuesta& r, const std::string& muestra) {
  auto it = r.muestras.find(muestra);
  return it == r.muestras.end() ? -1 : it->second;
}

std::string Resultado(const std::string& resultado) { return "mensajes_total{resultado=\"" + resultado + "\"}"; }
const std::string kPendientes = "cola_pendientes{tabla=\"flespi_1\"}";

std::string Mensaje(const std::string& ident, int64_t seq) {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"position.timestamp":{}}})", ident, seq,
                     1700000000 + seq);
}

double Numero(const plataforma::DB& db, const std::string& sql) { return std::stod(Scalar(db, sql)); }

class Metricas : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    src = testsupport::Open(testsupport::kSrcDatabase);
    dst = testsupport::Open(testsupport::kDstDatabase);
  }
  plataforma::DB src, dst;
};

TEST_F(Metricas, OutcomesAndBacklogMatchTheDatabaseAfterADrain) {
  const std::vector<std::optional<std::string>> cola = {
      Mensaje("met-a", 1), Mensaje("met-a", 2), Mensaje("met-a", 2),  // the second 2 is a duplicate
      Mensaje("met-b", 7), Mensaje("met-b", 7),                       // and so is the second 7
      Mensaje("met-b", 8), "{roto",                                   // undecodable
      "no es json", std::nullopt,                                     // undecodable; NULL json_data
  };
  for (const auto& json : cola) Enqueue(src, json);
  ServicioProceso svc;
  svc.Start();

  std::optional<Respuesta> r;
  ASSERT_TRUE(WaitUntil(
      [&] {
        r = LeerRespuesta();
        return r && Valor(*r, Resultado("almacenado")) + Valor(*r, Resultado("duplicado")) +
                            Valor(*r, Resultado("ilegible")) ==
                        static_cast<double>(cola.size());
      },
      30s, 200ms))
      << (r ? r->cuerpo : "no answer") << svc.RawLog();
  // The backlog is counted between passes, at most every 10 seconds. Every row left is held back: they
  // have their own series, and the backlog that the service can still work off is empty.
  const double pendientes = Numero(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0");
  ASSERT_EQ(pendientes, 3);
  ASSERT_TRUE(WaitUntil(
      [&] {
        r = LeerRespuesta();
        return r && Valor(*r, kPendientes) == 0 && Valor(*r, "filas_retenidas{tabla=\"flespi_1\"}") == pendientes;
      },
      15s, 200ms))
      << (r ? r->cuerpo : "no answer");

  // Failing rows are held back and tried again on their schedule (after 1 s, then 2 s more); each counts
  // once however often it is met.
  std::this_thread::sleep_for(4s);
  r = LeerRespuesta();
  ASSERT_TRUE(r);

  const double almacenados = Numero(dst, "SELECT (SELECT COUNT(*) FROM `LOG_met-a`) + (SELECT COUNT(*) FROM `LOG_met-b`)");
  EXPECT_EQ(Valor(*r, Resultado("almacenado")), almacenados);
  EXPECT_EQ(Valor(*r, Resultado("almacenado")), Numero(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"));
  EXPECT_EQ(Valor(*r, Resultado("duplicado")),
            static_cast<double>(cola.size()) - Numero(src, "SELECT COUNT(*) FROM flespi_1"));
  EXPECT_EQ(Valor(*r, Resultado("ilegible")), pendientes);
  EXPECT_EQ(Valor(*r, Resultado("fallido")), 0);
  EXPECT_EQ(Valor(*r, kPendientes), 0);
  EXPECT_EQ(Valor(*r, "filas_retenidas{tabla=\"flespi_1\"}"), pendientes);
  EXPECT_EQ(Valor(*r, "registros_procesados"), almacenados);
  EXPECT_EQ(Valor(*r, "errores"), 0);
  // Every decoded record was timed through the pipeline: the stored ones and the duplicates.
  EXPECT_EQ(Valor(*r, "paso_duracion_seconds_count"),
            Valor(*r, Resultado("almacenado")) + Valor(*r, Resultado("duplicado")));
  EXPECT_GT(Valor(*r, "paso_duracion_seconds_sum"), 0);
  for (const char* rol : {"src", "dst", "alerta"}) {
    EXPECT_EQ(Valor(*r, fmt::format("bd_conectada{{rol=\"{}\"}}", rol)), 1) << rol;
  }
  // The two devices' history tables were made by this run; the held rows do not keep the backlog's age
  // growing; the queue was read; this instance holds the lock.
  EXPECT_EQ(Valor(*r, "tablas_historico_creadas_total"), 2);
  EXPECT_EQ(Valor(*r, "cola_antiguedad_seconds{tabla=\"flespi_1\"}"), 0);
  EXPECT_EQ(Valor(*r, "cola_legible{tabla=\"flespi_1\"}"), 1);
  EXPECT_EQ(Valor(*r, "instancia_activa{tabla=\"flespi_1\"}"), 1);
  EXPECT_GT(Valor(*r, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(Valor(*r, "process_open_fds"), 3);

  // Prometheus' own linter remarks on nothing but the two original lines.
  const auto revision = testsupport::RevisarMetricas(r->cuerpo);
  EXPECT_TRUE(revision.estado == 0 || revision.estado == 3) << revision.estado;
  for (const auto& remark : revision.remarks) {
    EXPECT_TRUE(remark.starts_with("registros_procesados ") || remark.starts_with("errores ")) << remark;
  }
  // Those two stay as they always were; without them the live body passes with nothing to say.
  const size_t tercera = r->cuerpo.find('\n', r->cuerpo.find('\n') + 1) + 1;
  const auto resto = testsupport::RevisarMetricas(r->cuerpo.substr(tercera));
  EXPECT_EQ(resto.estado, 0) << ::testing::PrintToString(resto.remarks);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST_F(Metricas, ARestartCountsNoTableThatExists) {
  Enqueue(src, Mensaje("met-d", 1));
  {
    ServicioProceso svc;
    svc.Start();
    auto r = EsperarRespuesta([](const Respuesta& x) { return Valor(x, "registros_procesados") == 1; });
    ASSERT_TRUE(r && Valor(*r, "registros_procesados") == 1) << svc.RawLog();
    EXPECT_EQ(Valor(*r, "tablas_historico_creadas_total"), 1);
    EXPECT_EQ(svc.Stop(SIGTERM), 0);
  }
  Enqueue(src, Mensaje("met-d", 2));
  ServicioProceso svc;
  svc.Start();
  auto r = EsperarRespuesta([](const Respuesta& x) { return Valor(x, "registros_procesados") == 1; });
  ASSERT_TRUE(r && Valor(*r, "registros_procesados") == 1) << svc.RawLog();
  EXPECT_EQ(Valor(*r, "tablas_historico_creadas_total"), 0);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST_F(Metricas, FirstTwoLinesStayAsTheyWereAndTheVersionIsShown) {
  Enqueue(src, Mensaje("met-c", 1));
  ServicioProceso svc;
  svc.Start();
  auto r = EsperarRespuesta([](const Respuesta& x) { return Valor(x, "registros_procesados") == 1; });
  ASSERT_TRUE(r && Valor(*r, "registros_procesados") == 1) << svc.RawLog();
  const std::string cabecera = fmt::format("registros_procesados {}\nerrores {}\n",
                                           static_cast<uint64_t>(Valor(*r, "registros_procesados")),
                                           static_cast<uint64_t>(Valor(*r, "errores")));
  EXPECT_EQ(r->cuerpo.substr(0, cabecera.size()), cabecera);
  EXPECT_EQ(r->cuerpo.substr(cabecera.size(), 7), "# HELP ");

  size_t infos = 0;
  for (const auto& [muestra, valor] : r->muestras) {
    if (!muestra.starts_with("flespi_ingest_info{version=\"")) continue;
    ++infos;
    EXPECT_EQ(valor, 1) << muestra;
    EXPECT_NE(muestra, "flespi_ingest_info{version=\"\"}");
  }
  EXPECT_EQ(infos, 1u) << r->cuerpo;
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST_F(Metricas, StoppedSourceDatabaseShowsUntilItReturns) {
  const std::string dir = testsupport::TestEnv("FLESPI_TEST_DB_DIR");
  const std::string devdb = testsupport::TestEnv("FLESPI_SOURCE_DIR") + "/scripts/dev-db";
  const std::string serie = "bd_conectada{rol=\"src\"}";
  ServicioProceso svc;
  svc.Start();
  std::optional<Respuesta> r;
  auto conectada = [&](double esperado) {
    return WaitUntil(
        [&] {
          r = LeerRespuesta();
          return r && Valor(*r, serie) == esperado;
        },
        20s, 200ms);
  };
  ASSERT_TRUE(conectada(1)) << (r ? r->cuerpo : "no answer") << svc.RawLog();

  ASSERT_EQ(std::system((devdb + " stop --keep --dir " + dir).c_str()), 0);
  EXPECT_TRUE(conectada(0)) << (r ? r->cuerpo : "no answer") << svc.RawLog();
  ASSERT_EQ(std::system((devdb + " restart --dir " + dir).c_str()), 0);
  EXPECT_TRUE(conectada(1)) << (r ? r->cuerpo : "no answer") << svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
