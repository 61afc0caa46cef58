// The system calls the real binary makes, traced (strace) through start-up, a message stored, a /metrics
// scrape and a stop, against the unit's filter as systemd-analyze expands it: every call is in the allowed
// set (@system-service) and none is in the denied groups (@privileged, @resources). A call outside would
// kill the service under systemd, where the tests do not run it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "mensajes.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::Ejecutar;
using testsupport::ServicioProceso;
using testsupport::TestEnv;
using testsupport::WaitUntil;

namespace {

std::string Leer(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The system calls of filter groups, with the groups they name expanded, as systemd sees them.
std::set<std::string> Llamadas(const std::vector<std::string>& grupos) {
  std::set<std::string> out, vistos;
  std::vector<std::string> pendientes = grupos;
  while (!pendientes.empty()) {
    const std::string grupo = pendientes.back();
    pendientes.pop_back();
    if (!vistos.insert(grupo).second) continue;
    const auto s = Ejecutar({"systemd-analyze", "syscall-filter", grupo});
    EXPECT_EQ(s.estado, 0) << grupo << ": " << s.err;
    std::istringstream in(s.out);
    bool dentro = false;
    for (std::string l; std::getline(in, l);) {
      if (l == grupo) {
        dentro = true;
        continue;
      }
      if (!dentro || l.empty()) continue;
      if (!l.starts_with("    ")) break;
      const std::string nombre = l.substr(4);
      if (nombre.starts_with("#")) continue;
      if (nombre.starts_with("@")) {
        pendientes.push_back(nombre);
      } else {
        out.insert(nombre);
      }
    }
  }
  return out;
}

// The unit's SystemCallFilter= lines: the allowed groups, and the groups denied after them ("~...").
struct Filtro {
  std::vector<std::string> permitidos, negados;
};
Filtro FiltroDeLaUnidad() {
  Filtro f;
  std::istringstream in(Leer(TestEnv("FLESPI_SOURCE_DIR") + "/packaging/flespi-ingest.service.in"));
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("SystemCallFilter=")) continue;
    std::string valor = l.substr(std::string("SystemCallFilter=").size());
    const bool negado = valor.starts_with("~");
    if (negado) valor.erase(0, 1);
    std::istringstream palabras(valor);
    for (std::string w; palabras >> w;) (negado ? f.negados : f.permitidos).push_back(w);
  }
  return f;
}

TEST(LlamadasSistema, EveryCallOfTheServiceIsAllowedByTheUnitsFilter) {
  if (Ejecutar({"sh", "-c", "command -v strace && command -v systemd-analyze"}).estado != 0) {
    GTEST_SKIP() << "strace or systemd-analyze is missing (scripts/install-deps installs them)";
  }
  const Filtro filtro = FiltroDeLaUnidad();
  ASSERT_EQ(filtro.permitidos, std::vector<std::string>{"@system-service"});
  ASSERT_EQ(filtro.negados, (std::vector<std::string>{"@privileged", "@resources"}));
  const auto permitidas = Llamadas(filtro.permitidos);
  const auto negadas = Llamadas(filtro.negados);
  ASSERT_TRUE(permitidas.contains("read") && negadas.contains("setuid") && negadas.contains("setrlimit"));

  testsupport::ResetDeployment();
  auto src = testsupport::Open(testsupport::kSrcDatabase);
  auto dst = testsupport::Open(testsupport::kDstDatabase);
  testsupport::GeneradorMensajes generador({.prefijo = "llamadas", .dispositivos = 2});
  const auto mensajes = generador.Generar(20);
  testsupport::EncolarVarios(src, testsupport::Textos(mensajes));

  // The service runs under strace, through a wrapper in the binary's place.
  char tmpl[] = "/tmp/flespi-strace-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string traza = dir + "/llamadas.txt";
  const std::string envoltorio = dir + "/flespi-ingest";
  std::ofstream(envoltorio) << fmt::format("#!/bin/sh\nexec strace -f -qq -c -S name -o '{}' -- '{}'\n", traza,
                                           TestEnv("FLESPI_BINARY"));
  ::chmod(envoltorio.c_str(), 0755);
  const std::string binario = TestEnv("FLESPI_BINARY");
  ::setenv("FLESPI_BINARY", envoltorio.c_str(), 1);
  ServicioProceso svc;
  svc.Start();
  ::setenv("FLESPI_BINARY", binario.c_str(), 1);
  ASSERT_TRUE(WaitUntil([&] { return testsupport::DiferenciasConHistorico(dst, mensajes).empty(); }, 20s))
      << svc.RawLog();
  ASSERT_TRUE(testsupport::LeerMetricas().has_value());
  // strace detaches from a process it is told to stop: the stop goes to the service, its only child.
  const std::string hijos = Leer(fmt::format("/proc/{0}/task/{0}/children", svc.Pid()));
  ASSERT_FALSE(hijos.empty());
  ASSERT_EQ(::kill(std::stoi(hijos), SIGTERM), 0);
  EXPECT_EQ(svc.Stop(SIGCONT), 0) << svc.RawLog();
  EXPECT_EQ(svc.Count("flespi-ingest detenido"), 1u) << svc.RawLog();

  // "% time  seconds  usecs/call  calls  [errors]  syscall" rows; the name is the last column.
  std::set<std::string> usadas;
  std::istringstream in(Leer(traza));
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, std::regex(R"(\s*[0-9.]+\s+[0-9.]+\s+\d+\s+\d+(\s+\d+)?\s+(\w+))")) && m[2] != "total") {
      usadas.insert(m[2]);
    }
  }
  EXPECT_TRUE(usadas.contains("connect") && usadas.contains("bind")) << Leer(traza);
  for (const auto& llamada : usadas) {
    EXPECT_TRUE(permitidas.contains(llamada)) << llamada << " is outside @system-service";
    EXPECT_FALSE(negadas.contains(llamada)) << llamada << " is denied by the unit";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
