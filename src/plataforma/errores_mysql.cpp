// The text and number of a Connector/C failure, as one Error. Must never drop the number: the pool, the
// retries and the operator's hints all decide on it.
#include "plataforma/errores_mysql.hpp"

#include <errmsg.h>

#include <fmt/format.h>

namespace plataforma {

Error ClientError(MYSQL* m, ErrorKind kind) {
  unsigned code = mysql_errno(m);
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) {
    return MakeError(fmt::format("Error {}: {}", code, mysql_error(m)), kind, code);
  }
  return MakeError(fmt::format("Error {} ({}): {}", code, mysql_sqlstate(m), mysql_error(m)), kind, code);
}

Error StmtError(MYSQL_STMT* st, ErrorKind kind) {
  unsigned code = mysql_stmt_errno(st);
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) {
    return MakeError(fmt::format("Error {}: {}", code, mysql_stmt_error(st)), kind, code);
  }
  return MakeError(fmt::format("Error {} ({}): {}", code, mysql_stmt_sqlstate(st), mysql_stmt_error(st)), kind, code);
}

}  // namespace plataforma
