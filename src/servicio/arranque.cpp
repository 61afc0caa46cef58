#include "servicio/arranque.hpp"

namespace servicio {

int Run() { return 0; }

}  // namespace servicio
