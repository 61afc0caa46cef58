// TLS and authentication options of a Connector/C session, and the connect that keeps the password back
// until TLS is confirmed. What Connector/C 3.3 does with the options (checked against a server with a
// certificate of the tests' own CA, against one without TLS, and against a server of the tests' own that
// greets without TLS and asks for caching_sha2_password or sha256_password):
//  - A CA file or directory makes the handshake verify the server's chain against it; the host name is
//    not looked at. That is verify-ca.
//  - MYSQL_OPT_SSL_VERIFY_SERVER_CERT adds the check that the certificate names the host the session
//    connects to. That is verify-identity.
//  - MYSQL_OPT_SSL_ENFORCE refuses a server without TLS only together with MYSQL_OPT_SSL_VERIFY_SERVER_CERT.
//    Under required and verify-ca the library goes on in clear: it sends the answer of the greeting's
//    plugin (a scramble of the password) and runs the init commands; under verify-ca, asked for
//    caching_sha2_password's full authentication, it sends the password itself, taking the session for a
//    TLS one, and asked for sha256_password, the password encrypted to a key the server supplies.
// So under a TLS mode the library is given an empty password, and the first plugin it runs is our own
// (kGuardia): it sends an empty answer, which starts TLS, and hands the real password over only once the
// session's cipher is there; the server's own plugin then runs over TLS. A greeting that names no plugin
// (servers older than MySQL 5.5) skips our plugin: the library then answers with the empty password, and
// the session is refused after the connect unless it has TLS. The plugins that could reveal the password
// are allowed only after our plugin has confirmed TLS with a verified certificate.
// Must never: fall back to a session without TLS when the settings ask for TLS, or let the password reach a
// session before its TLS is confirmed.
#include "plataforma/seguridad_mysql.hpp"

#include <errmsg.h>
#include <mysql/plugin_auth.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "plataforma/errores_mysql.hpp"

namespace plataforma {

namespace {

// The system's trusted authorities (Debian's ca-certificates), for a verifying mode without a CA of its own.
constexpr const char* kCaDelSistema = "/etc/ssl/certs";

// The first plugin of every session under a TLS mode; no server has it, so a server answers its empty
// answer with a switch to the account's own plugin.
constexpr const char* kGuardia = "tls_antes_que_la_clave";

// Plugins that never reveal the password to the server: a scramble or a signature. mysql_clear_password
// and dialog send it as it is; sha256_password and caching_sha2_password send it in clear over TLS, or
// encrypted with a public key that the server itself provides, so they are only safe with a server whose
// certificate was verified. The client library matches a plugin's name anywhere in the list.
constexpr const char* kPluginsSinClave = "mysql_native_password,client_ed25519";
constexpr const char* kPluginsHastaConfirmarTls = "tls_antes_que_la_clave,mysql_native_password,client_ed25519";
constexpr const char* kPluginsConServidorVerificado =
    "tls_antes_que_la_clave,mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";

constexpr std::string_view kSinTls =
    "the server offered no TLS: the session was closed without the password or any statement";

bool verifica(TlsMode mode) { return mode == TlsMode::VerifyCa || mode == TlsMode::VerifyIdentity; }

// A client authentication plugin as Connector/C takes one. <mysql/client_plugin.h> declares it, but Debian
// 12's libmariadb-dev lacks a header that it includes (ma_compress.h); <mysql.h> has the common part.
constexpr int kPluginDeAutenticacion = 2;            // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
constexpr unsigned kVersionInterfazAutenticacion = 0x0100;  // ..._AUTHENTICATION_PLUGIN_INTERFACE_VERSION
struct PluginDeAutenticacion {
  MYSQL_CLIENT_PLUGIN_HEADER
  int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};

// What our plugin needs during one connect: the password it is to hand over, and what it found.
struct Custodia {
  MYSQL* mysql;
  const char* clave;
  bool verificado;
  bool usada = false;
  bool sinTls = false;
};

// The connect in progress on this thread: plugins run inside mysql_real_connect, on its caller's thread.
thread_local Custodia* custodiaEnCurso = nullptr;

int rechazar(MYSQL* m, std::string_view motivo) {
  m->net.last_errno = CR_SSL_CONNECTION_ERROR;
  const std::string texto = fmt::format("TLS/SSL error: {}", motivo);
  std::snprintf(m->net.last_error, sizeof m->net.last_error, "%s", texto.c_str());
  std::snprintf(m->net.sqlstate, sizeof m->net.sqlstate, "%s", "HY000");
  return CR_ERROR;
}

int guardiaDeLaClave(MYSQL_PLUGIN_VIO* vio, MYSQL* m) {
  Custodia* c = custodiaEnCurso;
  // Only as a session's first plugin, once: a server that asks for it by name later gets nothing.
  if (c == nullptr || c->mysql != m || c->usada || (m->server_capabilities & CLIENT_PLUGIN_AUTH) == 0) {
    return rechazar(m, "the server asked for a plugin that only this client has");
  }
  c->usada = true;
  if ((m->server_capabilities & CLIENT_SSL) == 0) {
    c->sinTls = true;
    return rechazar(m, kSinTls);
  }
  // With nothing read yet, the library first sends our (empty) answer to the greeting, and TLS starts with
  // it; then it reads the server's reply: a switch to the account's plugin, which read_packet leaves to the
  // library as a failure, or an error.
  unsigned char* respuesta = nullptr;
  const int largo = vio->read_packet(vio, &respuesta);
  if (mysql_get_ssl_cipher(m) == nullptr) {
    if (m->net.last_errno != 0) return CR_ERROR;  // the handshake or the certificate's check failed
    c->sinTls = true;
    return rechazar(m, kSinTls);
  }
  char* clave = strdup(c->clave);
  if (clave == nullptr) return rechazar(m, "out of memory");
  std::free(m->passwd);
  m->passwd = clave;
  if (c->verificado && mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kPluginsConServidorVerificado) != 0) {
    return rechazar(m, "the client library refused the authentication options");
  }
  if (largo < 0) return CR_ERROR;
  // The server let the account in without its plugin.
  if (m->net.read_pos[0] == 0) return CR_OK_HANDSHAKE_COMPLETE;
  return rechazar(m, "unexpected answer to the greeting");
}

PluginDeAutenticacion guardia = {
    kPluginDeAutenticacion,
    kVersionInterfazAutenticacion,
    kGuardia,
    "flespi-ingest",
    "Starts TLS before any password is handed to the client library",
    {1, 0, 0},
    "GPL",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    guardiaDeLaClave,
};

std::once_flag registro;
bool registrada = false;

bool registrarGuardia() {
  std::call_once(registro, [] {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return;
    registrada = mysql_client_register_plugin(m, reinterpret_cast<st_mysql_client_plugin*>(&guardia)) != nullptr;
    mysql_close(m);
  });
  return registrada;
}

}  // namespace

Status AplicarSeguridad(MYSQL* m, const ConnectionSettings& settings) {
  const my_bool on = 1;
  const my_bool off = 0;
  const unsigned noLocalInfile = 0;
  const TlsMode mode = settings.tlsMode;
  int failed = 0;
  failed |= mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  failed |= mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &off);
  if (mode == TlsMode::Disabled) {
    failed |= mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kPluginsSinClave);
  } else {
    if (!registrarGuardia()) return Fail("the client library refused the plugin that keeps the password back");
    failed |= mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kPluginsHastaConfirmarTls);
    failed |= mysql_optionsv(m, MYSQL_DEFAULT_AUTH, kGuardia);
  }
  failed |= mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, mode == TlsMode::Disabled ? &off : &on);
  failed |= mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, mode == TlsMode::VerifyIdentity ? &on : &off);
  if (mode != TlsMode::Disabled && !settings.tlsCa.empty()) {
    // With required too: a CA that the operator named is checked, as the MySQL clients do.
    failed |= mysql_optionsv(m, MYSQL_OPT_SSL_CA, settings.tlsCa.c_str());
  } else if (verifica(mode)) {
    failed |= mysql_optionsv(m, MYSQL_OPT_SSL_CAPATH, kCaDelSistema);
  }
  if (failed != 0) return Fail("the client library refused the TLS or authentication options");
  return Ok();
}

Status Conectar(MYSQL* m, const ConnectionSettings& settings, unsigned port) {
  const char* host = settings.host.empty() ? kHostLocal.data() : settings.host.c_str();
  const char* db = settings.database.empty() ? nullptr : settings.database.c_str();
  const char* user = settings.user.c_str();
  if (settings.tlsMode == TlsMode::Disabled) {
    if (mysql_real_connect(m, host, user, settings.password.ParaAutenticar(), db, port, nullptr, 0) == nullptr) {
      return Fail(ClientError(m));
    }
    return Ok();
  }
  Custodia custodia{m, settings.password.ParaAutenticar(), verifica(settings.tlsMode)};
  custodiaEnCurso = &custodia;
  const bool conectada = mysql_real_connect(m, host, user, "", db, port, nullptr, 0) != nullptr;
  custodiaEnCurso = nullptr;
  // A greeting without TLS is the cause, whatever failed after it: without our plugin (a greeting that
  // names none) the library answered with the empty password, and the server refused it.
  const bool saludoSinTls = m->server_capabilities != 0 && (m->server_capabilities & CLIENT_SSL) == 0;
  if (custodia.sinTls || saludoSinTls || (conectada && mysql_get_ssl_cipher(m) == nullptr)) {
    return Fail(MakeError(std::string(kSinTls), ErrorKind::SinTls, CR_SSL_CONNECTION_ERROR));
  }
  if (!conectada) return Fail(ClientError(m));
  return Ok();
}

}  // namespace plataforma
