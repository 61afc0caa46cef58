// How every database session protects itself: TLS as the role's settings ask, and the authentication
// the client will take part in. A server (or whoever answers in its place) can ask the client to switch to
// another authentication plugin; the ones that hand it the password itself are never accepted.
// Only the platform layer includes this header.
#pragma once

#include <mysql.h>

#include "plataforma/db.hpp"
#include "plataforma/error.hpp"

namespace plataforma {

// Sets the TLS, authentication and LOCAL INFILE options on a session before its connect.
Status AplicarSeguridad(MYSQL* m, const ConnectionSettings& settings);

}  // namespace plataforma
