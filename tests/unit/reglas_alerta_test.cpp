// The alert rules that ship in the package (packaging/flespi-ingest.rules.yml), beyond what promtool checks
// (tests/alertas): every rule has a severity, a case in tests/alertas that makes it fire, and reads only
// series that /metrics serves or that Prometheus makes itself (up).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "observabilidad/metrics.hpp"
#include "observabilidad/metrics_http.hpp"
#include "promtool.hpp"
#include "test_db.hpp"

namespace {

std::string Leer(const std::string& relativa) {
  std::ifstream in(testsupport::TestEnv("FLESPI_SOURCE_DIR") + "/" + relativa);
  std::stringstream texto;
  texto << in.rdbuf();
  return texto.str();
}

struct Regla {
  std::string expr;
  std::string severidad;
};

// The rules by alert name, read line by line: each rule's `expr:` and `severity:` sit on lines of their own.
std::map<std::string, Regla> Reglas() {
  std::map<std::string, Regla> reglas;
  std::istringstream in(Leer("packaging/flespi-ingest.rules.yml"));
  std::string linea, actual;
  std::smatch m;
  while (std::getline(in, linea)) {
    if (std::regex_match(linea, m, std::regex(R"(\s*- alert: (\S+)\s*)"))) {
      actual = m[1];
      reglas[actual];
    } else if (!actual.empty() && std::regex_match(linea, m, std::regex(R"(\s*expr: (.+))"))) {
      reglas[actual].expr = m[1];
    } else if (!actual.empty() && std::regex_match(linea, m, std::regex(R"(\s*severity: (\S+)\s*)"))) {
      reglas[actual].severidad = m[1];
    }
  }
  return reglas;
}

TEST(ReglasDeAlerta, EveryRuleHasASeverityAndACaseThatFiresIt) {
  const auto reglas = Reglas();
  ASSERT_GE(reglas.size(), 8u);
  const std::string casos = Leer("tests/alertas/flespi-ingest.rules_test.yml");
  for (const auto& [nombre, regla] : reglas) {
    EXPECT_TRUE(regla.severidad == "critical" || regla.severidad == "warning") << nombre << ": " << regla.severidad;
    // A case whose expected alerts are not empty names the rule and then its labels.
    const std::regex dispara("alertname: " + nombre + R"(\s+exp_alerts:\s+- exp_labels: \{severity: )" +
                             regla.severidad);
    EXPECT_TRUE(std::regex_search(casos, dispara)) << nombre << " has no case in tests/alertas that makes it fire";
  }
}

TEST(ReglasDeAlerta, RulesReadOnlySeriesThatExist) {
  observabilidad::SetTablaCola("flespi_1");
  observabilidad::SetColaPendientes(3);
  observabilidad::SetColaPendienteDesde(std::chrono::steady_clock::now());
  observabilidad::SetColaLegible(true);
  observabilidad::SetBdConectada(observabilidad::RolBd::Src, true);
  observabilidad::SetInstanciaActiva(true);
  std::set<std::string> existentes = testsupport::SeriesDelCuerpo(observabilidad::MetricsBody());
  existentes.insert("up");  // Prometheus' own series of every target
  for (const auto& [nombre, regla] : Reglas()) {
    const auto leidas = testsupport::SeriesDeExpresion(regla.expr);
    EXPECT_FALSE(leidas.empty()) << nombre;
    for (const auto& s : leidas) EXPECT_TRUE(existentes.contains(s)) << nombre << " reads " << s;
  }
}

}  // namespace
