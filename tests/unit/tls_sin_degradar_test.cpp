// A man in the middle that strips TLS: a server that greets without offering TLS and then asks the client
// for an authentication that would hand it the password (caching_sha2_password's full authentication, which
// sends it in clear on a session the client takes for secure, or sha256_password, which encrypts it to a
// key the server supplies). Under every TLS mode, from a pool and from the lock's own session alike, the
// client hangs up: no byte of the password, and nothing computed from it, reaches that server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "ejecutar.hpp"
#include "plataforma/db.hpp"
#include "plataforma/dedicated_connection.hpp"
#include "servidor_mysql_falso.hpp"

using namespace std::chrono_literals;
using testsupport::ServidorMysqlFalso;

namespace {

// Distinctive enough that finding it in what the server received cannot be a coincidence.
const std::string kClave = "Zq7-clave-que-no-sale-9Xw";

// An RSA public key for a server that is asked for one, as an attacker would supply its own.
std::string ClavePublica() {
  char tmpl[] = "/tmp/flespi-rsa-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const int hecho = testsupport::EjecutarShell(fmt::format(
      "cd '{}' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out clave.pem 2>/dev/null && "
      "openssl pkey -in clave.pem -pubout -out publica.pem 2>/dev/null",
      dir));
  std::stringstream pem;
  pem << std::ifstream(dir + "/publica.pem").rdbuf();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(hecho, 0) << "openssl could not make a key";
  return pem.str();
}

struct Apertura {
  const char* nombre;
  std::function<plataforma::Error(const plataforma::ConnectionSettings&)> abrir;
};

const Apertura kAperturas[] = {
    {"pool",
     [](const plataforma::ConnectionSettings& s) {
       auto pool = plataforma::Pool::Open(s);
       if (!pool) return pool.error();
       auto ping = (*pool)->Ping();
       (*pool)->Close();
       return ping ? plataforma::MakeError("connected") : ping.error();
     }},
    {"lock session",
     [](const plataforma::ConnectionSettings& s) {
       auto sesion = plataforma::DedicatedConnection::Open(s, {.connect = 5s, .readWrite = 5s});
       return sesion ? plataforma::MakeError("connected") : sesion.error();
     }},
};

struct Modo {
  const char* nombre;
  plataforma::TlsMode modo;
};
const Modo kModos[] = {
    {"required", plataforma::TlsMode::Required},
    {"verify-ca", plataforma::TlsMode::VerifyCa},
    {"verify-identity", plataforma::TlsMode::VerifyIdentity},
};

TEST(TlsSinDegradar, AServerThatStripsTlsGetsNothingOfThePassword) {
  const std::string pem = ClavePublica();
  ASSERT_FALSE(pem.empty());
  struct Ataque {
    const char* nombre;
    ServidorMysqlFalso::Respuesta respuesta;
  };
  const Ataque ataques[] = {
      {"caching_sha2_password full authentication", ServidorMysqlFalso::Respuesta::CachingSha2Completa},
      {"sha256_password", ServidorMysqlFalso::Respuesta::Sha256},
  };
  for (const auto& ataque : ataques) {
    // A greeting that names its plugin, as every server since MySQL 5.5 does, and one that does not: then
    // the client library picks a plugin on its own and sends its answer with the first packet.
    for (const bool pluginAuth : {true, false}) {
      for (const auto& modo : kModos) {
        for (const auto& apertura : kAperturas) {
          const std::string caso = fmt::format("{}, {}, {}, greeting {} its plugin", ataque.nombre, modo.nombre,
                                               apertura.nombre, pluginAuth ? "naming" : "without");
          ServidorMysqlFalso servidor({.respuesta = ataque.respuesta, .pluginAuth = pluginAuth, .clavePublicaPem = pem});
          plataforma::ConnectionSettings s{"127.0.0.1", std::to_string(servidor.Puerto()), "flespi", kClave,
                                           "flespi_origen", modo.modo, ""};
          s.plazos = {.conectar = 5s, .leer = 5s, .escribir = 5s};
          const plataforma::Error error = apertura.abrir(s);
          EXPECT_EQ(error.kind, plataforma::ErrorKind::SinTls) << caso << ": " << error.message;
          EXPECT_EQ(error.message.find(kClave), std::string::npos) << caso;
          ASSERT_TRUE(servidor.EsperarConexiones(1, 10s)) << caso;
          for (const auto& c : servidor.Conexiones()) {
            EXPECT_EQ(c.recibido.find(kClave), std::string::npos) << caso << ": the password in clear";
            EXPECT_EQ(c.datosDeAutenticacion, "") << caso << ": an answer computed from the password";
            EXPECT_EQ(c.trasElCambio, "") << caso << ": the client went on after the switch";
            // Greeted by a server that names its plugin, the client hangs up without a word.
            if (pluginAuth) {
              EXPECT_EQ(c.recibido.size(), 0u) << caso;
            }
          }
        }
      }
    }
  }
}

}  // namespace
