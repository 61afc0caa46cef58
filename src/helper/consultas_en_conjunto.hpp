// Many single-row lookups as one statement. Each lookup of a batch (a report code's event number, a
// device's company, whether a message is already stored) is a SELECT that reads at most one row; asked for
// every key of a batch at once, the parts are joined with UNION ALL, each in parentheses so that its own
// ORDER BY and LIMIT hold, and each tagged with its place. Every part reads what the lookup alone would
// read, through the same keys, so the answers are the lookup's answers at the moment of the statement.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plataforma/db.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"

namespace helper {

// One lookup: a SELECT statement (it may name its own table) and its parameters.
struct Consulta {
  std::string sql;
  std::vector<plataforma::Value> params;
};

// The lookups' first rows, in the order asked: nullopt where a lookup found no row. Identical lookups are
// sent once. The parts go in statements of at most kConsultasPorSentencia each.
inline constexpr size_t kConsultasPorSentencia = 500;
plataforma::Result<std::vector<std::optional<plataforma::Row>>> ConsultarEnConjunto(const plataforma::DB& db,
                                                                                    std::span<const Consulta> consultas);

}  // namespace helper
