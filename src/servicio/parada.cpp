#include "servicio/parada.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace servicio {

namespace {
std::atomic<bool> stopRequested{false};
int wakeFds[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
  if (stopRequested.exchange(true)) _exit(128 + sig);  // second signal: no more waiting
  if (wakeFds[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wakeFds[1], &b, 1);
  }
}
}  // namespace

void InstallStopHandlers() {
  if (wakeFds[0] < 0 && ::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    wakeFds[0] = wakeFds[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A peer closing a socket mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return stopRequested.load(std::memory_order_relaxed); }

bool SleepUnlessStopped(std::chrono::milliseconds d) {
  if (StopRequested()) return false;
  if (wakeFds[0] < 0) {
    std::this_thread::sleep_for(d);
    return !StopRequested();
  }
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || StopRequested()) break;
    pollfd p{wakeFds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
  }
  return !StopRequested();
}

}  // namespace servicio
