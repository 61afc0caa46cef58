// The instance's lock held through its session's server-side idle limit while nothing else speaks on it,
// as when every worker waits inside a slow statement: the session's own thread keeps the lock, and a rhythm
// slower than the limit would let the server end the session and free the lock. The thread ends with the
// instance without waiting out its rhythm.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "servicio/instancia.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using servicio::Instancia;
using servicio::RitmoLock;
using testsupport::Scalar;
using Reloj = std::chrono::steady_clock;

namespace {

servicio::DBConfig Fuente() {
  const auto s = testsupport::Settings(testsupport::kSrcDatabase);
  return {.Prefijo = "SRC", .Host = s.host, .Port = s.port, .User = s.user, .Password = s.password, .Database = s.database};
}

// The connection id in "Instancia activa: lock ... tomado en la conexión N; ...".
std::string ConexionActiva(const testsupport::LogCapture& log) {
  const std::string marca = "tomado en la conexión ";
  for (const auto& l : log.Lines()) {
    if (auto at = l.find(marca); at != std::string::npos) {
      const auto desde = at + marca.size();
      return l.substr(desde, l.find(';', desde) - desde);
    }
  }
  return "";
}

TEST(SesionDelLock, KeptThroughTheServersIdleLimitOnlyByItsOwnThread) {
  struct Case {
    const char* what;
    RitmoLock ritmo;
    bool conservado;
  };
  const Case cases[] = {
      {"a check every half second under a 3 s idle limit", {.silencioMaximo = 3s, .latido = 500ms}, true},
      {"a check every 30 s over a 3 s idle limit", {.silencioMaximo = 3s, .latido = 30s}, false},
  };
  auto admin = testsupport::Open(testsupport::kSrcDatabase);
  int n = 0;
  for (const auto& c : cases) {
    const std::string tabla = fmt::format("sesion_lock_{}", ++n);
    const std::string lock = servicio::NombreLock(testsupport::kSrcDatabase, tabla);
    testsupport::LogCapture log;
    Reloj::time_point fin;
    {
      Instancia instancia(Fuente(), tabla, c.ritmo);
      ASSERT_FALSE(instancia.Activa()) << c.what << ": the lock is taken, then a grace before the first pass";
      ASSERT_TRUE(testsupport::WaitUntil([&] { return instancia.Activa(); }, 5s, 100ms)) << c.what;
      const std::string conexion = ConexionActiva(log);
      ASSERT_FALSE(conexion.empty()) << c.what;

      // Nobody but the thread speaks on the session for more than twice the server's limit; a pass that
      // starts then is stopped at once when the lock was lost.
      std::this_thread::sleep_for(7s);
      const std::string titular = Scalar(admin, fmt::format("SELECT IFNULL(IS_USED_LOCK('{}'), 'libre')", lock));
      EXPECT_EQ(titular, c.conservado ? conexion : "libre") << c.what;
      std::stop_source pasada;
      instancia.VigilarPasada(pasada);
      EXPECT_EQ(testsupport::WaitUntil([&] { return pasada.stop_requested(); }, 2s, 50ms), !c.conservado) << c.what;
      instancia.TerminarPasada();
      fin = Reloj::now();
    }
    EXPECT_LT(Reloj::now() - fin, 5s) << c.what << ": the thread must end with the instance, not at its next check";
  }
}

}  // namespace
