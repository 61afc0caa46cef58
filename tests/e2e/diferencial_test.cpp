// The batch as sets against one record at a time, on the real binary. A seeded random queue of messages over
// about fifteen devices (idents the collation takes for one; numbers repeated with the same and with other
// content, and with the same content but another din.* input, which gives another event; future fixes,
// missing and equal position times; a value each table refuses; alarms, integrating devices and a report
// stored beforehand; undecodable rows; a trigger that refuses one flag update, and one that refuses a
// message's last position with a lock wait until the service has logged it) is run
// twice on a fresh deployment: once with every row queued before the service starts (batches as sets), and
// once a row at a time, each queued after the one before was processed (every batch one record). Every table
// and each device's log lines must end the same. The batches run twice: on one write session, and on
// several at once.
//
// The seeds are printed. FLESPI_DIFERENCIAL_SEMILLAS=1,2,3 runs those seeds instead, to reproduce one, and
// FLESPI_DIFERENCIAL_LOGS=DIR keeps both runs' logs there:
//   FLESPI_DIFERENCIAL_SEMILLAS=1234 FLESPI_DIFERENCIAL_LOGS=/tmp build/tests/e2e_diferencial_test
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mensajes.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Column;
using testsupport::MustExec;
using testsupport::Scalar;

// Devices: two pairs that utf8mb4_general_ci takes for one (case, and an accent on a letter).
const std::vector<std::string> kDispositivos = {"d01", "d02", "d03", "d04", "d05", "d06", "d07",
                                                 "d08", "d09", "d10", "d11", "Ka",  "KA",  "Ñu", "NU"};
const std::set<std::string> kIntegran = {"d01", "d02", "d03", "d04", "Ka", "Ñu"};
// The device of the message whose last position is refused; it sends nothing newer after that message, so
// that whenever the refused write lands it is that device's newest (a later message without a position
// time would otherwise take the row before or after it, as the two runs happen to order them).
const std::string kPosicionRechazada = "d09";

struct Mensajes {
  std::vector<std::string> textos;
  std::vector<std::string> idents;  // of each text ("" for an undecodable one)
  int otraEntrada = 0;              // resends with another din.2 input
};

// The queue of a seed.
Mensajes Generar(uint32_t semilla, int64_t ahora) {
  std::mt19937 rng(semilla);
  auto prob = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  Mensajes cola;
  std::map<std::string, int64_t> seq, ts;
  std::map<std::string, std::vector<std::string>> enviados;  // each device's texts, by number order
  constexpr int kMensajes = 200;
  const int marcaRechazada = std::uniform_int_distribution<int>(10, kMensajes - 10)(rng);
  const int posicionRechazada = std::uniform_int_distribution<int>(kMensajes / 2, kMensajes - 20)(rng);
  for (int i = 0; i < kMensajes; ++i) {
    if (i != posicionRechazada && prob(0.03)) {
      cola.textos.push_back(R"({"ident":"d01","record.seqnum":)");
      cola.idents.push_back("");
      continue;
    }
    std::string ident = kDispositivos[std::uniform_int_distribution<size_t>(0, kDispositivos.size() - 1)(rng)];
    if (i == posicionRechazada) ident = kPosicionRechazada;
    if (i > posicionRechazada && ident == kPosicionRechazada) ident = "d10";
    auto& previos = enviados[ident];
    if (i != posicionRechazada && !previos.empty() && prob(0.06)) {  // the same message again
      std::string texto = previos[std::uniform_int_distribution<size_t>(0, previos.size() - 1)(rng)];
      // Half the times one with a din.2 input, the other way: the same re-encoding, another event.
      std::vector<std::string> conEntrada;
      for (const auto& p : previos) {
        if (p.find(R"("din.2":)") != std::string::npos) conEntrada.push_back(p);
      }
      if (!conEntrada.empty() && prob(0.5)) {
        texto = conEntrada[std::uniform_int_distribution<size_t>(0, conEntrada.size() - 1)(rng)];
        for (auto [de, a] : {std::pair{R"("din.2":true)", R"("din.2":false)"}, std::pair{R"("din.2":false)", R"("din.2":true)"}}) {
          if (auto at = texto.find(de); at != std::string::npos) {
            texto.replace(at, std::string_view(de).size(), a);
            break;
          }
        }
        ++cola.otraEntrada;
      }
      cola.textos.push_back(texto);
      cola.idents.push_back(ident);
      continue;
    }
    int64_t numero = ++seq[ident];
    if (i != posicionRechazada && seq[ident] > 1 && prob(0.06)) {
      numero = std::uniform_int_distribution<int64_t>(1, seq[ident] - 1)(rng);
    }
    if (!ts.contains(ident)) ts[ident] = 1700000000 + std::uniform_int_distribution<int64_t>(0, 1000)(rng);
    std::string posicion;
    const double r = std::uniform_real_distribution<double>(0, 1)(rng);
    if (r < 0.05) {
      posicion = fmt::format(R"(,"position.timestamp":{})", ahora + 86400);  // a clock a day ahead
    } else if (r < 0.10) {
      posicion = "";  // no position time
    } else if (r < 0.15) {
      posicion = fmt::format(R"(,"position.timestamp":{})", ts[ident]);  // the same fix time again
    } else if (r < 0.20) {
      posicion = fmt::format(R"(,"position.timestamp":{})", ts[ident] - 600);  // an older, buffered fix
    } else if (r < 0.22) {
      posicion = R"(,"position.timestamp":300000000000)";  // past the year 9999: no table takes it
    } else {
      ts[ident] += std::uniform_int_distribution<int64_t>(1, 120)(rng);
      posicion = fmt::format(R"(,"position.timestamp":{})", ts[ident]);
    }
    if (i == posicionRechazada) {  // a fix newer than any of its device's
      ts[ident] += 60;
      posicion = fmt::format(R"(,"position.timestamp":{})", ts[ident]);
    }
    const double c = std::uniform_real_distribution<double>(0, 1)(rng);
    const char* codigo = c < 0.3 ? "ALR" : c < 0.65 ? "POS" : c < 0.8 ? "DIN" : c < 0.92 ? "NADA" : "LARGO";
    std::string mas;
    if (std::string_view(codigo) == "DIN") mas += prob(0.7) ? R"(,"din.2":true)" : R"(,"din.2":false)";
    if (prob(0.04)) mas += R"(,"x":1e400)";                               // no dictionary: no inputs
    if (prob(0.04)) mas += R"(,"peer":"10.0.0.1:30000")";                 // too long for the last position
    if (i == marcaRechazada) {
      // Left unflagged, the row is found stored at a later pass and deleted: whatever that pass completes
      // is logged then, which is later in a batch's run than in a run of single rows. So this row's last
      // position, report and alert are never refused.
      codigo = "POS";
      mas = R"(,"rechazar_marca":true)";
    } else if (i == posicionRechazada) {
      // Its last position alone is refused (with a lock wait, until the service has logged it): its row is
      // left unflagged, and the completion of its next try writes it. Nothing else of it may fail.
      codigo = "POS";
      mas = R"(,"rechazar_posicion":true)";
    } else if (prob(0.05)) {
      mas += R"(,"position.longitude":123456.5)";  // too long for an alert
    }
    const std::string texto =
        fmt::format(R"({{"ident":"{}","record.seqnum":{},"report.code":"{}"{},"position.latitude":{}.25,"n":{}{}}})",
                    ident, numero, codigo, posicion, i, i, mas);
    // Resent, the refused message would meet the refusal again at a moment the two runs do not share.
    if (i != posicionRechazada) previos.push_back(texto);
    cola.textos.push_back(texto);
    cola.idents.push_back(ident);
  }
  return cola;
}

// The refused last position is let through once the service has logged it, as a lock whose holder lets go.
class Liberador {
 public:
  Liberador(const testsupport::ServicioProceso& svc, plataforma::DB dst)
      : hilo_([this, &svc, dst = std::move(dst)] {
          const std::string linea = "Error insertando/actualizando ultima_posicion para " + kPosicionRechazada + ": Error 1205";
          while (!fin_) {
            if (svc.CountPrefix(linea) > 0) {
              (void)dst->Exec("DELETE FROM rechazo_posicion");
              return;
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Liberador() {
    fin_ = true;
    hilo_.join();
  }

 private:
  std::atomic<bool> fin_{false};
  std::thread hilo_;
};

struct Estado {
  std::map<std::string, std::vector<std::string>> tablas;  // every table's rows, in a fixed order
  std::map<std::string, std::vector<std::string>> lineas;  // each device's log lines, in order
};

class Diferencial : public ::testing::Test {
 protected:
  void SetUp() override {
    src = testsupport::Open(testsupport::kSrcDatabase);
    dst = testsupport::Open(testsupport::kDstDatabase);
    alerta = testsupport::Open(testsupport::kAlertDatabase);
  }

  void TearDown() override {
    MustExec(src, "DROP TRIGGER IF EXISTS rechazar_marca");
    MustExec(dst, "DROP TRIGGER IF EXISTS rechazar_posicion");
    MustExec(dst, "DROP TABLE IF EXISTS rechazo_posicion");
    MustExec(dst, "ALTER TABLE ultima_posicion MODIFY Reporte_Puerto TEXT NULL");
    MustExec(dst, "ALTER TABLE gps_reportes.reportes_integracion MODIFY Reporte_Evento VARCHAR(255) NULL");
    MustExec(alerta, "ALTER TABLE alertas MODIFY Alerta_Longitud VARCHAR(400) NULL");
    testsupport::ResetDeployment();
  }

  // A fresh deployment with the lookups, the fleet and the narrowed columns each table refuses a value by.
  void Desplegar() {
    testsupport::ResetDeployment();
    MustExec(src, "DROP TRIGGER IF EXISTS rechazar_marca");
    MustExec(src, "CREATE TRIGGER rechazar_marca BEFORE UPDATE ON flespi_1 FOR EACH ROW "
                  "IF NEW.proceso_parseado = 1 AND NEW.json_data LIKE '%rechazar_marca%' THEN "
                  "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'marca rechazada'; END IF");
    // The refused last position: while rechazo_posicion holds a row (a MEMORY table, which a rolled-back
    // write does not restore), as a lock held by another session would refuse it.
    MustExec(dst, "DROP TRIGGER IF EXISTS rechazar_posicion");
    MustExec(dst, "CREATE OR REPLACE TABLE rechazo_posicion (n INT) ENGINE=MEMORY");
    MustExec(dst, "INSERT INTO rechazo_posicion VALUES (1)");
    MustExec(dst, "CREATE TRIGGER rechazar_posicion BEFORE INSERT ON ultima_posicion FOR EACH ROW "
                  "IF NEW.Reporte_Completo LIKE '%rechazar_posicion%' AND EXISTS (SELECT 1 FROM rechazo_posicion) THEN "
                  "SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, "
                  "MESSAGE_TEXT = 'Lock wait timeout exceeded; try restarting transaction'; END IF");
    MustExec(dst, "ALTER TABLE ultima_posicion MODIFY Reporte_Puerto VARCHAR(8) NULL");
    MustExec(dst, "ALTER TABLE gps_reportes.reportes_integracion MODIFY Reporte_Evento VARCHAR(3) NULL");
    MustExec(alerta, "ALTER TABLE alertas MODIFY Alerta_Longitud VARCHAR(12) NULL");
    MustExec(src, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                  "VALUES ('ALR', '91', NOW()), ('POS', '1', NOW()), ('LARGO', '12345', NOW())");
    MustExec(src, "INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES ('DIN', 'din.2', 1, '92'), "
                  "('DIN', 'din.2', 0, '93')");
    MustExec(alerta, "INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto, "
                     "dispconf_alarma) VALUES ('d01', 91, 'Alarma', 1), ('d05', 91, 'Alarma', 1), "
                     "('d06', 91, 'Alarma', 1), ('d06', 92, 'Puerta', 1), ('d06', 93, 'Cerrada', 0), "
                     "('d07', 91, 'Alarma', 0), "
                     "('d08', 91, 'Alarma', NULL), ('Ka', 91, 'Alarma', 1), ('NU', 91, 'Alarma', 1), "
                     "('d02', 12345, 'Largo', 1)");
    for (const auto& ident : kIntegran) testsupport::AsignarEmpresaIntegradora(src, ident, "EMP-" + ident);
    // A report that another writer stored beforehand.
    MustExec(dst, "INSERT INTO gps_reportes.reportes_integracion (Reporte_IdDisp, Reporte_NroMensaje, Reporte_IdEmpresa) "
                  "VALUES ('d02', '3', 'OTRO')");
  }

  // The queue's rows, whether each is done: flagged or gone.
  std::vector<std::string> EstadoCola() { return Column(src, "SELECT CONCAT(id, ':', proceso_parseado) FROM flespi_1 ORDER BY id"); }

  // Waits until the service has made `pasadas` passes that began after now.
  bool Pasadas(testsupport::ServicioProceso& svc, size_t pasadas) {
    const size_t antes = svc.CountPrefix("Procesando tabla origen");
    return testsupport::WaitUntil([&] { return svc.CountPrefix("Procesando tabla origen") >= antes + pasadas + 1; }, 30s,
                                  10ms);
  }

  // The end state: every table, and each device's lines.
  Estado Leer(testsupport::ServicioProceso& svc, const Mensajes& cola, const char* modo) {
    if (const char* dir = std::getenv("FLESPI_DIFERENCIAL_LOGS"); dir != nullptr && *dir != '\0') {
      std::ofstream(fmt::format("{}/diferencial-{}.log", dir, modo)) << svc.RawLog();
    }
    Estado e;
    for (const auto& t : Column(dst, "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
                                     "AND table_name LIKE 'LOG\\_%' ORDER BY table_name")) {
      e.tablas["historico " + t] = Column(dst, fmt::format(
          "SELECT CONCAT_WS('|', Reporte_IdDisp, IFNULL(Reporte_FechaGPS, '-'), Reporte_Velocidad, Reporte_Latitud, "
          "Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Completo, Reporte_Puerto, "
          "Reporte_NroMensaje, Reporte_Ignicion, Reporte_Mileage) FROM `{}` ORDER BY IdReporte", t));
    }
    e.tablas["ultima_posicion"] = Column(dst,
        "SELECT CONCAT_WS('|', Reporte_IdDisp, IFNULL(Reporte_FechaGPS, '-'), Reporte_Latitud, Reporte_Evento, "
        "Reporte_EventoDescripcion, Reporte_Completo, IFNULL(Reporte_Puerto, '-'), Reporte_NroMensaje, Reporte_Ignicion) "
        "FROM ultima_posicion ORDER BY Reporte_IdDisp");
    e.tablas["reportes"] = Column(dst,
        "SELECT CONCAT_WS('|', Reporte_IdDisp, IFNULL(Reporte_FechaGPS, '-'), IFNULL(Reporte_Evento, '-'), "
        "IFNULL(Reporte_Completo, '-'), Reporte_NroMensaje, Reporte_IdEmpresa) FROM gps_reportes.reportes_integracion "
        "ORDER BY Reporte_IdDisp, idreporte");
    e.tablas["alertas"] = Column(alerta,
        "SELECT CONCAT_WS('|', Alerta_DispID, Alerta_FechaGPS, Alerta_Evento, Alerta_EventoDescripcion, Alerta_Latitud, "
        "Alerta_Longitud, Alerta_ReporteCompleto) FROM alertas ORDER BY Alerta_DispID, Alerta_Id");
    e.tablas["cola"] = EstadoCola();
    // A device's lines are those that name it; lines about a queue row name its id.
    std::set<std::string> idents(cola.idents.begin(), cola.idents.end());
    idents.erase("");
    for (const auto& linea : svc.Lines()) {
      if (linea.starts_with("Error batch update") || linea.starts_with("Error parseando JSON")) {
        e.lineas["cola"].push_back(linea);
        continue;
      }
      for (const auto& ident : idents) {
        if (linea.find("para " + ident + " ") != std::string::npos || linea.find("para " + ident + ":") != std::string::npos ||
            linea.find("=" + ident + ",") != std::string::npos || linea.find("LOG_" + ident + ":") != std::string::npos ||
            linea.find("LOG_" + ident + " ") != std::string::npos || linea.ends_with("para " + ident)) {
          e.lineas[ident].push_back(linea);
        }
      }
    }
    return e;
  }

  // Done when every row that can be is done and the others have been tried a few passes more. Then a
  // restart, which forgets the held-back rows' waits: each row still in the queue is tried once more after
  // every other row was, however the rows came and wherever its wait had got to (a row held back at the
  // start may be a duplicate by then, of a message that came later). The log goes on in the same file.
  void EsperarColaQuieta(testsupport::ServicioProceso& svc) {
    auto quieta = [&] {
      return testsupport::WaitUntil(
          [&] {
            const auto antes = EstadoCola();
            if (!Pasadas(svc, 3)) return false;
            return EstadoCola() == antes;
          },
          120s, 10ms);
    };
    EXPECT_TRUE(quieta());
    EXPECT_EQ(svc.Stop(SIGTERM), 0);
    svc.Start();
    EXPECT_TRUE(quieta());
  }

  Estado EnLotes(const Mensajes& cola, std::map<std::string, std::string> entorno = {}) {
    Desplegar();
    testsupport::EncolarVarios(src, cola.textos, 500);
    testsupport::ServicioProceso svc(std::move(entorno));
    svc.Start();
    const Liberador liberador(svc, dst);
    EsperarColaQuieta(svc);
    Estado e = Leer(svc, cola, "lotes");
    svc.Stop(SIGTERM);
    return e;
  }

  Estado UnoAUno(const Mensajes& cola) {
    Desplegar();
    testsupport::ServicioProceso svc;
    svc.Start();
    const Liberador liberador(svc, dst);
    EXPECT_TRUE(Pasadas(svc, 1));
    for (const auto& texto : cola.textos) {
      const int64_t id = testsupport::Enqueue(src, texto);
      const std::string fila = fmt::format("SELECT COUNT(*) FROM flespi_1 WHERE id = {} AND proceso_parseado = 0", id);
      // Flagged or deleted; a row that stays has been met by the passes after its insert.
      const size_t antes = svc.CountPrefix("Procesando tabla origen");
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] { return Scalar(src, fila) == "0" || svc.CountPrefix("Procesando tabla origen") >= antes + 3; }, 30s, 5ms));
    }
    EsperarColaQuieta(svc);
    Estado e = Leer(svc, cola, "uno-a-uno");
    svc.Stop(SIGTERM);
    return e;
  }

  plataforma::DB src, dst, alerta;
};

std::vector<uint32_t> Semillas() {
  if (const char* dadas = std::getenv("FLESPI_DIFERENCIAL_SEMILLAS"); dadas != nullptr && *dadas != '\0') {
    std::vector<uint32_t> s;
    std::stringstream in(dadas);
    for (std::string una; std::getline(in, una, ',');) s.push_back(static_cast<uint32_t>(std::stoul(una)));
    return s;
  }
  // Two that always run, and one new each run.
  return {1, 2, static_cast<uint32_t>(std::time(nullptr))};
}

TEST_F(Diferencial, SetsAndOneRecordAtATimeLeaveTheSameTablesAndLines) {
  const int64_t ahora = static_cast<int64_t>(std::time(nullptr));
  int otraEntrada = 0;
  for (uint32_t semilla : Semillas()) {
    std::printf("semilla %u (FLESPI_DIFERENCIAL_SEMILLAS=%u reproduce it)\n", semilla, semilla);
    std::fflush(stdout);
    SCOPED_TRACE(fmt::format("semilla {}", semilla));
    const Mensajes cola = Generar(semilla, ahora);
    if (const char* dir = std::getenv("FLESPI_DIFERENCIAL_LOGS"); dir != nullptr && *dir != '\0') {
      std::ofstream cola_(fmt::format("{}/diferencial-cola-{}.txt", dir, semilla));
      for (size_t i = 0; i < cola.textos.size(); ++i) cola_ << i + 1 << ' ' << cola.textos[i] << '\n';
    }
    const Estado unoAUno = UnoAUno(cola);
    // As sets with the default write sessions (a batch of so few devices is written on one), and with every
    // batch of two devices or more written on several sessions at once, each its own transaction over its own
    // share of the devices.
    const std::map<std::string, std::map<std::string, std::string>> maneras = {
        {"sesiones por defecto", {}},
        {"varias sesiones", {{"WRITE_SESSIONS", "3"}, {"WRITE_SESSION_DEVICES", "1"}}}};
    for (const auto& [manera, entorno] : maneras) {
      SCOPED_TRACE(manera);
      const Estado enLotes = EnLotes(cola, entorno);
      for (const auto& [tabla, filas] : unoAUno.tablas) {
        EXPECT_EQ(enLotes.tablas.contains(tabla) ? enLotes.tablas.at(tabla) : std::vector<std::string>{}, filas) << tabla;
      }
      EXPECT_EQ(enLotes.tablas.size(), unoAUno.tablas.size());
      for (auto [ident, lineas] : unoAUno.lineas) {
        auto otras = enLotes.lineas.contains(ident) ? enLotes.lineas.at(ident) : std::vector<std::string>{};
        // The queue's own lines follow the batches, not a device's order.
        if (ident == "cola") {
          std::ranges::sort(lineas);
          std::ranges::sort(otras);
        }
        EXPECT_EQ(otras, lineas) << ident;
      }
      EXPECT_EQ(enLotes.lineas.size(), unoAUno.lineas.size());
    }
    // The corners the queue is made of did happen.
    size_t historico = 0;
    for (const auto& [tabla, filas] : unoAUno.tablas) {
      if (tabla.starts_with("historico")) historico += filas.size();
    }
    EXPECT_GT(historico, 60u);
    EXPECT_FALSE(unoAUno.tablas.at("alertas").empty());
    EXPECT_FALSE(unoAUno.tablas.at("reportes").empty());
    // The refused last position was logged once and landed: it is its device's newest.
    const auto lineas = unoAUno.lineas.contains(kPosicionRechazada) ? unoAUno.lineas.at(kPosicionRechazada)
                                                                   : std::vector<std::string>{};
    EXPECT_EQ(std::ranges::count_if(lineas, [](const std::string& l) {
                return l.starts_with("Error insertando/actualizando ultima_posicion para " + kPosicionRechazada + ": Error 1205");
              }),
              1);
    const auto& posiciones = unoAUno.tablas.at("ultima_posicion");
    EXPECT_EQ(std::ranges::count_if(posiciones, [](const std::string& f) {
                return f.starts_with(kPosicionRechazada + "|") && f.find("rechazar_posicion") != std::string::npos;
              }),
              1);
    otraEntrada += cola.otraEntrada;
    std::printf("semilla %u: %d resends with another din.2 input\n", semilla, cola.otraEntrada);
  }
  EXPECT_GT(otraEntrada, 0);
}

}  // namespace
