// The state that start-up, the poll loop, the batch worker and the record pipeline share: the database
// handle cells, a pass's state, and a batch of decoded queue rows grouped by device.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "modelos/flespi_data.hpp"
#include "plataforma/db.hpp"
#include "servicio/configuracion.hpp"
#include "servicio/pasada.hpp"

namespace servicio {

// The handle cells. Only the poll loop replaces a handle, between passes, while no worker runs;
// workers read the cell at each use and keep no copy across passes.
struct Conexiones {
  plataforma::DB srcDB;
  plataforma::DB dstDB;
  plataforma::DB alertaDB;
};


// One queue row. The batch reads its text and checks it (Data holds only the ident then); the worker
// that processes it decodes it into Data and Entradas just before its steps and lets all go after them,
// so that a batch never holds more than one decoded record per worker.
struct QueuedRecord {
  int64_t RecordID = 0;
  modelos::FlespiData Data;
  std::string RawJSON;  // json_data exactly as read
  std::vector<modelos::EntradaDigital> Entradas;  // the message's digital inputs, as decoded
  bool decodificado = false;  // Data and Entradas hold the decoding
  bool legible = true;        // false once its decoding failed: the row is held back, nothing more is done
};

// A batch by device ident, each device's records in read order; devices in the order first seen.
class Grouped {
 public:
  void Add(QueuedRecord rec) {
    auto [it, isNew] = index_.try_emplace(rec.Data.Ident, groups_.size());
    if (isNew) groups_.emplace_back(rec.Data.Ident, std::vector<QueuedRecord>{});
    groups_[it->second].second.push_back(std::move(rec));
  }
  bool empty() const { return groups_.empty(); }
  size_t size() const { return groups_.size(); }
  const std::pair<std::string, std::vector<QueuedRecord>>& operator[](size_t i) const { return groups_[i]; }
  // A group's records, for the one worker that processes them.
  std::vector<QueuedRecord>& Records(size_t i) { return groups_[i].second; }
  auto begin() const { return groups_.begin(); }
  auto end() const { return groups_.end(); }

 private:
  std::vector<std::pair<std::string, std::vector<QueuedRecord>>> groups_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace servicio
