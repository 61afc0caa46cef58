// Notifications to the service manager (systemd's sd_notify protocol): readiness, status text, watchdog
// keep-alives and stopping. Outside systemd (no NOTIFY_SOCKET in the environment) every call does nothing.
// This file only carries messages; what to say and when is decided by servicio/supervision.
// A notification is built here and only here, from assignments whose values are text: whatever a value
// holds (a database's error message, a table's name), it stays inside its own assignment.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace plataforma {

// One line of a notification: `nombre` is one of the protocol's names (READY, STATUS, ...), a constant of
// ours; `valor` may come from anywhere.
struct Asignacion {
  std::string_view nombre;
  std::string valor;
};

// True when the process runs under a service manager that listens for notifications. Read once, on the
// first call: the environment must be complete by then (after .env, before any thread starts).
bool GestorDeServiciosPresente();

// The notification's text: "NOMBRE=valor" lines in order, each value with its line breaks, other control
// characters (C0, DEL and C1), bytes that are not UTF-8 and backslashes written as escapes (\n, \r, \t,
// \\, \xHH for a byte, \u00HH for a C1 character). A value thus never ends its line, so it cannot add an
// assignment of its own, and the manager, which drops a status that is not UTF-8, always takes it.
std::string MensajeDeNotificacion(std::span<const Asignacion> asignaciones);

// Sends one notification with these assignments. Failures are not reported: a manager that cannot be told
// anything cannot be told about that either.
void NotificarGestor(std::span<const Asignacion> asignaciones);
inline void NotificarGestor(std::initializer_list<Asignacion> asignaciones) {
  NotificarGestor(std::span<const Asignacion>(asignaciones.begin(), asignaciones.size()));
}

}  // namespace plataforma
