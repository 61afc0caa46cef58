// What the service tells systemd while it runs: ready once configured, a status line an operator reads in
// `systemctl status`, watchdog keep-alives only while the poll loop really makes passes or its workers end
// records (a statement that hangs stops them, and systemd restarts the service), and stopping. Outside
// systemd nothing is sent.
// Each call is one line at its place in start-up or in the poll loop.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "plataforma/error.hpp"
#include "servicio/configuracion.hpp"

namespace servicio {

// Problems found in the configuration at start-up: from here on every status names the first of them,
// with how many more the log holds, until the process ends.
void AvisarProblemasDeConfiguracion(const std::vector<std::string>& problemas);

// Configuration is loaded and connecting begins: READY=1. From here on a stop requested on `parada` is
// announced at once with STOPPING=1, even while a record is still in flight.
void AvisarListo(std::stop_token parada);

// The run is over: STOPPING=1 if the stop watcher has not sent it yet (the process may end before that
// thread is scheduled again).
void AvisarDetenido();

// A connection attempt of start-up is about to begin.
void AvisarConectando(const DBConfig& cfg);

// The pause before the next attempt on a database that did not answer: the status names the database and
// the error, and the watchdog is kept alive through the pause. Returns false when a stop was requested on
// `parada` meanwhile.
bool EsperarBD(std::stop_token parada, const DBConfig& cfg, const plataforma::Error& error,
               std::chrono::milliseconds pausa);

// Any other pause of a loop that is working as it should (waiting for its turn, for instance): `estado`
// becomes the status, and the watchdog is kept alive through the pause. Returns false when a stop was
// requested on `parada` meanwhile.
bool EsperarVigilado(std::stop_token parada, const std::string& estado, std::chrono::milliseconds pausa);

// A pass of the poll loop has ended: a watchdog keep-alive, and the status says whether the queue is being
// drained or is idle.
void AvisarPasada(const std::string& cola, bool huboTrabajo);

// A record has ended, however it ended, on any worker: a watchdog keep-alive. Every statement has its
// time-outs, so a pass of many slow records still sends keep-alives, and the watchdog's interval need only
// outlast one record (flespi-ingest.service says by how much).
void AvisarRegistro();

}  // namespace servicio
