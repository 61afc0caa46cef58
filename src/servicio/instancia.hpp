// One active instance per queue table. Before its first pass the service takes a named lock on the source
// database (GET_LOCK) on a session of its own and holds it for as long as it runs; an instance without the
// lock is a standby: it reads nothing from the queue and tries again every 2 seconds. Owns the lock's
// session, the instance's state (standby, taken, active) and the thread that keeps the session speaking;
// losing the lock stops the running pass at once, through the pass's stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "plataforma/dedicated_connection.hpp"
#include "plataforma/log.hpp"
#include "servicio/configuracion.hpp"

namespace servicio {

// The lock's name: "flespi-ingest:<source database>.<queue table>". Names longer than the 64 characters that
// GET_LOCK accepts keep their first characters (whole UTF-8 characters) and end in "#" and 16 hex digits of
// a hash of the whole name, so that different long names stay different.
std::string NombreLock(std::string_view database, std::string_view queueTable);

// The poll loop's pause while this instance is not active; also the grace between taking the lock and the
// first pass, which gives a former holder time to notice that it lost the lock (see Activa).
inline constexpr std::chrono::seconds kPausaEspera{2};
// While a pass runs, how often the lock's session socket is looked at (no round trip).
inline constexpr std::chrono::milliseconds kIntervaloVigilancia{200};

// How the lock's session is kept: the server ends it, and releases the lock, after `silencioMaximo` without
// a statement; while the lock is held, a statement goes on it at least every `latido`, however long the
// workers wait inside their own statements. Tests shorten both.
struct RitmoLock {
  std::chrono::seconds silencioMaximo{20};
  std::chrono::milliseconds latido{5000};
};

class Instancia {
 public:
  // Starts the thread that keeps the lock's session speaking. That thread ends only with the instance,
  // after the poll loop: during a stop the record in flight still runs under the lock.
  Instancia(DBConfig srcCfg, std::string queueTable, RitmoLock ritmo = {});
  ~Instancia();
  Instancia(const Instancia&) = delete;
  Instancia& operator=(const Instancia&) = delete;

  // Called by the poll loop before each pass, while no worker runs: takes, checks or gives up the lock
  // (one round trip on the lock's session) and logs each change of state. True when this instance holds
  // the lock and may run a pass now; otherwise the loop pauses kPausaEspera and asks again.
  bool Activa();

  // While a pass runs: the lock's loss requests a stop on `pasada` as soon as it is known (at once if it is
  // known already). The session's socket is then looked at every kIntervaloVigilancia and the lock
  // confirmed with the server every second; see the .cpp for why that is enough. TerminarPasada ends it.
  void VigilarPasada(std::stop_source pasada);
  void TerminarPasada();

  const std::string& Nombre() const { return nombre_; }

 private:
  enum class Estado { Espera, Tomada, Activa };

  void intentarTomar();
  void anunciarEspera(plataforma::Prioridad prioridad, std::string linea);
  // Empty when the session still holds the lock; otherwise why not.
  std::string verificar();
  void perder(const std::string& motivo);
  // The keep-alive thread's body: a check on the session whenever `latido` has gone by without one.
  void mantener(std::stop_token parar);

  const DBConfig srcCfg_;
  const std::string queueTable_;
  const std::string nombre_;
  const RitmoLock ritmo_;

  std::mutex mu_;  // guards everything below, and every use of the session
  std::unique_ptr<plataforma::DedicatedConnection> sesion_;
  Estado estado_ = Estado::Espera;
  std::chrono::steady_clock::time_point proximoIntento_{};
  std::chrono::steady_clock::time_point finGracia_{};  // no pass before this, once the lock is taken
  std::chrono::steady_clock::time_point ultimaVerificacion_{};
  std::string ultimaLineaEspera_;  // the standby line is logged again only when it changes
  std::string motivoPerdida_;
  std::atomic<bool> perdido_{false};
  std::optional<std::stop_source> pasada_;  // the running pass's stop, while one runs
  bool pasadaNueva_ = false;                // a pass began: the keep-alive thread takes up its rhythm
  std::condition_variable_any despertar_;  // the keep-alive thread sleeps on it, with mu_
  std::jthread mantenedor_;                // last: started once everything above exists, stopped first
};

}  // namespace servicio
