// Prometheus' own checker (promtool, from Debian's prometheus package) on what the service serves and ships:
// a /metrics body through its linter, and query expressions through its rule checker.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The two original counters, first in every body, which keep their plain form without HELP and TYPE.
inline constexpr const char* kSeriesOriginales[] = {"registros_procesados", "errores"};

struct Revision {
  int estado = -1;                     // promtool's exit status: 0 clean, 3 remarks, others a failure
  std::vector<std::string> remarks;    // one line each, as promtool wrote them
};

// `promtool check metrics` on a /metrics body.
Revision RevisarMetricas(const std::string& cuerpo);

// `promtool check rules` on a rule file that records each expression under its own name: whether every
// expression parses. `remarks` holds what promtool said.
Revision RevisarExpresiones(const std::vector<std::string>& expresiones);

// The series an expression reads: the names of its vector selectors, without functions, aggregations,
// keywords, label names, label values, ranges and numbers. A small lexer of PromQL's surface, enough for the
// expressions the rules and the dashboard hold.
std::set<std::string> SeriesDeExpresion(std::string_view expresion);

// The series a /metrics body has samples of (a histogram's _bucket, _sum and _count each by name).
std::set<std::string> SeriesDelCuerpo(const std::string& cuerpo);

// `promtool test rules` on the packaged rule file (packaging/flespi-ingest.rules.yml), fed with every sample
// of a live /metrics body kept at its value for `minutos` minutes, with the labels a scrape of the job
// adds and `up` at 1: whether exactly the alerts `disparadas` are firing then. Each is named as
// `count by (alertname, rol, tabla) (ALERTS{alertstate="firing"})` gives it, `{alertname="X", rol="src"}`;
// none expects none. estado 0 when they match; the remarks then say what fired instead.
Revision AlertasSobreElCuerpo(const std::string& cuerpo, int minutos, const std::vector<std::string>& disparadas);

}  // namespace testsupport
