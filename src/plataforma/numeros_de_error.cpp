// The one table of error numbers. Numbers 1000 to 1999 and above 3000 are the server's, 2000 to 2999 the
// client library's; 0 is an error of our own making, found while binding or reading a value.
#include "plataforma/numeros_de_error.hpp"

#include <algorithm>
#include <array>

namespace plataforma {

namespace {

constexpr unsigned kTablaInexistente = 1146;

// What to check when the server refuses every write. 1030 (the storage engine's error) is left out: it may
// be a full disk, but also a fault of one table or row, which must never stop every pass.
constexpr std::string_view kRevisarSoloLectura =
    "el servidor es de solo lectura: revise read_only (¿una réplica tras un failover?)";
constexpr std::string_view kRevisarNodo = "el nodo del clúster no está listo: revise wsrep_ready y el estado del clúster";
constexpr std::string_view kRevisarDisco = "el servidor no tiene espacio: revise el disco de sus datos";

constexpr std::array kCausas = {
    // Our own checks of a value before it is sent or after it is read: a time outside the years 1 to
    // 9999, a NULL json_data, an id that is not an integer.
    CausaConocida{0, CausaFallo::Fila, "value refused by the client layer"},
    // The table name made from the row's ident.
    CausaConocida{1059, CausaFallo::Fila, "ER_TOO_LONG_IDENT"},
    CausaConocida{1103, CausaFallo::Fila, "ER_WRONG_TABLE_NAME"},
    // The row's values.
    CausaConocida{1048, CausaFallo::Fila, "ER_BAD_NULL_ERROR"},
    CausaConocida{1153, CausaFallo::Fila, "ER_NET_PACKET_TOO_LARGE"},
    CausaConocida{1264, CausaFallo::Fila, "ER_WARN_DATA_OUT_OF_RANGE"},
    CausaConocida{1265, CausaFallo::Fila, "WARN_DATA_TRUNCATED"},
    CausaConocida{1292, CausaFallo::Fila, "ER_TRUNCATED_WRONG_VALUE"},
    CausaConocida{1301, CausaFallo::Fila, "ER_WARN_ALLOWED_PACKET_OVERFLOWED"},
    CausaConocida{1366, CausaFallo::Fila, "ER_TRUNCATED_WRONG_VALUE_FOR_FIELD"},
    CausaConocida{1367, CausaFallo::Fila, "ER_ILLEGAL_VALUE_FOR_TYPE"},
    CausaConocida{1406, CausaFallo::Fila, "ER_DATA_TOO_LONG"},
    CausaConocida{1690, CausaFallo::Fila, "ER_DATA_OUT_OF_RANGE"},
    CausaConocida{2020, CausaFallo::Fila, "CR_NET_PACKET_TOO_LARGE"},
    // Contention between transactions.
    CausaConocida{1205, CausaFallo::Conflicto, "ER_LOCK_WAIT_TIMEOUT"},
    CausaConocida{1213, CausaFallo::Conflicto, "ER_LOCK_DEADLOCK"},
    // The server's state, load, rights or schema: every row fails alike while it lasts, so these must
    // never become a row's own however often they repeat. Those that only say the server could not answer
    // now (its load, a connection, a cluster node) are Pasajera; those that waiting does not mend (a full
    // disk, a missing table, a privilege, a read-only server) are Ajena.
    CausaConocida{1015, CausaFallo::Ajena, "ER_CANT_LOCK"},
    CausaConocida{1016, CausaFallo::Ajena, "ER_CANT_OPEN_FILE"},
    CausaConocida{.code = 1021, .causa = CausaFallo::Ajena, .que = "ER_DISK_FULL",
                  .rechazoDelServidor = kRevisarDisco},
    CausaConocida{1030, CausaFallo::Ajena, "ER_GET_ERRNO (the storage engine's error, such as a full disk)"},
    CausaConocida{1036, CausaFallo::Ajena, "ER_OPEN_AS_READONLY"},
    CausaConocida{1037, CausaFallo::Pasajera, "ER_OUTOFMEMORY"},
    CausaConocida{1038, CausaFallo::Pasajera, "ER_OUT_OF_SORTMEMORY"},
    CausaConocida{1040, CausaFallo::Pasajera, "ER_CON_COUNT_ERROR"},
    CausaConocida{1041, CausaFallo::Pasajera, "ER_OUT_OF_RESOURCES"},
    CausaConocida{.code = 1044, .causa = CausaFallo::Ajena, .que = "ER_DBACCESS_DENIED_ERROR",
                  .revisar = Ajuste::Usuario | Ajuste::Base, .faltaPrivilegio = true},
    CausaConocida{.code = 1045, .causa = CausaFallo::Ajena, .que = "ER_ACCESS_DENIED_ERROR",
                  .revisar = Ajuste::Usuario | Ajuste::Clave},
    CausaConocida{.code = 1047, .causa = CausaFallo::Pasajera, .que = "ER_UNKNOWN_COM_ERROR (a cluster node not ready)",
                  .rechazoDelServidor = kRevisarNodo},
    CausaConocida{1053, CausaFallo::Pasajera, "ER_SERVER_SHUTDOWN", false, true},
    CausaConocida{.code = 1046, .causa = CausaFallo::Ajena, .que = "ER_NO_DB_ERROR",
                  .revisarEnLaCola = static_cast<uint8_t>(Ajuste::Base)},
    CausaConocida{.code = 1049, .causa = CausaFallo::Ajena, .que = "ER_BAD_DB_ERROR",
                  .revisar = static_cast<uint8_t>(Ajuste::Base)},
    CausaConocida{.code = 1054, .causa = CausaFallo::Ajena, .que = "ER_BAD_FIELD_ERROR (a table of another layout)",
                  .deLaTablaDelDispositivo = true},
    // An ALTER of the history tables' upgrade that another run's ALTER overtook.
    CausaConocida{.code = 1061, .causa = CausaFallo::Ajena, .que = "ER_DUP_KEYNAME", .claveCambiada = true},
    CausaConocida{.code = 1091, .causa = CausaFallo::Ajena, .que = "ER_CANT_DROP_FIELD_OR_KEY", .claveCambiada = true},
    CausaConocida{.code = 1114, .causa = CausaFallo::Ajena, .que = "ER_RECORD_FILE_FULL",
                  .rechazoDelServidor = kRevisarDisco},
    CausaConocida{.code = 1142, .causa = CausaFallo::Ajena, .que = "ER_TABLEACCESS_DENIED_ERROR", .faltaPrivilegio = true,
                  .revisarEnLaCola = static_cast<uint8_t>(Ajuste::Usuario)},
    CausaConocida{.code = 1143, .causa = CausaFallo::Ajena, .que = "ER_COLUMNACCESS_DENIED_ERROR", .faltaPrivilegio = true},
    CausaConocida{.code = kTablaInexistente, .causa = CausaFallo::Ajena, .que = "ER_NO_SUCH_TABLE",
                  .revisarEnLaCola = Ajuste::Cola | Ajuste::Base},
    CausaConocida{1152, CausaFallo::Pasajera, "ER_ABORTING_CONNECTION"},
    CausaConocida{1158, CausaFallo::Pasajera, "ER_NET_READ_ERROR"},
    CausaConocida{1159, CausaFallo::Pasajera, "ER_NET_READ_INTERRUPTED"},
    CausaConocida{1160, CausaFallo::Pasajera, "ER_NET_ERROR_ON_WRITE"},
    CausaConocida{1161, CausaFallo::Pasajera, "ER_NET_WRITE_INTERRUPTED"},
    CausaConocida{1180, CausaFallo::Pasajera, "ER_ERROR_DURING_COMMIT (a cluster node outside the primary component)"},
    CausaConocida{1181, CausaFallo::Ajena, "ER_ERROR_DURING_ROLLBACK"},
    CausaConocida{1203, CausaFallo::Pasajera, "ER_TOO_MANY_USER_CONNECTIONS"},
    CausaConocida{1226, CausaFallo::Pasajera, "ER_USER_LIMIT_REACHED"},
    CausaConocida{.code = 1227, .causa = CausaFallo::Ajena, .que = "ER_SPECIFIC_ACCESS_DENIED_ERROR", .faltaPrivilegio = true},
    CausaConocida{.code = 1290, .causa = CausaFallo::Ajena, .que = "ER_OPTION_PREVENTS_STATEMENT (read-only)",
                  .rechazoDelServidor = kRevisarSoloLectura},
    CausaConocida{1317, CausaFallo::Pasajera, "ER_QUERY_INTERRUPTED"},
    // An account that logs in by another means (unix_socket) asked for with a password.
    CausaConocida{.code = 1698, .causa = CausaFallo::Ajena, .que = "ER_ACCESS_DENIED_NO_PASSWORD_ERROR",
                  .revisar = Ajuste::Usuario | Ajuste::Clave},
    CausaConocida{.code = 1836, .causa = CausaFallo::Ajena, .que = "ER_READ_ONLY_MODE",
                  .rechazoDelServidor = kRevisarSoloLectura},
    CausaConocida{1927, CausaFallo::Pasajera, "ER_CONNECTION_KILLED", false, true},
    CausaConocida{1969, CausaFallo::Pasajera, "ER_STATEMENT_TIMEOUT (ended by the server within the read time-out)"},
    // The client library's: listed so that the test pins them down; any of its numbers not listed is
    // treated the same way.
    // Refused, unreachable or unknown at connect time: the server may be down, or the address wrong. Either
    // passes by itself or needs the settings; the connection's line names both the address and the
    // variables.
    CausaConocida{.code = 2002, .causa = CausaFallo::Pasajera, .que = "CR_CONNECTION_ERROR",
                  .revisar = Ajuste::Host | Ajuste::Puerto},
    CausaConocida{.code = 2003, .causa = CausaFallo::Pasajera, .que = "CR_CONN_HOST_ERROR",
                  .revisar = Ajuste::Host | Ajuste::Puerto},
    CausaConocida{.code = 2005, .causa = CausaFallo::Pasajera, .que = "CR_UNKNOWN_HOST",
                  .revisar = static_cast<uint8_t>(Ajuste::Host)},
    CausaConocida{2006, CausaFallo::Pasajera, "CR_SERVER_GONE_ERROR", true},
    // At connect time: something answered on the port that did not finish the handshake.
    CausaConocida{.code = 2013, .causa = CausaFallo::Pasajera, .que = "CR_SERVER_LOST", .respuestaPerdida = true,
                  .revisar = Ajuste::Host | Ajuste::Puerto},
    CausaConocida{.code = 2026, .causa = CausaFallo::Pasajera, .que = "CR_SSL_CONNECTION_ERROR", .tls = true},
    CausaConocida{4031, CausaFallo::Pasajera, "ER_CLIENT_INTERACTION_TIMEOUT"},
};

}  // namespace

std::span<const CausaConocida> CausasConocidas() { return kCausas; }

namespace {

const CausaConocida* buscar(unsigned code) {
  auto it = std::ranges::find(kCausas, code, &CausaConocida::code);
  return it == kCausas.end() ? nullptr : &*it;
}

}  // namespace

CausaFallo ClasificarError(const Error& e, Ambito ambito) {
  // A broken or closed connection says so in its kind, whatever its number; a missing row is no failure.
  if (e.kind == ErrorKind::BadConnection || e.kind == ErrorKind::Closed) {
    return CausaFallo::Pasajera;
  }
  if (e.kind == ErrorKind::NoRows) return CausaFallo::Ajena;
  auto it = std::ranges::find(kCausas, e.code, &CausaConocida::code);
  if (it != kCausas.end()) {
    if (ambito == Ambito::TablaDelDispositivo && it->deLaTablaDelDispositivo) return CausaFallo::Fila;
    return it->causa;
  }
  const bool delCliente = e.code >= 2000 && e.code <= 2999;
  return delCliente ? CausaFallo::Pasajera : CausaFallo::Desconocida;
}

}  // namespace plataforma

namespace plataforma {

bool EsConflictoReintentable(const Error& e) {
  const CausaConocida* c = buscar(e.code);
  return c != nullptr && c->causa == CausaFallo::Conflicto;
}

bool RespuestaPerdida(const Error& e) {
  // A broken connection found before the statement was sent is BadConnection: nothing reached the server.
  if (e.kind == ErrorKind::BadConnection) return false;
  const CausaConocida* c = buscar(e.code);
  return c != nullptr && c->respuestaPerdida;
}

bool DelCliente(unsigned code) { return code >= 2000 && code <= 2999; }

bool TablaInexistente(const Error& e) { return e.kind != ErrorKind::NoRows && e.code == kTablaInexistente; }

bool SesionTerminada(unsigned code) {
  if (DelCliente(code)) return true;
  const CausaConocida* c = buscar(code);
  return c != nullptr && c->sesionTerminada;
}

namespace {

std::vector<Ajuste> ajustesDe(uint8_t bits) {
  std::vector<Ajuste> out;
  for (Ajuste a : {Ajuste::Cola, Ajuste::Host, Ajuste::Puerto, Ajuste::Usuario, Ajuste::Clave, Ajuste::Base}) {
    if ((bits & static_cast<uint8_t>(a)) != 0) out.push_back(a);
  }
  return out;
}

}  // namespace

std::vector<Ajuste> AjustesSenalados(unsigned code) {
  const CausaConocida* c = buscar(code);
  return c == nullptr ? std::vector<Ajuste>{} : ajustesDe(c->revisar);
}

std::vector<Ajuste> AjustesSenaladosEnLaCola(unsigned code) {
  const CausaConocida* c = buscar(code);
  return c == nullptr ? std::vector<Ajuste>{} : ajustesDe(c->revisarEnLaCola);
}

std::string_view RechazoDelServidor(const Error& e) {
  if (e.kind == ErrorKind::BadConnection || e.kind == ErrorKind::Closed || e.kind == ErrorKind::NoRows) return {};
  const CausaConocida* c = buscar(e.code);
  return c == nullptr ? std::string_view() : c->rechazoDelServidor;
}

bool FaltaPrivilegio(const Error& e) {
  const CausaConocida* c = buscar(e.code);
  return c != nullptr && c->faltaPrivilegio;
}

bool FalloDeTls(const Error& e) {
  const CausaConocida* c = buscar(e.code);
  return c != nullptr && c->tls;
}

bool ClaveCambiadaPorOtro(const Error& e) {
  const CausaConocida* c = buscar(e.code);
  return c != nullptr && c->claveCambiada;
}

}  // namespace plataforma
