#include "plataforma/consultas_en_conjunto.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace plataforma {

namespace {

// The lookup's text with its place as the first column: "SELECT ? AS lugar_, ...".
Result<std::string> parteEtiquetada(std::string_view sql) {
  const size_t inicio = sql.find_first_not_of(" \t\r\n");
  constexpr std::string_view kSelect = "SELECT ";
  if (inicio == std::string_view::npos || sql.substr(inicio, kSelect.size()) != kSelect) {
    return Fail(std::string("consulta en conjunto sin SELECT"));
  }
  std::string parte = "(SELECT ? AS lugar_, ";
  parte.append(sql.substr(inicio + kSelect.size()));
  while (!parte.empty() && (parte.back() == ' ' || parte.back() == '\n' || parte.back() == '\r' || parte.back() == '\t')) {
    parte.pop_back();
  }
  parte += ")";
  return parte;
}

// A parameter as a key that tells any two different parameters apart.
std::string claveDe(const Value& v) {
  using K = Value::Kind;
  std::string clave(1, static_cast<char>('0' + static_cast<int>(v.kind())));
  switch (v.kind()) {
    case K::Null: break;
    case K::Int: clave += std::to_string(v.AsInt()); break;
    case K::Float: clave += fmt::format("{}", v.AsFloat()); break;
    case K::Text: clave += v.AsText(); break;
    case K::Time: clave += fmt::format("{}.{}.{}", v.AsTime().unixSeconds, v.AsTime().nanos, v.AsTime().zero); break;
    case K::Bool: clave += v.AsBool() ? '1' : '0'; break;
  }
  return clave;
}

// The row without its first column, the place.
Row sinLugar(const Row& fila) {
  std::vector<std::optional<std::string>> cols;
  cols.reserve(fila.size() - 1);
  for (size_t i = 1; i < fila.size(); ++i) {
    if (fila.IsNull(i)) {
      cols.emplace_back();
    } else {
      cols.emplace_back(*fila.Text(i));
    }
  }
  return Row(std::move(cols));
}

// The rows of a statement, each to its place (its first column).
void repartir(const std::vector<Row>& rows, std::vector<Filas>& filas) {
  for (const auto& row : rows) {
    auto lugar = row.Int(0);
    if (!lugar || *lugar < 0 || static_cast<size_t>(*lugar) >= filas.size()) continue;
    filas[static_cast<size_t>(*lugar)].push_back(sinLugar(row));
  }
}

// The set form's text for kClavesPorSentencia keys: the places' derived table at "{lugares}", then the list
// of each parameter's keys at "{claves}" (the first parameter), "{claves2}" (the second), and so on, in that
// order in the text, which is the order they are bound in.
Result<std::string> sentenciaPorClaves(std::string_view forma, size_t parametros) {
  std::string lugares, claves;
  for (size_t k = 0; k < kClavesPorSentencia; ++k) {
    lugares += k == 0 ? "SELECT ? AS lugar_" : " UNION ALL SELECT ?";
    claves += k == 0 ? "?" : ", ?";
  }
  std::string sql;
  size_t desde = 0;
  for (size_t m = 0; m <= parametros; ++m) {
    const std::string marca = m == 0 ? "{lugares}" : m == 1 ? "{claves}" : fmt::format("{{claves{}}}", m);
    const size_t at = forma.find(marca, desde);
    if (at == std::string_view::npos) return Fail(fmt::format("forma en conjunto sin {}", marca));
    sql.append(forma.substr(desde, at - desde));
    sql += m == 0 ? lugares : claves;
    desde = at + marca.size();
  }
  sql.append(forma.substr(desde));
  return sql;
}

// Whether the lookups can be asked through their set form: all give the same one, with the same number of
// parameters.
bool porClaves(std::span<const Consulta> consultas) {
  if (consultas.empty() || consultas.front().porClaves.empty() || consultas.front().params.empty()) return false;
  return std::ranges::all_of(consultas, [&](const Consulta& c) {
    return c.porClaves == consultas.front().porClaves && c.params.size() == consultas.front().params.size();
  });
}

}  // namespace

Result<Filas> Consultar(Sentencias& db, const Consulta& consulta) { return db.Query(consulta.sql, consulta.params); }

Result<std::vector<Filas>> ConsultarEnConjunto(Sentencias& db, std::span<const Consulta> consultas) {
  std::vector<Filas> filas(consultas.size());
  // Each distinct lookup once: the first place that asks it, and every place that asks the same.
  std::vector<size_t> distintas;
  std::vector<size_t> representante(consultas.size());
  {
    std::map<std::pair<std::string_view, std::string>, size_t> vistas;
    for (size_t i = 0; i < consultas.size(); ++i) {
      std::string clave;
      for (const auto& p : consultas[i].params) {
        const std::string parte = claveDe(p);
        clave += std::to_string(parte.size());
        clave += ':';
        clave += parte;
      }
      auto [it, nueva] = vistas.try_emplace({consultas[i].sql, std::move(clave)}, i);
      if (nueva) distintas.push_back(i);
      representante[i] = it->second;
    }
  }
  const bool unaFormaPorClaves = porClaves(consultas);
  if (unaFormaPorClaves) {
    const size_t parametros = consultas.front().params.size();
    auto sql = sentenciaPorClaves(consultas.front().porClaves, parametros);
    if (!sql) return Fail(std::move(sql.error()));
    for (size_t desde = 0; desde < distintas.size(); desde += kClavesPorSentencia) {
      std::vector<Value> params;
      params.reserve((parametros + 1) * kClavesPorSentencia);
      // The place is the key's position in the list: the one ELT-style lookup that the form compares.
      for (size_t k = desde; k < desde + kClavesPorSentencia; ++k) {
        params.push_back(k < distintas.size() ? Value::Int(static_cast<int64_t>(k - desde)) : Value::Null());
      }
      for (size_t j = 0; j < parametros; ++j) {
        for (size_t k = desde; k < desde + kClavesPorSentencia; ++k) {
          params.push_back(k < distintas.size() ? consultas[distintas[k]].params[j] : Value::Null());
        }
      }
      auto rows = db.Query(*sql, params);
      if (!rows) return Fail(std::move(rows.error()));
      std::vector<Filas> deEsta(std::min(kClavesPorSentencia, distintas.size() - desde));
      repartir(*rows, deEsta);
      for (size_t k = 0; k < deEsta.size(); ++k) filas[distintas[desde + k]] = std::move(deEsta[k]);
    }
  }
  for (size_t desde = 0; !unaFormaPorClaves && desde < distintas.size(); desde += kConsultasPorSentencia) {
    const size_t hasta = std::min(distintas.size(), desde + kConsultasPorSentencia);
    std::string sql;
    std::vector<Value> params;
    for (size_t k = desde; k < hasta; ++k) {
      const Consulta& c = consultas[distintas[k]];
      auto parte = parteEtiquetada(c.sql);
      if (!parte) return Fail(std::move(parte.error()));
      if (k > desde) sql += " UNION ALL ";
      sql += *parte;
      params.push_back(Value::Int(static_cast<int64_t>(distintas[k])));
      params.insert(params.end(), c.params.begin(), c.params.end());
    }
    auto rows = db.Query(sql, params);
    if (!rows) return Fail(std::move(rows.error()));
    repartir(*rows, filas);
  }
  for (size_t i = 0; i < consultas.size(); ++i) {
    if (representante[i] != i) filas[i] = filas[representante[i]];
  }
  return filas;
}

Result<Row> PrimeraFila(Result<Filas>&& filas) {
  if (!filas) return Fail(std::move(filas.error()));
  if (filas->empty()) return Fail(NoRowsError());
  return std::move(filas->front());
}

}  // namespace plataforma
