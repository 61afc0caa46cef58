// The age of the queue's oldest pending row, worked out from the counts' lowest and highest pending ids on a
// clock the test moves: a row is as old as the first count that reached its id.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "servicio/pendientes.hpp"

namespace {

using namespace std::chrono_literals;
using servicio::EdadPendientes;
using servicio::Pendientes;

Pendientes Cola(int64_t menor, int64_t mayor) { return Pendientes{mayor - menor + 1, menor, mayor}; }
Pendientes Vacia() { return Pendientes{}; }

TEST(EdadPendientes, OldestRowIsAsOldAsTheFirstCountThatReachedIt) {
  struct Paso {
    std::chrono::seconds en;             // the count's time after the start
    Pendientes cola;
    std::optional<std::chrono::seconds> desde;  // since when the oldest row waits; nullopt: none pending
  };
  const std::vector<Paso> pasos = {
      {0s, Cola(1, 100), 0s},        // a backlog found at start-up is as old as the first count
      {10s, Cola(1, 150), 0s},       // its front has not moved
      {20s, Cola(101, 200), 10s},    // row 101 was first within reach at 10 s (highest then 150)
      {30s, Cola(151, 200), 20s},    // row 151: first reached by 200, at 20 s
      {40s, Cola(201, 201), 40s},    // row 201 appears now
      {50s, Vacia(), std::nullopt},  // drained
      {60s, Cola(202, 210), 60s},    // new rows after an empty queue are new
      {70s, Cola(150, 210), 60s},    // a lower id committed late counts from the earliest mark kept
  };
  EdadPendientes edad;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  for (const auto& p : pasos) {
    const auto desde = edad.Observar(p.cola, t0 + p.en);
    ASSERT_EQ(desde.has_value(), p.desde.has_value()) << "at " << p.en.count() << " s";
    if (desde) {
      EXPECT_EQ(*desde - t0, *p.desde) << "at " << p.en.count() << " s";
    }
  }
}

TEST(EdadPendientes, StuckFrontKeepsItsAgeAndTheMarksStayBounded) {
  EdadPendientes edad;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  // Row 1 is held back for good while new rows keep arriving and being stored behind it.
  std::optional<EdadPendientes::Instante> desde;
  const int cuentas = static_cast<int>(EdadPendientes::kMaximoMarcas) + 500;
  for (int i = 0; i < cuentas; ++i) desde = edad.Observar(Cola(1, 10 + i), t0 + i * 10s);
  ASSERT_TRUE(desde.has_value());
  EXPECT_EQ(*desde, t0);
  EXPECT_EQ(edad.Marcas(), EdadPendientes::kMaximoMarcas);
  // When it finally goes, the next oldest row's age is never older than it really is.
  desde = edad.Observar(Cola(2000, 10 + cuentas), t0 + cuentas * 10s);
  ASSERT_TRUE(desde.has_value());
  EXPECT_GE(*desde - t0, (2000 - 10) * 10s);
}

}  // namespace
