// What tests need around the real MariaDB that the test run starts (scripts/dev-db): connection settings
// from the environment CTest sets, pools on the deployment schema's databases, and log capture.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/tablas_historico.hpp"
#include "plataforma/db.hpp"
#include "plataforma/log.hpp"
#include "servicio/estado.hpp"
#include "servicio/pasada.hpp"

namespace testsupport {

// Databases of the deployment schema (sql/schema.sql).
inline constexpr const char* kSrcDatabase = "flespi_origen";
inline constexpr const char* kDstDatabase = "flespi_destino";
inline constexpr const char* kAlertDatabase = "flespi_alerta";

// A test setting: FLESPI_TEST_DB_HOST/PORT/USER/PASS/DIR, FLESPI_SOURCE_DIR or FLESPI_BINARY from the
// environment, else the value the build configured.
std::string TestEnv(const std::string& name);

// FLESPI_TEST_DB_* from the environment; fails the test when they are missing.
plataforma::ConnectionSettings Settings(const std::string& database);
// A pool on the test server; aborts the test on failure.
plataforma::DB Open(const std::string& database);
// A pool of one connection, as one client session: a transaction (or a lock) and its end travel on it.
plataforma::DB OpenSesion(const std::string& database);
// Runs a statement that must succeed (set-up and clean-up of fixtures).
void MustExec(const plataforma::DB& db, const std::string& sql);
// The first column of every row as text ("NULL" for a NULL).
std::vector<std::string> Column(const plataforma::DB& db, const std::string& sql);
// The first column of the first row as text ("NULL" for a NULL); fails the test when there is no row.
std::string Scalar(const plataforma::DB& db, const std::string& sql);

// Empties every table of the deployment schema and drops the history tables, so a test starts clean.
void ResetDeployment();
// Makes `ident` a device whose vehicle belongs to the integrating company `empresa` (gps fleet tables).
void AsignarEmpresaIntegradora(const plataforma::DB& db, const std::string& ident, const std::string& empresa);
// Adds a queue row to flespi_1 and returns its id; `json` empty-optional stores NULL.
int64_t Enqueue(const plataforma::DB& src, const std::optional<std::string>& json);

// Opens the three databases of the deployment schema into `conns`, and names the alert database in
// `alertaCfg`, as the service's start-up does.
void AbrirDespliegue(servicio::Conexiones& conns, servicio::DBConfig& alertaCfg);
// The catalogue of history tables this process knows, as the service keeps one for its run.
helper::TablasHistorico& Tablas();
// This process forgets every history table, as a new process that reads the catalogue again: for the tests
// that play a restart (ResetDeployment does it too).
void OlvidarTablas();
// A batch's context on `conns` for the queue table flespi_1, with the tests' catalogue of history tables,
// and the pipeline's default settings unless given.
servicio::ContextoLote Contexto(servicio::Conexiones& conns, const servicio::DBConfig& alertaCfg,
                                const servicio::AjustesPipeline* ajustes = nullptr);

// One batch of the queue (flespi_1) as it stands, as the service's batch worker takes it: its rows read,
// grouped by device and handed to the record pipeline (servicio::ProcesarGrupos). Returns what stopped the
// pass when a database refused every write.
std::optional<servicio::RechazoDeBase> ProcesarCola(servicio::Conexiones& conns, const servicio::DBConfig& alertaCfg);

// Captures the log's messages (without the date) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& line) const;
  size_t Count(const std::string& line) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
