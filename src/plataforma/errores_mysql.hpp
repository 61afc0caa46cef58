// Connector/C's failures as the service's errors: the number the server or the client library gave, and
// its text in the form the log lines print. Only the platform layer includes this header; what a number
// means (a lost reply, a finished session) is asked of numeros_de_error, never decided here.
#pragma once

#include <mysql.h>

#include "plataforma/error.hpp"

namespace plataforma {

// The session's last failure: "Error N: text" for the client library's numbers, "Error N (SQLSTATE): text"
// for the server's.
Error ClientError(MYSQL* m, ErrorKind kind = ErrorKind::Generic);
// The same for a prepared statement's last failure.
Error StmtError(MYSQL_STMT* st, ErrorKind kind = ErrorKind::Generic);

}  // namespace plataforma
