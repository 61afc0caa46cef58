// The command line. The service itself takes no argument; "--version" and "--help" print and exit, and
// anything else is refused with status 2 before anything starts.
#pragma once

#include <optional>

namespace servicio {

// Handles the arguments; returns the exit status when the process must end here, nothing when the service
// is to start.
std::optional<int> AtenderLineaDeComandos(int argc, char** argv);

}  // namespace servicio
