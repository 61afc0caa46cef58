// migrar-historico: the operator's upgrade of the history tables. Makes the nro_mensaje key unique (the
// duplicate check needs the key to stay fast, and the unique key makes a second insert of a message a
// no-op) in every LOG_% table of the destination database that lacks it, online, while the service runs.
// A table holding a message number more than once is reported and left as it is. Reads the destination
// settings (DST_DB_*) from the environment, then from one file: --env-file, else the service's own
// configuration file where the package installs it, else .env in the working directory. Changes no row,
// and can be run again. Its exit status tells a script what is left to do. Table names and the values it
// quotes come from message content: every line goes out escaped as the service's log lines do.
#include <unistd.h>

#include <algorithm>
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
#include "plataforma/log.hpp"
#include "plataforma/numeros_de_error.hpp"
#include "servicio/comando_operador.hpp"
#include "servicio/configuracion.hpp"

namespace {

using helper::MigracionTabla;
using servicio::Linea;

// The service's configuration file, as the package installs it.
#ifndef FLESPI_CONFIG_FILE
#define FLESPI_CONFIG_FILE "/etc/flespi-ingest/flespi-ingest.env"
#endif
constexpr std::string_view kArchivoDelServicio = FLESPI_CONFIG_FILE;

// Exit statuses: each says what is left to do; when several apply, the highest is returned.
enum Salida : int {
  kHecho = 0,            // every history table has the unique key: nothing (more) to do
  kFaltanClaves = 1,     // tables lack the key: with --check those it would alter, else those that failed
  kErrorDeUso = 2,       // a command line it does not understand
  kRepetidos = 3,        // a table holds repeated message numbers and was left as it is
  kSinPrivilegio = 4,    // the account lacks a right (ALTER, SELECT) on a table or the database
  kSinConexion = 5,      // not configured, a settings file that cannot be read, or no connection
};

constexpr std::string_view kEstados =
    "Exit status: 0 when every history table has the unique key (nothing to do); 1 when tables lack it (with\n"
    "--check: tables it would alter; otherwise tables it could not alter, each line says why); 2 for a usage\n"
    "error; 3 when a table holds repeated message numbers and was left as it is; 4 when the account lacks a\n"
    "right (ALTER, SELECT); 5 when the destination database is not configured, a settings file cannot be\n"
    "read, or it cannot connect. When several apply, the highest.";

// "1 row", "2 rows", "0 rows".
std::string Cuantas(uint64_t n, std::string_view una, std::string_view varias) {
  return fmt::format("{} {}", n, n == 1 ? una : varias);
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
    linea += fmt::format("{} of {} {} a Reporte_NroMensaje that is not canonical decimal text and that "
                         "the duplicate check will not find (",
                         m.noCanonicas, Cuantas(m.filas, "row", "rows"), m.noCanonicas == 1 ? "has" : "have");
    for (size_t i = 0; i < m.ejemplos.size(); ++i) linea += (i ? ", " : "") + m.ejemplos[i];
    if (m.noCanonicas > m.ejemplos.size()) linea += ", ...";
    linea += "); ";
  }
  switch (m.resultado) {
    case MigracionTabla::Resultado::YaTeniaClave:
      return linea + "already has a unique key on Reporte_NroMensaje";
    case MigracionTabla::Resultado::ClaveAgregada:
      return linea + fmt::format("unique key nro_mensaje added ({}, {:.2f} s)", Cuantas(m.filas, "row", "rows"),
                                 m.segundos);
    case MigracionTabla::Resultado::ClaveHechaUnica:
      return linea + fmt::format("key nro_mensaje made unique ({}, {:.2f} s)", Cuantas(m.filas, "row", "rows"),
                                 m.segundos);
    case MigracionTabla::Resultado::Repetidos: {
      linea += fmt::format("{} {} stored in more than one row ({} beyond the first: ",
                           Cuantas(m.numerosRepetidos, "message number", "message numbers"),
                           m.numerosRepetidos == 1 ? "is" : "are", Cuantas(m.filasRepetidas, "row", "rows"));
      for (size_t i = 0; i < m.ejemplosRepetidos.size(); ++i) linea += (i ? ", " : "") + m.ejemplosRepetidos[i];
      if (m.numerosRepetidos > m.ejemplosRepetidos.size()) linea += ", ...";
      return linea + "); left as it is, not made unique: remove the extra rows and run again";
    }
    case MigracionTabla::Resultado::SoloRevisada:
      return linea + fmt::format("lacks the unique key ({}); not altered (--check)", Cuantas(m.filas, "row", "rows"));
    case MigracionTabla::Resultado::SinColumna:
      return linea + "no Reporte_NroMensaje column; not a history table, left alone";
    case MigracionTabla::Resultado::Fallo:
      break;
  }
  linea += "FAILED: " + m.error.message;
  if (plataforma::FaltaPrivilegio(m.error)) linea += " (the account lacks a right: see GRANT ALTER in the README, Database users)";
  return linea;
}

// What a table's result leaves to do, as an exit status.
int EstadoDe(const MigracionTabla& m) {
  switch (m.resultado) {
    case MigracionTabla::Resultado::YaTeniaClave:
    case MigracionTabla::Resultado::ClaveAgregada:
    case MigracionTabla::Resultado::ClaveHechaUnica:
    case MigracionTabla::Resultado::SinColumna:
      return kHecho;
    case MigracionTabla::Resultado::SoloRevisada:
      return kFaltanClaves;
    case MigracionTabla::Resultado::Repetidos:
      return kRepetidos;
    case MigracionTabla::Resultado::Fallo:
      break;
  }
  if (plataforma::FaltaPrivilegio(m.error)) return kSinPrivilegio;
  if (plataforma::ClasificarError(m.error) == plataforma::CausaFallo::Pasajera) return kSinConexion;
  return kFaltanClaves;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Makes the key nro_mensaje (Reporte_NroMensaje) unique in every LOG_% history table of the destination\n"
      "database that lacks a unique key on it, with ALGORITHM=INPLACE, LOCK=NONE: the service may keep\n"
      "running. Before altering a table it reports the rows whose message number is not canonical decimal\n"
      "text, and the numbers stored more than once; a table holding such numbers is left as it is (exit\n"
      "status 3). No row is changed, and a second run finds nothing to do. Settings: DST_DB_HOST, DST_DB_PORT,\n"
      "DST_DB_USER, DST_DB_PASS (or DST_DB_PASS_FILE), DST_DB_NAME, DST_DB_SSL_MODE and DST_DB_SSL_CA from the\n"
      "environment; what it lacks, from one file: --env-file PATH, else the service's configuration\n"
      "(" FLESPI_CONFIG_FILE ") when it exists, else .env in the working directory.",
      "migrar-historico"};
  bool soloRevisar = false;
  bool sinBarra = false;
  app.add_flag("--check", soloRevisar,
               "report the tables lacking the unique key, their non-canonical rows and repeated numbers; alter nothing");
  app.add_flag("--no-progress", sinBarra, "no progress bar, even on a terminal");
  std::string archivo;
  app.add_option("--env-file", archivo, "read what the environment lacks from this file, not from the service's "
                                        "configuration or ./.env")
      ->option_text("PATH");
  app.footer(std::string(kEstados));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a "parse error" of its own that prints the help and succeeds; everything else is a usage
    // error, whatever number CLI11 gives it, so that a script can tell it from a failed upgrade.
    return app.exit(e) == 0 ? kHecho : kErrorDeUso;
  }

  const auto ajustes = servicio::AjustesDelRol("migrar-historico", "DST", "destination", archivo, kArchivoDelServicio);
  if (!ajustes) return kSinConexion;
  const servicio::DBConfig& cfg = *ajustes;
  auto db = servicio::getDBConnection(cfg);
  if (!db) {
    Linea(stderr, "migrar-historico: cannot connect to the destination database: {}", db.error());
    return plataforma::FaltaPrivilegio(db.error()) ? kSinPrivilegio : kSinConexion;
  }
  auto tablas = helper::ListarTablasHistorico(*db);
  if (!tablas) {
    Linea(stderr, "migrar-historico: cannot list the history tables: {}", tablas.error());
    return plataforma::FaltaPrivilegio(tablas.error()) ? kSinPrivilegio : kSinConexion;
  }
  Linea(stdout, "{} in {}{}", Cuantas(tablas->size(), "history table", "history tables"), cfg.Database,
        soloRevisar ? " (check only)" : "");
  std::fflush(stdout);

  Barra barra(!sinBarra && isatty(STDERR_FILENO) == 1);
  // The bar advances by rows, since building a key takes time in proportion to them.
  uint64_t total = 0;
  for (const auto& t : *tablas) total += t.filasEstimadas + 1;
  uint64_t hecho = 0;
  size_t agregadas = 0, hechasUnicas = 0, yaTenian = 0, faltan = 0, conRepetidos = 0, fallidas = 0, otras = 0,
         tablasNoCanonicas = 0;
  uint64_t noCanonicas = 0;
  int estado = kHecho;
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
    estado = std::max(estado, EstadoDe(m));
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
  fmt::print("done in {:.1f} s: {} added, {} made unique, {} already unique, {} lacking the unique key (not "
             "altered), {} with repeated numbers (not altered), {}, {} failed; {} in {}\n",
             segundos, Cuantas(agregadas, "unique key", "unique keys"), Cuantas(hechasUnicas, "key", "keys"),
             Cuantas(yaTenian, "table", "tables"), faltan, conRepetidos,
             Cuantas(otras, "not a history table", "not history tables"), fallidas,
             Cuantas(noCanonicas, "non-canonical row", "non-canonical rows"), Cuantas(tablasNoCanonicas, "table", "tables"));
  // A table left with repeated numbers, or without the key, is not upgraded: the run did not finish the
  // work, and a script must not take it for done.
  return estado;
}
