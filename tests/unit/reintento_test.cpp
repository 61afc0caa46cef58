// Which statement errors are worth another try and which may hide a statement that was carried out.
#include <gtest/gtest.h>

#include "plataforma/reintento.hpp"

namespace {

using plataforma::Error;
using plataforma::ErrorKind;

TEST(Reintento, ErrorNumbersAreClassified) {
  struct Caso {
    unsigned codigo;
    ErrorKind kind;
    bool conflicto;
    bool perdida;
  };
  const Caso casos[] = {
      {1213, ErrorKind::Generic, true, false},        // deadlock, certification failure
      {1205, ErrorKind::Generic, true, false},        // lock wait timeout
      {1047, ErrorKind::Generic, false, false},       // cluster node not ready: the statement never ran
      {1062, ErrorKind::Generic, false, false},       // duplicate key
      {2013, ErrorKind::Generic, false, true},        // lost connection during the statement
      {2006, ErrorKind::Generic, false, true},        // server gone while the statement was under way
      {2006, ErrorKind::BadConnection, false, false}, // found broken before anything was sent
      {0, ErrorKind::Generic, false, false},          // an error of our own
  };
  for (const auto& c : casos) {
    const Error e{c.kind, "x", c.codigo};
    EXPECT_EQ(plataforma::EsConflictoReintentable(e), c.conflicto) << c.codigo;
    EXPECT_EQ(plataforma::RespuestaPerdida(e), c.perdida) << c.codigo;
  }
}

TEST(Reintento, ConflictsRunAgainUpToTheLimitOthersOnce) {
  struct Caso {
    unsigned codigo;
    int fallos;
    int ejecuciones;
    bool exito;
  };
  const Caso casos[] = {{1213, 0, 1, true}, {1213, 2, 3, true}, {1205, 3, 4, true},
                        {1213, 9, 4, false}, {1146, 9, 1, false}};
  for (const auto& c : casos) {
    int ejecuciones = 0;
    auto r = plataforma::ReintentarConflictos(
        [&]() -> plataforma::Status {
          if (ejecuciones++ < c.fallos) return plataforma::Fail(Error{ErrorKind::Generic, "x", c.codigo});
          return plataforma::Ok();
        },
        4, std::chrono::milliseconds(1));
    EXPECT_EQ(ejecuciones, c.ejecuciones) << c.codigo << " x" << c.fallos;
    EXPECT_EQ(r.has_value(), c.exito) << c.codigo << " x" << c.fallos;
  }
}

}  // namespace
