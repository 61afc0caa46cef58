/*
 * Decides from argc and argv whether the process goes on to start the service or ends at once, and
 * with which status. No argument gives an empty optional, a known option standing alone prints to
 * standard output and gives 0, and whatever is left prints one line to standard error and gives 2.
 * It keeps no state and does not exit by itself, so the caller has to act on the returned value.
 * The help text is a fixed string: the defaults and ranges in it do not follow the code that
 * applies them and are changed by hand along with it.
 */
#include "servicio/linea_comandos.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "servicio/version.hpp"

namespace servicio {

namespace {

// Every setting the service reads; the example configuration (packaging/flespi-ingest.env), the README,
// the manual page (packaging/man/flespi-ingest.8) and the known names of configuracion.hpp list the same.
constexpr std::string_view kAyuda = R"(Usage: flespi-ingest [--version | --help]

Polls the flespi queue table of the source database and writes the destination and alert databases,
until SIGTERM or SIGINT. It takes no arguments: its settings come from the environment, completed by a
.env file in the working directory (variables already set win). The systemd unit reads them from
/etc/flespi-ingest/flespi-ingest.env.

Environment:
  SRC_DB_HOST SRC_DB_PORT SRC_DB_USER SRC_DB_PASS SRC_DB_NAME
      source database: the queue table and the event lookup tables
  SRC_DB_NAME_TABLE_PORT
      queue table suffix: the queue is flespi_<suffix>, flespi_1 when unset or empty
  DST_DB_HOST DST_DB_PORT DST_DB_USER DST_DB_PASS DST_DB_NAME
      destination database: history tables, last positions, integration reports
  ALERTA_DB_HOST ALERTA_DB_PORT ALERTA_DB_USER ALERTA_DB_PASS ALERTA_DB_NAME
      alert database: device configuration, alerts, fleet tables
  DEVICE_WORKERS
      device groups of a batch processed at once, 1 to 32 (default 8)
  WRITE_SESSIONS WRITE_SESSION_DEVICES
      destination sessions that write a batch's devices at once, 1 to 8 (default 2), each over a
      share of at least WRITE_SESSION_DEVICES devices, 1 to 100 (default 32)
  MAX_JSON_BYTES
      the longest queue text read, in bytes, 1 to 16777216 (default 4194304); longer rows are held
      back unread
  FUTURE_FIX_TOLERANCE
      seconds a position time may be ahead of this host's clock and still move the device's last
      position, 0 to 31536000 (default 600)
  DB_CONNECT_TIMEOUT DB_READ_TIMEOUT DB_WRITE_TIMEOUT
      seconds, 1 to 3600, that every connection waits to connect (default 10), for an answer (120)
      and to send (120)
  LOG_SILENCIOSO
      1: leave out the per-pass and per-message information lines; errors are always logged
  SRC_DB_SSL_MODE DST_DB_SSL_MODE ALERTA_DB_SSL_MODE
      TLS of the role's connections: disabled (unset), required, verify-ca or verify-identity
  SRC_DB_SSL_CA DST_DB_SSL_CA ALERTA_DB_SSL_CA
      CA file the server's certificate must chain to (unset: the system's authorities)
  SRC_DB_PASS_FILE DST_DB_PASS_FILE ALERTA_DB_PASS_FILE
      the role's password read from this file (final line feed dropped) instead of its _PASS
  METRICS_ADDRESS
      the one IPv4 address /metrics listens on (unset: every address)

Counters are served at http://<host>:8080/metrics; the log goes to standard error.

Options:
  --version   print the version and the commit it was built from
  --help      print this text
)";

}  // namespace

std::optional<int> AtenderLineaDeComandos(int argc, char** argv) {
  // An argc of 0 is covered as well as the usual 1, so argv[1] is read below only when it exists.
  if (argc <= 1) return std::nullopt;
  const std::string_view argumento = argv[1];
  if (argc == 2 && argumento == "--version") {
    fmt::print("flespi-ingest {} (commit {})\n", Version(), Commit());
    // 0 still means "end here": a caller must test whether the optional holds a value, not whether
    // that value is zero.
    return 0;
  }
  if (argc == 2 && argumento == "--help") {
    fmt::print("{}", kAyuda);
    return 0;
  }
  // An option that gets this far was not alone, or it would have returned above, so argc is at
  // least 3 and argv[2] exists. Both "--help foo" and "foo --help" therefore name foo.
  const std::string_view malo = argumento == "--version" || argumento == "--help" ? argv[2] : argumento;
  fmt::print(stderr, "flespi-ingest: unexpected argument \"{}\": the service takes no arguments, only --version "
                     "or --help alone (its settings come from the environment; see --help)\n", malo);
  return 2;
}

}  // namespace servicio
