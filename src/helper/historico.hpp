// Per-device history tables LOG_<ident> in the destination database: created on demand with one fixed
// layout, one row appended per new message, and looked up by message number. Nothing here logs: every
// operation returns its failure. Table names only ever enter SQL as quoted identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "modelos/flespi_data.hpp"
#include "plataforma/consultas_en_conjunto.hpp"
#include "plataforma/db.hpp"
#include "plataforma/error.hpp"
#include "plataforma/value.hpp"

namespace helper {

// The duplicate check: a row when the message's number is in the device's history. The number is bound as
// the decimal text the history insert stores for it, so the VARCHAR column is compared with text: exact for
// every 64-bit value, and served by the table's nro_mensaje key.
inline constexpr std::string_view kConsultaNroMensaje = "SELECT 1 FROM {} WHERE Reporte_NroMensaje = ? LIMIT 1";
// The message stored under a number, as its history row holds it: what tells a resend of the same message
// (a record cut short after its history row) from another message that carries the same number, and what
// that record wrote (its event and GPS time), which is what a completion of it writes. The GPS time is read
// as seconds from 1970-01-01 00:00:00 of the column's own wall clock, so no time zone enters.
inline constexpr std::string_view kConsultaMensajeGuardado =
    "SELECT Reporte_Completo, Reporte_Evento, Reporte_EventoDescripcion, "
    "TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', Reporte_FechaGPS) FROM {} WHERE Reporte_NroMensaje = ? LIMIT 1";

// The two lookups for one table and message number.
plataforma::Consulta ConsultaNroMensaje(std::string_view tableName, int64_t nroMensaje);
plataforma::Consulta ConsultaMensajeGuardado(std::string_view tableName, int64_t nroMensaje);
// Whether the duplicate check's answer says the number is stored; its failure, other than no row, as is.
plataforma::Result<bool> LeerNroMensaje(const plataforma::Result<plataforma::Row>& fila);
// A message as its history row holds it. A NULL column reads as nothing (a NULL text holds no message).
struct MensajeGuardado {
  std::string completo;                        // Reporte_Completo
  std::optional<std::string> evento;           // Reporte_Evento
  std::optional<std::string> eventoTexto;      // Reporte_EventoDescripcion
  std::optional<plataforma::TimeValue> fechaGPS;  // Reporte_FechaGPS
};
// The stored message: nothing when no row holds the number; its failure, other than no row, as is.
plataforma::Result<std::optional<MensajeGuardado>> LeerMensajeGuardado(const plataforma::Result<plataforma::Row>& fila);

// A re-encoding as the history table stores it: its text column is utf8 (three bytes a character at most)
// and holds at most 65535 bytes, so the insert stores a four-byte character as '?' and cuts a longer text.
std::string ComoSeGuarda(std::string_view completo);
// Whether a history row's Reporte_Completo holds the message whose re-encoding is `completo`: as it is, or
// as the table stores it.
bool MismoMensaje(std::string_view guardado, std::string_view completo);

// The statement that makes a device's history table when it is missing, in the one layout every history
// table is made with (tools print it to make tables in bulk).
std::string SentenciaCrearTabla(std::string_view tableName);

// Makes sure the table exists, logging nothing; an existing table is left exactly as it is, whatever its
// layout. The statement's error is returned.
plataforma::Status CrearTablaSiNoExiste(plataforma::Sentencias& db, std::string_view tableName);
// One history row: the record's own fields and the values the pipeline adds to them.
struct FilaHistorico {
  const modelos::FlespiData& data;
  std::string_view eventNumber;
  std::string_view eventDescription;
  std::string_view direccion;
  std::string_view ignicion;
  double mileage = 0;
  double edadHoras = 0;
  plataforma::TimeValue fechaGPS;
  std::string_view completo;  // the record's re-encoding
};

// Many rows of one table as one insert (INSERT IGNORE: values that do not fit their columns are adjusted
// by the server instead of failing, and a number already in the table's unique key is not stored again);
// how many it stored: a row IGNORE drops is one whose message number the unique key already holds.
// Reporte_FechaServidor is always the server's NOW().
plataforma::Result<uint64_t> InsertarHistorico(plataforma::Sentencias& db, std::string_view tableName,
                                               std::span<const FilaHistorico> filas);

}  // namespace helper
