// Device groups into units of possibly colliding idents: a union over every pair (a batch has at most
// 100 groups, so at most 4,950 comparisons of short texts).
#include "servicio/reparto_grupos.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace servicio {

namespace {

std::string_view sinEspaciosFinales(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The length of the UTF-8 character starting at s[i] (1 for a stray continuation byte).
size_t largoCaracter(std::string_view s, size_t i) {
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

char minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t raiz(std::vector<size_t>& padre, size_t i) {
  while (padre[i] != i) i = padre[i] = padre[padre[i]];
  return i;
}

}  // namespace

bool PuedenCoincidir(const std::string& a, const std::string& b) {
  const std::string_view x = sinEspaciosFinales(a), y = sinEspaciosFinales(b);
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    const bool asciiX = static_cast<unsigned char>(x[i]) < 0x80;
    const bool asciiY = static_cast<unsigned char>(y[j]) < 0x80;
    if (asciiX && asciiY && minuscula(x[i]) != minuscula(y[j])) return false;
    i += asciiX ? 1 : largoCaracter(x, i);
    j += asciiY ? 1 : largoCaracter(y, j);
  }
  // The collation weighs each character once, so equal texts have as many characters.
  return i == x.size() && j == y.size();
}

std::vector<UnidadGrupos> RepartirGrupos(const std::vector<std::string>& idents, const std::vector<size_t>& pesos) {
  const size_t n = idents.size();
  std::vector<size_t> padre(n);
  std::iota(padre.begin(), padre.end(), size_t{0});
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (PuedenCoincidir(idents[i], idents[j])) padre[raiz(padre, j)] = raiz(padre, i);
    }
  }
  std::vector<UnidadGrupos> unidades;
  std::vector<size_t> unidadDe(n, n);
  std::vector<size_t> peso;
  for (size_t i = 0; i < n; ++i) {
    size_t& u = unidadDe[raiz(padre, i)];
    if (u == n) {
      u = unidades.size();
      unidades.emplace_back();
      peso.push_back(0);
    }
    unidades[u].push_back(i);
    peso[u] += i < pesos.size() ? pesos[i] : 0;
  }
  std::vector<size_t> orden(unidades.size());
  std::iota(orden.begin(), orden.end(), size_t{0});
  std::stable_sort(orden.begin(), orden.end(), [&](size_t p, size_t q) { return peso[p] > peso[q]; });
  std::vector<UnidadGrupos> ordenadas;
  ordenadas.reserve(unidades.size());
  for (size_t u : orden) ordenadas.push_back(std::move(unidades[u]));
  return ordenadas;
}

}  // namespace servicio
