// migrar-historico: the operator's upgrade of the history tables. Adds the nro_mensaje key (which the
// duplicate check needs to stay fast) to every LOG_% table of the destination database that lacks it,
// online, while the service runs. Reads the destination settings exactly as the service does (DST_DB_*
// from the environment, then from .env in the working directory), changes no row, and can be run again.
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
               parte * 100, tablas, totalTablas, actual);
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
  std::string linea = t.nombre + ": ";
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
      return linea + "already has a key on Reporte_NroMensaje";
    case MigracionTabla::Resultado::ClaveAgregada:
      return linea + fmt::format("key nro_mensaje added ({} rows, {:.2f} s)", m.filas, m.segundos);
    case MigracionTabla::Resultado::SoloRevisada:
      return linea + fmt::format("lacks the key ({} rows); not altered (--check)", m.filas);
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
      "Adds the key nro_mensaje (Reporte_NroMensaje) to every LOG_% history table of the destination database\n"
      "that lacks it, with ALGORITHM=INPLACE, LOCK=NONE: the service may keep running. Before altering a\n"
      "table it reports the rows whose message number is not canonical decimal text. No row is changed,\n"
      "and a second run finds nothing to do. Settings: DST_DB_HOST, DST_DB_PORT, DST_DB_USER, DST_DB_PASS (or\n"
      "DST_DB_PASS_FILE), DST_DB_NAME, DST_DB_SSL_MODE and DST_DB_SSL_CA from the environment, or from .env in\n"
      "the working directory, as the service reads them.",
      "migrar-historico"};
  bool soloRevisar = false;
  bool sinBarra = false;
  app.add_flag("--check", soloRevisar, "report the tables lacking the key and their non-canonical rows; alter nothing");
  app.add_flag("--no-progress", sinBarra, "no progress bar, even on a terminal");
  app.footer(
      "Exit status: 0 when every table has the key (with --check: when none lacks it), 1 when a table failed\n"
      "or lacks the key (with --check: when one would be altered), or when the database cannot be reached,\n"
      "2 for a usage error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a "parse error" of its own that prints the help and succeeds; everything else is a usage
    // error, whatever number CLI11 gives it, so that a script can tell it from a failed upgrade.
    return app.exit(e) == 0 ? 0 : kErrorDeUso;
  }

  // As the service: .env adds what the environment does not already hold; a missing file is no error.
  if (auto env = plataforma::LoadDotEnv(".env"); !env && env.error().kind != plataforma::ErrorKind::NotFound) {
    fmt::print(stderr, "migrar-historico: .env ignored: {}\n", env.error());
  }
  const servicio::DBConfig cfg = servicio::getDBConfigFromEnv("DST");
  if (const auto faltan = FaltantesDestino(cfg); !faltan.empty()) {
    std::vector<std::string> leidas;
    for (auto ajuste : servicio::kAjustesPorRol) leidas.push_back(fmt::format("DST_DB_{}", ajuste));
    fmt::print(stderr,
               "migrar-historico: the destination database is not configured: {} unset or empty.\n"
               "It reads {} from the environment, then from .env in the working directory, as the service does.\n",
               fmt::join(faltan, ", "), fmt::join(leidas, ", "));
    return 1;
  }
  auto db = servicio::getDBConnection(cfg);
  if (!db) {
    fmt::print(stderr, "migrar-historico: cannot connect to the destination database: {}\n", db.error());
    return 1;
  }
  auto tablas = helper::ListarTablasHistorico(*db);
  if (!tablas) {
    fmt::print(stderr, "migrar-historico: cannot list the history tables: {}\n", tablas.error());
    return 1;
  }
  fmt::print("{} history tables in {}{}\n", tablas->size(), cfg.Database, soloRevisar ? " (check only)" : "");
  std::fflush(stdout);

  Barra barra(!sinBarra && isatty(STDERR_FILENO) == 1);
  // The bar advances by rows, since building a key takes time in proportion to them.
  uint64_t total = 0;
  for (const auto& t : *tablas) total += t.filasEstimadas + 1;
  uint64_t hecho = 0;
  size_t agregadas = 0, yaTenian = 0, faltan = 0, fallidas = 0, otras = 0, tablasNoCanonicas = 0;
  uint64_t noCanonicas = 0;
  const auto inicio = std::chrono::steady_clock::now();
  for (size_t i = 0; i < tablas->size(); ++i) {
    const auto& t = (*tablas)[i];
    barra.Dibujar(hecho, total, i, tablas->size(), t.nombre);
    const MigracionTabla m = helper::MigrarTablaHistorico(*db, t.nombre, soloRevisar);
    barra.Borrar();
    fmt::print("[{}/{}] {}\n", i + 1, tablas->size(), Describir(t, m));
    std::fflush(stdout);
    hecho += t.filasEstimadas + 1;
    noCanonicas += m.noCanonicas;
    tablasNoCanonicas += m.noCanonicas > 0;
    switch (m.resultado) {
      case MigracionTabla::Resultado::ClaveAgregada: ++agregadas; break;
      case MigracionTabla::Resultado::YaTeniaClave: ++yaTenian; break;
      case MigracionTabla::Resultado::SoloRevisada: ++faltan; break;
      case MigracionTabla::Resultado::SinColumna: ++otras; break;
      case MigracionTabla::Resultado::Fallo: ++fallidas; break;
    }
  }
  barra.Dibujar(hecho, total, tablas->size(), tablas->size(), "");
  barra.Borrar();
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  fmt::print("done in {:.1f} s: {} keys added, {} tables already keyed, {} lacking the key (not altered), "
             "{} not history tables, {} failed; {} non-canonical rows in {} tables\n",
             segundos, agregadas, yaTenian, faltan, otras, fallidas, noCanonicas, tablasNoCanonicas);
  return fallidas > 0 || faltan > 0 ? 1 : 0;
}
