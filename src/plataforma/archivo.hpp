// Reading a small file that an operator names (.env, a password file) without letting it stall or flood
// the process: it is opened without blocking, must be a regular file, and is read only up to its limit.
// A FIFO would hold start-up until someone writes to it, and a link to /dev/zero would be read until memory
// runs out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "plataforma/error.hpp"

namespace plataforma {

struct ArchivoLeido {
  std::string texto;     // the whole file, unless it is larger than the limit
  bool excede = false;   // larger than the limit: the caller refuses it, in its own words
  mode_t modo = 0;       // the file's permission bits
};

// The text of `path`, when it is a regular file. Errors start with the path: the system's reason when it
// cannot be opened or read (of kind NotFound when it does not exist), or "not a regular file (a FIFO)" and
// the like. Never reads more than `limite` + 1 bytes, and never waits for a writer.
Result<ArchivoLeido> LeerArchivoAcotado(const std::string& path, size_t limite);

}  // namespace plataforma
