// Realistic queue traffic for reliability tests and tools: messages of D devices, each device with its own
// advancing record number and position time, in a seeded random interleaving; bulk insertion into the
// queue; and the check that a set of messages sits in the history tables (or any table) exactly once each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plataforma/db.hpp"

namespace testsupport {

struct MensajeGenerado {
  std::string ident;
  int64_t seqnum = 0;
  std::string reportCode;
  std::string json;
};

struct OpcionesGenerador {
  std::string prefijo = "dev";  // devices are named prefijo-0 ... prefijo-(D-1)
  int dispositivos = 50;
  uint32_t semilla = 1;
  int64_t primerTimestamp = 1700000000;
  // The report code of a device's message; "PER" (a periodic position) when not given.
  std::function<std::string(int dispositivo, int64_t seqnum)> codigo;
};

class GeneradorMensajes {
 public:
  explicit GeneradorMensajes(OpcionesGenerador opciones);
  std::string Ident(int dispositivo) const;
  // The next message of a randomly chosen device: its record number one higher, its time 30 s later.
  MensajeGenerado Siguiente();
  std::vector<MensajeGenerado> Generar(size_t n);

 private:
  OpcionesGenerador op_;
  std::mt19937 rng_;
  std::vector<int64_t> seq_;
};

// Inserts the texts into the queue table (unprocessed) with multi-row statements of `porSentencia` rows,
// every text a bound parameter.
void EncolarVarios(const plataforma::DB& src, const std::vector<std::string>& jsons, size_t porSentencia = 500,
                   const std::string& tabla = "flespi_1");
std::vector<std::string> Textos(const std::vector<MensajeGenerado>& mensajes);

// What is wrong between `mensajes` and the history tables of their devices: a message missing, a record
// number stored twice, or a stored number that was never sent. Empty when every message is there once.
std::vector<std::string> DiferenciasConHistorico(const plataforma::DB& dst, const std::vector<MensajeGenerado>& mensajes);

// Rows of every history table of the given devices.
uint64_t FilasDeHistorico(const plataforma::DB& dst, const std::vector<std::string>& idents);

// How many times each message (device, record number) is in the rows of `sql`, whose first two columns name
// it: a table's reports or alerts, say.
using CuentaMensajes = std::map<std::pair<std::string, int64_t>, int>;
CuentaMensajes ContarMensajes(const plataforma::DB& db, const std::string& sql);

// A fleet for the drills: report code PAN is event 9, an alarm of every device of `gen`, and the first of
// every three devices belongs to an integrating company ("EMP-" and its ident).
struct Flota {
  std::set<std::string> integradores;
  // What the drill must end with: one report per message of an integrating device, one alert per message
  // of code PAN.
  CuentaMensajes Informes(const std::vector<MensajeGenerado>& mensajes) const;
  static CuentaMensajes Alertas(const std::vector<MensajeGenerado>& mensajes);
};
Flota ConfigurarFlota(const GeneradorMensajes& gen, int dispositivos, const plataforma::DB& src,
                      const plataforma::DB& alerta);

}  // namespace testsupport
