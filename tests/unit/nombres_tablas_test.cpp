// The set of known history tables: names compared as the server's lower_case_table_names compares them, a
// fleet's worth of names held in little memory, and nothing taken for a name it does not hold.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "helper/nombres_tablas.hpp"

namespace {

using helper::ComparacionDeNombres;
using helper::ComparacionPara;
using helper::NombresDeTablas;

TEST(NombresTablas, NamesAreComparedAsTheServerSettingSays) {
  struct Case {
    int64_t lowerCaseTableNames;
    const char* guardado;
    const char* preguntado;
    bool hallado;
  };
  const Case cases[] = {
      {0, "LOG_Dev-A", "LOG_Dev-A", true},
      {0, "LOG_Dev-A", "LOG_dev-a", false},  // case-sensitive: another table
      {0, "LOG_Dev-A", "LOG_Dev-A ", false},
      {0, "LOG_camión", "LOG_camión", true},
      {1, "log_dev-a", "LOG_Dev-A", true},   // stored in lower case, compared without case
      {1, "log_dev-a", "LOG_dev-b", false},
      {2, "LOG_Dev-A", "log_DEV-a", true},   // stored as given, compared without case
      {1, "log_camión", "LOG_CAMIÓN", false},  // only ASCII letters are folded: a miss, never a false match
      {1, "log_a_b", "LOG_A-B", false},
  };
  for (const Case& c : cases) {
    NombresDeTablas nombres(ComparacionPara(c.lowerCaseTableNames));
    nombres.Insertar(c.guardado);
    EXPECT_EQ(nombres.Contiene(c.preguntado), c.hallado)
        << c.lowerCaseTableNames << ": " << c.guardado << " | " << c.preguntado;
    EXPECT_TRUE(nombres.Contiene(c.guardado));
  }
}

TEST(NombresTablas, AFleetOfNamesIsHeldExactlyInAboutThirtyBytesEach) {
  constexpr int kTablas = 50000;
  NombresDeTablas nombres;
  nombres.Reservar(kTablas / 2);  // and it grows past that
  for (int k = 0; k < kTablas; ++k) nombres.Insertar(fmt::format("LOG_{}", 356938035000000 + 7 * k));
  for (int k = 0; k < kTablas; k += 1000) nombres.Insertar(fmt::format("LOG_{}", 356938035000000 + 7 * k));
  EXPECT_EQ(nombres.size(), static_cast<size_t>(kTablas));
  for (int k = 0; k < 7 * kTablas; ++k) {
    ASSERT_EQ(nombres.Contiene(fmt::format("LOG_{}", 356938035000000 + k)), k % 7 == 0) << k;
  }
  EXPECT_FALSE(nombres.Contiene("LOG_"));
  EXPECT_FALSE(nombres.Contiene(""));
  EXPECT_LE(nombres.Bytes(), 40u * kTablas);
}

TEST(NombresTablas, EmptySetHoldsNothingAndTooLongANameIsNotKept) {
  NombresDeTablas nombres;
  EXPECT_FALSE(nombres.Contiene("LOG_x"));
  const std::string largo = "LOG_" + std::string(189, 'x');  // 193 bytes: no table is named so
  nombres.Insertar(largo);
  EXPECT_FALSE(nombres.Contiene(largo));
  EXPECT_EQ(nombres.size(), 0u);
  const std::string limite = "LOG_" + std::string(188, 'x');
  nombres.Insertar(limite);
  EXPECT_TRUE(nombres.Contiene(limite));
  EXPECT_EQ(ComparacionPara(0), ComparacionDeNombres::Exacta);
  EXPECT_EQ(ComparacionPara(2), ComparacionDeNombres::SinMayusculas);
}

}  // namespace
