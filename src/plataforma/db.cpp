// Statement texts the service builds itself before binding: many rows in one INSERT, and a table name
// quoted so that no name can end its quoting. Must never put a value into a text: values are bound.
#include "plataforma/db.hpp"

namespace plataforma {

std::string ConFilas(std::string_view insert, size_t filas) {
  const size_t abre = insert.find('(', insert.find("VALUES"));
  const size_t cierra = insert.rfind(')');
  const std::string_view lista = insert.substr(abre, cierra - abre + 1);
  std::string sql(insert.substr(0, abre));
  sql.reserve(abre + filas * (lista.size() + 2));
  for (size_t i = 0; i < filas; ++i) {
    if (i > 0) sql += ", ";
    sql.append(lista);
  }
  return sql;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char ch : name) {
    if (ch == '`') out.push_back('`');
    out.push_back(ch);
  }
  out.push_back('`');
  return out;
}

}  // namespace plataforma
