// TLS and authentication options of a Connector/C session. What Connector/C 3.3 does with them (checked
// against a server with a certificate of the tests' own CA):
//  - MYSQL_OPT_SSL_ENFORCE: TLS or no session at all; a server without TLS is refused.
//  - A CA file or directory makes the handshake verify the server's chain against it; the host name is
//    not looked at. That is verify-ca.
//  - MYSQL_OPT_SSL_VERIFY_SERVER_CERT adds the check that the certificate names the host the session
//    connects to. That is verify-identity.
// Must never: fall back to a session without TLS when the settings ask for TLS.
#include "plataforma/seguridad_mysql.hpp"

namespace plataforma {

namespace {

// The system's trusted authorities (Debian's ca-certificates), for a verifying mode without a CA of its own.
constexpr const char* kCaDelSistema = "/etc/ssl/certs";

// Plugins that never reveal the password to the server: a scramble or a signature. mysql_clear_password
// and dialog send it as it is; sha256_password and caching_sha2_password send it in clear over TLS, or
// encrypted with a public key that the server itself provides, so they are only safe with a server whose
// certificate was verified.
constexpr const char* kPluginsSinClave = "mysql_native_password,client_ed25519";
constexpr const char* kPluginsConServidorVerificado =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";

bool verifica(TlsMode mode) { return mode == TlsMode::VerifyCa || mode == TlsMode::VerifyIdentity; }

}  // namespace

Status AplicarSeguridad(MYSQL* m, const ConnectionSettings& settings) {
  const my_bool on = 1;
  const my_bool off = 0;
  const unsigned noLocalInfile = 0;
  const TlsMode mode = settings.tlsMode;
  int failed = 0;
  failed |= mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  failed |= mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &off);
  failed |= mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, verifica(mode) ? kPluginsConServidorVerificado : kPluginsSinClave);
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

}  // namespace plataforma
