// The one table of error numbers, and every question asked of a failed statement's number: whether the
// queue row is at fault, whether the statement may be run again at once, whether its reply may have been
// lost after the server carried it out, whether the session is over, which connection settings a failed
// connection points at, and whether a right is missing. The pool, the retries, the backoff of failing
// rows, the connection's hints and the operator's commands all ask here; nothing else interprets an error
// number.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "plataforma/error.hpp"

namespace plataforma {

enum class CausaFallo {
  Fila,       // the row's own content: its values, or a table name taken from it; it fails the same way again
  Conflicto,  // a deadlock or a lock wait that ran out: the same statement may succeed if run again at once
  Pasajera,   // the server could not answer now: a lost or refused connection, a lost reply, its load or a
              // cluster node not ready; says nothing about the row, and passes by itself
  Ajena,      // the schema, a privilege, a setting, the server's disk: says nothing about the row, and does
              // not pass by waiting
  Desconocida,  // a server's error number not in the table: the row's own only if it keeps failing so
};

// A connection setting, as every role has it; a failed connection may point at some of them.
enum class Ajuste : uint8_t {
  Host = 1,
  Puerto = 2,
  Usuario = 4,
  Clave = 8,
  Base = 16,
  Cola = 32,  // the queue table's suffix
};
constexpr uint8_t operator|(Ajuste a, Ajuste b) { return static_cast<uint8_t>(a) | static_cast<uint8_t>(b); }

struct CausaConocida {
  unsigned code;
  CausaFallo causa;
  std::string_view que;           // the server's (or client library's) name for the error
  bool respuestaPerdida = false;  // the statement was sent and its reply never came: it may have been done
  bool sesionTerminada = false;   // the server's last word before it closed the session
  // Met while connecting: the settings (Ajuste bits) that are wrong or worth a look. Those with a host
  // or port also mean the address is worth showing.
  uint8_t revisar = 0;
  bool faltaPrivilegio = false;   // the account lacks a right: only a GRANT cures it
  bool tls = false;               // the TLS handshake or the check of the server's certificate failed
  bool claveCambiada = false;     // an ALTER met a key that another ALTER had just added or dropped
  // On a statement that names the device's own history table the error is the row's (Fila): that table
  // is named after the row's ident, so a table of another layout fails that device's rows alone.
  bool deLaTablaDelDispositivo = false;
  // Met by a statement on the queue table: the settings (Ajuste bits) that name it, or the account that
  // reads it, and are worth a look.
  uint8_t revisarEnLaCola = 0;
  // The server refuses every write (or every statement) while its state lasts, whatever the row: a
  // read-only server, a cluster node not ready, a full disk. Not empty: what the operator should check.
  std::string_view rechazoDelServidor;
};

// Where a failed statement ran: anywhere, or on the history table named after the row's device.
enum class Ambito { General, TablaDelDispositivo };

// The table itself, for tests and documentation. A server's number (1000 to 1999, 3000 and above) not in
// it is Desconocida; a client library's number (2000 to 2999) not in it is Pasajera, since the client
// library's failures are the connection's.
std::span<const CausaConocida> CausasConocidas();

CausaFallo ClasificarError(const Error& e, Ambito ambito = Ambito::General);

// The statement named a table that does not exist.
bool TablaInexistente(const Error& e);

// A deadlock or a cluster certification failure (1213) or a lock wait timeout (1205): the server rolled
// the statement back, so running it again cannot store anything twice.
bool EsConflictoReintentable(const Error& e);

// The connection broke after the statement was sent (lost connection, server gone): the server may have
// carried it out, and only a look at the data can tell.
bool RespuestaPerdida(const Error& e);

// A client library's number (2000 to 2999): the server was not reached, or not heard.
bool DelCliente(unsigned code);

// The session is over, and its connection is never used again: any client library's number, or the
// server's last word before it closed the session.
bool SesionTerminada(unsigned code);

// The settings a failed connection points at, in the order Host, Puerto, Usuario, Clave, Base; none for
// a failure that says nothing about them.
std::vector<Ajuste> AjustesSenalados(unsigned code);
// The settings a failed statement on the queue table points at.
std::vector<Ajuste> AjustesSenaladosEnLaCola(unsigned code);

// What the operator should check when the server refuses every write (or every statement) while its state
// lasts, whatever the row; empty for any other failure. One row cannot cause it, so a pass that meets it
// stops at once instead of failing row after row.
std::string_view RechazoDelServidor(const Error& e);

// The account lacks a right for what it asked (a table, a column, a database, an administrative right).
bool FaltaPrivilegio(const Error& e);

// The TLS handshake failed, or the server's certificate was refused.
bool FalloDeTls(const Error& e);

// An ALTER found a key already there, or already gone: another run changed it since it was looked at.
bool ClaveCambiadaPorOtro(const Error& e);

}  // namespace plataforma
