// A unit of a batch: the queue rows of the devices that the database could take for one (they share a
// last-position row and a report key: reparto_grupos.hpp), in queue order, and their records once built.
// A unit runs on one worker, its records one after the other, so that what the database takes for one
// device is written in queue order whichever way the batch runs.
#pragma once

#include <cstddef>
#include <vector>

#include "servicio/estado.hpp"
#include "servicio/registro.hpp"

namespace servicio {

struct Unidad {
  std::vector<QueuedRecord*> filas;  // in id order
  std::vector<Registro> registros;   // built for every row of `filas`, or for none yet
  size_t grupos = 0;                 // device groups (exact idents) in it
};

// The batch's units: its device groups shared out by reparto_grupos, each unit's rows merged in id order.
std::vector<Unidad> UnidadesDe(Grouped& grouped);

}  // namespace servicio
