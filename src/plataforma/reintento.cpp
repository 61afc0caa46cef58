#include "plataforma/reintento.hpp"

#include <errmsg.h>
#include <mysqld_error.h>

namespace plataforma {

bool EsConflictoReintentable(const Error& e) {
  return e.code == ER_LOCK_DEADLOCK || e.code == ER_LOCK_WAIT_TIMEOUT;
}

bool RespuestaPerdida(const Error& e) {
  // A broken connection found before the statement was sent is BadConnection: nothing reached the server.
  if (e.kind == ErrorKind::BadConnection) return false;
  return e.code == CR_SERVER_LOST || e.code == CR_SERVER_GONE_ERROR;
}

}  // namespace plataforma
