// The error table: which failures hold a queue row back (its own content), which may be run again at once,
// which only say that the server could not answer now, and which say nothing about the row but repeat.
#include "servicio/clasificacion.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using plataforma::Error;
using plataforma::ErrorKind;
using servicio::CausaFallo;
using servicio::ClasificarError;

TEST(Clasificacion, OnlyFailuresOfTheRowItselfHoldItBack) {
  struct Case {
    const char* what;
    Error error;
    CausaFallo want;
  };
  const Case cases[] = {
      {"time outside the years 1 to 9999", {ErrorKind::Generic, "time value out of range", 0}, CausaFallo::Fila},
      {"NULL json_data", {ErrorKind::NullValue, "converting NULL to string is unsupported", 0}, CausaFallo::Fila},
      {"table name refused", {ErrorKind::Generic, "Incorrect table name", 1103}, CausaFallo::Fila},
      {"table name too long", {ErrorKind::Generic, "Identifier name is too long", 1059}, CausaFallo::Fila},
      {"datetime refused", {ErrorKind::Generic, "Incorrect datetime value", 1292}, CausaFallo::Fila},
      {"string refused", {ErrorKind::Generic, "Incorrect string value", 1366}, CausaFallo::Fila},
      {"value too long", {ErrorKind::Generic, "Data too long", 1406}, CausaFallo::Fila},
      {"value out of range", {ErrorKind::Generic, "Out of range value", 1264}, CausaFallo::Fila},
      {"packet over the server's limit", {ErrorKind::Generic, "Got a packet bigger than", 1153}, CausaFallo::Fila},
      {"packet over the client's limit", {ErrorKind::Generic, "Got packet bigger than", 2020}, CausaFallo::Fila},
      {"deadlock", {ErrorKind::Generic, "Deadlock found", 1213}, CausaFallo::Conflicto},
      {"lock wait timeout", {ErrorKind::Generic, "Lock wait timeout exceeded", 1205}, CausaFallo::Conflicto},
      {"too many connections", {ErrorKind::Generic, "Too many connections", 1040}, CausaFallo::Pasajera},
      {"server gone", {ErrorKind::Generic, "MySQL server has gone away", 2006}, CausaFallo::Pasajera},
      {"server lost", {ErrorKind::Generic, "Lost connection to server", 2013}, CausaFallo::Pasajera},
      {"cannot connect", {ErrorKind::Generic, "Can't connect", 2002}, CausaFallo::Pasajera},
      {"cluster node not ready", {ErrorKind::Generic, "WSREP has not yet prepared node", 1047}, CausaFallo::Pasajera},
      {"cluster node outside the primary component", {ErrorKind::Generic, "Got error 6 during COMMIT", 1180},
       CausaFallo::Pasajera},
      {"connection lost, extended", {ErrorKind::Generic, "Lost connection to server at 'reading'", 2055},
       CausaFallo::Pasajera},
      {"idle connection ended by the server", {ErrorKind::Generic, "closed due to inactivity", 4031},
       CausaFallo::Pasajera},
      {"privilege denied", {ErrorKind::Generic, "INSERT command denied", 1142}, CausaFallo::Ajena},
      {"connection killed", {ErrorKind::Generic, "Connection was killed", 1927}, CausaFallo::Pasajera},
      {"statement ended by the server's time limit",
       {ErrorKind::Generic, "Query execution was interrupted (max_statement_time exceeded)", 1969},
       CausaFallo::Pasajera},
      {"server shutting down", {ErrorKind::Generic, "Server shutdown in progress", 1053}, CausaFallo::Pasajera},
      {"read-only node", {ErrorKind::Generic, "running with the --read-only option", 1290}, CausaFallo::Ajena},
      {"history table dropped", {ErrorKind::Generic, "Table doesn't exist", 1146}, CausaFallo::Ajena},
      {"history table of another layout", {ErrorKind::Generic, "Unknown column", 1054}, CausaFallo::Ajena},
      {"disk full", {ErrorKind::Generic, "Disk full", 1021}, CausaFallo::Ajena},
      {"storage engine error", {ErrorKind::Generic, "Got error 28 from storage engine", 1030}, CausaFallo::Ajena},
      {"read-only server", {ErrorKind::Generic, "running in read-only mode", 1836}, CausaFallo::Ajena},
      {"statement interrupted", {ErrorKind::Generic, "Query execution was interrupted", 1317}, CausaFallo::Pasajera},
      {"statement over its time limit", {ErrorKind::Generic, "Query execution was interrupted (max_statement_time exceeded)", 1969}, CausaFallo::Pasajera},
      {"a server's number nobody listed", {ErrorKind::Generic, "something new", 1999}, CausaFallo::Desconocida},
      {"a newer server's number nobody listed", {ErrorKind::Generic, "something newer", 4150}, CausaFallo::Desconocida},
      {"a client library's number nobody listed", {ErrorKind::Generic, "Malformed packet", 2027},
       CausaFallo::Pasajera},
      {"broken connection of our own", {ErrorKind::BadConnection, "driver: bad connection", 0}, CausaFallo::Pasajera},
      {"closed pool", {ErrorKind::Closed, "sql: database is closed", 0}, CausaFallo::Pasajera},
      {"broken connection with a row's number", {ErrorKind::BadConnection, "x", 1292}, CausaFallo::Pasajera},
      {"no row", {ErrorKind::NoRows, "sql: no rows in result set", 0}, CausaFallo::Ajena},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClasificarError(c.error), c.want) << c.what;
  }
}

TEST(Clasificacion, TableNamesEachNumberOnce) {
  std::set<unsigned> seen;
  for (const auto& c : servicio::CausasConocidas()) {
    EXPECT_TRUE(seen.insert(c.code).second) << c.code;
    EXPECT_FALSE(c.que.empty()) << c.code;
    EXPECT_EQ(ClasificarError({ErrorKind::Generic, "", c.code}), c.causa) << c.que;
  }
}

// What a failed connection or an operator's command learns from the same table: the settings to check,
// a missing right, a failed TLS handshake, a key another ALTER changed.
TEST(Clasificacion, TheTableNamesTheSettingsAFailedConnectionPointsAtAndTheMissingRights) {
  using plataforma::Ajuste;
  struct Case {
    unsigned code;
    std::vector<Ajuste> revisar;
    bool privilegio = false;
    bool tls = false;
    bool clave = false;
  } cases[] = {
      {1045, {Ajuste::Usuario, Ajuste::Clave}},
      {1698, {Ajuste::Usuario, Ajuste::Clave}},
      {1044, {Ajuste::Usuario, Ajuste::Base}, true},
      {1049, {Ajuste::Base}},
      {2002, {Ajuste::Host, Ajuste::Puerto}},
      {2003, {Ajuste::Host, Ajuste::Puerto}},
      {2005, {Ajuste::Host}},
      {2013, {Ajuste::Host, Ajuste::Puerto}},
      {2006, {}},
      {1142, {}, true},
      {1143, {}, true},
      {1227, {}, true},
      {2026, {}, false, true},
      {1061, {}, false, false, true},
      {1091, {}, false, false, true},
      {1213, {}},
      {1999, {}},
  };
  for (const auto& c : cases) {
    const Error e{ErrorKind::Generic, "", c.code};
    EXPECT_EQ(plataforma::AjustesSenalados(c.code), c.revisar) << c.code;
    EXPECT_EQ(plataforma::FaltaPrivilegio(e), c.privilegio) << c.code;
    EXPECT_EQ(plataforma::FalloDeTls(e), c.tls) << c.code;
    EXPECT_EQ(plataforma::ClaveCambiadaPorOtro(e), c.clave) << c.code;
  }
  // A lost connection at connect time points at the address; later, the same number is a lost reply.
  EXPECT_TRUE(plataforma::RespuestaPerdida({ErrorKind::Generic, "", 2013}));
}

TEST(Clasificacion, RowFaultsAndConflictsAreToldApart) {
  EXPECT_TRUE(servicio::ClasificarError({ErrorKind::Generic, "", 1103}) == servicio::CausaFallo::Fila);
  EXPECT_FALSE(servicio::ClasificarError({ErrorKind::Generic, "", 1213}) == servicio::CausaFallo::Fila);
  EXPECT_TRUE(servicio::ClasificarError({ErrorKind::Generic, "", 1213}) == servicio::CausaFallo::Conflicto);
  EXPECT_TRUE(servicio::ClasificarError({ErrorKind::Generic, "", 1205}) == servicio::CausaFallo::Conflicto);
  EXPECT_FALSE(servicio::ClasificarError({ErrorKind::Generic, "", 2013}) == servicio::CausaFallo::Conflicto);
  EXPECT_FALSE(servicio::ClasificarError({ErrorKind::Generic, "", 1999}) == servicio::CausaFallo::Fila);
  EXPECT_FALSE(servicio::ClasificarError({ErrorKind::Generic, "", 1999}) == servicio::CausaFallo::Conflicto);
}

TEST(Clasificacion, PassingFailuresAreThoseTheServerCouldNotAnswerNow) {
  struct Case {
    const char* what;
    Error error;
    bool pasajera;
  };
  const Case cases[] = {
      {"lost connection", {ErrorKind::Generic, "", 2013}, true},
      {"refused connection", {ErrorKind::Generic, "", 2003}, true},
      {"server gone", {ErrorKind::Generic, "", 2006}, true},
      {"broken before sending", {ErrorKind::BadConnection, "", 0}, true},
      {"lock wait timeout", {ErrorKind::Generic, "", 1205}, true},
      {"deadlock", {ErrorKind::Generic, "", 1213}, true},
      {"too many connections", {ErrorKind::Generic, "", 1040}, true},
      {"cluster node not ready", {ErrorKind::Generic, "", 1047}, true},
      {"outside the primary component", {ErrorKind::Generic, "", 1180}, true},
      {"missing table", {ErrorKind::Generic, "", 1146}, false},
      {"privilege denied", {ErrorKind::Generic, "", 1142}, false},
      {"value refused", {ErrorKind::Generic, "", 1292}, false},
      {"our own value check", {ErrorKind::Generic, "", 0}, false},
      {"unknown number", {ErrorKind::Generic, "", 1999}, false},
      {"no row", {ErrorKind::NoRows, "", 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(servicio::EsPasajera(c.error), c.pasajera) << c.what;
}

// The failures every row would meet while they last, whatever the row: a pass stops at the first, and the
// line says what to check. One that may be one table's or row's fault (the storage engine's 1030, a deadlock,
// a missing column) is never among them, or a single row would stop every pass.
TEST(Clasificacion, OnlyAServerThatRefusesEveryWriteStopsAPass) {
  struct Case {
    const char* what;
    Error error;
    const char* revisar;  // how what to check begins; empty: not such a failure
  };
  const Case cases[] = {
      {"read-only server", {ErrorKind::Generic, "", 1290}, "el servidor es de solo lectura"},
      {"read-only mode", {ErrorKind::Generic, "", 1836}, "el servidor es de solo lectura"},
      {"cluster node not ready", {ErrorKind::Generic, "", 1047}, "el nodo del clúster no está listo"},
      {"disk full", {ErrorKind::Generic, "", 1021}, "el servidor no tiene espacio"},
      {"table full", {ErrorKind::Generic, "", 1114}, "el servidor no tiene espacio"},
      {"the storage engine's error", {ErrorKind::Generic, "", 1030}, ""},
      {"deadlock", {ErrorKind::Generic, "", 1213}, ""},
      {"a column missing", {ErrorKind::Generic, "", 1054}, ""},
      {"lost connection", {ErrorKind::Generic, "", 2013}, ""},
      {"broken before sending, whatever its number", {ErrorKind::BadConnection, "", 1290}, ""},
      {"unknown number", {ErrorKind::Generic, "", 1999}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(plataforma::RechazoDelServidor(c.error).starts_with(c.revisar)) << c.what;
    EXPECT_EQ(plataforma::RechazoDelServidor(c.error).empty(), *c.revisar == '\0') << c.what;
  }
}

}  // namespace
