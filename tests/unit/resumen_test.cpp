// The quiet log's summary line on a clock the test moves: one line a minute while anything happened or rows
// wait to be processed, with the minute's stored messages and duplicates and the rows that wait now; nothing
// for a quiet minute, nor for one in which only rows held back wait.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "observabilidad/resumen.hpp"

namespace {

using namespace std::chrono_literals;
using observabilidad::Resultado;

struct Estado {
  uint64_t almacenados;
  uint64_t duplicados;
  int64_t retenidas;
  int64_t pendientes;  // -1: not counted yet
};

observabilidad::Lectura Lectura(const Estado& e) {
  observabilidad::Lectura l{};
  l.mensajes[static_cast<size_t>(Resultado::Almacenado)] = e.almacenados;
  l.mensajes[static_cast<size_t>(Resultado::Duplicado)] = e.duplicados;
  l.mensajes[static_cast<size_t>(Resultado::Ilegible)] = 1000;  // not part of the line
  l.filasRetenidas = e.retenidas;
  l.colaPendientes = e.pendientes;
  return l;
}

TEST(Resumen, OneLineAMinuteWhileAnythingHappened) {
  struct Paso {
    std::chrono::seconds en;  // after the first pass
    Estado metricas;
    std::optional<std::string> linea;
  };
  const std::vector<Paso> pasos = {
      // The first minute starts after the first pass, which counts in it.
      {0s, {100, 10, 0, -1}, std::nullopt},
      {30s, {150, 10, 0, 5}, std::nullopt},
      {59s, {160, 12, 0, 5}, std::nullopt},
      {60s, {170, 13, 1, 4},
       "Resumen del último minuto: 170 almacenados, 13 duplicados, 1 retenido, 4 pendientes en flespi_1"},
      {90s, {171, 13, 0, 0}, std::nullopt},
      {120s, {171, 13, 0, 0},
       "Resumen del último minuto: 1 almacenado, 0 duplicados, 0 retenidos, 0 pendientes en flespi_1"},
      {180s, {171, 13, 0, 0}, std::nullopt},  // nothing happened and nothing waits: no line
      // A minute in which nothing was stored but rows wait.
      {240s, {171, 13, 2, 7},
       "Resumen del último minuto: 0 almacenados, 0 duplicados, 2 retenidos, 7 pendientes en flespi_1"},
      // The loop waited ten minutes for a database.
      {850s, {200, 14, 0, 1},
       "Resumen de los últimos 10 minutos: 29 almacenados, 1 duplicado, 0 retenidos, 1 pendiente en flespi_1"},
      {910s, {201, 14, 0, -1},
       "Resumen del último minuto: 1 almacenado, 0 duplicados, 0 retenidos, pendientes sin contar en flespi_1"},
      // Rows held back and nothing else: their own summary says them, this line does not.
      {970s, {201, 14, 12, 0}, std::nullopt},
      {1030s, {201, 14, 12, 0}, std::nullopt},
      // Something stored: the line says the rows held back too.
      {1090s, {202, 14, 12, 0},
       "Resumen del último minuto: 1 almacenado, 0 duplicados, 12 retenidos, 0 pendientes en flespi_1"},
  };
  observabilidad::Resumen resumen;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  for (const auto& p : pasos) {
    EXPECT_EQ(resumen.Pasada(Lectura(p.metricas), "flespi_1", t0 + p.en), p.linea) << "at " << p.en.count() << " s";
  }
}

}  // namespace
