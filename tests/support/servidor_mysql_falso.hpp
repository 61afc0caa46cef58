// A server that speaks just enough of the MySQL protocol to play a man in the middle, or a hostile server,
// against the client library: it greets without offering TLS, reads the client's handshake response, and then
// follows its script (an error with a text of its choosing, or a switch to an authentication plugin that
// would hand it the password). It keeps every byte each connection sent it, so a test can look for the
// password in them. It never logs anyone in.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "puerto.hpp"

namespace testsupport {

class ServidorMysqlFalso {
 public:
  enum class Respuesta {
    Error,                // an ERR packet (1045, 28000) with `textoError`
    CachingSha2Completa,  // switch to caching_sha2_password, then "perform full authentication"
    Sha256,               // switch to sha256_password
  };

  struct Guion {
    Respuesta respuesta = Respuesta::Error;
    std::string textoError = "Access denied";
    // The greeting offers CLIENT_PLUGIN_AUTH (and names mysql_native_password); without it the client must
    // pick its plugin on its own.
    bool pluginAuth = true;
    // Handed to a client that asks for the server's public key (PEM); empty: the connection is closed.
    std::string clavePublicaPem;
  };

  // Listens on an ephemeral port of 127.0.0.1.
  explicit ServidorMysqlFalso(Guion guion);
  ~ServidorMysqlFalso();
  ServidorMysqlFalso(const ServidorMysqlFalso&) = delete;
  ServidorMysqlFalso& operator=(const ServidorMysqlFalso&) = delete;

  int Puerto() const { return escucha_.puerto; }

  // What one connection sent: all of it, and the part after the server asked for another plugin.
  struct Conexion {
    std::string recibido;
    std::string trasElCambio;
    bool respuestaAlSaludo = false;  // the client sent its handshake response
    std::string datosDeAutenticacion;  // what that response carried for the greeting's plugin
    bool cambioPedido = false;       // the server got as far as asking for the switch
  };
  // Every connection that has ended, in order.
  std::vector<Conexion> Conexiones();
  // Waits until at least `n` connections have ended; false after `limite`.
  bool EsperarConexiones(size_t n, std::chrono::milliseconds limite);

 private:
  void aceptar();
  void atender(int fd);

  Guion guion_;
  Escucha escucha_;
  std::thread aceptador_;
  std::mutex mu_;
  std::vector<std::thread> atendiendo_;
  std::vector<Conexion> terminadas_;
};

}  // namespace testsupport
