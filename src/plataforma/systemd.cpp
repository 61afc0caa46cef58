// sd_notify of libsystemd, which does nothing when NOTIFY_SOCKET is unset; the presence check spares the
// service even that getenv on the paths that run ten times a second.
#include "plataforma/systemd.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace plataforma {

bool GestorDeServiciosPresente() {
  static const bool presente = [] {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
  }();
  return presente;
}

void NotificarGestor(std::string_view asignaciones) {
  if (!GestorDeServiciosPresente()) return;
  const std::string texto(asignaciones);
  (void)sd_notify(0, texto.c_str());
}

}  // namespace plataforma
