// The one writer of a record's log lines. Every line a record's steps give is made here from the record
// (its answers, its decision and what its steps did), in the order the steps run and with the texts the
// service has always written; whether they are written at all is the backoff's decision, taken by the
// closing step.
#pragma once

#include <string>
#include <vector>

#include "plataforma/error.hpp"
#include "plataforma/log.hpp"
#include "servicio/registro.hpp"

namespace servicio {

struct Linea {
  // Its syslog priority; an information line is left out of a quiet log.
  plataforma::Prioridad prioridad = plataforma::Prioridad::Error;
  std::string texto;
};

// The record's lines. A record stopped by its history table's failure has none of its own: that table's
// lines (LineasDeTabla) are written once for all its rows.
std::vector<Linea> LineasDe(const Registro& r);

// A history table that could not be made.
std::vector<Linea> LineasDeTabla(const std::string& dstTable, const plataforma::Error& error);

// A failed flag update.
Linea LineaDeMarcado(const plataforma::Error& error);

void EscribirLineas(const std::vector<Linea>& lineas);

}  // namespace servicio
