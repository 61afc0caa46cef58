/*
 * Checks metrics, expressions and alert rules with promtool, and finds the series names in
 * expressions and metrics text. Each check writes its input to a temporary file, and revisar runs
 * the tool on it through Ejecutar, deletes the file and returns the status with the printed lines.
 * The two Series functions need no tool: they return plain sets of names, so those an expression
 * uses can be compared with those a body exposes.
 */
#include "promtool.hpp"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "ejecutar.hpp"
#include "test_db.hpp"

namespace testsupport {

namespace {

std::string archivoTemporal(const std::string& contenido, const char* sufijo) {
  std::string path = std::string("/tmp/flespi-promtool-XXXXXX") + sufijo;
  // mkstemps needs the length of the suffix to find the X's in front of it, and writes the chosen
  // name into path.
  const int fd = ::mkstemps(path.data(), static_cast<int>(std::string(sufijo).size()));
  if (fd < 0) return "";
  ::close(fd);
  std::ofstream(path, std::ios::binary) << contenido;
  return path;
}

std::vector<std::string> lineas(const std::string& texto) {
  std::vector<std::string> out;
  std::istringstream in(texto);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// argv must already name `path`, which is deleted after the run. An empty path means the temporary
// file could not be made: nothing is run and the default Revision comes back.
Revision revisar(const std::vector<std::string>& argv, const std::string& path) {
  Revision r;
  if (path.empty()) return r;
  const Salida s = Ejecutar(argv);
  ::unlink(path.c_str());
  r.estado = s.estado;
  r.remarks = lineas(s.err + s.out);
  return r;
}

// A YAML double-quoted scalar.
std::string comillas(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // A line break becomes a space, so an expression written over several lines stays on one line
    // of the YAML.
    out += c == '\n' ? ' ' : c;
  }
  return out + "\"";
}

}  // namespace

Revision RevisarMetricas(const std::string& cuerpo) {
  const std::string path = archivoTemporal(cuerpo, ".txt");
  // The metrics check reads standard input, which Ejecutar ties to /dev/null, so a shell makes the
  // redirection.
  return revisar({"sh", "-c", "exec promtool check metrics < '" + path + "'"}, path);
}

Revision RevisarExpresiones(const std::vector<std::string>& expresiones) {
  std::string reglas = "groups:\n  - name: expresiones\n    rules:\n";
  for (size_t i = 0; i < expresiones.size(); ++i) {
    // The number in the record name is the position in `expresiones`, which tells whose remark it
    // is.
    reglas += "      - record: expresion_" + std::to_string(i) + "\n        expr: " + comillas(expresiones[i]) + "\n";
  }
  const std::string path = archivoTemporal(reglas, ".yml");
  return revisar({"promtool", "check", "rules", path}, path);
}

namespace {

bool inicioDeNombre(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool parteDeNombre(char c) { return inicioDeNombre(c) || std::isdigit(static_cast<unsigned char>(c)); }

// The index just past the quoted text that starts at i.
size_t trasComillas(std::string_view e, size_t i) {
  const char cierre = e[i];
  for (++i; i < e.size(); ++i) {
    // A backslash hides the character after it, except between backquotes, where PromQL has no
    // escapes.
    if (e[i] == '\\' && cierre != '`') {
      ++i;
    } else if (e[i] == cierre) {
      return i + 1;
    }
  }
  // Text that is never closed runs to the end, so the callers' loops still finish.
  return e.size();
}

// The index just past the bracket that closes the one at i, quoted text inside skipped.
size_t trasCierre(std::string_view e, size_t i) {
  const char abre = e[i];
  const char cierra = abre == '(' ? ')' : abre == '{' ? '}' : ']';
  // Only brackets of the kind at i are counted. In "((a) + b) * c" the level goes 1, 2, 1, 0 and
  // the result is the index after the second closing one.
  int nivel = 0;
  while (i < e.size()) {
    const char c = e[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = trasComillas(e, i);
      continue;
    }
    if (c == abre) ++nivel;
    if (c == cierra && --nivel == 0) return i + 1;
    ++i;
  }
  return e.size();
}

}  // namespace

// Reads the expression word by word without parsing it. In 'sum by (rol)
// (rate(x_total{a="b"}[5m])) > 0', sum is an aggregation, "by" takes its list with it, rate is
// followed by a parenthesis, and the braces, range and number are skipped, which leaves x_total. A
// series selected only through __name__ inside braces is not found.
std::set<std::string> SeriesDeExpresion(std::string_view e) {
  // Words followed by a list of label names, and words that are operators or modifiers.
  static const std::set<std::string, std::less<>> kConLista = {"by", "without", "on", "ignoring", "group_left",
                                                               "group_right"};
  static const std::set<std::string, std::less<>> kPalabras = {"offset", "bool", "and", "or", "unless", "inf", "nan"};
  // Aggregations, which may have their "by (...)" between the name and the parenthesis.
  static const std::set<std::string, std::less<>> kAgregaciones = {
      "sum", "min", "max", "avg", "group", "stddev", "stdvar", "count", "count_values", "bottomk", "topk", "quantile"};
  std::set<std::string> series;
  size_t i = 0;
  while (i < e.size()) {
    const char c = e[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = trasComillas(e, i);
    } else if (c == '{' || c == '[') {
      i = trasCierre(e, i);  // label matchers, ranges and subqueries
    } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && i + 1 < e.size() && std::isdigit(static_cast<unsigned char>(e[i + 1])))) {
      while (i < e.size() && (parteDeNombre(e[i]) || e[i] == '.')) ++i;  // a number or a duration
    } else if (inicioDeNombre(c)) {
      const size_t inicio = i;
      while (i < e.size() && parteDeNombre(e[i])) ++i;
      const std::string palabra(e.substr(inicio, i - inicio));
      // j looks past the spaces for a parenthesis while i stays at the end of the word, so "rate
      // (x)" counts as a call too.
      size_t j = i;
      while (j < e.size() && std::isspace(static_cast<unsigned char>(e[j]))) ++j;
      // Keywords match in any case, but a series is stored as written, since metric names are
      // case-sensitive.
      std::string minusculas = palabra;
      for (char& ch : minusculas) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (kConLista.contains(minusculas)) {
        // The list is skipped whole, or its label names would pass for series. group_left and
        // group_right may come without one.
        if (j < e.size() && e[j] == '(') i = trasCierre(e, j);
      } else if (kPalabras.contains(minusculas) || kAgregaciones.contains(minusculas)) {
        // an operator or a modifier
      } else if (j < e.size() && e[j] == '(') {
        // a function or an aggregation
      } else {
        series.insert(palabra);
      }
    } else {
      ++i;
    }
  }
  return series;
}

std::set<std::string> SeriesDelCuerpo(const std::string& cuerpo) {
  std::set<std::string> series;
  for (const std::string& l : lineas(cuerpo)) {
    if (l.front() == '#') continue;
    // The name ends at the brace or, without labels, at the space before the value. A histogram's
    // _bucket, _sum and _count stay separate names.
    series.insert(l.substr(0, l.find_first_of("{ ")));
  }
  return series;
}

// Writes a promtool rule test in which every sample of the body keeps its value, and expects
// exactly the alerts of `disparadas` to be firing after `minutos` minutes.
Revision AlertasSobreElCuerpo(const std::string& cuerpo, int minutos, const std::vector<std::string>& disparadas) {
  constexpr const char* kEtiquetasDelScrape = R"(job="flespi-ingest", instance="e2e:8080")";
  // "1x10" means the value 1 and ten repeats of it. With minutos = 5 the series thus last from
  // minute 0 to 10, past the moment of evaluation.
  const std::string repeticiones = "x" + std::to_string(minutos + 5);
  std::string casos = "rule_files:\n  - " + comillas(TestEnv("FLESPI_SOURCE_DIR") + "/packaging/flespi-ingest.rules.yml") +
                      "\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n";
  auto serie = [&](const std::string& nombre, const std::string& etiquetas, const std::string& valor) {
    // A body lacks the job and instance labels, which Prometheus adds when it scrapes, so they are
    // put on each series here.
    const std::string todas = std::string(kEtiquetasDelScrape) + (etiquetas.empty() ? "" : ", " + etiquetas);
    casos += "      - series: " + comillas(nombre + "{" + todas + "}") + "\n        values: " +
             comillas(valor + repeticiones) + "\n";
  };
  // Prometheus makes `up` itself at each scrape, so it is not taken from the body.
  serie("up", "", "1");
  for (const std::string& l : lineas(cuerpo)) {
    if (l.front() == '#') continue;
    // The value follows the last space, as label values may hold spaces too. A line must therefore
    // carry no timestamp after its value.
    const size_t espacio = l.rfind(' ');
    const std::string muestra = l.substr(0, espacio);
    const size_t llave = muestra.find('{');
    if (llave == std::string::npos) {
      serie(muestra, "", l.substr(espacio + 1));
    } else {
      // The 2 stands for the two braces: in 'm{a="b"}', 8 characters with the brace at 1, the
      // labels are the 5 in between.
      serie(muestra.substr(0, llave), muestra.substr(llave + 1, muestra.size() - llave - 2), l.substr(espacio + 1));
    }
  }
  // Alerts are grouped by these three labels and each group must count 1, so two firing alerts
  // alike in all three fail the test. With nothing in `disparadas`, the empty list demands that no
  // alert fires.
  casos += "    promql_expr_test:\n      - expr: 'count by (alertname, rol, tabla) (ALERTS{alertstate=\"firing\"})'\n"
           "        eval_time: " + std::to_string(minutos) + "m\n        exp_samples:" +
           (disparadas.empty() ? std::string(" []\n") : std::string("\n"));
  for (const auto& d : disparadas) casos += "          - labels: " + comillas(d) + "\n            value: 1\n";
  const std::string path = archivoTemporal(casos, ".yml");
  return revisar({"promtool", "test", "rules", path}, path);
}

}  // namespace testsupport
