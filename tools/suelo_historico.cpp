// suelo-historico: the floor of a drain. Writes the history rows of the messages a drain stored, and
// nothing else, as the service writes them: the queue's stored rows in batches of 100 queue ids, each batch
// one transaction on one connection, each device's rows of the batch one INSERT IGNORE into its LOG_<ident>
// table, prepared and bound by the platform layer exactly as the service's batch writer does. No lookup,
// no duplicate check, no last position, no report, no alert, no flag. The database server's CPU over the
// inserts, divided by the rows, is what no drain of those messages into those tables can go below; the
// benchmark prints the drain's figure as a multiple of it.
//
// The drain stored these messages already, so each row is written under another message number (the
// stored one plus --offset) and its re-encoding carries that number: a row of the same size, into the same
// table, that the table's unique key does not drop. Every row is read and built before the first insert,
// so that the figures hold the inserts alone. The event of every row is the sample data's periodic
// position ("1", "Posición periódica"); the service's resolved texts differ by a few bytes.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "helper/historico.hpp"
#include "plataforma/db.hpp"
#include "servicio/registro.hpp"

namespace {

constexpr int64_t kFilasPorLote = 100;  // queue ids a batch of the service spans while the queue is full

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "3307";
  std::string user = "flespi";
  std::string password = "flespi";
  std::string source = "flespi_origen";
  std::string table = "flespi_1";
  std::string destination = "flespi_destino";
  std::optional<int64_t> maxId;
  int64_t offset = 4'000'000'000;
  std::optional<long> serverPid;
};

// utime + stime of a process, in clock ticks.
std::optional<int64_t> cpuTicks(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int n = 3; fields >> field; ++n) {  // field 3 is the state
    if (n == 14) utime = std::stoll(field);
    if (n == 15) {
      stime = std::stoll(field);
      return utime + stime;
    }
  }
  return std::nullopt;
}

int64_t ownCpuTicks() { return *cpuTicks(static_cast<long>(getpid())); }

plataforma::DB abrir(const Options& o, const std::string& database) {
  plataforma::ConnectionSettings s{.host = o.host, .port = o.port, .user = o.user, .password = o.password,
                                   .database = database};
  auto pool = plataforma::Pool::Open(s);
  if (!pool) {
    fmt::print(stderr, "suelo-historico: {}\n", pool.error().message);
    std::exit(1);
  }
  return *pool;
}

// A batch: its devices' records in queue order.
using Lote = std::map<std::string, std::vector<servicio::Registro>>;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes again, as history rows alone, the messages a drain stored, and prints what that cost the "
               "server.",
               "suelo-historico"};
  app.footer("Prints one line: \"rows R batches B seconds S server_cpu_us_per_row C client_cpu_us_per_row U\".");
  Options o;
  app.add_option("--host", o.host, "database host")->capture_default_str();
  app.add_option("--port", o.port, "database port")->capture_default_str();
  app.add_option("--user", o.user, "account")->capture_default_str();
  app.add_option("--password", o.password, "password")->capture_default_str();
  app.add_option("--source", o.source, "database of the queue table")->capture_default_str();
  app.add_option("--table", o.table, "queue table")->capture_default_str();
  app.add_option("--destination", o.destination, "database of the history tables")->capture_default_str();
  app.add_option("--max-id", o.maxId, "only queue rows up to this id (default: all)");
  app.add_option("--offset", o.offset, "added to each message number")->capture_default_str();
  app.add_option("--server-pid", o.serverPid, "the database server's process, whose CPU is measured");
  CLI11_PARSE(app, argc, argv);
  plataforma::DB src = abrir(o, o.source);
  plataforma::DB dst = abrir(o, o.destination);

  // The stored rows, grouped as the service's batches met them: 100 queue ids a batch.
  const std::string sql = fmt::format("SELECT id, json_data FROM {} WHERE proceso_parseado = 1 ORDER BY id", o.table);
  const int64_t ahora = static_cast<int64_t>(std::time(nullptr));
  std::map<int64_t, Lote> lotes;
  std::optional<int64_t> primerId;
  size_t filas = 0;
  auto leido = src->QueryEach(sql, [&](plataforma::Row&& row) {
    auto id = row.Int(0);
    auto texto = row.TakeText(1);
    if (!id || !texto || (o.maxId && *id > *o.maxId)) return;
    if (!primerId) primerId = *id;
    servicio::Registro r = servicio::ConstruirRegistro(servicio::QueuedRecord{*id, std::move(*texto), {}}, ahora);
    if (r.fallo) return;
    r.data.RecordSeqnum += o.offset;
    r.completo = modelos::EncodeFlespiData(r.data);
    r.respuestas.evento = {"1", "Posición periódica"};
    lotes[(*id - *primerId) / kFilasPorLote][r.dstTable].push_back(std::move(r));
    ++filas;
  });
  if (!leido) {
    fmt::print(stderr, "suelo-historico: reading the queue: {}\n", leido.error().message);
    return 1;
  }

  const auto servidor0 = o.serverPid ? cpuTicks(*o.serverPid) : std::nullopt;
  const int64_t propio0 = ownCpuTicks();
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t guardadas = 0;
  for (const auto& [n, lote] : lotes) {
    auto hecho = dst->EnTransaccion([&](plataforma::Transaccion& tx) -> plataforma::Status {
      for (const auto& [tabla, registros] : lote) {
        std::vector<helper::FilaHistorico> filasTabla;
        filasTabla.reserve(registros.size());
        for (const auto& r : registros) filasTabla.push_back(servicio::FilaHistoricoDe(r));
        auto hechas = helper::InsertarHistorico(tx, tabla, filasTabla);
        if (!hechas) return plataforma::Fail(std::move(hechas.error()));
        guardadas += *hechas;
      }
      return plataforma::Ok();
    });
    if (!hecho) {
      fmt::print(stderr, "suelo-historico: batch {}: {}\n", n, hecho.error().message);
      return 1;
    }
  }
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto servidor1 = o.serverPid ? cpuTicks(*o.serverPid) : std::nullopt;
  const int64_t propio1 = ownCpuTicks();
  if (guardadas != filas) {
    fmt::print(stderr, "suelo-historico: {} rows built, {} stored: pick another --offset\n", filas, guardadas);
    return 1;
  }
  const double tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double porFila = filas > 0 ? 1.0 / static_cast<double>(filas) : 0;
  const double servidorUs = servidor0 && servidor1 ? static_cast<double>(*servidor1 - *servidor0) * tick * porFila : 0;
  fmt::print("rows {} batches {} seconds {:.3f} server_cpu_us_per_row {:.1f} client_cpu_us_per_row {:.1f}\n", filas,
             lotes.size(), segundos, servidorUs, static_cast<double>(propio1 - propio0) * tick * porFila);
  return 0;
}
