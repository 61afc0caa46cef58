// Sharing a batch's device groups out among workers: idents the database's case-insensitive collation
// could take for one device always land in one unit; others are independent; heavy units come first.
#include <gtest/gtest.h>

#include <algorithm>

#include "servicio/configuracion.hpp"
#include "servicio/reparto_grupos.hpp"

namespace {

using servicio::PuedenCoincidir;
using servicio::RepartirGrupos;
using servicio::UnidadGrupos;

TEST(RepartoGrupos, IdentsTheCollationMayEquateAreRecognised) {
  struct Case {
    const char* a;
    const char* b;
    bool coinciden;
  };
  const Case cases[] = {
      {"860000000000001", "860000000000001", true},
      {"860000000000001", "860000000000002", false},
      {"Dev-A", "dev-a", true},
      {"dev-a", "dev-a  ", true},      // trailing spaces do not count
      {"dev-a", " dev-a", false},      // leading ones do
      {"dev-a", "dev-ab", false},
      {"camión", "CAMION", true},      // accents fold to the base letter
      {"straße", "STRASE", true},
      {"ÄÖ", "ao", true},
      {"😀", "x", true},               // any character outside ASCII may equal any single one
      {"éé", "e", false},
      {"", "", true},
      {"", " ", true},
      {"a_b", "a-b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PuedenCoincidir(c.a, c.b), c.coinciden) << c.a << " | " << c.b;
    EXPECT_EQ(PuedenCoincidir(c.b, c.a), c.coinciden) << c.b << " | " << c.a;
  }
}

TEST(RepartoGrupos, CollidingIdentsShareAUnitInBatchOrderAndHeavyUnitsComeFirst) {
  struct Case {
    std::vector<std::string> idents;
    std::vector<size_t> pesos;
    std::vector<UnidadGrupos> unidades;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {1, 1, 1}, {{0}, {1}, {2}}},
      {{"a", "b", "c"}, {1, 5, 2}, {{1}, {2}, {0}}},
      {{"dev", "x", "DEV", "Dev "}, {1, 2, 1, 1}, {{0, 2, 3}, {1}}},
      // "ab" and "AB" meet through "aé": one unit although they are not equal to each other directly.
      {{"ab", "q", "aé", "AÉ"}, {1, 1, 1, 1}, {{0, 2, 3}, {1}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RepartirGrupos(c.idents, c.pesos), c.unidades) << testing::PrintToString(c.idents);
  }
}

TEST(RepartoGrupos, WorkerCountSettingAcceptsOnlyWholeNumbersInRange) {
  struct Case {
    const char* text;
    std::optional<size_t> want;
  };
  const Case cases[] = {{"1", 1}, {"8", 8}, {"32", 32}, {"0", std::nullopt}, {"33", std::nullopt},
                        {"-1", std::nullopt}, {"4x", std::nullopt}, {" 4", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(servicio::parseDeviceWorkers(c.text), c.want) << c.text;
}

}  // namespace
