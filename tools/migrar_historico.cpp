// migrar-historico: the operator's upgrade of the history tables. Makes the nro_mensaje key unique (the
// duplicate check needs the key to stay fast, and the unique key makes a second insert of a message a
// no-op) in every LOG_% table of the destination database that lacks it, online, while the service runs.
// A table holding a message number more than once is reported and left as it is. Reads the destination
// settings exactly as the service does (DST_DB_* from the environment, then from .env in the working
// directory), changes no row, and can be run again. Table names and the values it quotes come from
// message content: every line goes out escaped as the service's log lines do.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/migracion_historico.hpp"
#include "plataforma/dotenv.hpp"
#include "plataforma/log.hpp"
#include "servicio/configuracion.hpp"

namespace {

using helper::MigracionTabla;

constexpr int kErrorDeUso = 2;

// The destination settings without which the command would guess where to go: an upgrade alters tables,
// so it does not take the client's defaults (the local server, the system account) as the service does.
std::vector<std::string> FaltantesDestino(const servicio::DBConfig& cfg) {
  std::vector<std::string> faltan;
  const std::pair<std::string_view, const std::string*> requeridos[] = {
      {"HOST", &cfg.Host}, {"USER", &cfg.User}, {"NAME", &cfg.Database}};
  for (const auto& [ajuste, valor] : requeridos) {
    if (valor->empty()) faltan.push_back(fmt::format("DST_DB_{}", ajuste));
  }
  return faltan;
}

// One line of output, escaped: a table name may hold a newline or a terminal's escape sequence.
template <class... Args>
void Linea(std::FILE* out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(out, "{}\n", plataforma::EscaparLinea(fmt::format(format, std::forward<Args>(args)...)));
}

// A bar on standard error, redrawn below the per-table lines; only when standard error is a terminal.
class Barra {
 public:
  explicit Barra(bool activa) : activa_(activa) {}
  void Dibujar(uint64_t hecho, uint64_t total, size_t tablas, size_t totalTablas, const std::string& actual) {
    if (!activa_) return;
    constexpr int kAncho = 30;
    const double parte = total == 0 ? 1.0 : static_cast<double>(hecho) / static_cast<double>(total);
    const int llenas = static_cast<int>(parte * kAncho);
    fmt::print(stderr, "\r\033[K[{:=<{}}{: <{}}] {:3.0f}%  {}/{} tables  {}", "", llenas, "", kAncho - llenas,
               parte * 100, tablas, totalTablas, plataforma::EscaparLinea(plataforma::CortarTexto(actual)));
    std::fflush(stderr);
  }
  void Borrar() {
    if (!activa_) return;
    fmt::print(stderr, "\r\033[K");
    std::fflush(stderr);
  }

 private:
  bool activa_;
};

std::string Describir(const helper::TablaHistorico& t, const MigracionTabla& m) {
  std::string linea = plataforma::CortarTexto(t.nombre) + ": ";
  if (m.noCanonicas > 0) {
    linea += fmt::format("{} of {} rows have a Reporte_NroMensaje that is not canonical decimal text and that "
                         "the duplicate check will not find (",
                         m.noCanonicas, m.filas);
    for (size_t i = 0; i < m.ejemplos.size(); ++i) linea += (i ? ", " : "") + m.ejemplos[i];
    if (m.noCanonicas > m.ejemplos.size()) linea += ", ...";
    linea += "); ";
  }
  switch (m.resultado) {
    case MigracionTabla::Resultado::YaTeniaClave:
      return linea + "already has a unique key on Reporte_NroMensaje";
    case MigracionTabla::Resultado::ClaveAgregada:
      return linea + fmt::format("unique key nro_mensaje added ({} rows, {:.2f} s)", m.filas, m.segundos);
    case MigracionTabla::Resultado::ClaveHechaUnica:
      return linea + fmt::format("key nro_mensaje made unique ({} rows, {:.2f} s)", m.filas, m.segundos);
    case MigracionTabla::Resultado::Repetidos: {
      linea += fmt::format("{} message numbers are stored in more than one row ({} rows beyond the first: ",
                           m.numerosRepetidos, m.filasRepetidas);
      for (size_t i = 0; i < m.ejemplosRepetidos.size(); ++i) linea += (i ? ", " : "") + m.ejemplosRepetidos[i];
      if (m.numerosRepetidos > m.ejemplosRepetidos.size()) linea += ", ...";
      return linea + "); left as it is, not made unique: remove the extra rows and run again";
    }
    case MigracionTabla::Resultado::SoloRevisada:
      return linea + fmt::format("lacks the unique key ({} rows); not altered (--check)", m.filas);
    case MigracionTabla::Resultado::SinColumna:
      return linea + "no Reporte_NroMensaje column; not a history table, left alone";
    case MigracionTabla::Resultado::Fallo:
      break;
  }
  return linea + "FAILED: " + m.error.message;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Makes the key nro_mensaje (Reporte_NroMensaje) unique in every LOG_% history table of the destination\n"
      "database that lacks a unique key on it, with ALGORITHM=INPLACE, LOCK=NONE: the service may keep\n"
      "running. Before altering a table it reports the rows whose message number is not canonical decimal\n"
      "text, and the numbers stored more than once; a table holding such numbers is left as it is (exit\n"
      "status 1). No row is changed, and a second run finds nothing to do. Settings: DST_DB_HOST, DST_DB_PORT,\n"
      "DST_DB_USER, DST_DB_PASS (or DST_DB_PASS_FILE), DST_DB_NAME, DST_DB_SSL_MODE and DST_DB_SSL_CA from the\n"
      "environment, or from .env in the working directory, as the service reads them.",
      "migrar-historico"};
  bool soloRevisar = false;
  bool sinBarra = false;
  app.add_flag("--check", soloRevisar,
               "report the tables lacking the unique key, their non-canonical rows and repeated numbers; alter nothing");
  app.add_flag("--no-progress", sinBarra, "no progress bar, even on a terminal");
  app.footer(
      "Exit status: 0 when every history table has the unique key (with --check: when none lacks it); 1 when\n"
      "a table failed, holds repeated numbers or lacks the key (with --check: when one would be altered), or\n"
      "when the database is not configured or cannot be reached; 2 for a usage error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a "parse error" of its own that prints the help and succeeds; everything else is a usage
    // error, whatever number CLI11 gives it, so that a script can tell it from a failed upgrade.
    return app.exit(e) == 0 ? 0 : kErrorDeUso;
  }

  // As the service: .env adds what the environment does not already hold; a missing file is no error.
  if (auto env = plataforma::LoadDotEnv(".env"); !env && env.error().kind != plataforma::ErrorKind::NotFound) {
    Linea(stderr, "migrar-historico: .env ignored: {}", env.error());
  }
  const servicio::DBConfig cfg = servicio::getDBConfigFromEnv("DST");
  if (const auto faltantes = FaltantesDestino(cfg); !faltantes.empty()) {
    std::vector<std::string> leidas;
    for (auto ajuste : servicio::kAjustesPorRol) leidas.push_back(fmt::format("DST_DB_{}", ajuste));
    fmt::print(stderr,
               "migrar-historico: the destination database is not configured: {} unset or empty.\n"
               "It reads {} from the environment, then from .env in the working directory, as the service does.\n",
               fmt::join(faltantes, ", "), fmt::join(leidas, ", "));
    return 1;
  }
  auto db = servicio::getDBConnection(cfg);
  if (!db) {
    Linea(stderr, "migrar-historico: cannot connect to the destination database: {}", db.error());
    return 1;
  }
  auto tablas = helper::ListarTablasHistorico(*db);
  if (!tablas) {
    Linea(stderr, "migrar-historico: cannot list the history tables: {}", tablas.error());
    return 1;
  }
  Linea(stdout, "{} history tables in {}{}", tablas->size(), cfg.Database, soloRevisar ? " (check only)" : "");
  std::fflush(stdout);

  Barra barra(!sinBarra && isatty(STDERR_FILENO) == 1);
  // The bar advances by rows, since building a key takes time in proportion to them.
  uint64_t total = 0;
  for (const auto& t : *tablas) total += t.filasEstimadas + 1;
  uint64_t hecho = 0;
  size_t agregadas = 0, hechasUnicas = 0, yaTenian = 0, faltan = 0, conRepetidos = 0, fallidas = 0, otras = 0,
         tablasNoCanonicas = 0;
  uint64_t noCanonicas = 0;
  const auto inicio = std::chrono::steady_clock::now();
  for (size_t i = 0; i < tablas->size(); ++i) {
    const auto& t = (*tablas)[i];
    barra.Dibujar(hecho, total, i, tablas->size(), t.nombre);
    const MigracionTabla m = helper::MigrarTablaHistorico(*db, t.nombre, soloRevisar);
    barra.Borrar();
    Linea(stdout, "[{}/{}] {}", i + 1, tablas->size(), Describir(t, m));
    std::fflush(stdout);
    hecho += t.filasEstimadas + 1;
    noCanonicas += m.noCanonicas;
    tablasNoCanonicas += m.noCanonicas > 0;
    switch (m.resultado) {
      case MigracionTabla::Resultado::ClaveAgregada: ++agregadas; break;
      case MigracionTabla::Resultado::ClaveHechaUnica: ++hechasUnicas; break;
      case MigracionTabla::Resultado::Repetidos: ++conRepetidos; break;
      case MigracionTabla::Resultado::YaTeniaClave: ++yaTenian; break;
      case MigracionTabla::Resultado::SoloRevisada: ++faltan; break;
      case MigracionTabla::Resultado::SinColumna: ++otras; break;
      case MigracionTabla::Resultado::Fallo: ++fallidas; break;
    }
  }
  barra.Dibujar(hecho, total, tablas->size(), tablas->size(), "");
  barra.Borrar();
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  fmt::print("done in {:.1f} s: {} unique keys added, {} keys made unique, {} tables already unique, "
             "{} lacking the unique key (not altered), {} with repeated numbers (not altered), "
             "{} not history tables, {} failed; {} non-canonical rows in {} tables\n",
             segundos, agregadas, hechasUnicas, yaTenian, faltan, conRepetidos, otras, fallidas, noCanonicas,
             tablasNoCanonicas);
  // A table left with repeated numbers, or without the key after a check, is not upgraded: the run did
  // not finish the work, and a script must not take it for done.
  return fallidas > 0 || conRepetidos > 0 || faltan > 0 ? 1 : 0;
}
