// The endpoint on the platform's HTTP server, and its answer in the Prometheus text format. The servers
// started here are never stopped: they live as long as the process, and even a graceful stop does not wait
// for them. An answer only reads the metrics' atomics and a few small files of /proc/self; it never touches
// a database.
#include "observabilidad/metrics_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "observabilidad/metrics.hpp"
#include "observabilidad/proceso.hpp"
#include "plataforma/http_server.hpp"
#include "plataforma/version.hpp"

namespace observabilidad {

namespace {
constexpr std::string_view kMetricsPath = "/metrics";
constexpr const char* kContentType = "text/plain; charset=utf-8";

// Servers are kept reachable and never destroyed: stopping one at exit would only wait for its threads.
void keepForever(std::unique_ptr<plataforma::HttpServer> server) {
  // Function-local statics are built on first use, and the mutex guards the vector should two
  // threads start servers at once.
  static std::mutex mu;
  // The vector itself is allocated with new and never deleted, so no static destructor runs over
  // it at exit while the server threads may still be answering.
  static auto* servers = new std::vector<plataforma::HttpServer*>();
  std::lock_guard lock(mu);
  // release() gives up ownership before the parameter goes out of scope; otherwise its destructor
  // would destroy the server on return.
  servers->push_back(server.release());
}
}  // namespace

// Builds the answer from one Leer() result and one LeerProceso() result. The queue, role and
// instance series keep their HELP and TYPE lines even when the value is unknown and only the
// sample is left out, whereas a process figure that could not be read drops its header too.
std::string MetricsBody() {
  const Lectura l = Leer();
  // The first two lines are the service's original counters, first and unchanged, for every reader that
  // predates the rest.
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "registros_procesados {}\nerrores {}\n", l.contadores.Procesados,
                 l.contadores.Errores);
  // Must be called right before the samples of its series. The help text is written as it stands,
  // so it must hold no line feed or backslash.
  auto cabecera = [&](std::string_view nombre, std::string_view tipo, std::string_view ayuda) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", nombre, ayuda, nombre, tipo);
  };

  cabecera("mensajes_total", "counter",
           "Mensajes de la cola por resultado: almacenado (fila de histórico escrita), duplicado (borrado de la "
           "cola), ilegible (fila o JSON ilegible, contada una vez, también tras un reinicio; sigue en la cola), "
           "fallido (falló la inserción en el histórico; cada intento cuenta).");
  // The index i pairs label and counter because both arrays follow the order of Resultado. An
  // outcome that has not occurred is still written, as 0.
  for (size_t i = 0; i < kResultados.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "mensajes_total{{resultado=\"{}\"}} {}\n", kResultados[i], l.mensajes[i]);
  }

  cabecera("cola_legible", "gauge",
           "1 si la última lectura de la tabla de cola funcionó, 0 si falló por algo que leer de nuevo no arregla "
           "(la tabla no existe, falta un permiso, base de datos desconocida): revise SRC_DB_NAME_TABLE_PORT, "
           "SRC_DB_NAME y los permisos de SRC_DB_USER.");
  // Needs both the label and a first read: -1 means unknown and must not appear as a value. The
  // label in tablaCola is already escaped, so escaping it here would double its backslashes.
  if (l.tablaCola != nullptr && l.colaLegible >= 0) {
    fmt::format_to(std::back_inserter(out), "cola_legible{{tabla=\"{}\"}} {}\n", *l.tablaCola, l.colaLegible);
  }
  cabecera("cola_pendientes", "gauge",
           "Filas sin procesar de la cola (proceso_parseado = 0) que aún pueden procesarse, sin las retenidas; "
           "contadas a lo sumo cada 10 s.");
  // A count of 0 is a real sample, an empty queue; only the -1 of a queue not yet counted is left
  // out.
  if (l.tablaCola != nullptr && l.colaPendientes >= 0) {
    fmt::format_to(std::back_inserter(out), "cola_pendientes{{tabla=\"{}\"}} {}\n", *l.tablaCola, l.colaPendientes);
  }
  cabecera("cola_antiguedad_seconds", "gauge",
           "Segundos que lleva esperando la fila sin procesar más antigua que aún puede procesarse (sin las "
           "retenidas), desde que este proceso la vio por primera vez; 0 si no hay ninguna.");
  // kColaSinContar is INT64_MIN, so it has to be ruled out before the subtraction below, which
  // would overflow on it.
  if (l.tablaCola != nullptr && l.colaPendienteDesdeNs != kColaSinContar) {
    double edad = 0;
    // kColaVacia is a marker and not a time; with nothing pending the age stays 0.
    if (l.colaPendienteDesdeNs != kColaVacia) {
      // The age is worked out for each answer, on the same steady clock as the stored start, so it
      // keeps growing between two counts of the queue. A row waiting since 5'000'000'000 ns and
      // read at 7'500'000'000 ns gives 2.500; a start later than now gives 0.
      const int64_t ahora = std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
      edad = static_cast<double>(std::max<int64_t>(0, ahora - l.colaPendienteDesdeNs)) / 1e9;
    }
    fmt::format_to(std::back_inserter(out), "cola_antiguedad_seconds{{tabla=\"{}\"}} {:.3f}\n", *l.tablaCola, edad);
  }
  cabecera("filas_retenidas", "gauge",
           "Filas sin procesar que se dejan de lado tras fallar por su contenido; filas-retenidas list las muestra "
           "con su motivo.");
  // No check for an unknown value here: filasRetenidas has no -1 state and is 0 while no row is
  // held back.
  if (l.tablaCola != nullptr) {
    fmt::format_to(std::back_inserter(out), "filas_retenidas{{tabla=\"{}\"}} {}\n", *l.tablaCola, l.filasRetenidas);
  }

  cabecera("bd_conectada", "gauge",
           "1 si el último ping o sentencia de la base de datos del rol llegó a su servidor, 0 si no; sin muestra "
           "hasta el primer intento de conexión del rol.");
  for (size_t i = 0; i < kRoles.size(); ++i) {
    // Skips just this role, so the others keep their samples.
    if (l.bdConectada[i] < 0) continue;
    fmt::format_to(std::back_inserter(out), "bd_conectada{{rol=\"{}\"}} {}\n", kRoles[i], l.bdConectada[i]);
  }

  cabecera("paso_duracion_seconds", "histogram", "Tiempo de llevar un mensaje por el pipeline, en segundos.");
  // Leer() gives separate counts per bucket, while a Prometheus histogram wants each "le" to
  // include all the smaller ones. Buckets of 3, 2 and then zeros, with 1 in the last, come out as
  // 3, 5, 5 and so on, and +Inf as 6.
  uint64_t acumulado = 0;
  for (size_t i = 0; i < kCubetasPasoTexto.size(); ++i) {
    acumulado += l.pasoCubetas[i];
    fmt::format_to(std::back_inserter(out), "paso_duracion_seconds_bucket{{le=\"{}\"}} {}\n", kCubetasPasoTexto[i],
                   acumulado);
  }
  // The last element lies past the loop's bounds: pasoCubetas has one slot more than
  // kCubetasPasoTexto.
  acumulado += l.pasoCubetas.back();
  // The count is the +Inf bucket as read here, so the two always agree within one answer.
  fmt::format_to(std::back_inserter(out), "paso_duracion_seconds_bucket{{le=\"+Inf\"}} {}\n", acumulado);
  // The sum is read apart from the buckets, so it can differ from the count by a message recorded
  // in between.
  fmt::format_to(std::back_inserter(out), "paso_duracion_seconds_sum {}\n", static_cast<double>(l.pasoSumaNs) / 1e9);
  fmt::format_to(std::back_inserter(out), "paso_duracion_seconds_count {}\n", acumulado);

  cabecera("tablas_historico_creadas_total", "counter",
           "Tablas de histórico LOG_<ident> creadas por el servicio (no existían antes de su CREATE TABLE).");
  fmt::format_to(std::back_inserter(out), "tablas_historico_creadas_total {}\n", l.tablasHistoricoCreadas);

  cabecera("instancia_activa", "gauge",
           "1 si esta instancia tiene el lock de la tabla de cola y la procesa, 0 si está en espera; sin muestra "
           "hasta que pide el lock por primera vez.");
  if (l.tablaCola != nullptr && l.instanciaActiva >= 0) {
    fmt::format_to(std::back_inserter(out), "instancia_activa{{tabla=\"{}\"}} {}\n", *l.tablaCola,
                   l.instanciaActiva);
  }

  // Read during the scrape itself, after the metrics, so these figures are slightly newer than the
  // ones above.
  const Proceso p = LeerProceso();
  if (p.cpuSegundos) {
    cabecera("process_cpu_seconds_total", "counter", "Tiempo de CPU de usuario y de sistema del proceso, en segundos.");
    fmt::format_to(std::back_inserter(out), "process_cpu_seconds_total {}\n", *p.cpuSegundos);
  }
  if (p.residenteBytes) {
    cabecera("process_resident_memory_bytes", "gauge", "Memoria residente del proceso, en bytes.");
    fmt::format_to(std::back_inserter(out), "process_resident_memory_bytes {}\n", *p.residenteBytes);
  }
  if (p.inicioUnix) {
    cabecera("process_start_time_seconds", "gauge", "Inicio del proceso, en segundos desde la época Unix.");
    fmt::format_to(std::back_inserter(out), "process_start_time_seconds {:.2f}\n", *p.inicioUnix);
  }
  if (p.descriptores) {
    cabecera("process_open_fds", "gauge", "Descriptores de archivo abiertos por el proceso.");
    fmt::format_to(std::back_inserter(out), "process_open_fds {}\n", *p.descriptores);
  }
  // Also absent when the limit is unlimited, since LeerProceso leaves RLIM_INFINITY out.
  if (p.maximoDescriptores) {
    cabecera("process_max_fds", "gauge", "Límite de descriptores de archivo abiertos del proceso.");
    fmt::format_to(std::back_inserter(out), "process_max_fds {}\n", *p.maximoDescriptores);
  }

  // The information is in the label; the constant 1 only gives it a sample to hang on.
  cabecera("flespi_ingest_info", "gauge", "Versión del servicio; siempre 1.");
  fmt::format_to(std::back_inserter(out), "flespi_ingest_info{{version=\"{}\"}} 1\n", plataforma::kVersion);
  return fmt::to_string(out);
}

void StartMetricsServer(std::string_view port) { StartMetricsServer("", port); }

void StartMetricsServer(std::string_view address, std::string_view port) {
  // The handler captures nothing, so it can outlive this call, and it builds a fresh body each
  // time it runs.
  auto server = plataforma::StartHttpServer(address, port, kMetricsPath, [] {
    return plataforma::HttpReply{kContentType, MetricsBody()};
  });
  if (!server) return;  // the endpoint is simply absent for this run
  keepForever(std::move(server));
}

}  // namespace observabilidad
