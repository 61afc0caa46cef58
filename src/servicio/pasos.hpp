// The steps of one record, shared by the two ways a batch is written: record by record
// (registro_a_registro.cpp), and as sets (conjunto.cpp), which hands a batch to the former when a set
// fails. Each step is one function; which failure skips which later step is decided in the record-by-record
// pipeline, and the sets reproduce its outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/eventos.hpp"
#include "helper/ultima_posicion.hpp"
#include "plataforma/db.hpp"
#include "procesadores/alertas.hpp"
#include "procesadores/integracion.hpp"
#include "servicio/estado.hpp"
#include "servicio/pasada.hpp"
#include "servicio/pipeline.hpp"
#include "servicio/retenidas.hpp"
#include "servicio/trabajadores.hpp"

namespace servicio {

// The duplicate check: a row when the message's number is in the device's history (its table's name
// in place of {}).
inline constexpr std::string_view kDuplicateCheck = "SELECT 1 FROM {} WHERE Reporte_NroMensaje = ? LIMIT 1";
// The queue's flag of stored rows, and the deletion of duplicates' rows: the queue table's name, then the
// ids (integers this service read from the queue).
inline constexpr std::string_view kBatchUpdate = "UPDATE {} SET proceso_parseado = 1 WHERE id IN ({})";
inline constexpr std::string_view kDuplicatesDelete = "DELETE FROM {} WHERE id IN ({})";

// Everything one record's steps need, so that each step is one call with the record's context.
struct Contexto {
  const std::string& srcTable;
  const std::string& dstTable;
  Conexiones& conns;
  const DBConfig& alertaCfg;
  Pasada& pasada;
  FilasRetenidas& retenidas;
  const AjustesPipeline& ajustes;
};

// What a batch's steps share: the same for every device group.
struct ContextoLote {
  const std::string& srcTable;
  Conexiones& conns;
  const DBConfig& alertaCfg;
  Pasada& pasada;
  FilasRetenidas& retenidas;
  const AjustesPipeline& ajustes;
  Trabajadores* grupos = nullptr;  // the device groups' threads, when the caller keeps them

  Contexto Para(const std::string& dstTable) const {
    return Contexto{srcTable, dstTable, conns, alertaCfg, pasada, retenidas, ajustes};
  }
};

// What the record's writes depend on, looked up before the first of them. The lines a lookup logs are
// held until its step runs, so that the log shows them where the step's lines always were, and not at all
// for a record that stops before that step.
struct Consultas {
  helper::Evento evento;
  std::optional<std::string> empresa;  // the integrating company, when the device has one
  bool alarma = false;                 // the device's configuration marks the event as an alarm
  std::vector<std::string> lineasEmpresa;  // the company lookup's lines, for the report step
  std::vector<std::string> lineasAlarma;   // the alarm lookup's lines, for the alert step
};

// The lines a step held, written now.
void escribirLineas(const std::vector<std::string>& lineas);

// The latest GPS time taken as a real fix: the host's clock plus the tolerance, in GPS time.
plataforma::TimeValue fechaGPSMaxima(const AjustesPipeline& ajustes);

// The last position of a message, as PutUltimaPosicion and PutUltimasPosiciones take it.
helper::UltimaPosicion ultimaPosicionDe(const QueuedRecord& rec, const helper::Evento& ev, const ValoresDerivados& v);

// The integration report and the alert of a message; `completo` is the alert's re-encoding.
procesadores::ReporteIntegracion reporteDe(const modelos::FlespiData& d, const Consultas& c, const ValoresDerivados& v,
                                           const std::string& rawJSON);
procesadores::Alerta alertaDe(const modelos::FlespiData& d, const Consultas& c, const ValoresDerivados& v,
                              std::string completo);

// The alert step of one record; true when it wrote the alert. `buscarAntes` when an earlier try may have
// written it.
plataforma::Result<bool> escribirAlerta(const Contexto& ctx, const QueuedRecord& rec, const Consultas& c,
                                        const ValoresDerivados& v, bool buscarAntes);
// Whether a report or alert step failed in a way that a later pass can mend.
bool quedaPendiente(const plataforma::Result<bool>& paso);

// A device group's history table, made (once per process) before its records' steps. When it cannot be,
// every row of the group ends that way, and false is returned.
bool asegurarTabla(const std::string& dstTable, const std::vector<QueuedRecord>& records, Conexiones& conns,
                   FilasRetenidas& retenidas);

// The record's text decoded, once, for every step after; an undecodable row is held back. Releasing lets
// go of everything of the record but its id.
bool decodificar(QueuedRecord& rec, FilasRetenidas& retenidas);
void soltar(QueuedRecord& rec);

// The groups `indices` of the batch record by record, on up to DEVICE_WORKERS threads, each device's
// records in order on one of them.
void ProcesarPorRegistros(const ContextoLote& lote, Grouped& grouped, const std::vector<size_t>& indices);

}  // namespace servicio
