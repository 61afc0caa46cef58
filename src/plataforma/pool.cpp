// The pool's connections: opening them with the service's settings, lending each to one caller at a time,
// the open, idle and lifetime limits, and telling the health observer whether the server was reached.
// Must never lend one connection to two callers, lend again one that broke, or hold the lock while a
// session opens or closes.
#include "plataforma/pool.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "plataforma/sesion_mysql.hpp"

namespace plataforma {

namespace {

using Clock = std::chrono::steady_clock;

// Connector/C grows a connection's read buffer to the largest packet it has read (a result row holds a
// whole json_data) and never shrinks it. A connection that read more than this is closed when its
// statement is done instead of going back to the pool: every pooled connection would otherwise keep as
// much memory as the largest message it ever read, up to MAX_JSON_BYTES each. Real messages are a few
// kilobytes, so this costs a reconnection only after a message above it.
constexpr unsigned long kBufferDeLecturaRetenido = 1UL << 20;
bool bufferCrecido(const Conn& c) { return c.mysql->net.max_packet > kBufferDeLecturaRetenido; }

// A pooled connection the server has closed (or that carries unexpected data) shows as readable.
bool stillUsable(const Conn& c) { return SesionEnSilencio(c.mysql); }

bool expired(const Pool::Impl& p, const Conn& c) {
  return p.maxLifetime.count() > 0 && Clock::now() - c.createdAt >= p.maxLifetime;
}

void destroy(Conn* c) {
  if (c == nullptr) return;
  // Closing the connection frees its statements on the server and detaches them on the client, so
  // the cached statements are then released without a packet each.
  mysql_close(c->mysql);
  c->statements.Clear();
  delete c;
}

Result<Conn*> connect(Pool::Impl& p) {
  auto m = AbrirSesion(p.settings, p.port);
  if (!m) {
    if (p.healthObserver && m.error().code != 0) p.healthObserver(false);  // refused logins count too
    return Fail(m.error());
  }
  auto* c = new Conn{};
  c->mysql = *m;
  c->createdAt = Clock::now();
  // MariaDB servers take a statement's prepare and execute in one packet exchange.
  c->directExecute = mariadb_connection(*m) != 0;
  return c;
}

// A connection that broke on the network (the server or the path to it gone, or a statement cut by its
// read time-out) says the idle ones may be dead too: a host that vanished without a reset leaves them
// looking silent, and each would cost a statement its whole read time-out. They are closed; statements
// open new ones as they need them. Called with the lock held; gives it back held.
void retireIdleAfterLoss(Pool::Impl& p, std::unique_lock<std::mutex>& lock) {
  std::deque<Conn*> retired;
  retired.swap(p.idle);
  p.numOpen -= static_cast<int>(retired.size());
  p.freed.notify_all();
  lock.unlock();
  for (Conn* old : retired) destroy(old);
  lock.lock();
}

// Closes idle connections above the idle limit.
void trimIdle(Pool::Impl& p) {
  std::vector<Conn*> extra;
  {
    std::lock_guard lock(p.mu);
    while (static_cast<int>(p.idle.size()) > p.maxIdle) {
      extra.push_back(p.idle.front());
      p.idle.pop_front();
      --p.numOpen;
      ++p.closedIdle;
    }
    p.freed.notify_all();
  }
  for (Conn* c : extra) destroy(c);
}

}  // namespace

Result<Conn*> Pool::Impl::Acquire(Strategy strategy) {
  std::unique_lock lock(mu);
  for (;;) {
    freed.wait(lock, [&] { return closed || !idle.empty() || maxOpen == 0 || numOpen < maxOpen; });
    if (closed) return Fail(MakeError("sql: database is closed", ErrorKind::Closed));
    if (strategy == Strategy::CachedOrNew && !idle.empty()) {
      Conn* c = idle.back();
      idle.pop_back();
      if (expired(*this, *c)) {
        --numOpen;
        ++closedLifetime;
        freed.notify_all();
        lock.unlock();
        destroy(c);
        lock.lock();
        continue;
      }
      lock.unlock();
      if (!stillUsable(*c)) {
        destroy(c);
        lock.lock();
        --numOpen;
        freed.notify_all();
        return Fail(MakeError("driver: bad connection", ErrorKind::BadConnection));
      }
      return c;
    }
    Conn* retirada = nullptr;
    if (maxOpen > 0 && numOpen >= maxOpen) {
      // Only idle connections can have woken this caller: the new one takes the oldest one's place.
      retirada = idle.front();
      idle.pop_front();
      ++closedIdle;
    } else {
      ++numOpen;
    }
    lock.unlock();
    destroy(retirada);
    auto c = connect(*this);
    lock.lock();
    if (!c) {
      --numOpen;
      freed.notify_all();
      return Fail(c.error());
    }
    ++opened;
    return *c;
  }
}

void Pool::Impl::Release(Conn* c) {
  std::unique_lock lock(mu);
  if (c->broken) retireIdleAfterLoss(*this, lock);
  const bool grande = bufferCrecido(*c);
  const bool keep =
      !c->broken && !closed && !expired(*this, *c) && !grande && static_cast<int>(idle.size()) < maxIdle;
  if (keep) {
    idle.push_back(c);
    freed.notify_all();
    return;
  }
  if (!c->broken && !closed) {
    if (expired(*this, *c)) {
      ++closedLifetime;
    } else if (grande) {
      ++closedLargeBuffer;
    } else {
      ++closedIdle;
    }
  }
  --numOpen;
  freed.notify_all();
  lock.unlock();
  destroy(c);
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

Result<std::shared_ptr<Pool>> Pool::Open(const ConnectionSettings& settings) {
  IniciarBibliotecaMysql();
  auto port = LeerPuerto(settings.port);
  if (!port) return Fail(port.error());
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->port = *port;
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

void Pool::Close() {
  std::deque<Conn*> idle;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    idle.swap(impl_->idle);
    impl_->numOpen -= static_cast<int>(idle.size());
    impl_->freed.notify_all();
  }
  for (Conn* c : idle) destroy(c);
}

void Pool::SetMaxOpenConns(int n) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->maxOpen = n < 0 ? 0 : n;
    if (impl_->maxOpen > 0 && impl_->maxIdle > impl_->maxOpen) impl_->maxIdle = impl_->maxOpen;
    impl_->freed.notify_all();
  }
  trimIdle(*impl_);
}

void Pool::SetMaxIdleConns(int n) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->maxIdle = n < 0 ? 0 : n;
    if (impl_->maxOpen > 0 && impl_->maxIdle > impl_->maxOpen) impl_->maxIdle = impl_->maxOpen;
  }
  trimIdle(*impl_);
}

void Pool::SetConnMaxLifetime(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->maxLifetime = d;
}

void Pool::SetHealthObserver(HealthObserver observer) { impl_->healthObserver = std::move(observer); }

void Pool::SetDirectExecute(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->allowDirect = on;
}

void Pool::SetStatementCache(bool on) { impl_->useCache = on; }

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(impl_->mu);
  Stats s;
  s.open = impl_->numOpen;
  s.idle = static_cast<int>(impl_->idle.size());
  s.inUse = s.open - s.idle;
  s.opened = impl_->opened;
  s.closedLifetime = impl_->closedLifetime;
  s.closedIdle = impl_->closedIdle;
  s.closedLargeBuffer = impl_->closedLargeBuffer;
  return s;
}

}  // namespace plataforma
