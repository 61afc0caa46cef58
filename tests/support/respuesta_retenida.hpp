// A TCP relay in front of the test server that loses one statement's answer: connections pass through
// unchanged until a client sends a statement containing a marker; from then on that connection's answers
// are held back, whatever the server does (it may even restart), until the test cuts the connection.
// The client then sees a lost connection for a statement that the server carried out.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "puerto.hpp"

namespace testsupport {

class RespuestaRetenida {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and relays to 127.0.0.1:puertoServidor.
  RespuestaRetenida(int puertoServidor, std::string marca);
  ~RespuestaRetenida();
  RespuestaRetenida(const RespuestaRetenida&) = delete;
  RespuestaRetenida& operator=(const RespuestaRetenida&) = delete;

  int Puerto() const { return escucha_.puerto; }
  // True once a statement with the marker has reached the server (only the first one is held).
  bool Retenida() const { return retenida_; }
  // Closes the held connection's client side; its answer is never delivered.
  void Cortar();

 private:
  void aceptar();
  void relevar(int cliente);

  int puertoServidor_;
  std::string marca_;
  Escucha escucha_;
  std::atomic<bool> retenida_{false};
  std::atomic<bool> cortar_{false};
  std::thread aceptador_;
  std::mutex mu_;
  std::vector<std::thread> relevos_;
};

}  // namespace testsupport
