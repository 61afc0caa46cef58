// The instance lock's name: readable when it fits GET_LOCK's 64 characters, shortened with a hash of the
// whole name when it does not, never cut inside a UTF-8 character, and different for different tables.
#include "servicio/instancia.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using servicio::NombreLock;

// True when `s` is well-formed UTF-8 (no sequence cut short).
bool Utf8Completo(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t largo = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (largo == 0 || i + largo > s.size()) return false;
    for (size_t k = 1; k < largo; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += largo;
  }
  return true;
}

std::string Repetir(const std::string& s, int veces) {
  std::string out;
  for (int i = 0; i < veces; ++i) out += s;
  return out;
}

TEST(NombreLock, ShortNamesSayWhichDatabaseAndTable) {
  struct Case {
    std::string database, table;
  };
  const Case cases[] = {
      {"flespi_origen", "flespi_1"},
      {"", "flespi_1"},
      {"src", "flespi_7"},
      {"with'quote", "flespi_`x`"},           // bound as a parameter: any character is fine
      {std::string(41, 'd'), "flespi_1"},     // exactly 64 bytes
  };
  for (const auto& c : cases) {
    const std::string want = "flespi-ingest:" + c.database + "." + c.table;
    ASSERT_LE(want.size(), 64u) << want;
    EXPECT_EQ(NombreLock(c.database, c.table), want);
  }
}

TEST(NombreLock, LongNamesFitAndStayDistinct) {
  struct Case {
    std::string database, table;
  };
  const std::string largo(60, 'a');
  const Case cases[] = {
      {std::string(42, 'd'), "flespi_1"},  // 65 bytes: one too many
      {largo, "flespi_1"},
      {largo, "flespi_2"},
      {largo, "flespi_" + std::string(200, '9')},
      {"ñandú-" + std::string(60, 'x') + "ü", "flespi_1"},
      {Repetir("ü", 30), "flespi_1"},  // the cut falls inside a two-byte character
      {Repetir("€", 20), "flespi_1"},  // and inside a three-byte one
      {std::string(40, 'x'), "flespi_€€€€€€€€€€€€€€"},
  };
  std::set<std::string> vistos;
  for (const auto& c : cases) {
    const std::string nombre = NombreLock(c.database, c.table);
    const std::string entero = "flespi-ingest:" + c.database + "." + c.table;
    SCOPED_TRACE(entero);
    ASSERT_GT(entero.size(), 64u);
    EXPECT_LE(nombre.size(), 64u);
    EXPECT_TRUE(Utf8Completo(nombre)) << nombre;
    const size_t hash = nombre.rfind('#');
    ASSERT_NE(hash, std::string::npos) << nombre;
    EXPECT_EQ(nombre.size() - hash, 17u) << nombre;
    EXPECT_EQ(nombre.find_first_not_of("0123456789abcdef", hash + 1), std::string::npos) << nombre;
    EXPECT_TRUE(entero.starts_with(nombre.substr(0, hash))) << nombre;
    EXPECT_EQ(NombreLock(c.database, c.table), nombre) << "the name must not change between calls";
    EXPECT_TRUE(vistos.insert(nombre).second) << "two tables share the lock " << nombre;
  }
}

}  // namespace
