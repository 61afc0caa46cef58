// The state that start-up, the poll loop, the batch worker and the record pipeline share: the database
// handle cells, the queue rows of a batch grouped by device, and what every step of a batch works with.
// What a batch changes is not here: the pass (Pasada) and the held-back rows (FilasRetenidas) are handed to
// each step that changes them, as what they are.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helper/tablas_historico.hpp"
#include "plataforma/db.hpp"
#include "servicio/configuracion.hpp"

namespace servicio {

class Trabajadores;

// The handle cells. Only the poll loop replaces a handle, between passes, while no worker runs;
// workers read the cell at each use and keep no copy across passes.
struct Conexiones {
  plataforma::DB srcDB;
  plataforma::DB dstDB;
  plataforma::DB alertaDB;
};

// One queue row as the batch read it: its id, its text exactly as read, and the ident its text gives (the
// batch has checked that it decodes). The pipeline builds its record from it.
struct QueuedRecord {
  int64_t RecordID = 0;
  std::string RawJSON;
  std::string Ident;
};

// A batch by device ident, each device's records in read order; devices in the order first seen.
class Grouped {
 public:
  void Add(QueuedRecord rec) {
    auto [it, isNew] = index_.try_emplace(rec.Ident, groups_.size());
    if (isNew) groups_.emplace_back(rec.Ident, std::vector<QueuedRecord>{});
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

// What a batch is processed with: the same for every step and device group of the batch, and for every
// batch of the run.
struct ContextoLote {
  const std::string& srcTable;
  Conexiones& conns;
  // Which history tables exist: the destination's catalogue, read once for the run. Statements on history
  // tables run through it (helper::SentenciasHistorico), so that one finding a table missing tells it.
  helper::TablasHistorico& tablas;
  const DBConfig& alertaCfg;
  const AjustesPipeline& ajustes;
  Trabajadores* grupos = nullptr;  // the device groups' threads, when the caller keeps them
};

}  // namespace servicio
