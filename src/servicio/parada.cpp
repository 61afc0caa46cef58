/*
 * Turns SIGTERM and SIGINT into a stop request on a std::stop_source, and SIGHUP into a log line.
 * The handlers only set an atomic flag or write a byte to a pipe; a detached thread reads the
 * bytes and does what a handler must not, such as locking and logging. InstallStopHandlers has to
 * run before VigilarSenales, whose thread checks for the pipe once, at its start.
 */
#include "servicio/parada.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "plataforma/log.hpp"

namespace servicio {

namespace {

constexpr char kParar = 'T';
constexpr char kRecargar = 'H';

std::atomic<bool> paradaPedida{false};
int avisos[2] = {-1, -1};  // the handlers write one byte a signal; the watcher reads them

void avisar(char c) {
  if (avisos[1] < 0) return;
  [[maybe_unused]] auto n = ::write(avisos[1], &c, 1);
}

extern "C" void alPedirParada(int sig) {
  // exchange returns the old value, so the first signal passes and a second one, SIGTERM or SIGINT
  // alike, ends the process here: SIGTERM (15) gives status 143. _exit may be called in a handler;
  // exit may not.
  if (paradaPedida.exchange(true)) _exit(128 + sig);  // second signal: no more waiting
  avisar(kParar);
}

extern "C" void alRecibirSighup(int) { avisar(kRecargar); }

}  // namespace

void InstallStopHandlers() {
  if (avisos[0] < 0 && ::pipe2(avisos, O_CLOEXEC) != 0) avisos[0] = avisos[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = alPedirParada;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  struct sigaction hup {};
  hup.sa_handler = alRecibirSighup;
  sigemptyset(&hup.sa_mask);
  hup.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &hup, nullptr);
  // A peer closing a socket mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

void VigilarSenales(std::stop_source fuente) {
  std::thread([fuente]() mutable {
    if (avisos[0] < 0) {  // no pipe: the flag alone tells
      while (!paradaPedida.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      fuente.request_stop();
      return;
    }
    for (;;) {
      char c = 0;
      const auto n = ::read(avisos[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (c == kParar) {
        fuente.request_stop();
      } else if (c == kRecargar) {
        plataforma::Logf("Señal SIGHUP recibida: flespi-ingest no tiene nada que recargar y sigue funcionando");
      }
    }
  }).detach();
}

bool Dormir(std::stop_token parada, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so a spurious wakeup does not shorten the sleep: only the elapsed
  // time or a stop request ends it.
  cv.wait_for(lock, parada, d, [] { return false; });
  return !parada.stop_requested();
}

}  // namespace servicio
