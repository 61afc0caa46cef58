// The inside of a Pool, shared by the files that make it: its connections and limits (pool.cpp), the
// statements run on a lent connection (ejecucion.cpp) and transactions (transaccion.cpp). Only the platform
// layer includes this header; everything above it uses db.hpp.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "plataforma/connection_settings.hpp"
#include "plataforma/db.hpp"
#include "plataforma/error.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "plataforma/statement_cache.hpp"

namespace plataforma {

// One session of a pool, lent to one caller at a time.
struct Conn {
  MYSQL* mysql = nullptr;
  std::chrono::steady_clock::time_point createdAt;
  bool directExecute = false;  // the server takes prepare and execute in one round trip
  bool broken = false;         // met a network failure: never lent again
  StatementCache statements;
};

struct Pool::Impl {
  ConnectionSettings settings;
  unsigned port = 0;

  mutable std::mutex mu;
  std::condition_variable freed;
  std::deque<Conn*> idle;  // most recently returned at the back
  int numOpen = 0;         // idle + lent out + being opened
  int maxOpen = 0;
  int maxIdle = 2;
  std::chrono::milliseconds maxLifetime{0};
  bool closed = false;
  bool allowDirect = true;
  std::atomic<bool> useCache{true};  // read by statements without the lock
  uint64_t opened = 0, closedLifetime = 0, closedIdle = 0, closedLargeBuffer = 0;
  HealthObserver healthObserver;  // set before the pool is shared, read-only after

  // A success reached the server; a client-side failure (lost connection, no server) did not.
  template <class T>
  void NoteHealth(const Result<T>& r) {
    if (!healthObserver) return;
    if (r) {
      healthObserver(true);
    } else if (DelCliente(r.error().code)) {
      healthObserver(false);
    }
  }

  enum class Strategy { CachedOrNew, AlwaysNew };

  // Lends a connection: an idle one when the strategy allows, else a new one, waiting while the
  // open limit is reached. A pooled connection found dead is discarded and reported as BadConnection.
  // A caller that needs a new connection while the limit is reached by idle ones retires the oldest
  // idle one instead of waiting for a release that may never come.
  Result<Conn*> Acquire(Strategy strategy);
  // Takes a lent connection back: kept idle while the limits allow and it is sound, closed otherwise. A
  // broken one retires the idle ones with it.
  void Release(Conn* c);
};

}  // namespace plataforma
