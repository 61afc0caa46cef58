// A pass's shared state: each batch update names its own record's id plus the ids whose earlier update
// failed and that no other update is naming, and every stored id is kept for the pass.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "servicio/pasada.hpp"

namespace {

using Ids = std::vector<int64_t>;

TEST(Pasada, UpdateNamesItsOwnIdAndTheIdsWhoseUpdateFailed) {
  // Steps in order: take the ids for `id`, then report the update's outcome (or leave it in flight).
  struct Paso {
    int64_t id;
    Ids esperados;
    enum { Bien, Mal, EnCurso } resultado;
  };
  struct Case {
    const char* nombre;
    std::vector<Paso> pasos;
  };
  const Case cases[] = {
      {"all succeed", {{1, {1}, Paso::Bien}, {2, {2}, Paso::Bien}, {3, {3}, Paso::Bien}}},
      {"a failed id rides with the next update",
       {{1, {1}, Paso::Mal}, {2, {1, 2}, Paso::Bien}, {3, {3}, Paso::Bien}}},
      {"failures pile up until an update succeeds",
       {{1, {1}, Paso::Mal}, {2, {1, 2}, Paso::Mal}, {3, {1, 2, 3}, Paso::Bien}, {4, {4}, Paso::Bien}}},
      {"an id in flight is not named by another update",
       {{1, {1}, Paso::Mal}, {2, {1, 2}, Paso::EnCurso}, {3, {3}, Paso::Bien}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nombre);
    servicio::Pasada pasada;
    Ids todos;
    for (const Paso& p : c.pasos) {
      const Ids ids = pasada.IdsParaMarcar(p.id);
      EXPECT_EQ(ids, p.esperados) << "id " << p.id;
      if (p.resultado != Paso::EnCurso) pasada.MarcadoTerminado(ids, p.resultado == Paso::Bien);
      todos.push_back(p.id);
    }
    EXPECT_EQ(pasada.IdsProcesados(), todos);
    EXPECT_FALSE(pasada.HuboTrabajo());
  }
}

TEST(Pasada, ConcurrentUpdatesFlagEveryIdOnceInTheEnd) {
  servicio::Pasada pasada;
  constexpr int kHilos = 4;
  constexpr int kPorHilo = 500;
  std::vector<std::vector<Ids>> marcados(kHilos);  // ids named by updates that succeeded
  std::vector<std::thread> hilos;
  for (int h = 0; h < kHilos; ++h) {
    hilos.emplace_back([&, h] {
      for (int i = 0; i < kPorHilo; ++i) {
        const int64_t id = h * kPorHilo + i + 1;
        Ids ids = pasada.IdsParaMarcar(id);
        const bool ok = id % 3 != 0;  // every third update fails
        pasada.MarcadoTerminado(ids, ok);
        if (ok) marcados[h].push_back(std::move(ids));
      }
      pasada.RegistrarTrabajo();
    });
  }
  for (auto& t : hilos) t.join();
  // One more update after all others: it names whatever is still unflagged.
  marcados[0].push_back(pasada.IdsParaMarcar(0));
  std::map<int64_t, int> veces;
  for (const auto& porHilo : marcados) {
    for (const auto& ids : porHilo) {
      for (int64_t id : ids) ++veces[id];
    }
  }
  ASSERT_EQ(veces.size(), size_t{kHilos * kPorHilo + 1});
  for (const auto& [id, n] : veces) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(pasada.IdsProcesados().size(), size_t{kHilos * kPorHilo + 1});
  EXPECT_TRUE(pasada.HuboTrabajo());
}

}  // namespace
