// tcp-delay-proxy: a TCP proxy that holds every chunk of bytes for a fixed time in each direction, so that
// a database on loopback answers as one on another host would. Bytes keep their order; each direction
// buffers at most --max-buffer bytes (reading stops while it is full); at most --max-conns connections.
// Runs until SIGTERM/SIGINT or until its parent exits. Benchmarks only: it never runs in the service.
//
//   tcp-delay-proxy --listen 33091 --target 127.0.0.1:33090 --delay-us 250
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

struct Options {
  int listenPort = 0;
  std::string targetHost = "127.0.0.1";
  int targetPort = 0;
  std::chrono::microseconds delay{0};
  size_t maxBuffer = size_t{4} << 20;
  size_t maxConns = 256;
};

struct Chunk {
  Clock::time_point due;
  std::string bytes;
  size_t sent = 0;
};

// One direction of a connection: bytes read from `from`, written to `to` once due.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> pending;
  size_t buffered = 0;
  bool eof = false;       // `from` has no more to send
  bool shutDown = false;  // `to` was told so
};

struct Pair {
  Direction up;    // client to server
  Direction down;  // server to client
  bool dead = false;
};

void setNoDelayNonBlocking(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int connectTarget(const Options& o) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.targetPort));
  if (::inet_pton(AF_INET, o.targetHost.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  setNoDelayNonBlocking(fd);
  return fd;
}

// Reads what `d.from` has, stamped with the time it becomes due. False when the connection must end.
bool readInto(Direction& d, const Options& o) {
  char buf[65536];
  ssize_t n = ::read(d.from, buf, sizeof buf);
  if (n > 0) {
    d.pending.push_back(Chunk{Clock::now() + o.delay, std::string(buf, static_cast<size_t>(n)), 0});
    d.buffered += static_cast<size_t>(n);
    return true;
  }
  if (n == 0) {
    d.eof = true;
    return true;
  }
  return errno == EAGAIN || errno == EINTR;
}

// Writes every due chunk that `d.to` takes now. False when the connection must end.
bool writeDue(Direction& d, Clock::time_point now) {
  while (!d.pending.empty() && d.pending.front().due <= now) {
    Chunk& c = d.pending.front();
    ssize_t n = ::send(d.to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.sent += static_cast<size_t>(n);
    d.buffered -= static_cast<size_t>(n);
    if (c.sent < c.bytes.size()) return true;
    d.pending.pop_front();
  }
  if (d.eof && d.pending.empty() && !d.shutDown) {
    ::shutdown(d.to, SHUT_WR);
    d.shutDown = true;
  }
  return true;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") {
      o.listenPort = std::atoi(v.c_str());
    } else if (k == "--target") {
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return false;
      o.targetHost = v.substr(0, colon);
      o.targetPort = std::atoi(v.c_str() + colon + 1);
    } else if (k == "--delay-us") {
      o.delay = std::chrono::microseconds(std::atol(v.c_str()));
    } else if (k == "--max-buffer") {
      o.maxBuffer = static_cast<size_t>(std::atol(v.c_str()));
    } else if (k == "--max-conns") {
      o.maxConns = static_cast<size_t>(std::atol(v.c_str()));
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.listenPort > 0 && o.targetPort > 0 && o.delay.count() >= 0 && o.maxBuffer > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: tcp-delay-proxy --listen PORT --target HOST:PORT --delay-us N "
                 "[--max-buffer BYTES] [--max-conns N]\n  (N µs each way: a round trip takes 2N more)\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::prctl(PR_SET_TIMERSLACK, 1UL);  // wake when a chunk is due, not up to 50 µs later
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.listenPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0) {
    std::perror("tcp-delay-proxy: listen");
    return 1;
  }
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);

  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<pollfd> fds;
  std::vector<Direction*> readers;  // which direction reads each fd after the listener
  while (!stopping) {
    const auto now = Clock::now();
    fds.assign(1, pollfd{lfd, static_cast<short>(pairs.size() < o.maxConns ? POLLIN : 0), 0});
    readers.clear();
    auto earliest = Clock::time_point::max();
    for (auto& p : pairs) {
      for (Direction* d : {&p->up, &p->down}) {
        short ev = 0;
        if (!d->eof && d->buffered < o.maxBuffer) ev |= POLLIN;
        if (!d->pending.empty()) {
          if (d->pending.front().due <= now) {
            fds.push_back(pollfd{d->to, POLLOUT, 0});
            readers.push_back(nullptr);
          } else {
            earliest = std::min(earliest, d->pending.front().due);
          }
        }
        if (ev != 0) {
          fds.push_back(pollfd{d->from, ev, 0});
          readers.push_back(d);
        }
      }
    }
    timespec wait{1, 0};
    if (earliest != Clock::time_point::max()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest - now).count();
      wait.tv_sec = ns / 1000000000;
      wait.tv_nsec = ns % 1000000000;
    }
    if (::ppoll(fds.data(), fds.size(), &wait, nullptr) < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      for (int cfd; pairs.size() < o.maxConns && (cfd = ::accept(lfd, nullptr, nullptr)) >= 0;) {
        int sfd = connectTarget(o);
        if (sfd < 0) {
          ::close(cfd);
          continue;
        }
        setNoDelayNonBlocking(cfd);
        auto p = std::make_unique<Pair>();
        p->up.from = p->down.to = cfd;
        p->up.to = p->down.from = sfd;
        pairs.push_back(std::move(p));
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      Direction* d = readers[i - 1];
      if (d == nullptr || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      for (auto& p : pairs) {
        if (&p->up == d || &p->down == d) {
          if (!readInto(*d, o)) p->dead = true;
        }
      }
    }
    const auto after = Clock::now();
    for (auto& p : pairs) {
      if (!p->dead && (!writeDue(p->up, after) || !writeDue(p->down, after))) p->dead = true;
      // Both sides finished and everything delivered: the connection is over.
      if (p->up.shutDown && p->down.shutDown) p->dead = true;
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      if ((*it)->dead) {
        ::close((*it)->up.from);
        ::close((*it)->up.to);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : pairs) {
    ::close(p->up.from);
    ::close(p->up.to);
  }
  ::close(lfd);
  return 0;
}
