// filas-retenidas: the operator's look at the queue rows the service cannot process, and the dead-letter
// table beside the queue (<queue>_descartes) to set them aside in. `list` checks every pending row as the
// service checks it before writing and prints those at fault, with their id, device, first bytes and
// reason; `discard` moves chosen rows, or all that fail for one reason, to the dead-letter table; `restore`
// moves rows back into the queue as they were. Each move is one transaction that copies the row before it
// deletes it. The service itself never moves a row. Reads the source settings (SRC_DB_*, the queue's
// suffix, MAX_JSON_BYTES) and, to ask about table names, the destination's, from the environment, then
// from one file: --env-file, else the service's own configuration file where the package installs it,
// else .env in the working directory. Every line goes out escaped as the service's log lines do.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plataforma/numeros_de_error.hpp"
#include "servicio/comando_operador.hpp"
#include "servicio/configuracion.hpp"
#include "servicio/descartes.hpp"

namespace {

using servicio::FilaRevisada;
using servicio::Linea;
using servicio::Motivo;
using servicio::Movida;

// The service's configuration file, as the package installs it.
#ifndef FLESPI_CONFIG_FILE
#define FLESPI_CONFIG_FILE "/etc/flespi-ingest/flespi-ingest.env"
#endif
constexpr std::string_view kArchivoDelServicio = FLESPI_CONFIG_FILE;

// Exit statuses; when several apply, the highest is returned.
enum Salida : int {
  kHecho = 0,         // list: nothing to show; discard, restore: every row asked for was moved
  kFilas = 1,         // list: rows shown; discard, restore: rows not moved (each line says why)
  kErrorDeUso = 2,    // a command line it does not understand
  kSinPrivilegio = 4, // the account lacks a right (SELECT, INSERT, DELETE; CREATE and ALTER for a first discard)
  kSinConexion = 5,   // not configured, a settings file that cannot be read, or no connection
};

constexpr std::string_view kEstados =
    "Exit status: 0 when list finds no row to show, or discard and restore moved every row asked for; 1 when\n"
    "list shows rows, or discard or restore left rows where they were (each line says why); 2 for a usage\n"
    "error; 4 when the account lacks a right (SELECT, INSERT and DELETE on the queue and the dead-letter\n"
    "table, CREATE and ALTER for the first discard); 5 when the source database is not configured, a\n"
    "settings file cannot be read, or it cannot connect. When several apply, the highest.";

// What a failed statement leaves to do, as an exit status.
int EstadoDelFallo(const plataforma::Error& e) {
  if (plataforma::FaltaPrivilegio(e)) return kSinPrivilegio;
  if (plataforma::ClasificarError(e) == plataforma::CausaFallo::Pasajera) return kSinConexion;
  return kFilas;
}

std::string Cuantas(size_t n, std::string_view una, std::string_view varias) {
  return fmt::format("{} {}", n, n == 1 ? una : varias);
}

// The device as a line shows it: quoted, since an ident may end in a blank; "-" when the text does not say.
std::string Dispositivo(const std::string& ident) {
  return ident.empty() ? std::string("-") : fmt::format("\"{}\"", plataforma::CortarTexto(ident));
}

std::string Describir(const FilaRevisada& f) {
  return fmt::format("id {}: {}; device {}; json_data {}", f.id, f.MotivoCompleto(), Dispositivo(f.ident), f.muestra);
}

// The checks' rules from the settings: the size limit, and the destination's answer about table names
// when the destination is configured and answers (the check is skipped otherwise, and a line says so).
struct Revision {
  servicio::ReglasDeRevision reglas;
  plataforma::DB dst;
  std::map<std::string, std::optional<std::string>> nombres;  // asked once per table name
};

void PrepararRevision(Revision& r) {
  const char* variable = std::getenv("MAX_JSON_BYTES");
  const std::string limite = variable != nullptr ? variable : "";
  r.reglas.maxJsonBytes = servicio::kMaxJsonBytesDefault;
  if (!limite.empty()) {
    if (auto n = servicio::parseMaxJsonBytes(limite)) {
      r.reglas.maxJsonBytes = *n;
    } else {
      Linea(stderr, "filas-retenidas: MAX_JSON_BYTES \"{}\" is not a number from 1 to {}: {} is used, as the service does",
            plataforma::CortarTexto(limite), servicio::kMaxJsonBytesMax, servicio::kMaxJsonBytesDefault);
    }
  }
  const servicio::DBConfig dstCfg = servicio::getDBConfigFromEnv("DST");
  if (!servicio::AjustesFaltantes(dstCfg).empty()) {
    Linea(stderr, "filas-retenidas: the destination database is not configured: device table names are not checked");
    return;
  }
  auto dst = servicio::getDBConnection(dstCfg);
  if (!dst) {
    Linea(stderr, "filas-retenidas: cannot connect to the destination database ({}): device table names are not "
                  "checked", dst.error());
    return;
  }
  r.dst = *dst;
  r.reglas.nombreRechazado = [&r](const std::string& tabla) -> std::optional<std::string> {
    auto it = r.nombres.find(tabla);
    if (it != r.nombres.end()) return it->second;
    auto rechazo = servicio::NombreDeTablaRechazado(r.dst, tabla);
    // A failure that says nothing about the name: the row is taken as it is.
    return r.nombres[tabla] = rechazo ? *rechazo : std::nullopt;
  };
}

int Listar(const plataforma::DB& src, const std::string& cola, Revision& revision, std::optional<Motivo> motivo) {
  std::map<Motivo, size_t> porMotivo;
  size_t revisadas = 0, listadas = 0;
  auto hecho = servicio::RevisarPendientes(src, cola, revision.reglas, [&](const FilaRevisada& f) {
    ++revisadas;
    if (!f.motivo || (motivo && *f.motivo != *motivo)) return;
    ++listadas;
    ++porMotivo[*f.motivo];
    Linea(stdout, "{}", Describir(f));
  });
  if (!hecho) {
    Linea(stderr, "filas-retenidas: cannot read {}: {}", cola, hecho.error());
    return EstadoDelFallo(hecho.error());
  }
  std::vector<std::string> partes;
  for (const auto& [m, n] : porMotivo) partes.push_back(fmt::format("{} {}", n, servicio::NombreMotivo(m)));
  Linea(stdout, "{} of {} listed{}{}", listadas, Cuantas(revisadas, "pending row", "pending rows"),
        partes.empty() ? "" : ": ", fmt::join(partes, ", "));
  if (revisadas > listadas) {
    Linea(stdout, "The other pending rows pass every check. A row the service holds back for a value the destination "
                  "refused passes them too: its id is in the service's log; discard it by id.");
  }
  return listadas > 0 ? kFilas : kHecho;
}

int ListarDescartadas(const plataforma::DB& src, const std::string& cola) {
  auto filas = servicio::ListarDescartes(src, cola);
  if (!filas) {
    Linea(stderr, "filas-retenidas: cannot read {}: {}", servicio::TablaDescartes(cola), filas.error());
    return EstadoDelFallo(filas.error());
  }
  for (const auto& f : *filas) {
    Linea(stdout, "id {}: {}; discarded {}; device {}; json_data {}", f.id, f.motivo, f.descartada,
          Dispositivo(f.ident), f.muestra);
  }
  Linea(stdout, "{} in {}", Cuantas(filas->size(), "row", "rows"), servicio::TablaDescartes(cola));
  return filas->empty() ? kHecho : kFilas;
}

// The line and the status of one move.
int Informar(int64_t id, const plataforma::Result<Movida>& m, const std::string& desde, const std::string& hacia,
             const std::string& motivo) {
  if (!m) {
    Linea(stderr, "id {}: not moved: {}", id, m.error());
    return EstadoDelFallo(m.error());
  }
  switch (*m) {
    case Movida::Hecha:
      Linea(stdout, "id {}: moved to {}{}", id, hacia, motivo.empty() ? "" : " (" + motivo + ")");
      return kHecho;
    case Movida::NoEsta:
      Linea(stdout, "id {}: not moved: not a {}row of {}", id, hacia == desde + "_descartes" ? "pending " : "", desde);
      return kFilas;
    case Movida::YaEstaAlla:
      Linea(stdout, "id {}: not moved: {} already holds a row with this id", id, hacia);
      return kFilas;
  }
  return kFilas;
}

int Descartar(const plataforma::DB& src, const std::string& cola, Revision& revision, const std::vector<int64_t>& ids,
              std::optional<Motivo> motivo) {
  const std::string descartes = servicio::TablaDescartes(cola);
  // What to move, checked first: by id (whatever the check finds), or every row failing for the reason.
  std::vector<FilaRevisada> aMover;
  auto juntar = [&](const FilaRevisada& f) {
    if (!motivo || f.motivo == motivo) aMover.push_back(f);
  };
  auto revisadas = motivo ? servicio::RevisarPendientes(src, cola, revision.reglas, juntar)
                          : servicio::RevisarIds(src, cola, ids, revision.reglas, juntar);
  if (!revisadas) {
    Linea(stderr, "filas-retenidas: cannot read {}: {}", cola, revisadas.error());
    return EstadoDelFallo(revisadas.error());
  }
  if (!aMover.empty()) {
    if (auto lista = servicio::AsegurarDescartes(src, cola); !lista) {
      Linea(stderr, "filas-retenidas: cannot make {}: {}", descartes, lista.error());
      return std::max<int>(EstadoDelFallo(lista.error()), kFilas);
    }
  }
  int estado = kHecho;
  size_t movidas = 0;
  for (int64_t id : ids) {  // chosen rows that are not pending in the queue
    if (std::ranges::find(aMover, id, &FilaRevisada::id) == aMover.end()) {
      estado = std::max(estado, Informar(id, Movida::NoEsta, cola, descartes, ""));
    }
  }
  for (const auto& f : aMover) {
    const std::string motivoCompleto = f.MotivoCompleto();
    const int e = Informar(f.id, servicio::Descartar(src, cola, f.id, motivoCompleto), cola, descartes, motivoCompleto);
    movidas += e == kHecho;
    estado = std::max(estado, e);
  }
  Linea(stdout, "{} moved to {}", Cuantas(movidas, "row", "rows"), descartes);
  return estado;
}

int Devolver(const plataforma::DB& src, const std::string& cola, std::vector<int64_t> ids, bool todas) {
  const std::string descartes = servicio::TablaDescartes(cola);
  if (todas) {
    auto filas = servicio::ListarDescartes(src, cola);
    if (!filas) {
      Linea(stderr, "filas-retenidas: cannot read {}: {}", descartes, filas.error());
      return EstadoDelFallo(filas.error());
    }
    for (const auto& f : *filas) ids.push_back(f.id);
  }
  int estado = kHecho;
  size_t movidas = 0;
  for (int64_t id : ids) {
    const int e = Informar(id, servicio::Devolver(src, cola, id), descartes, cola, "");
    movidas += e == kHecho;
    estado = std::max(estado, e);
  }
  Linea(stdout, "{} moved back to {}", Cuantas(movidas, "row", "rows"), cola);
  return estado;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Shows the queue rows that flespi-ingest cannot process, and sets them aside in the dead-letter table\n"
      "beside the queue (flespi_<N>_descartes, made on first use: the queue's columns, then motivo and\n"
      "descartada) or moves them back. Each pending row is checked as the service checks it before writing: a\n"
      "NULL json_data (null), one longer than MAX_JSON_BYTES (too-long), a text the service's decoder refuses\n"
      "(undecodable), a device whose history table name the destination refuses (table-name, when the\n"
      "destination is configured), a GPS time outside the years 1 to 9999 (gps-time). A row the service holds\n"
      "back for a value the destination refused, or for an error it did not know, passes these checks: its id\n"
      "is in the service's log, and it can be discarded by id. Each move is one transaction that copies the\n"
      "row before it deletes it; the service itself never moves a row. Settings: SRC_DB_HOST, SRC_DB_PORT,\n"
      "SRC_DB_USER, SRC_DB_PASS (or SRC_DB_PASS_FILE), SRC_DB_NAME, SRC_DB_SSL_MODE, SRC_DB_SSL_CA,\n"
      "SRC_DB_NAME_TABLE_PORT and MAX_JSON_BYTES, and the same DST_DB_* for table names, from the environment;\n"
      "what it lacks, from one file: --env-file PATH, else the service's configuration (" FLESPI_CONFIG_FILE ")\n"
      "when it exists, else .env in the working directory.",
      "filas-retenidas"};
  std::string archivo;
  app.add_option("--env-file", archivo, "read what the environment lacks from this file, not from the service's "
                                        "configuration or ./.env")
      ->option_text("PATH");
  app.require_subcommand(1, 1);
  std::vector<std::string> motivos;
  for (Motivo m : servicio::kMotivosRevisables) motivos.emplace_back(servicio::NombreMotivo(m));
  const std::string listaMotivos = fmt::format("{}", fmt::join(motivos, ", "));

  CLI::App* listar = app.add_subcommand("list", "show the pending rows that a check finds at fault, with their id, "
                                                "reason, device and first bytes");
  std::string motivoListar;
  bool descartadas = false;
  listar->add_option("--reason", motivoListar, "only the rows failing for this reason: " + listaMotivos)
      ->check(CLI::IsMember(motivos))
      ->option_text("REASON");
  listar->add_flag("--discarded", descartadas, "show the rows of the dead-letter table instead, with their reason "
                                              "and the time they were moved");

  CLI::App* descartar = app.add_subcommand("discard", "move the chosen pending rows, or all that fail for one "
                                                      "reason, to the dead-letter table");
  std::vector<int64_t> idsDescartar;
  std::string motivoDescartar;
  descartar->add_option("ID", idsDescartar, "queue row ids (kept with the reason a check finds, or \"chosen\")");
  descartar->add_option("--reason", motivoDescartar, "every pending row failing for this reason: " + listaMotivos)
      ->check(CLI::IsMember(motivos))
      ->option_text("REASON");

  CLI::App* devolver = app.add_subcommand("restore", "move rows of the dead-letter table back into the queue as "
                                                     "they were (same id, same columns)");
  std::vector<int64_t> idsDevolver;
  bool todas = false;
  devolver->add_option("ID", idsDevolver, "dead-letter row ids");
  devolver->add_flag("--all", todas, "every row of the dead-letter table");
  for (CLI::App* sub : {listar, descartar, devolver}) {
    sub->fallthrough();
    sub->footer("Exit status: see filas-retenidas --help.");
  }
  app.footer(std::string(kEstados));
  try {
    app.parse(argc, argv);
    if (descartar->parsed() && idsDescartar.empty() == motivoDescartar.empty()) {
      throw CLI::ValidationError("discard", "give row ids or --reason, not both");
    }
    if (devolver->parsed() && idsDevolver.empty() == !todas) {
      throw CLI::ValidationError("restore", "give row ids or --all, not both");
    }
  } catch (const CLI::ParseError& e) {
    // --help is a "parse error" of its own that prints the help and succeeds; everything else is a usage
    // error, whatever number CLI11 gives it.
    return app.exit(e) == 0 ? kHecho : kErrorDeUso;
  }

  const auto ajustes = servicio::AjustesDelRol("filas-retenidas", "SRC", "source", archivo, kArchivoDelServicio);
  if (!ajustes) return kSinConexion;
  const servicio::DBConfig& cfg = *ajustes;
  const std::string cola = servicio::queueTableFromEnv();
  auto src = servicio::getDBConnection(cfg);
  if (!src) {
    Linea(stderr, "filas-retenidas: cannot connect to the source database: {}", src.error());
    return plataforma::FaltaPrivilegio(src.error()) ? kSinPrivilegio : kSinConexion;
  }
  if (listar->parsed() && descartadas) return ListarDescartadas(*src, cola);
  if (devolver->parsed()) return Devolver(*src, cola, idsDevolver, todas);
  Revision revision;
  PrepararRevision(revision);
  if (listar->parsed()) return Listar(*src, cola, revision, servicio::MotivoDeNombre(motivoListar));
  return Descartar(*src, cola, revision, idsDescartar, servicio::MotivoDeNombre(motivoDescartar));
}
