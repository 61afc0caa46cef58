// Where the service's settings come from: the environment (after .env), one DBConfig per database role,
// the queue table's name, and opening a role's database. Nothing here retries; start-up and the poll
// loop decide that.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/db.hpp"

namespace servicio {

// The variables the service reads. The per-role ones are named "<prefix>_DB_<setting>" for each prefix;
// any other variable that begins with a role's "<prefix>_DB_" is taken for a misspelling at start-up. A
// new setting is added here, and to the README, the example configuration and --help.
inline constexpr std::string_view kPrefijosRol[] = {"SRC", "DST", "ALERTA"};
inline constexpr std::string_view kAjustesPorRol[] = {
    "HOST", "PORT", "USER", "PASS", "NAME", "SSL_MODE", "SSL_CA", "PASS_FILE",
};
inline constexpr std::string_view kAjustesGenerales[] = {
    "SRC_DB_NAME_TABLE_PORT",
    "LOG_SILENCIOSO",
    "DEVICE_WORKERS",
    "WRITE_SESSIONS",
    "WRITE_SESSION_DEVICES",
    "DB_CONNECT_TIMEOUT",
    "DB_READ_TIMEOUT",
    "DB_WRITE_TIMEOUT",
    "FUTURE_FIX_TOLERANCE",
    "MAX_JSON_BYTES",
    "METRICS_ADDRESS",
};

// Every known variable's full name: the per-role ones of each prefix, then the others.
std::vector<std::string> VariablesConocidas();

struct DBConfig {
  std::string Prefijo;  // "SRC", "DST" or "ALERTA": names the role's variables in messages, never sent
  std::string Host;
  std::string Port;
  std::string User;
  plataforma::Clave Password;  // no text can hold it: see plataforma/clave.hpp
  std::string Database;
  plataforma::TlsMode Tls = plataforma::TlsMode::Disabled;
  std::string TlsCa;
  // Why the role cannot be connected as configured (an unknown TLS mode, an unreadable password file);
  // empty when it can. Every connection attempt then fails with this text.
  std::string Invalida;
  // What is wrong but still used (a password file that others may read), one text each naming its variable.
  std::vector<std::string> Avisos;
  plataforma::Plazos Plazos;  // the same for every role: see plazosFromEnv
};

// <prefix>_DB_HOST, _PORT, _USER, _PASS and _NAME exactly as the environment holds them; unset is empty.
// <prefix>_DB_PASS_FILE, when set, gives the password instead: the file's content without its final line
// feed (a systemd credential, $CREDENTIALS_DIRECTORY/...). <prefix>_DB_SSL_MODE is disabled (unset or
// empty), required, verify-ca or verify-identity, in any letter case; <prefix>_DB_SSL_CA names a CA file.
// A value that cannot be used fills Invalida; no value is ever guessed.
DBConfig getDBConfigFromEnv(std::string_view prefix);

// "host:port" as the client uses them: an empty host is the local server (127.0.0.1), an empty or zero
// port the client's default (3306); a port the client cannot read is shown as written.
std::string DireccionDelCliente(const DBConfig& cfg);

// The role's server as the start-up line names it: "host:port", or, with no host set, that it has none and
// where the client goes instead.
std::string ServidorParaElInicio(const DBConfig& cfg);

// The settings a pool or a session of the role connects with.
plataforma::ConnectionSettings ajustesConexion(const DBConfig& cfg);

// The TLS mode as the MySQL clients name it; nothing for any other text. Empty is disabled.
std::optional<plataforma::TlsMode> parseTlsMode(std::string_view text);
std::string_view nombreTlsMode(plataforma::TlsMode mode);

// The password in a password file: its content without one final line feed (LF or CR LF), and the file's
// permission bits. Only a regular file of at most 64 KiB is read.
struct ArchivoClave {
  plataforma::Clave clave;
  unsigned modo = 0;
};
plataforma::Result<ArchivoClave> leerArchivoClave(const std::string& path);

// METRICS_ADDRESS: the one local address /metrics listens on, IPv4 in numeric form (or IPv6 where the HTTP
// library has it); unset or empty is every address. Any other value is an error, and /metrics is then not
// served at all.
plataforma::Result<std::string> metricsAddressFromEnv();

// What start-up reports about the settings before it connects, one text per problem, each naming its
// variable: a role's host, user or database name unset or empty (and what the client uses instead), a port
// that is not a number from 1 to 65535, and a variable of `nombresEntorno` that begins with a role's prefix
// but that the service does not know, with the known name closest to it. The service goes on regardless.
std::vector<std::string> ProblemasDeConfiguracion(const std::vector<DBConfig>& roles,
                                                  const std::vector<std::string>& nombresEntorno);

// The names of every variable of the process environment.
std::vector<std::string> NombresDelEntorno();

// Edits (insertions, deletions, substitutions, swaps of two neighbours) that turn one text into the other.
size_t DistanciaDeEdicion(std::string_view a, std::string_view b);

// SRC_DB_NAME_TABLE_PORT as the environment holds it, and "flespi_" followed by it, or by "1" when it is
// unset or empty.
std::string tableNumFromEnv();
std::string queueTableFromEnv();

// The queue's suffix goes into every statement on the queue as written, unquoted: anything but ASCII
// letters, digits and "_" there is most likely a typo that changes the SQL, and gets one text naming the
// variable. The service still uses it as written.
std::optional<std::string> ProblemaDelSufijoDeCola(std::string_view tableNum);

// LOG_SILENCIOSO=1 asks for a quiet log: no per-pass or per-message information lines, every error line.
bool logSilenciosoFromEnv();

// How many device groups of one batch run at once: DEVICE_WORKERS, a whole number from 1 to 32. Unset or
// empty gives the default; any other value is logged once and gives the default too.
inline constexpr size_t kDeviceWorkersDefault = 8;  // measured: see bench/README.md
inline constexpr size_t kDeviceWorkersMax = 32;
std::optional<size_t> parseDeviceWorkers(std::string_view text);
size_t deviceWorkersFromEnv();

// How many destination sessions write one batch's devices at once, each its own transaction over its own
// share of the devices: WRITE_SESSIONS, 1 to 8; and the fewest devices a share holds: WRITE_SESSION_DEVICES,
// 1 to 100. A batch of fewer devices than twice that is written in one transaction, as WRITE_SESSIONS=1
// writes every batch. Unset or empty gives the default; any other value is logged once and gives the
// default too.
inline constexpr size_t kWriteSessionsDefault = 2;  // measured: see docs/sizing.md
inline constexpr size_t kWriteSessionsMax = 8;      // well within the pool's open connections
inline constexpr size_t kWriteSessionDevicesDefault = 32;
inline constexpr size_t kWriteSessionDevicesMax = 100;

// The largest json_data the batch worker reads, in bytes: MAX_JSON_BYTES, a whole number from 1 to
// kMaxJsonBytesMax. A longer row is held back unread. Unset or empty gives the default; any other value,
// a larger one too, is logged once and gives the default. The most is the batch's own bound on the text
// it holds (16 MiB): up to it, the text in flight is what the default allows too, so a larger row costs
// no more memory than a batch of smaller ones (bench/memoria; its figures are in docs/performance.md).
inline constexpr size_t kMaxJsonBytesDefault = size_t{4} << 20;  // reasoned in docs/reliability.md
inline constexpr size_t kMaxJsonBytesMax = size_t{16} << 20;
std::optional<size_t> parseMaxJsonBytes(std::string_view text);
size_t maxJsonBytesFromEnv();
// How far ahead of the host's clock a message's position time may be and still be taken as a real fix:
// FUTURE_FIX_TOLERANCE, whole seconds from 0 to a year. Unset or empty gives the default; any other value is
// logged once and gives the default too. A later fix is stored, reported and alerted as usual, but does
// not move the device's last position.
inline constexpr std::chrono::seconds kFutureFixToleranceDefault{600};
inline constexpr std::chrono::seconds kFutureFixToleranceMax{365 * 24 * 3600};
std::optional<std::chrono::seconds> parseFutureFixTolerance(std::string_view text);
std::chrono::seconds futureFixToleranceFromEnv();

// The record pipeline's settings, read once at start-up and handed down with every batch.
struct AjustesPipeline {
  size_t deviceWorkers = kDeviceWorkersDefault;
  std::chrono::seconds futureFixTolerance = kFutureFixToleranceDefault;
  // Whether ultima_posicion has a unique key on Reporte_IdDisp, as start-up found it: the last position is
  // then one upsert, else an existence check and an update or an insert.
  bool ultimaPosicionConClave = true;
  size_t writeSessions = kWriteSessionsDefault;
  size_t writeSessionDevices = kWriteSessionDevicesDefault;
};
AjustesPipeline ajustesPipelineFromEnv();
// Every connection's time-outs, in whole seconds from 1 to 3600: DB_CONNECT_TIMEOUT (default 10),
// DB_READ_TIMEOUT (120) and DB_WRITE_TIMEOUT (120). Unset or empty gives the default; any other value is
// logged and gives the default too. docs/reliability.md says why these defaults, and the systemd unit's
// watchdog and stop time-out are reckoned from them.
inline constexpr std::chrono::seconds kPlazoConectarDefault{10};
inline constexpr std::chrono::seconds kPlazoLeerDefault{120};
inline constexpr std::chrono::seconds kPlazoEscribirDefault{120};
inline constexpr std::chrono::seconds kPlazoMaximo{3600};
std::optional<std::chrono::seconds> parsePlazo(std::string_view text);
plataforma::Plazos plazosFromEnv();

// Opens a pool for the role and pings it; on failure the half-opened pool is closed and the error returned,
// with the server's or the client's text as it came. A role whose configuration is Invalida fails
// with that text, without a connection. An error that only a change of settings cures (a refused login,
// an unknown database or host, an invalid port) ends by naming the variables to check. `health`, when
// given, watches the pool from its opening ping on (Pool::SetHealthObserver).
plataforma::Result<plataforma::DB> getDBConnection(const DBConfig& cfg, plataforma::Pool::HealthObserver health = {});

// A failed connection of the role as the log and the status say it: the client's text, naming the
// variables to check when only a change of settings cures it, with the TLS mode and CA when the TLS
// handshake failed, and naming <prefix>_DB_SSL_MODE when the server offered no TLS.
plataforma::Error ExplicarErrorDeConexion(const DBConfig& cfg, const plataforma::Error& error);

// A failed statement on the queue table, ending with the source role's variables to check when its number
// points at them (a missing table: SRC_DB_NAME_TABLE_PORT and SRC_DB_NAME; no database: SRC_DB_NAME; a
// denied table: SRC_DB_USER).
plataforma::Error ConPistaDeLaCola(plataforma::Error error);

// Pool limits: handles opened at start-up allow 50 open connections, handles reopened by the poll loop 15.
inline constexpr int kMaxOpenArranque = 50;
inline constexpr int kMaxOpenReconexion = 15;
void applyPoolLimits(const plataforma::DB& db, int maxOpen);

}  // namespace servicio
