// The record pipeline: a batch's device groups in; their messages stored, reported, alerted, flagged and
// counted. Each record goes through the same life whichever way the batch runs: the derived values, the
// lookups its decision asks round after round (the duplicate check, the stored message, the event, the
// integrating company, the alarm), then what the decision on their answers says (decision.hpp): a new
// message's last position, history row, report and alert; a stored message's missing last position, report
// and alert; or nothing but the deletion of its row. Then its closing step (cierre.hpp): flag or delete,
// counters, lines. A batch runs as sets when it can (por_conjuntos.hpp), and otherwise, or whenever a set
// fails, one record at a time (por_registro.hpp).
#pragma once

#include "servicio/estado.hpp"
#include "servicio/pasada.hpp"
#include "servicio/retenidas.hpp"

namespace servicio {

// How each record ends is reported to the batch's held-back rows, which decide whether its lines are news.
// Each record is decoded once; its text and decoding are let go after its closing step.
void ProcesarGrupos(const ContextoLote& lote, Pasada& pasada, FilasRetenidas& retenidas, Grouped& grouped);

}  // namespace servicio
