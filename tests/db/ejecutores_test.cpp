// The two ways a batch runs (as sets, and one record at a time) held equal, corner by corner. Each case runs
// its queue twice on a fresh deployment: once as one batch, once a record at a time (a batch of one record
// always runs record by record), after the same rows already stored; every table, the queue, the log lines,
// the counters and the held-back rows must end the same, and each case also checks what its corner must
// show, so that two equally wrong runs do not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/tablas_historico.hpp"
#include "modelos/flespi_data.hpp"
#include "observabilidad/metrics.hpp"
#include "servicio/pasada.hpp"
#include "servicio/pipeline.hpp"
#include "test_db.hpp"

using testsupport::Column;
using testsupport::MustExec;
using testsupport::Scalar;

namespace {

struct Resultado {
  std::vector<std::string> historico, posiciones, reportes, alertas, cola, log, aRegistros;
  std::array<uint64_t, observabilidad::kResultados.size()> mensajes{};
  uint64_t procesados = 0, errores = 0;
  size_t retenidas = 0;
};

struct Caso {
  const char* nombre;
  std::vector<std::string> antes;     // stored first, a record at a time
  std::vector<std::string> mensajes;  // the queue under test
  std::function<void(servicio::Conexiones&)> preparar = nullptr;         // before anything is queued
  std::function<void(servicio::Conexiones&)> trasLoAnterior = nullptr;   // once `antes` is stored
  std::function<void(servicio::Conexiones&)> deshacer = nullptr;         // after the run
  bool conClaveUltimaPosicion = true;
  std::function<void(const Resultado&)> comprobar = nullptr;            // what the corner must show
};

constexpr int64_t kT = 1700000000;

std::string M(const std::string& ident, int seq, const std::string& code, int64_t ts, const std::string& mas = "") {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"report.code":"{}","position.timestamp":{},"position.latitude":{}.5{}}})",
                     ident, seq, code, ts, seq, mas);
}

class Ejecutores : public ::testing::Test {
 protected:
  void Preparar(const Caso& caso) {
    testsupport::ResetDeployment();
    // The process remembers the history tables it made; the reset dropped them.
    helper::OlvidarSiFalta(plataforma::Error{plataforma::ErrorKind::Generic, "", 1146});
    testsupport::AbrirDespliegue(conns, alertaCfg);
    retenidas.emplace("flespi_1");
    ajustes.ultimaPosicionConClave = caso.conClaveUltimaPosicion;
    testsupport::AsignarEmpresaIntegradora(conns.srcDB, "emp-1", "EMP-9");
    testsupport::AsignarEmpresaIntegradora(conns.srcDB, "DEVA", "EMP-7");
    MustExec(conns.srcDB, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                          "VALUES ('ALR', '91', NOW()), ('POS', '1', NOW())");
    MustExec(conns.srcDB, "INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES ('DIN', 'din.2', 1, '92')");
    MustExec(conns.srcDB, "INSERT INTO flespi_alerta.dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                          "DispConf_Texto, dispconf_alarma) VALUES ('emp-1', 91, 'Alarma', 1), ('b', 91, 'Alarma', 1), "
                          "('b', 92, 'Puerta', 0), ('b', 1, 'Posición', NULL), ('DEVA', 91, 'Alarma', 1)");
    if (caso.preparar) caso.preparar(conns);
  }

  // Runs the case's queue as one batch, or a record at a time.
  Resultado Correr(const Caso& caso, bool enLote) {
    Preparar(caso);
    // Ids that no earlier run used: an undecodable row is counted the first time a process meets its id.
    const int64_t base = 1000 * ++corridas;
    MustExec(conns.srcDB, fmt::format("ALTER TABLE flespi_1 AUTO_INCREMENT = {}", base));
    for (const auto& m : caso.antes) Procesar({testsupport::Enqueue(conns.srcDB, m)}, {m});
    if (caso.trasLoAnterior) caso.trasLoAnterior(conns);
    std::vector<int64_t> ids;
    for (const auto& m : caso.mensajes) ids.push_back(testsupport::Enqueue(conns.srcDB, m));
    const auto m0 = observabilidad::Leer();
    testsupport::LogCapture log;
    if (enLote) {
      Procesar(ids, caso.mensajes);
    } else {
      for (size_t i = 0; i < ids.size(); ++i) Procesar({ids[i]}, {caso.mensajes[i]});
    }
    const auto m1 = observabilidad::Leer();
    Resultado r;
    r.log = log.Lines();
    for (auto& l : r.log) {
      for (int64_t id : ids) {
        const std::string marca = fmt::format("registro {}", id);
        if (auto at = l.find(marca); at != std::string::npos) l.replace(at, marca.size(), fmt::format("registro #{}", id - base));
      }
    }
    // The one line of the batch as sets itself: why it went record by record.
    for (const auto& l : r.log) {
      if (l.starts_with("Lote de ")) r.aRegistros.push_back(l);
    }
    std::erase_if(r.log, [](const std::string& l) { return l.starts_with("Lote de "); });
    // Devices' lines interleave differently; each record's lines and their order within a device do not.
    std::ranges::sort(r.log);
    for (size_t k = 0; k < r.mensajes.size(); ++k) r.mensajes[k] = m1.mensajes[k] - m0.mensajes[k];
    r.procesados = m1.contadores.Procesados - m0.contadores.Procesados;
    r.errores = m1.contadores.Errores - m0.contadores.Errores;
    r.retenidas = retenidas->Cuantas();
    for (const auto& t : Column(conns.dstDB, "SELECT table_name FROM information_schema.columns WHERE table_schema = "
                                             "DATABASE() AND table_name LIKE 'LOG\\_%' AND column_name = 'Reporte_IdDisp' "
                                             "ORDER BY table_name")) {
      for (auto& fila : Column(conns.dstDB, fmt::format(
               "SELECT CONCAT_WS('|', Reporte_IdDisp, Reporte_FechaGPS, Reporte_Evento, Reporte_EventoDescripcion, "
               "Reporte_Completo, Reporte_NroMensaje) FROM `{}` ORDER BY IdReporte", t))) {
        r.historico.push_back(t + ": " + fila);
      }
    }
    r.posiciones = Column(conns.dstDB, "SELECT CONCAT_WS('|', Reporte_IdDisp, Reporte_FechaGPS, Reporte_Evento, "
                                       "Reporte_EventoDescripcion, Reporte_Completo, Reporte_NroMensaje, Reporte_Latitud) "
                                       "FROM ultima_posicion ORDER BY Reporte_IdDisp, Reporte_NroMensaje");
    r.reportes = Column(conns.dstDB, "SELECT CONCAT_WS('|', Reporte_IdDisp, Reporte_NroMensaje, Reporte_Evento, "
                                     "Reporte_IdEmpresa, Reporte_Completo) FROM gps_reportes.reportes_integracion "
                                     "ORDER BY Reporte_IdDisp, Reporte_NroMensaje, idreporte");
    r.alertas = Column(conns.alertaDB, "SELECT CONCAT_WS('|', Alerta_DispID, Alerta_FechaGPS, Alerta_Evento, "
                                       "Alerta_EventoDescripcion, Alerta_Latitud, Alerta_ReporteCompleto) FROM alertas "
                                       "ORDER BY Alerta_DispID, Alerta_Id");
    r.cola = Column(conns.srcDB, fmt::format("SELECT CONCAT_WS('|', id - {}, proceso_parseado) FROM flespi_1 ORDER BY id", base));
    if (caso.deshacer) caso.deshacer(conns);
    return r;
  }

  void Procesar(const std::vector<int64_t>& ids, const std::vector<std::string>& textos) {
    servicio::Grouped grouped;
    for (size_t i = 0; i < ids.size(); ++i) {
      servicio::QueuedRecord rec;
      rec.RecordID = ids[i];
      rec.RawJSON = textos[i];
      (void)modelos::CheckFlespiData(textos[i], rec.Ident);
      grouped.Add(std::move(rec));
    }
    servicio::Pasada pasada;
    servicio::ProcesarGrupos(testsupport::Contexto(conns, alertaCfg, pasada, *retenidas, &ajustes), grouped);
  }

  void Comparar(const Caso& caso) {
    SCOPED_TRACE(caso.nombre);
    const Resultado porRegistro = Correr(caso, false);
    const Resultado enLote = Correr(caso, true);
    EXPECT_EQ(enLote.historico, porRegistro.historico);
    EXPECT_EQ(enLote.posiciones, porRegistro.posiciones);
    EXPECT_EQ(enLote.reportes, porRegistro.reportes);
    EXPECT_EQ(enLote.alertas, porRegistro.alertas);
    EXPECT_EQ(enLote.cola, porRegistro.cola);
    EXPECT_EQ(enLote.log, porRegistro.log);
    EXPECT_EQ(enLote.mensajes, porRegistro.mensajes);
    EXPECT_EQ(enLote.procesados, porRegistro.procesados);
    EXPECT_EQ(enLote.errores, porRegistro.errores);
    EXPECT_EQ(enLote.retenidas, porRegistro.retenidas);
    if (caso.comprobar) {
      caso.comprobar(porRegistro);
      caso.comprobar(enLote);
    }
    ultimoLote = enLote;
  }

  Resultado ultimoLote;
  servicio::Conexiones conns;
  servicio::DBConfig alertaCfg;
  servicio::AjustesPipeline ajustes;
  std::optional<servicio::FilasRetenidas> retenidas;
  static inline int corridas = 0;
};

size_t Contiene(const std::vector<std::string>& filas, const std::string& parte) {
  return static_cast<size_t>(std::ranges::count_if(filas, [&](const std::string& f) { return f.find(parte) != std::string::npos; }));
}

TEST_F(Ejecutores, EveryCornerEndsTheSameAsSetsAndOneRecordAtATime) {
  const std::vector<Caso> casos = {
      {.nombre = "a mixed batch: companies, alarms, an input's event, an unknown code, a NULL alarm flag, equal fix "
                 "times, no position time, an older fix after a newer one, the same message twice, a message "
                 "stored complete, an undecodable row",
       .antes = {M("emp-1", 1, "ALR", kT)},
       .mensajes = {M("emp-1", 2, "ALR", kT + 100), M("b", 1, "DIN", kT + 100, R"(,"din.2":true)"),
                    M("b", 2, "DIN", kT + 100, R"(,"din.3":true)"), M("b", 3, "ALR", kT + 50), M("b", 4, "POS", 0),
                    M("c", 1, "NADA", kT + 300), M("emp-1", 2, "ALR", kT + 100), M("emp-1", 1, "ALR", kT),
                    R"({"ident":)", M("c", 2, "POS", kT + 200)},
       .comprobar = [](const Resultado& r) {
         EXPECT_EQ(r.historico.size(), 8u);
         EXPECT_EQ(r.reportes.size(), 2u);
       }},
      {.nombre = "a resend with other content is a plain duplicate: deleted, nothing written, nothing logged",
       .antes = {M("emp-1", 1, "ALR", kT)},
       .mensajes = {M("emp-1", 1, "ALR", kT + 500), M("emp-1", 2, "ALR", kT + 600)},
       .comprobar = [](const Resultado& r) {
         EXPECT_EQ(r.alertas.size(), 2u) << "the original's and the second message's";
         EXPECT_EQ(Contiene(r.alertas, "ALR\",\"position.timestamp\":1700000500"), 0u);
         EXPECT_EQ(r.reportes.size(), 2u);
         EXPECT_EQ(r.cola.size(), 2u) << "the resend's row is deleted";
         EXPECT_EQ(Contiene(r.log, "completado"), 0u);
       }},
      {.nombre = "a resend of the same message whose alert and report are missing is completed",
       .antes = {M("emp-1", 1, "ALR", kT)},
       .mensajes = {M("emp-1", 1, "ALR", kT), M("emp-1", 2, "ALR", kT + 600)},
       .trasLoAnterior = [](servicio::Conexiones& c) {
         MustExec(c.alertaDB, "DELETE FROM alertas");
         MustExec(c.dstDB, "DELETE FROM gps_reportes.reportes_integracion");
       },
       .comprobar = [](const Resultado& r) {
         EXPECT_EQ(r.alertas.size(), 2u);
         EXPECT_EQ(r.reportes.size(), 2u);
         EXPECT_EQ(Contiene(r.log, "Mensaje 1 completado en LOG_emp-1: reporte de integración, alerta"), 1u);
       }},
      {.nombre = "idents the collation takes for one share one report and one last position, in queue order",
       .mensajes = {M("DEVA", 1, "POS", kT + 100), M("deva", 1, "POS", kT + 200), M("DEVA", 2, "POS", kT + 200)},
       .comprobar = [](const Resultado& r) {
         EXPECT_EQ(std::ranges::count_if(r.reportes, [](const std::string& f) { return f.substr(4, 3) == "|1|"; }), 1)
             << "one report for message 1";
         EXPECT_EQ(Contiene(r.log, "Reporte integración duplicado para deva nroMensaje 1"), 1u);
         ASSERT_EQ(r.posiciones.size(), 1u);
         EXPECT_NE(r.posiciones[0].find(R"("ident":"DEVA","record.seqnum":2)"), std::string::npos)
             << "of two fixes at the same time, the one processed last in the queue: " << r.posiciones[0];
       }},
      {.nombre = "an alert the server refuses does not cost another alert of the same device, second and event",
       .mensajes = {M("b", 5, "ALR", kT), M("b", 6, "ALR", kT), M("b", 7, "ALR", kT + 1, R"(,"position.longitude":123456.5)")},
       .preparar = [](servicio::Conexiones& c) { MustExec(c.alertaDB, "ALTER TABLE alertas MODIFY Alerta_Longitud VARCHAR(12)"); },
       .deshacer = [](servicio::Conexiones& c) { MustExec(c.alertaDB, "ALTER TABLE alertas MODIFY Alerta_Longitud VARCHAR(400)"); },
       .comprobar = [](const Resultado& r) {
         EXPECT_EQ(r.alertas.size(), 2u);
         EXPECT_EQ(Contiene(r.log, "No se pudo guardar la alerta: Error 1406"), 1u);
       }},
      {.nombre = "ultima_posicion without a unique key still holds one row per device",
       .mensajes = {M("a", 1, "POS", kT), M("b", 1, "POS", kT + 10), M("a", 2, "POS", kT + 20), M("a", 3, "POS", kT + 5)},
       .preparar = [](servicio::Conexiones& c) {
         MustExec(c.dstDB, "ALTER TABLE ultima_posicion DROP PRIMARY KEY, ADD KEY idx_disp (Reporte_IdDisp)");
       },
       .deshacer = [](servicio::Conexiones& c) {
         MustExec(c.dstDB, "TRUNCATE TABLE ultima_posicion");
         MustExec(c.dstDB, "ALTER TABLE ultima_posicion DROP KEY idx_disp, ADD PRIMARY KEY (Reporte_IdDisp)");
       },
       .conClaveUltimaPosicion = false,
       .comprobar = [](const Resultado& r) {
         ASSERT_EQ(r.posiciones.size(), 2u);
         EXPECT_NE(r.posiciones[0].find(R"("record.seqnum":2)"), std::string::npos) << r.posiciones[0];
       }},
      {.nombre = "a message whose dictionary does not decode keeps its event: its inputs are not asked",
       .mensajes = {M("b", 9, "DIN", kT, R"(,"din.2":true,"x":1e400)"), M("b", 10, "DIN", kT + 1, R"(,"din.2":true)")},
       .comprobar = [](const Resultado& r) {
         ASSERT_EQ(r.historico.size(), 2u);
         EXPECT_NE(r.historico[0].find("|00|"), std::string::npos) << r.historico[0];
         EXPECT_NE(r.historico[1].find("|92|"), std::string::npos) << r.historico[1];
       }},
      {.nombre = "a flag update the server refuses for one row leaves only that row unflagged",
       .mensajes = {M("a", 1, "POS", kT, R"(,"rechazar_marca":1)"), M("a", 2, "POS", kT + 1), M("c", 1, "POS", kT)},
       .preparar = [](servicio::Conexiones& c) {
         MustExec(c.srcDB, "CREATE TRIGGER rechazar_marca BEFORE UPDATE ON flespi_1 FOR EACH ROW "
                           "IF NEW.proceso_parseado = 1 AND NEW.json_data LIKE '%rechazar_marca%' THEN "
                           "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'marca rechazada'; END IF");
       },
       .deshacer = [](servicio::Conexiones& c) { MustExec(c.srcDB, "DROP TRIGGER rechazar_marca"); },
       .comprobar = [](const Resultado& r) {
         EXPECT_EQ(r.cola, (std::vector<std::string>{"0|0", "1|1", "2|1"}));
         EXPECT_EQ(r.errores, 1u);
         EXPECT_EQ(Contiene(r.log, "Error batch update: Error 1644"), 1u);
       }},
      {.nombre = "a history table of another layout holds back that device's rows alone",
       .mensajes = {M("otra", 1, "POS", kT), M("a", 1, "POS", kT), M("otra", 2, "POS", kT + 1)},
       .preparar = [](servicio::Conexiones& c) {
         MustExec(c.dstDB, "CREATE TABLE `LOG_otra` (IdReporte INT AUTO_INCREMENT PRIMARY KEY, "
                           "Reporte_NroMensaje VARCHAR(45), Reporte_Completo TEXT)");
       },
       .comprobar = [](const Resultado& r) {
         EXPECT_EQ(r.retenidas, 2u);
         EXPECT_EQ(Contiene(r.log, "Error insertando en LOG_otra: Error 1054"), 4u) << "two lines a row, once";
         EXPECT_EQ(r.historico.size(), 1u);
       }},
  };
  for (const auto& caso : casos) Comparar(caso);
}

TEST_F(Ejecutores, ARowThatFailsItsSetEndsAsItDoesRecordByRecordAndTheOthersAreStored) {
  // A fix past the year 9999 cannot be sent as a time: the transaction of the set fails, and is tried
  // again in halves until the device at fault goes record by record, where only that row fails.
  const Caso caso{.nombre = "a fix past 9999",
                  .mensajes = {M("a", 1, "ALR", kT), M("b", 1, "POS", kT), M("b", 2, "POS", 300000000000),
                               M("b", 3, "POS", kT + 100), M("c", 1, "POS", kT)}};
  Comparar(caso);
  EXPECT_EQ(ultimoLote.historico.size(), 4u);
  ASSERT_EQ(ultimoLote.aRegistros.size(), 1u);
  EXPECT_EQ(ultimoLote.aRegistros.front(),
            "Lote de 1 dispositivo registro a registro: time value out of range: year 11476 is not in the range [1, 9999]");
}

}  // namespace
