// How every database session protects itself: TLS as the role's settings ask, and the authentication
// the client will take part in. A server (or whoever answers in its place) can ask the client to switch to
// another authentication plugin; the ones that hand it the password itself are never accepted. When the
// settings ask for TLS, the password is handed to the client library only once the session's TLS is
// confirmed, so a server that offers none gets neither the password nor anything computed from it.
// Only the platform layer includes this header.
#pragma once

#include <mysql.h>

#include "plataforma/connection_settings.hpp"
#include "plataforma/error.hpp"

namespace plataforma {

// Sets the TLS, authentication and LOCAL INFILE options on a session before its connect.
Status AplicarSeguridad(MYSQL* m, const ConnectionSettings& settings);

// The connect of a session that AplicarSeguridad prepared. Under a TLS mode it succeeds only with TLS
// confirmed on the session; a server without TLS is the error of kind SinTls, and by then the client has
// sent it at most the user and database names, never the password, anything computed from it, or a
// statement.
Status Conectar(MYSQL* m, const ConnectionSettings& settings, unsigned port);

}  // namespace plataforma
