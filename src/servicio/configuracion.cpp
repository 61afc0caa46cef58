/*
 * Turns environment variables into the service's settings and opens database pools from them. A
 * role's variables become a DBConfig without any failure being raised: what makes it unusable is
 * gathered as text in Invalida, and what is merely unwise in Avisos. ProblemasDeConfiguracion
 * reports both at start-up, and getDBConnection refuses a role with a non-empty Invalida before
 * any network traffic. Numeric settings follow another rule: a bad value is logged and its default
 * used. Connection errors pass through conPista, which adds the names of the variables to check
 * and leaves the error's number alone.
 */
#include "servicio/configuracion.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plataforma/archivo.hpp"
#include "plataforma/http_server.hpp"
#include "plataforma/log.hpp"
#include "plataforma/numeros_de_error.hpp"

namespace servicio {

namespace {

// Unset and empty become the same here, so no caller can tell them apart. The text is copied, and
// a later change to the environment does not reach it.
std::string envOrEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// A password file is a few bytes; anything much longer is not one.
constexpr size_t kMaxArchivoClave = 64 * 1024;

// The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte can be.
bool igualSinMayusculas(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty setting is allowed and gives the bare beginning of a role's names, such as "SRC_DB_",
// which ProblemasDeConfiguracion uses to recognise them.
std::string variable(std::string_view prefix, std::string_view ajuste) { return fmt::format("{}_DB_{}", prefix, ajuste); }

// "A", "A y B", "A, B y C": the role's variables named by their settings.
std::string enumerar(std::string_view prefix, const std::vector<std::string_view>& ajustes) {
  std::string out;
  for (size_t i = 0; i < ajustes.size(); ++i) {
    if (i > 0) out += i + 1 == ajustes.size() ? " y " : ", ";
    out += variable(prefix, ajustes[i]);
  }
  return out;
}

// Where Connector/C goes when the port is 0 or empty.
constexpr unsigned kPuertoPorDefecto = 3306;

// The port's text as the client reads it: digits only, at most 65535 (0 and empty are the client's default).
std::optional<unsigned> puertoDelCliente(std::string_view text) {
  // The whole text has to be consumed: "3306x" leaves p before the end, "70000" exceeds the limit,
  // and a sign or leading space is refused by from_chars. No value means unusable text, whereas 0
  // means that the default port applies.
  unsigned n = 0;
  if (text.empty()) return 0u;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n > 65535) return std::nullopt;
  return n;
}

// The role's variable of each setting that the error table may point at.
std::string_view sufijo(plataforma::Ajuste a) {
  // There is no default case, so a compiler with switch warnings on points out a new enumerator
  // that lacks its suffix here.
  switch (a) {
    case plataforma::Ajuste::Host: return "HOST";
    case plataforma::Ajuste::Puerto: return "PORT";
    case plataforma::Ajuste::Usuario: return "USER";
    case plataforma::Ajuste::Clave: return "PASS";
    case plataforma::Ajuste::Base: return "NAME";
    case plataforma::Ajuste::Cola: return "NAME_TABLE_PORT";
  }
  return "?";
}

// The order of the input is kept, and so is the order in which a hint names the variables. The
// views refer to string literals, so they outlive the vector they came from.
std::vector<std::string_view> sufijos(const std::vector<plataforma::Ajuste>& ajustes) {
  std::vector<std::string_view> out;
  for (plataforma::Ajuste a : ajustes) out.push_back(sufijo(a));
  return out;
}

// The error as callers log it: the server's or the client's text as it came, ending with the variables to
// check when the failure names a setting that is wrong; with `direccion`, also the address the client tried, which the
// client's own text gives without its port. The error keeps its number, for callers that ask the table of
// error numbers about it.
plataforma::Error conPista(const DBConfig& cfg, plataforma::Error error, const std::vector<std::string_view>& ajustes,
                           bool direccion = false) {
  // With no variables to name, the error goes back untouched, without the address even if it was
  // asked for.
  plataforma::Error e = std::move(error);
  if (ajustes.empty()) return e;
  e.message += "; revise " + enumerar(cfg.Prefijo, ajustes);
  if (direccion) e.message += " (" + DireccionDelCliente(cfg) + ")";
  return e;
}

// The name Connector/C logs in with when no user is given: the system account that runs the process.
std::string usuarioDelSistema() {
  // getpwuid returns null when the account has no entry, as can happen in a container run under an
  // arbitrary id; "?" then stands in the warning. The name is only shown, not used to log in.
  if (geteuid() == 0) return "root";
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return "?";
}

// One table serves both directions, parseTlsMode and nombreTlsMode, so a mode added here is both
// accepted and printable. The list of modes in the SSL_MODE message is written out separately and
// has to be extended with it.
constexpr std::pair<std::string_view, plataforma::TlsMode> kModosTls[] = {
    {"disabled", plataforma::TlsMode::Disabled},
    {"required", plataforma::TlsMode::Required},
    {"verify-ca", plataforma::TlsMode::VerifyCa},
    {"verify-identity", plataforma::TlsMode::VerifyIdentity},
};
}  // namespace

// A role variable missing from this list would be reported as unknown and ignored by
// ProblemasDeConfiguracion, so a new setting has to be added to one of the lists it is built from.
std::vector<std::string> VariablesConocidas() {
  std::vector<std::string> out;
  for (auto prefix : kPrefijosRol) {
    for (auto ajuste : kAjustesPorRol) out.push_back(variable(prefix, ajuste));
  }
  out.insert(out.end(), std::begin(kAjustesGenerales), std::end(kAjustesGenerales));
  return out;
}

// Used to suggest the variable that a misspelt name was probably meant to be. The cost is in
// proportion to the product of the two lengths, which is small for variable names.
size_t DistanciaDeEdicion(std::string_view a, std::string_view b) {
  // Optimal string alignment: Levenshtein's table plus the swap of two neighbouring characters, the
  // commonest slip of a typing hand ("HSOT").
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // d[i][j] is the distance between the first i characters of a and the first j of b, so the
  // borders are plain deletions and insertions: reaching an empty text from i characters costs i.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cambio = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cambio});
      // For "HSOT" against "HOST", the swap is seen at i = 3, j = 3: d[1][1] + 1 gives 1, where
      // single edits give 2. The final T matches, so the result is 1. The tests on i and j come
      // first because the indexes i - 2 and j - 2 would otherwise wrap around.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Only names are returned, so no value, a password included, travels on to the messages. An entry
// without "=" is kept whole, since find then gives npos. The environment is walked in place: no
// other thread may change it meanwhile.
std::vector<std::string> NombresDelEntorno() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv = *e;
    out.emplace_back(kv.substr(0, kv.find('=')));
  }
  return out;
}

// Only describes problems and changes no setting. Each role's come first, in the order given,
// followed by the unknown names. The names are passed in rather than read here, so the result
// depends on the arguments, apart from the system account's name.
std::vector<std::string> ProblemasDeConfiguracion(const std::vector<DBConfig>& roles,
                                                  const std::vector<std::string>& nombresEntorno) {
  std::vector<std::string> problemas;
  for (const DBConfig& cfg : roles) {
    const std::string& p = cfg.Prefijo;
    // A TLS mode or a password file that cannot be used: its text names the variable already.
    if (!cfg.Invalida.empty()) problemas.push_back(cfg.Invalida);
    problemas.insert(problemas.end(), cfg.Avisos.begin(), cfg.Avisos.end());
    if (cfg.Host.empty()) {
      problemas.push_back(fmt::format("{} no está definida o está vacía: se usa el servidor local ({})",
                                      variable(p, "HOST"), plataforma::kHostLocal));
    }
    // Three cases: an empty port is the silent default, "0" is reported as falling back to 3306,
    // and text such as "abc" or "70000" is reported as preventing the connection.
    if (const auto puerto = puertoDelCliente(cfg.Port); !cfg.Port.empty() && (!puerto || *puerto == 0)) {
      problemas.push_back(fmt::format("{} \"{}\" no es un número de 1 a 65535: {}", variable(p, "PORT"), cfg.Port,
                                      puerto ? fmt::format("el cliente usa el puerto por defecto ({})", kPuertoPorDefecto)
                                             : std::string("no se podrá conectar hasta corregirla")));
    }
    if (cfg.User.empty()) {
      problemas.push_back(fmt::format("{} no está definida o está vacía: el cliente usa el nombre de la cuenta del "
                                      "sistema ({})",
                                      variable(p, "USER"), usuarioDelSistema()));
    }
    if (cfg.Database.empty()) {
      problemas.push_back(fmt::format("{} no está definida o está vacía: las conexiones no tienen base de datos "
                                      "por defecto y las consultas a sus tablas fallan",
                                      variable(p, "NAME")));
    }
  }
  const std::vector<std::string> conocidas = VariablesConocidas();
  std::vector<std::string> desconocidas;
  for (const auto& nombre : nombresEntorno) {
    // Only names that begin like a role's are judged, as the rest of the environment belongs to
    // other programs. SRC_DB_NAME_TABLE_PORT begins that way too, so it has to be among the known
    // names to escape the report.
    const bool deUnRol = std::ranges::any_of(
        kPrefijosRol, [&](std::string_view prefix) { return nombre.starts_with(variable(prefix, "")); });
    if (deUnRol && std::ranges::find(conocidas, nombre) == conocidas.end()) desconocidas.push_back(nombre);
  }
  std::ranges::sort(desconocidas);  // the environment's order is nobody's
  for (const auto& nombre : desconocidas) {
    // The first of the closest names wins: the list puts the role variables before the others.
    auto cercana = std::ranges::min_element(conocidas, {}, [&](const std::string& c) {
      // "SRC_DB_HSOT" is at distance 1 from SRC_DB_HOST, so that is the name suggested. The
      // dereference below relies on the list of known names not being empty.
      return DistanciaDeEdicion(nombre, c);
    });
    problemas.push_back(
        fmt::format("{} no es una variable del servicio y se ignora (¿quiso decir {}?)", nombre, *cercana));
  }
  return problemas;
}


// No value means text that names no mode; empty text is a choice, Disabled. Case is ignored but
// spaces are not trimmed: "Required" is accepted, "required " is not.
std::optional<plataforma::TlsMode> parseTlsMode(std::string_view text) {
  if (text.empty()) return plataforma::TlsMode::Disabled;
  for (const auto& [name, mode] : kModosTls) {
    if (igualSinMayusculas(text, name)) return mode;
  }
  return std::nullopt;
}

std::string_view nombreTlsMode(plataforma::TlsMode mode) {
  for (const auto& [name, m] : kModosTls) {
    if (m == mode) return name;
  }
  return "?";
}

// An empty file is not an error here: it yields an empty password. The file's mode travels with
// the text so that the caller can judge who may read it.
plataforma::Result<ArchivoClave> leerArchivoClave(const std::string& path) {
  auto file = plataforma::LeerArchivoAcotado(path, kMaxArchivoClave);
  if (!file) return plataforma::Fail(std::move(file.error()));
  // A file over the limit is refused whole, since a truncated password would only show up later as
  // a denied login.
  if (file->excede) {
    return plataforma::Fail(fmt::format("{}: más de {} bytes, no es un archivo de contraseña", path, kMaxArchivoClave));
  }
  std::string text = std::move(file->texto);
  // One line ending at most is removed, "\n" before "\r" because the "\r" of "\r\n" is last only
  // once the "\n" is gone. "abc\r\n" gives "abc", "abc\n\n" gives "abc\n", and spaces stay as part
  // of the password.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return ArchivoClave{std::move(text), file->modo};
}

// The timeouts are not read here: Run sets them on each role afterwards from plazosFromEnv.
DBConfig getDBConfigFromEnv(std::string_view prefix) {
  auto name = [prefix](std::string_view suffix) { return variable(prefix, suffix); };
  auto var = [&](std::string_view suffix) { return envOrEmpty(name(suffix)); };
  DBConfig cfg{std::string(prefix), var("HOST"), var("PORT"), var("USER"), var("PASS"), var("NAME")};
  std::vector<std::string> problemas;

  if (const std::string file = var("PASS_FILE"); !file.empty()) {
    // With both variables set, the file is not even opened, and the role is unusable until one is
    // removed. An empty PASS counts as unset and lets the file be used.
    if (!cfg.Password.empty()) {
      problemas.push_back(fmt::format("{} y {} no pueden usarse a la vez", name("PASS"), name("PASS_FILE")));
    } else if (auto password = leerArchivoClave(file)) {
      cfg.Password = std::move(password->clave);
      // Still used: the service must not stop over it, and only its owner can mend it.
      if ((password->modo & (S_IRGRP | S_IROTH)) != 0) {
        // The mask keeps the read bits of group and others: mode 0640 leaves 0040 and warns, 0600
        // leaves 0 and does not.
        cfg.Avisos.push_back(fmt::format("{} {}: el grupo u otros usuarios pueden leer la contraseña (modo {:04o}); "
                                         "se usa igual, pero déjela solo para su dueño (chmod 600)",
                                         name("PASS_FILE"), file, static_cast<unsigned>(password->modo)));
      }
    } else {
      problemas.push_back(fmt::format("no se pudo leer {}: {}", name("PASS_FILE"), password.error()));
    }
  }

  const std::string mode = var("SSL_MODE");
  const auto tls = parseTlsMode(mode);
  if (tls) {
    cfg.Tls = *tls;
  } else {
    // cfg.Tls keeps its initial value here, but it is not connected with: the problem makes
    // Invalida non-empty, and getDBConnection stops on that.
    problemas.push_back(fmt::format("{} inválido: \"{}\" (disabled, required, verify-ca o verify-identity)",
                                    name("SSL_MODE"), mode));
  }
  cfg.TlsCa = var("SSL_CA");
  // An invalid mode leaves tls without a value, which does not compare equal to Disabled, so one
  // bad SSL_MODE is not reported a second time through SSL_CA.
  if (!cfg.TlsCa.empty() && tls == plataforma::TlsMode::Disabled) {
    problemas.push_back(fmt::format("{} pide {} required, verify-ca o verify-identity", name("SSL_CA"), name("SSL_MODE")));
  }
  // Joining an empty list gives an empty text, which is how the rest of the code recognises a
  // usable role.
  cfg.Invalida = fmt::format("{}", fmt::join(problemas, "; "));
  return cfg;
}

// An empty host and port give the local host with 3306, and a port of "0" gives 3306 too. Text
// that is no port is shown as it was written, so that the mistake is visible in the line.
std::string DireccionDelCliente(const DBConfig& cfg) {
  const auto puerto = puertoDelCliente(cfg.Port);
  return fmt::format("{}:{}", cfg.Host.empty() ? plataforma::kHostLocal : std::string_view(cfg.Host),
                     !puerto ? cfg.Port : std::to_string(*puerto == 0 ? kPuertoPorDefecto : *puerto));
}

std::string ServidorParaElInicio(const DBConfig& cfg) {
  if (cfg.Host.empty()) return fmt::format("sin host definido (se usa {})", DireccionDelCliente(cfg));
  return DireccionDelCliente(cfg);
}

// The values are matched by position and the first five are all text, so swapping two of them
// would still compile.
plataforma::ConnectionSettings ajustesConexion(const DBConfig& cfg) {
  return {cfg.Host, cfg.Port, cfg.User, cfg.Password, cfg.Database, cfg.Tls, cfg.TlsCa, cfg.Plazos};
}

// Unlike the numeric settings, a bad value is returned as an error with no default in its place,
// and the caller decides what to do without an address.
plataforma::Result<std::string> metricsAddressFromEnv() {
  std::string address = envOrEmpty("METRICS_ADDRESS");
  if (!plataforma::IsListenAddress(address)) {
    return plataforma::Fail(fmt::format("METRICS_ADDRESS inválida: \"{}\" (una dirección {} numérica, o vacía para todas)",
                                        address, plataforma::HttpServerHasIPv6() ? "IPv4 o IPv6" : "IPv4"));
  }
  return address;
}

std::string tableNumFromEnv() { return envOrEmpty("SRC_DB_NAME_TABLE_PORT"); }

// Unset or empty gives flespi_1, and "7" gives flespi_7.
std::string queueTableFromEnv() {
  const std::string tableNum = tableNumFromEnv();
  return fmt::format("flespi_{}", tableNum.empty() ? std::string_view("1") : std::string_view(tableNum));
}

// Character ranges are written out so that the process locale has no say in what counts as a
// letter. Empty text passes, since it stands for the default queue. The result is a message only;
// the table's name is not altered.
std::optional<std::string> ProblemaDelSufijoDeCola(std::string_view tableNum) {
  const bool comun = std::ranges::all_of(tableNum, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (comun) return std::nullopt;
  return fmt::format("SRC_DB_NAME_TABLE_PORT \"{}\" tiene caracteres que no son letras, dígitos ni \"_\": el SQL "
                     "nombra la cola tal cual, flespi_{}, sin comillas",
                     plataforma::Ajeno(tableNum), plataforma::Ajeno(tableNum));
}

// Exactly "1" turns the quiet mode on; "true" or "yes" leave informative lines as they are.
bool logSilenciosoFromEnv() { return envOrEmpty("LOG_SILENCIOSO") == "1"; }

namespace {
// A whole number from `menor` to `mayor`, written as nothing else.
std::optional<size_t> enteroEntre(std::string_view text, size_t menor, size_t mayor) {
  // from_chars takes no sign or leading space for an unsigned type and reports overflow through
  // ec; comparing p with the end refuses leftovers, as in "4x".
  size_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < menor || n > mayor) return std::nullopt;
  return n;
}

// The variable `name`, a whole number from 1 to `mayor`; unset or empty gives `porDefecto`, as does any
// other value, which is logged.
size_t enteroDeEntorno(const char* name, size_t mayor, size_t porDefecto) {
  // Unset is silent and a bad value is logged, though both give the default. A value over the
  // maximum is not clamped: it falls back to porDefecto like any other bad text.
  const std::string text = envOrEmpty(name);
  if (text.empty()) return porDefecto;
  if (auto n = enteroEntre(text, 1, mayor)) return *n;
  plataforma::Logf("Configuración: {} inválido: \"{}\" (de 1 a {}; se usa {})", name, plataforma::Ajeno(text), mayor,
                   porDefecto);
  return porDefecto;
}
}  // namespace

// Parsing is kept apart from reading the environment, so the accepted range can be checked on text
// alone. Zero is refused.
std::optional<size_t> parseDeviceWorkers(std::string_view text) { return enteroEntre(text, 1, kDeviceWorkersMax); }

size_t deviceWorkersFromEnv() {
  const std::string text = envOrEmpty("DEVICE_WORKERS");
  if (text.empty()) return kDeviceWorkersDefault;
  if (auto n = parseDeviceWorkers(text)) return *n;
  plataforma::Logf("Configuración: DEVICE_WORKERS inválido: \"{}\" (se usa {})", plataforma::Ajeno(text),
                   kDeviceWorkersDefault);
  return kDeviceWorkersDefault;
}

std::optional<size_t> parseMaxJsonBytes(std::string_view text) { return enteroEntre(text, 1, kMaxJsonBytesMax); }

// An out-of-range limit becomes the default, not the nearest bound, so asking for more than the
// maximum can yield less than the maximum.
size_t maxJsonBytesFromEnv() {
  const std::string text = envOrEmpty("MAX_JSON_BYTES");
  if (text.empty()) return kMaxJsonBytesDefault;
  if (auto n = parseMaxJsonBytes(text)) return *n;
  plataforma::Logf("Configuración: MAX_JSON_BYTES inválido: \"{}\" (de 1 a {}; se usa {})", plataforma::Ajeno(text),
                   kMaxJsonBytesMax, kMaxJsonBytesDefault);
  return kMaxJsonBytesDefault;
}

// The signed type lets from_chars read "-5" as a number, so the test for negatives is needed. Zero
// is accepted here, unlike in the other numeric settings, and means no tolerance at all.
std::optional<std::chrono::seconds> parseFutureFixTolerance(std::string_view text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < 0 || n > kFutureFixToleranceMax.count()) {
    return std::nullopt;
  }
  return std::chrono::seconds(n);
}

std::chrono::seconds futureFixToleranceFromEnv() {
  const std::string text = envOrEmpty("FUTURE_FIX_TOLERANCE");
  if (text.empty()) return kFutureFixToleranceDefault;
  if (auto n = parseFutureFixTolerance(text)) return *n;
  plataforma::Logf("Configuración: FUTURE_FIX_TOLERANCE inválido: \"{}\" (se usa {})", plataforma::Ajeno(text),
                   kFutureFixToleranceDefault.count());
  return kFutureFixToleranceDefault;
}

// Braced initialisers run in the order written, so warnings about bad values are logged in that
// order. Run fills in ultimaPosicionConClave later, once the destination database can be asked.
AjustesPipeline ajustesPipelineFromEnv() {
  return {.deviceWorkers = deviceWorkersFromEnv(),
          .futureFixTolerance = futureFixToleranceFromEnv(),
          .writeSessions = enteroDeEntorno("WRITE_SESSIONS", kWriteSessionsMax, kWriteSessionsDefault),
          .writeSessionDevices =
              enteroDeEntorno("WRITE_SESSION_DEVICES", kWriteSessionDevicesMax, kWriteSessionDevicesDefault)};
}

// Zero is refused, so a timeout is at least one second.
std::optional<std::chrono::seconds> parsePlazo(std::string_view text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < 1 || n > kPlazoMaximo.count()) return std::nullopt;
  return std::chrono::seconds(n);
}

namespace {
std::chrono::seconds plazoFromEnv(const char* name, std::chrono::seconds porDefecto) {
  const std::string text = envOrEmpty(name);
  if (text.empty()) return porDefecto;
  if (auto plazo = parsePlazo(text)) return *plazo;
  plataforma::Logf("Configuración: {} inválido: \"{}\" (se usa {})", name, plataforma::Ajeno(text), porDefecto.count());
  return porDefecto;
}
}  // namespace

// These are the same for every role: Run reads them once and copies them into the three
// configurations.
plataforma::Plazos plazosFromEnv() {
  return plataforma::Plazos{.conectar = plazoFromEnv("DB_CONNECT_TIMEOUT", kPlazoConectarDefault),
                            .leer = plazoFromEnv("DB_READ_TIMEOUT", kPlazoLeerDefault),
                            .escribir = plazoFromEnv("DB_WRITE_TIMEOUT", kPlazoEscribirDefault)};
}

// Returns a pool only after its server has answered a ping. The failures before a pool exists are
// told to the health observer here, as there is nothing yet to carry it; afterwards the pool holds
// it.
plataforma::Result<plataforma::DB> getDBConnection(const DBConfig& cfg, plataforma::Pool::HealthObserver health) {
  if (!cfg.Invalida.empty()) {
    if (health) health(false);
    return plataforma::Fail(cfg.Invalida);
  }
  auto pool = plataforma::Pool::Open(ajustesConexion(cfg));
  if (!pool) {
    if (health) health(false);
    // The pool refuses only settings it cannot use, before any connection: the port's text.
    const bool puertoInvalido = !puertoDelCliente(cfg.Port);
    // An empty list of variables leaves the pool's error as it came. A port of "0" or an empty one
    // does not count as invalid here, since the client has a default for it.
    return plataforma::Fail(conPista(cfg, std::move(pool.error()),
                                     puertoInvalido ? std::vector<std::string_view>{"PORT"}
                                                    : std::vector<std::string_view>{}));
  }
  // Installed before the first ping, so that the ping already runs with the observer in place. The
  // observer is moved away and must not be used below this line.
  if (health) (*pool)->SetHealthObserver(std::move(health));
  if (auto ping = (*pool)->Ping(); !ping) {
    (*pool)->Close();
    // A failed ping gives up the pool just opened; each retry by a caller starts with a new one.
    return plataforma::Fail(ExplicarErrorDeConexion(cfg, ping.error()));
  }
  return *pool;
}

plataforma::Error ExplicarErrorDeConexion(const DBConfig& cfg, const plataforma::Error& error) {
  // The message is replaced outright and already names SSL_MODE, so no variables are added to it.
  // Copying the error first keeps its other fields.
  if (error.kind == plataforma::ErrorKind::SinTls) {
    plataforma::Error e = error;
    e.message = fmt::format("el servidor no ofrece TLS y {} es {}: la conexión se cierra sin enviarle la contraseña "
                            "ni ninguna sentencia",
                            variable(cfg.Prefijo, "SSL_MODE"), nombreTlsMode(cfg.Tls));
    return conPista(cfg, std::move(e), {});
  }
  plataforma::Error e = error;
  // A refused handshake says what the certificate lacked; the line also says what was asked of it.
  if (plataforma::FalloDeTls(e)) {
    // Added before conPista runs, so the TLS details sit next to the server's text and the
    // variables to check end the line.
    e.message += fmt::format(" (TLS {}, CA {})", nombreTlsMode(cfg.Tls),
                             cfg.TlsCa.empty() ? std::string("del sistema") : cfg.TlsCa);
  }
  // Worked out before e is moved from. If the table points at host and port for SRC, the message
  // ends with "; revise SRC_DB_HOST y SRC_DB_PORT" and the address in brackets; for a user or
  // password alone the address is left out.
  const auto senalados = plataforma::AjustesSenalados(e.code);
  const bool direccion = std::ranges::any_of(senalados, [](plataforma::Ajuste a) {
    return a == plataforma::Ajuste::Host || a == plataforma::Ajuste::Puerto;
  });
  return conPista(cfg, std::move(e), sufijos(senalados), direccion);
}

plataforma::Error ConPistaDeLaCola(plataforma::Error error) {
  // An otherwise blank configuration is enough because only the prefix is read: no address is
  // asked for, so the empty host and port do not appear in the message.
  DBConfig origen;
  origen.Prefijo = "SRC";
  const auto senalados = sufijos(plataforma::AjustesSenaladosEnLaCola(error.code));
  return conPista(origen, std::move(error), senalados);
}

// To be called on every pool that is opened, since the limits belong to the pool and a reopened
// one starts without them. Start-up and reconnection each pass their own maxOpen; the idle limit
// and the lifetime are the same for both.
void applyPoolLimits(const plataforma::DB& db, int maxOpen) {
  db->SetMaxOpenConns(maxOpen);
  db->SetMaxIdleConns(10);
  db->SetConnMaxLifetime(std::chrono::minutes(30));
}

}  // namespace servicio
