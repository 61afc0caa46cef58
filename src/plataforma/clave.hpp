// A database password, kept out of every text by its type. It can be made from text, compared and handed to
// the connect that authenticates with it, and nothing else: it has no formatter, no stream operator and no
// conversion back to text, so a log line, an error or a statement that tried to include it would not
// compile. The server's and the client's error texts are then passed on as they come: no password was ever
// sent to be quoted back, and nothing has to be searched for and hidden in them.
#pragma once

#include <string>
#include <utility>

namespace plataforma {

class Clave {
 public:
  Clave() = default;
  // From text, implicitly: settings are filled from the environment or a file as text.
  Clave(std::string texto) : texto_(std::move(texto)) {}  // NOLINT(google-explicit-constructor)
  Clave(const char* texto) : texto_(texto) {}            // NOLINT(google-explicit-constructor)

  bool empty() const { return texto_.empty(); }
  bool operator==(const Clave&) const = default;

  // For the client library's connect alone (the authentication), which never writes it anywhere.
  const char* ParaAutenticar() const { return texto_.c_str(); }

 private:
  std::string texto_;
};

}  // namespace plataforma
