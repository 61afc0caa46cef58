// The queue table's statements, each with the queue table's name in place of its first "{}": what the batch
// worker reads (its pending ids, their lengths, their texts) and what the closing step writes (the flag of
// the stored rows, the deletion of the rows that leave the queue). Values are bound parameters; the ids
// spliced into the flag and the deletions are integers this service read from the queue.
#pragma once

#include <string_view>

namespace servicio {

// 1. The batch's pending ids, from the flag's index alone: a page of the batch's size, then, while every id
// met is held back, larger pages, so that stepping over thousands of held rows costs a few statements and
// a row behind them is met in the same pass. Where the rows held back are known to be all that is pending
// (FilasRetenidas::Saltos), the statement steps over those ranges itself, through the index, and sends
// none of their ids: the ranges are always kSaltos pairs of bound ids, those not needed naming nothing, so
// that the statement is one prepared statement.
inline constexpr std::string_view kPendientes =
    "SELECT id FROM {} WHERE proceso_parseado = 0 AND id > ?{} ORDER BY id LIMIT {}";
// 2. The lengths of those that are not held back, without their text.
inline constexpr std::string_view kLongitudes = "SELECT id, LENGTH(json_data) FROM {} WHERE id IN ({})";
// 3. The text of those within the limits. The length is asked again and the text only up to the limit,
// in case a row was rewritten in between.
inline constexpr std::string_view kTextos =
    "SELECT id, LENGTH(json_data), IF(LENGTH(json_data) <= ?, json_data, NULL) FROM {} WHERE id IN ({}) ORDER BY id";

// The queue's flag of stored rows, and the deletion of the rows that leave it: the queue table's name,
// then the ids (integers this service read from the queue).
inline constexpr std::string_view kMarcarProcesados = "UPDATE {} SET proceso_parseado = 1 WHERE id IN ({})";
inline constexpr std::string_view kBorrarUna = "DELETE FROM {} WHERE id = ?";
inline constexpr std::string_view kBorrarVarias = "DELETE FROM {} WHERE id IN ({})";

}  // namespace servicio
