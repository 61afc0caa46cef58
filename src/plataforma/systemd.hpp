// Notifications to the service manager (systemd's sd_notify protocol): readiness, status text, watchdog
// keep-alives and stopping. Outside systemd (no NOTIFY_SOCKET in the environment) every call does nothing.
// This file only carries messages; what to say and when is decided by servicio/supervision.
#pragma once

#include <string_view>

namespace plataforma {

// True when the process runs under a service manager that listens for notifications. Read once, on the
// first call: the environment must be complete by then (after .env, before any thread starts).
bool GestorDeServiciosPresente();

// Sends one notification: newline-separated assignments such as "READY=1\nSTATUS=...". Failures are not
// reported: a manager that cannot be told anything cannot be told about that either.
void NotificarGestor(std::string_view asignaciones);

}  // namespace plataforma
