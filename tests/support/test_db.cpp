#include "test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "helper/tablas_historico.hpp"
#include "servicio/lote.hpp"

namespace testsupport {

std::string TestEnv(const std::string& name) {
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') return v;
  static const std::pair<const char*, const char*> defaults[] = {
      {"FLESPI_TEST_DB_HOST", FLESPI_DEFAULT_TEST_DB_HOST}, {"FLESPI_TEST_DB_PORT", FLESPI_DEFAULT_TEST_DB_PORT},
      {"FLESPI_TEST_DB_USER", FLESPI_DEFAULT_TEST_DB_USER}, {"FLESPI_TEST_DB_PASS", FLESPI_DEFAULT_TEST_DB_PASS},
      {"FLESPI_TEST_DB_DIR", FLESPI_DEFAULT_TEST_DB_DIR},   {"FLESPI_SOURCE_DIR", FLESPI_DEFAULT_SOURCE_DIR},
      {"FLESPI_BINARY", FLESPI_DEFAULT_BINARY}};
  for (auto [key, value] : defaults) {
    if (name == key) return value;
  }
  return "";
}

namespace {
std::string Env(const char* name) { return TestEnv(name); }
}  // namespace

plataforma::ConnectionSettings Settings(const std::string& database) {
  plataforma::ConnectionSettings s{Env("FLESPI_TEST_DB_HOST"), Env("FLESPI_TEST_DB_PORT"),
                                   Env("FLESPI_TEST_DB_USER"), Env("FLESPI_TEST_DB_PASS"), database};
  return s;
}

plataforma::DB Open(const std::string& database) {
  auto pool = plataforma::Pool::Open(Settings(database));
  if (!pool) {
    ADD_FAILURE() << "opening the test database: " << pool.error().message;
    std::abort();
  }
  auto ping = (*pool)->Ping();
  if (!ping) {
    ADD_FAILURE() << "pinging the test database: " << ping.error().message;
    std::abort();
  }
  return *pool;
}

plataforma::DB OpenSesion(const std::string& database) {
  plataforma::DB db = Open(database);
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);
  return db;
}

void MustExec(const plataforma::DB& db, const std::string& sql) {
  auto r = db->Exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

std::vector<std::string> Column(const plataforma::DB& db, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = db->Query(sql);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message);
  if (!rows) return out;
  for (const auto& row : *rows) {
    out.push_back(row.IsNull(0) ? "NULL" : *row.Text(0));
  }
  return out;
}

std::string Scalar(const plataforma::DB& db, const std::string& sql) {
  auto col = Column(db, sql);
  EXPECT_FALSE(col.empty()) << "no row: " << sql;
  return col.empty() ? "" : col.front();
}

void AbrirDespliegue(servicio::Conexiones& conns, servicio::DBConfig& alertaCfg) {
  conns.srcDB = Open(kSrcDatabase);
  conns.dstDB = Open(kDstDatabase);
  conns.alertaDB = Open(kAlertDatabase);
  alertaCfg.Database = kAlertDatabase;
}

void ResetDeployment() {
  auto root = Open(kDstDatabase);
  for (const auto& table : Column(root, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                                        "'flespi_destino' AND TABLE_NAME LIKE 'LOG\\_%'")) {
    MustExec(root, "DROP TABLE " + plataforma::QuoteIdentifier(table));
  }
  // The dead-letter tables the operator's command makes beside the queue.
  for (const auto& table : Column(root, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                                        "'flespi_origen' AND TABLE_NAME LIKE 'flespi\\_%\\_descartes'")) {
    MustExec(root, "DROP TABLE flespi_origen." + plataforma::QuoteIdentifier(table));
  }
  // The tables this process knew are gone: it starts again from the catalogue, as a new process does.
  OlvidarTablas();
  const char* tables[] = {"flespi_origen.flespi_1",          "flespi_origen.modelos_reportes",
                          "flespi_origen.traduccion_subtrama", "flespi_destino.ultima_posicion",
                          "gps_reportes.reportes_integracion", "flespi_alerta.dispositivos_configuracion",
                          "flespi_alerta.alertas",            "gps.dispositivos",
                          "gps.asignacion_dispositivo",       "gps.moviles",
                          "gps.asignacion_integracion"};
  for (const char* t : tables) MustExec(root, std::string("TRUNCATE TABLE ") + t);
}

void AsignarEmpresaIntegradora(const plataforma::DB& db, const std::string& ident, const std::string& empresa) {
  using plataforma::Value;
  auto ok = [](const auto& r) { ASSERT_TRUE(r.has_value()) << r.error().message; };
  ok(db->Exec("INSERT INTO gps.dispositivos (Disp_ID) VALUES (?)", {Value::Text(ident)}));
  ok(db->Exec("INSERT INTO gps.moviles (Movil_Estado) VALUES (1)"));
  ok(db->Exec("INSERT INTO gps.asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, AsigDisp_Estado) "
              "SELECT MAX(IdDispositivo), (SELECT MAX(idMovil) FROM gps.moviles), 1 FROM gps.dispositivos"));
  ok(db->Exec("INSERT INTO gps.asignacion_integracion (AsigIntIdMovil, AsigIntIdEmpresa) "
              "SELECT MAX(idMovil), ? FROM gps.moviles",
              {Value::Text(empresa)}));
}

int64_t Enqueue(const plataforma::DB& src, const std::optional<std::string>& json) {
  auto r = src->Exec("INSERT INTO flespi_origen.flespi_1 (json_data, proceso_parseado) VALUES (?, 0)",
                     {json ? plataforma::Value::Text(*json) : plataforma::Value::Null()});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? static_cast<int64_t>(r->lastInsertId) : -1;
}

LogCapture::LogCapture() {
  plataforma::SetLogSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}
LogCapture::~LogCapture() { plataforma::SetLogSink({}); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}
bool LogCapture::Contains(const std::string& line) const { return Count(line) > 0; }
size_t LogCapture::Count(const std::string& line) const {
  std::lock_guard lock(mu_);
  return std::count(lines_.begin(), lines_.end(), line);
}
void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

namespace {
std::optional<helper::TablasHistorico>& tablasDelProceso() {
  static std::optional<helper::TablasHistorico> tablas;
  if (!tablas) tablas.emplace();
  return tablas;
}
}  // namespace

helper::TablasHistorico& Tablas() { return *tablasDelProceso(); }

void OlvidarTablas() { tablasDelProceso().emplace(); }

servicio::ContextoLote Contexto(servicio::Conexiones& conns, const servicio::DBConfig& alertaCfg,
                                const servicio::AjustesPipeline* ajustes) {
  static const std::string kCola = "flespi_1";
  static const servicio::AjustesPipeline kAjustes;
  return servicio::ContextoLote{.srcTable = kCola, .conns = conns, .tablas = Tablas(), .alertaCfg = alertaCfg,
                                .ajustes = ajustes ? *ajustes : kAjustes, .grupos = nullptr};
}

std::optional<servicio::RechazoDeBase> ProcesarCola(servicio::Conexiones& conns, const servicio::DBConfig& alertaCfg) {
  servicio::Pasada pasada;
  servicio::FilasRetenidas retenidas("flespi_1");
  servicio::ProcesarLote(Contexto(conns, alertaCfg), pasada, retenidas, servicio::CursorCola{});
  return pasada.Rechazo();
}

}  // namespace testsupport
