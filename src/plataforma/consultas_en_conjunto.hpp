// Lookups, asked one at a time or many as one statement. A lookup (a report code's event number, a device's
// company, whether a message is already stored) is a SELECT whose rows are its answer; asked for every key
// of a batch at once, the parts are joined with UNION ALL, each in parentheses so that its own ORDER BY and
// LIMIT hold, and each tagged with its place. Every part reads what the lookup alone would read, through the
// same keys, so the answers are the lookup's answers at the moment of the statement. Whoever defines a
// lookup gives its statement and reads its rows; whether it runs alone or in a batch is the caller's choice.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "plataforma/db.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"

namespace plataforma {

// One lookup: a SELECT statement (it may name its own table) and its parameters. A lookup may also give its
// set form, `porClaves`: the same read, once for many keys, with "{lugares}" where a derived table of the
// places goes (a column `lugar_`), "{claves}" where the list of the first parameter's keys goes ("{claves2}"
// the second's, and so on, in that order), and its first column the place; each key compared to its column
// as the lookup alone compares its parameter (for example `a.Disp_ID = ELT(p.lugar_ + 1, {claves})`), so
// that every key gets the rows the lookup alone would get, and ordered so that a place's first row is the
// one the lookup alone reads first. The server then plans it once, not once a key.
struct Consulta {
  std::string sql;
  std::vector<Value> params;
  std::string_view porClaves = {};
};

// A lookup's answer: the rows its statement gives, in the order it gives them (none: an empty list).
using Filas = std::vector<Row>;

Result<Filas> Consultar(Sentencias& db, const Consulta& consulta);

// Every lookup's rows, in the order asked, each as Consultar would give them. Identical lookups are sent
// once. The parts go in statements of at most kConsultasPorSentencia each; lookups that all give the same set
// form are asked through it, kClavesPorSentencia keys a statement (padded with NULLs, so that it is one
// prepared statement). A failed statement fails them all: its error is returned.
inline constexpr size_t kConsultasPorSentencia = 500;
inline constexpr size_t kClavesPorSentencia = 100;
Result<std::vector<Filas>> ConsultarEnConjunto(Sentencias& db, std::span<const Consulta> consultas);

// The first row of a lookup's answer, as a single-row lookup reads it: no row is the NoRows error, a failed
// statement its failure.
Result<Row> PrimeraFila(Result<Filas>&& filas);

}  // namespace plataforma
