// The Grafana dashboard that ships in the package (packaging/flespi-ingest.dashboard.json): every panel's
// query parses as PromQL (promtool checks it), reads only series that /metrics serves, the panels an
// operator looks for are there, and the import asks for the Prometheus data source.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "modelos/json_value.hpp"
#include "observabilidad/metrics.hpp"
#include "observabilidad/metrics_http.hpp"
#include "promtool.hpp"
#include "test_db.hpp"

namespace {

using modelos::JsonValue;

// Every series has its sample: the queue's label set, its readability, a count, an age, a database role, an
// active instance.
std::string CuerpoCompleto() {
  observabilidad::SetTablaCola("flespi_1");
  observabilidad::SetColaPendientes(3);
  observabilidad::SetColaPendienteDesde(std::chrono::steady_clock::now());
  observabilidad::SetColaLegible(true);
  observabilidad::SetBdConectada(observabilidad::RolBd::Src, true);
  observabilidad::SetInstanciaActiva(true);
  return observabilidad::MetricsBody();
}

const JsonValue* Miembro(const JsonValue& objeto, std::string_view nombre) {
  for (const auto& [n, v] : objeto.members) {
    if (n == nombre) return &v;
  }
  return nullptr;
}

struct Consulta {
  std::string panel;
  std::string expr;
};

// The queries of every panel, those inside collapsed rows too.
void Consultas(const JsonValue& paneles, std::vector<Consulta>& out) {
  for (const JsonValue& panel : paneles.items) {
    const JsonValue* titulo = Miembro(panel, "title");
    if (const JsonValue* targets = Miembro(panel, "targets")) {
      for (const JsonValue& t : targets->items) {
        if (const JsonValue* expr = Miembro(t, "expr")) out.push_back({titulo ? titulo->text : "?", expr->text});
      }
    }
    if (const JsonValue* dentro = Miembro(panel, "panels")) Consultas(*dentro, out);
  }
}

// Grafana's own interval variables stand for durations; the dashboard's variables ($job, $instance) stand
// inside label values, where any text parses.
std::string ComoPromQL(std::string expr) {
  for (const auto& [variable, duracion] : {std::pair{"$__rate_interval", "5m"}, {"$__interval", "1m"}, {"$__range", "1h"}}) {
    for (size_t at = expr.find(variable); at != std::string::npos; at = expr.find(variable)) {
      expr.replace(at, std::string_view(variable).size(), duracion);
    }
  }
  return expr;
}

class Tablero : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(testsupport::TestEnv("FLESPI_SOURCE_DIR") + "/packaging/flespi-ingest.dashboard.json");
    std::stringstream texto;
    texto << in.rdbuf();
    std::vector<std::pair<std::string, JsonValue>> raiz;
    ASSERT_EQ(modelos::DecodeJsonObject(texto.str(), raiz), "");
    texto_ = texto.str();
    objeto_.kind = JsonValue::Kind::Object;
    objeto_.members = std::move(raiz);
    const JsonValue* paneles = Miembro(objeto_, "panels");
    ASSERT_NE(paneles, nullptr);
    Consultas(*paneles, consultas_);
    ASSERT_FALSE(consultas_.empty());
  }
  std::string texto_;
  JsonValue objeto_;
  std::vector<Consulta> consultas_;
};

TEST_F(Tablero, EveryQueryParses) {
  std::vector<std::string> expresiones;
  for (const auto& c : consultas_) expresiones.push_back(ComoPromQL(c.expr));
  const auto revision = testsupport::RevisarExpresiones(expresiones);
  std::string dicho;
  for (const auto& r : revision.remarks) dicho += r + "\n";
  EXPECT_EQ(revision.estado, 0) << dicho;
}

TEST_F(Tablero, QueriesNameOnlySeriesTheServiceServes) {
  const std::set<std::string> servidas = testsupport::SeriesDelCuerpo(CuerpoCompleto());
  for (const auto& c : consultas_) {
    const auto leidas = testsupport::SeriesDeExpresion(c.expr);
    EXPECT_FALSE(leidas.empty()) << c.panel << ": " << c.expr;
    for (const auto& s : leidas) EXPECT_TRUE(servidas.contains(s)) << c.panel << " reads " << s << ": " << c.expr;
  }
}

TEST_F(Tablero, HasThePanelsAnOperatorLooksFor) {
  struct Case {
    const char* tema;
    const char* serie;
  };
  const Case cases[] = {
      {"backlog", "cola_pendientes"},
      {"its age", "cola_antiguedad_seconds"},
      {"throughput by outcome", "mensajes_total"},
      {"step durations", "paso_duracion_seconds_bucket"},
      {"database health", "bd_conectada"},
      {"held-back rows", "filas_retenidas"},
      {"queue table readable", "cola_legible"},
      {"memory", "process_resident_memory_bytes"},
      {"active instance", "instancia_activa"},
  };
  std::set<std::string> leidas;
  for (const auto& c : consultas_) leidas.merge(testsupport::SeriesDeExpresion(c.expr));
  for (const auto& c : cases) EXPECT_TRUE(leidas.contains(c.serie)) << c.tema << ": no panel reads " << c.serie;
}

// Every "datasource" member anywhere in the dashboard, with the path of the panel or variable it is in.
void Referencias(const JsonValue& v, const std::string& donde, std::vector<std::pair<std::string, const JsonValue*>>& out) {
  for (const auto& [n, m] : v.members) {
    if (n == "datasource") out.emplace_back(donde, &m);
    const JsonValue* titulo = m.kind == JsonValue::Kind::Object ? Miembro(m, "title") : nullptr;
    const JsonValue* nombre = m.kind == JsonValue::Kind::Object ? Miembro(m, "name") : nullptr;
    Referencias(m, donde + "/" + (titulo ? titulo->text : nombre ? nombre->text : n), out);
  }
  for (const auto& i : v.items) {
    const JsonValue* titulo = Miembro(i, "title");
    const JsonValue* nombre = Miembro(i, "name");
    Referencias(i, donde + "/" + (titulo ? titulo->text : nombre ? nombre->text : "[]"), out);
  }
}

// Grafana's import convention: the data source is an input of the import (`__inputs`), and every panel,
// query and variable names it as ${DS_PROMETHEUS}, which the import replaces with the one the operator
// chooses. Without the input Grafana asks nothing, and panels point at a data source that may not exist.
TEST_F(Tablero, TheImportAsksForThePrometheusDataSourceEveryQueryUses) {
  const JsonValue* entradas = Miembro(objeto_, "__inputs");
  ASSERT_NE(entradas, nullptr) << "no __inputs";
  ASSERT_EQ(entradas->items.size(), 1u);
  const JsonValue& entrada = entradas->items[0];
  for (const auto& [campo, valor] : {std::pair{"name", "DS_PROMETHEUS"}, {"type", "datasource"}, {"pluginId", "prometheus"}}) {
    const JsonValue* m = Miembro(entrada, campo);
    ASSERT_NE(m, nullptr) << campo;
    EXPECT_EQ(m->text, valor) << campo;
  }
  const JsonValue* requeridos = Miembro(objeto_, "__requires");
  ASSERT_NE(requeridos, nullptr) << "no __requires";
  bool pideElPlugin = false;
  for (const JsonValue& r : requeridos->items) {
    const JsonValue* tipo = Miembro(r, "type");
    const JsonValue* id = Miembro(r, "id");
    pideElPlugin |= tipo && id && tipo->text == "datasource" && id->text == "prometheus";
  }
  EXPECT_TRUE(pideElPlugin) << "__requires does not name the prometheus data source plugin";

  // Every panel that queries, and each of its queries, names its data source.
  std::vector<const JsonValue*> paneles = {Miembro(objeto_, "panels")};
  for (size_t i = 0; i < paneles.size(); ++i) {
    for (const JsonValue& panel : paneles[i]->items) {
      if (const JsonValue* dentro = Miembro(panel, "panels")) paneles.push_back(dentro);
      const JsonValue* targets = Miembro(panel, "targets");
      if (targets == nullptr) continue;
      EXPECT_NE(Miembro(panel, "datasource"), nullptr) << Miembro(panel, "title")->text;
      for (const JsonValue& t : targets->items) EXPECT_NE(Miembro(t, "datasource"), nullptr) << Miembro(panel, "title")->text;
    }
  }
  std::vector<std::pair<std::string, const JsonValue*>> referencias;
  Referencias(objeto_, "", referencias);
  EXPECT_GT(referencias.size(), consultas_.size());
  for (const auto& [donde, ref] : referencias) {
    if (ref->kind == JsonValue::Kind::Text) {
      EXPECT_EQ(ref->text, "${DS_PROMETHEUS}") << donde;
      continue;
    }
    ASSERT_EQ(ref->kind, JsonValue::Kind::Object) << donde;
    const JsonValue* tipo = Miembro(*ref, "type");
    const JsonValue* uid = Miembro(*ref, "uid");
    ASSERT_TRUE(tipo && uid) << donde;
    EXPECT_EQ(tipo->text, "prometheus") << donde;
    EXPECT_EQ(uid->text, "${DS_PROMETHEUS}") << donde;
  }
  // No data source variable besides the input: a panel that named one would not follow the import's choice.
  EXPECT_EQ(texto_.find("${datasource}"), std::string::npos);
  const JsonValue* plantillas = Miembro(objeto_, "templating");
  ASSERT_NE(plantillas, nullptr);
  const JsonValue* variables = Miembro(*plantillas, "list");
  ASSERT_NE(variables, nullptr);
  for (const JsonValue& variable : variables->items) {
    const JsonValue* tipo = Miembro(variable, "type");
    EXPECT_FALSE(tipo && tipo->text == "datasource") << "a data source variable besides the import's input";
  }
}

TEST(SeriesDeExpresion, NamesOnlyTheSelectors) {
  struct Case {
    const char* expr;
    std::set<std::string> series;
  };
  const Case cases[] = {
      {R"(cola_pendientes{job="x", tabla=~"a|b"})", {"cola_pendientes"}},
      {R"(sum by (resultado) (rate(mensajes_total{job="$job"}[5m])))", {"mensajes_total"}},
      {R"(histogram_quantile(0.95, sum by (le) (rate(a_bucket[5m]))) / ignoring(le) b)", {"a_bucket", "b"}},
      {R"(time() - process_start_time_seconds offset 1h)", {"process_start_time_seconds"}},
      {R"(x > bool 1e3 and on (tabla) group_left(rol) y unless z)", {"x", "y", "z"}},
      {R"(absent(up{job="flespi-ingest"}))", {"up"}},
      {R"(max_over_time(w[10m:1m]) or vector(0))", {"w"}},
  };
  for (const auto& c : cases) EXPECT_EQ(testsupport::SeriesDeExpresion(c.expr), c.series) << c.expr;
}

}  // namespace
