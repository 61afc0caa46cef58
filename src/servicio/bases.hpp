// Where a batch's statements run, by the place a lookup names (decision.hpp's Base): the source, the
// destination and the alert databases, and the destination's history tables through the catalogue of them,
// so that a statement that finds a table missing tells it. Both ways of running a batch run what they are
// asked here; a transaction's statements on history tables go through SentenciasHistorico alike.
#pragma once

#include "helper/tablas_historico.hpp"
#include "plataforma/db.hpp"
#include "servicio/decision.hpp"
#include "servicio/estado.hpp"

namespace servicio {

class Bases {
 public:
  explicit Bases(const ContextoLote& lote)
      : conns_(lote.conns), historicos_(*lote.conns.dstDB, lote.tablas) {}

  plataforma::Sentencias& operator[](Base base) {
    switch (base) {
      case Base::Origen: return *conns_.srcDB;
      case Base::Historicos: return historicos_;
      case Base::Destino: return *conns_.dstDB;
      case Base::Alerta: return *conns_.alertaDB;
    }
    return *conns_.dstDB;
  }

 private:
  Conexiones& conns_;
  helper::SentenciasHistorico historicos_;
};

}  // namespace servicio
