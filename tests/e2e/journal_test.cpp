// The real binary's log lines with and without the journal: when its standard error is the file that
// JOURNAL_STREAM names (device and inode, as systemd sets it), each line starts with its syslog priority,
// "<3>" for errors, "<4>" for warnings such as "Configuración:", "<6>" for the rest, and the line after it
// is the same as ever; otherwise no line has a prefix.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servicio_proceso.hpp"

using namespace std::chrono_literals;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

std::string DispositivoEInodo(const std::string& path) {
  std::ofstream(path).flush();  // made now, so that the process appends to this very file
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::vector<std::string> Lineas(const std::string& texto) {
  std::vector<std::string> out;
  std::istringstream in(texto);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

enum class Destino { Journal, OtroArchivo, SinVariable };

// Runs the service against a source database that does not answer, with a misspelled variable and an
// unusable /metrics address, until it has said each kind of line; then stops it. Returns its log.
std::string Ejecutar(Destino destino) {
  ServicioProceso svc({{"SRC_DB_PORT", "1"}, {"SRC_DB_HOTS", "x"}, {"METRICS_ADDRESS", "localhost"}});
  if (destino == Destino::Journal) svc.SetEnv("JOURNAL_STREAM", DispositivoEInodo(svc.LogPath()));
  if (destino == Destino::OtroArchivo) svc.SetEnv("JOURNAL_STREAM", DispositivoEInodo(svc.WorkDir() + "/otro"));
  if (destino == Destino::SinVariable) svc.SetEnv("JOURNAL_STREAM", "<unset>");
  svc.Start();
  EXPECT_TRUE(WaitUntil([&] { return svc.RawLog().find("Error conectando a BD origen") != std::string::npos; }, 20s))
      << svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  return svc.RawLog();
}

// Each kind of line the run writes, by the start of its text, and its priority.
struct Esperada {
  const char* inicio;
  const char* prioridad;
};
const Esperada kEsperadas[] = {
    {"No se pudo cargar el archivo .env", "<6>"},
    {"Configuración: METRICS_ADDRESS", "<4>"},
    {"Iniciando flespi-ingest", "<6>"},
    {"Configuración: SRC_DB_HOTS", "<4>"},
    {"Error conectando a BD origen", "<3>"},
    {"flespi-ingest detenido", "<6>"},
};

const std::string kFecha = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST(Journal, EachLineStartsWithItsPriorityWhenStandardErrorIsTheJournal) {
  const auto lineas = Lineas(Ejecutar(Destino::Journal));
  ASSERT_FALSE(lineas.empty());
  for (const auto& l : lineas) {
    EXPECT_TRUE(std::regex_match(l, std::regex("<[346]>" + kFecha + ".*"))) << l;
  }
  for (const auto& e : kEsperadas) {
    size_t vistas = 0;
    for (const auto& l : lineas) {
      if (l.size() < 23 || !l.substr(23).starts_with(e.inicio)) continue;
      ++vistas;
      EXPECT_TRUE(l.starts_with(e.prioridad)) << l;
    }
    EXPECT_GE(vistas, 1u) << e.inicio;
  }
}

TEST(Journal, NoLineHasAPrefixElsewhere) {
  for (const Destino destino : {Destino::OtroArchivo, Destino::SinVariable}) {
    const auto lineas = Lineas(Ejecutar(destino));
    ASSERT_FALSE(lineas.empty());
    for (const auto& l : lineas) EXPECT_TRUE(std::regex_match(l, std::regex(kFecha + ".*"))) << l;
    for (const auto& e : kEsperadas) {
      size_t vistas = 0;
      for (const auto& l : lineas) vistas += l.size() >= 20 && l.substr(20).starts_with(e.inicio);
      EXPECT_GE(vistas, 1u) << e.inicio;
    }
  }
}

}  // namespace
