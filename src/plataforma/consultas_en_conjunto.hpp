// Single-row lookups, asked one at a time or many as one statement. A lookup (a report code's event number,
// a device's company, whether a message is already stored) is a SELECT whose first row is its answer;
// asked for every key of a batch at once, the parts are joined with UNION ALL, each in parentheses so that
// its own ORDER BY and LIMIT hold, and each tagged with its place. Every part reads what the lookup alone
// would read, through the same keys, so the answers are the lookup's answers at the moment of the
// statement. Whoever defines a lookup gives its statement and how to read its first row; whether it runs
// alone or in a batch is the caller's choice.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plataforma/db.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"

namespace plataforma {

// One lookup: a SELECT statement (it may name its own table) and its parameters.
struct Consulta {
  std::string sql;
  std::vector<Value> params;
};

// The lookup's first row, as its statement alone gives it (no row: the NoRows error).
Result<Row> Consultar(Sentencias& db, const Consulta& consulta);

// Every lookup's first row, in the order asked, each as Consultar would give it: a NoRows error where a
// lookup found no row. Identical lookups are sent once. The parts go in statements of at most
// kConsultasPorSentencia each. A failed statement fails them all: its error is returned.
inline constexpr size_t kConsultasPorSentencia = 500;
Result<std::vector<Result<Row>>> ConsultarEnConjunto(Sentencias& db, std::span<const Consulta> consultas);

}  // namespace plataforma
