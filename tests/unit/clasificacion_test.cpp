// The error table: which failures hold a queue row back (its own content), which may be run again at once,
// and which say nothing about the row.
#include "servicio/clasificacion.hpp"

#include <gtest/gtest.h>

#include <set>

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
      {"connection killed", {ErrorKind::Generic, "Connection was killed", 1927}, CausaFallo::Pasajera},
      {"server shutting down", {ErrorKind::Generic, "Server shutdown in progress", 1053}, CausaFallo::Pasajera},
      {"read-only node", {ErrorKind::Generic, "running with the --read-only option", 1290}, CausaFallo::Pasajera},
      {"history table dropped", {ErrorKind::Generic, "Table doesn't exist", 1146}, CausaFallo::Pasajera},
      {"history table of another layout", {ErrorKind::Generic, "Unknown column", 1054}, CausaFallo::Pasajera},
      {"disk full", {ErrorKind::Generic, "Disk full", 1021}, CausaFallo::Pasajera},
      {"storage engine error", {ErrorKind::Generic, "Got error 28 from storage engine", 1030}, CausaFallo::Pasajera},
      {"rights revoked", {ErrorKind::Generic, "INSERT command denied", 1142}, CausaFallo::Pasajera},
      {"read-only server", {ErrorKind::Generic, "running in read-only mode", 1836}, CausaFallo::Pasajera},
      {"statement interrupted", {ErrorKind::Generic, "Query execution was interrupted", 1317}, CausaFallo::Pasajera},
      {"a server's number nobody listed", {ErrorKind::Generic, "something new", 1999}, CausaFallo::Desconocida},
      {"a newer server's number nobody listed", {ErrorKind::Generic, "something newer", 4150}, CausaFallo::Desconocida},
      {"a client library's number nobody listed", {ErrorKind::Generic, "SSL connection error", 2026},
       CausaFallo::Pasajera},
      {"broken connection of our own", {ErrorKind::BadConnection, "driver: bad connection", 0}, CausaFallo::Pasajera},
      {"closed pool", {ErrorKind::Closed, "sql: database is closed", 0}, CausaFallo::Pasajera},
      {"broken connection with a row's number", {ErrorKind::BadConnection, "x", 1292}, CausaFallo::Pasajera},
      {"no row", {ErrorKind::NoRows, "sql: no rows in result set", 0}, CausaFallo::Pasajera},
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

TEST(Clasificacion, ShortcutsFollowTheTable) {
  EXPECT_TRUE(servicio::EsDeLaFila({ErrorKind::Generic, "", 1103}));
  EXPECT_FALSE(servicio::EsDeLaFila({ErrorKind::Generic, "", 1213}));
  EXPECT_TRUE(servicio::EsReintentable({ErrorKind::Generic, "", 1213}));
  EXPECT_TRUE(servicio::EsReintentable({ErrorKind::Generic, "", 1205}));
  EXPECT_FALSE(servicio::EsReintentable({ErrorKind::Generic, "", 2013}));
  EXPECT_FALSE(servicio::EsDeLaFila({ErrorKind::Generic, "", 1999}));
  EXPECT_FALSE(servicio::EsReintentable({ErrorKind::Generic, "", 1999}));
}

}  // namespace
