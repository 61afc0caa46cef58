// A batch written as sets against the same batch written record by record: the tables, the log lines and
// the queue end the same. A batch of one record always takes the record-by-record steps, so each queue is
// run once whole and once a record at a time on a fresh deployment, and the outcomes compared. A row that
// makes a set statement fail sends its batch to the record-by-record steps, where it ends as it always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <map>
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

namespace {

struct Resultado {
  std::vector<std::string> historico, posiciones, reportes, alertas, cola, log, aRegistros;
  std::array<uint64_t, observabilidad::kResultados.size()> mensajes{};
  uint64_t procesados = 0, errores = 0;
};

class Conjunto : public ::testing::Test {
 protected:
  void Preparar() {
    testsupport::ResetDeployment();
    // The process remembers the history tables it made; the reset dropped them.
    for (const char* t : {"LOG_a", "LOG_b", "LOG_c", "LOG_emp-1", "LOG_"}) {
      helper::OlvidarSiFalta(t, plataforma::Error{plataforma::ErrorKind::Generic, "", 1146});
    }
    conns.srcDB = testsupport::Open(testsupport::kSrcDatabase);
    conns.dstDB = testsupport::Open(testsupport::kDstDatabase);
    conns.alertaDB = testsupport::Open(testsupport::kAlertDatabase);
    alertaCfg.Database = testsupport::kAlertDatabase;
    retenidas.emplace("flespi_1");
    testsupport::AsignarEmpresaIntegradora(conns.srcDB, "emp-1", "EMP-9");
    MustExec(conns.srcDB, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                          "VALUES ('ALR', '91', NOW()), ('POS', '1', NOW())");
    MustExec(conns.srcDB, "INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES ('DIN', 'din.2', 1, '92')");
    MustExec(conns.srcDB, "INSERT INTO flespi_alerta.dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                          "DispConf_Texto, dispconf_alarma) VALUES ('emp-1', 91, 'Alarma', 1), ('b', 91, 'Alarma', 1), "
                          "('b', 92, 'Puerta', 0), ('b', 1, 'Posición', NULL)");
  }

  // Runs the queue `mensajes` (after `antes`, run record by record first, as what is already stored) as
  // one batch, or a record at a time.
  Resultado Correr(const std::vector<std::string>& antes, const std::vector<std::string>& mensajes, bool enLote) {
    Preparar();
    // Ids that no earlier run used: an undecodable row is counted the first time a process meets its id.
    const int64_t base = 1000 * ++corridas;
    MustExec(conns.srcDB, fmt::format("ALTER TABLE flespi_1 AUTO_INCREMENT = {}", base));
    for (const auto& m : antes) Procesar({testsupport::Enqueue(conns.srcDB, m)}, {m});
    std::vector<int64_t> ids;
    for (const auto& m : mensajes) ids.push_back(testsupport::Enqueue(conns.srcDB, m));
    const auto m0 = observabilidad::Leer();
    testsupport::LogCapture log;
    if (enLote) {
      Procesar(ids, mensajes);
    } else {
      for (size_t i = 0; i < ids.size(); ++i) Procesar({ids[i]}, {mensajes[i]});
    }
    const auto m1 = observabilidad::Leer();
    Resultado r;
    // Devices' lines interleave differently; each record's lines and their order within a device do not.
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
    std::ranges::sort(r.log);
    for (size_t k = 0; k < r.mensajes.size(); ++k) r.mensajes[k] = m1.mensajes[k] - m0.mensajes[k];
    r.procesados = m1.contadores.Procesados - m0.contadores.Procesados;
    r.errores = m1.contadores.Errores - m0.contadores.Errores;
    for (const auto& t : Column(conns.dstDB, "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                             "DATABASE() AND table_name LIKE 'LOG\\_%' ORDER BY table_name")) {
      for (auto& fila : Column(conns.dstDB, fmt::format(
               "SELECT CONCAT_WS('|', Reporte_IdDisp, Reporte_FechaGPS, Reporte_Velocidad, Reporte_Evento, "
               "Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Completo, Reporte_NroMensaje, Reporte_Ignicion, "
               "Reporte_Mileage) FROM `{}` ORDER BY IdReporte", t))) {
        r.historico.push_back(t + ": " + fila);
      }
    }
    r.posiciones = Column(conns.dstDB, "SELECT CONCAT_WS('|', Reporte_IdDisp, Reporte_FechaGPS, Reporte_Evento, "
                                       "Reporte_EventoDescripcion, Reporte_Completo, Reporte_NroMensaje, Reporte_Latitud) "
                                       "FROM ultima_posicion ORDER BY Reporte_IdDisp");
    r.reportes = Column(conns.dstDB, "SELECT CONCAT_WS('|', Reporte_IdDisp, Reporte_NroMensaje, Reporte_Evento, "
                                     "Reporte_IdEmpresa, Reporte_Completo) FROM gps_reportes.reportes_integracion "
                                     "ORDER BY Reporte_IdDisp, Reporte_NroMensaje");
    r.alertas = Column(conns.alertaDB, "SELECT CONCAT_WS('|', Alerta_DispID, Alerta_FechaGPS, Alerta_Evento, "
                                       "Alerta_EventoDescripcion, Alerta_ReporteCompleto) FROM alertas ORDER BY Alerta_Id");
    r.cola = Column(conns.srcDB, fmt::format("SELECT CONCAT_WS('|', id - {}, proceso_parseado) FROM flespi_1 ORDER BY id", base));
    return r;
  }

  void Procesar(const std::vector<int64_t>& ids, const std::vector<std::string>& textos) {
    servicio::Grouped grouped;
    for (size_t i = 0; i < ids.size(); ++i) {
      servicio::QueuedRecord rec;
      rec.RecordID = ids[i];
      rec.RawJSON = textos[i];
      modelos::FlespiData data;
      std::vector<modelos::EntradaDigital> entradas;
      (void)modelos::DecodeFlespiData(textos[i], data, entradas);
      rec.Data.Ident = data.Ident;
      grouped.Add(std::move(rec));
    }
    servicio::Pasada pasada;
    servicio::ProcesarGrupos("flespi_1", grouped, conns, alertaCfg, pasada, *retenidas);
  }

  void Comparar(const std::vector<std::string>& antes, const std::vector<std::string>& mensajes) {
    const Resultado porRegistro = Correr(antes, mensajes, false);
    const Resultado enLote = Correr(antes, mensajes, true);
    EXPECT_EQ(enLote.historico, porRegistro.historico);
    EXPECT_EQ(enLote.posiciones, porRegistro.posiciones);
    EXPECT_EQ(enLote.reportes, porRegistro.reportes);
    EXPECT_EQ(enLote.alertas, porRegistro.alertas);
    EXPECT_EQ(enLote.cola, porRegistro.cola);
    EXPECT_EQ(enLote.log, porRegistro.log);
    EXPECT_EQ(enLote.mensajes, porRegistro.mensajes);
    EXPECT_EQ(enLote.procesados, porRegistro.procesados);
    EXPECT_EQ(enLote.errores, porRegistro.errores);
    EXPECT_FALSE(porRegistro.historico.empty());
    ultimoLote = enLote;
  }
  Resultado ultimoLote;

  servicio::Conexiones conns;
  servicio::DBConfig alertaCfg;
  std::optional<servicio::FilasRetenidas> retenidas;
  static inline int corridas = 0;
};

std::string M(const std::string& ident, int seq, const std::string& code, int64_t ts, const std::string& mas = "") {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"report.code":"{}","position.timestamp":{},"position.latitude":{}.5{}}})",
                     ident, seq, code, ts, seq, mas);
}

TEST_F(Conjunto, ABatchAsSetsEndsAsTheSameRecordsOneByOne) {
  // Devices with and without a company and an alarm, an event from a digital input, an input lookup that
  // finds nothing, an unknown report code, a NULL alarm flag, equal fix times, a message without a
  // position time, an older fix after a newer one, the same message twice in the batch, a message already
  // stored whose report and alert are there, and an undecodable row.
  const std::vector<std::string> antes = {M("emp-1", 1, "ALR", 1700000000)};
  const std::vector<std::string> mensajes = {
      M("emp-1", 2, "ALR", 1700000100),
      M("b", 1, "DIN", 1700000100, R"(,"din.2":true)"),
      M("b", 2, "DIN", 1700000100, R"(,"din.3":true)"),
      M("b", 3, "ALR", 1700000050),
      M("b", 4, "POS", 0),
      M("c", 1, "NADA", 1700000300),
      M("emp-1", 2, "ALR", 1700000100),
      M("emp-1", 1, "ALR", 1700000000),
      R"({"ident":)",
      M("c", 2, "POS", 1700000200),
  };
  Comparar(antes, mensajes);
  EXPECT_TRUE(ultimoLote.aRegistros.empty()) << ultimoLote.aRegistros.front();
}

TEST_F(Conjunto, ARowThatFailsItsSetEndsAsItDoesRecordByRecordAndTheOthersAreStored) {
  // A fix past the year 9999 cannot be sent as a time: the history insert of the set fails, and the
  // batch goes record by record, where only that row fails.
  const std::vector<std::string> mensajes = {
      M("a", 1, "ALR", 1700000000),
      M("b", 1, "POS", 1700000000),
      M("b", 2, "POS", 300000000000),
      M("b", 3, "POS", 1700000100),
      M("c", 1, "POS", 1700000000),
  };
  Comparar({}, mensajes);
  EXPECT_EQ(ultimoLote.historico.size(), 4u);
  ASSERT_EQ(ultimoLote.aRegistros.size(), 1u);
  EXPECT_EQ(ultimoLote.aRegistros.front(),
            "Lote de 3 dispositivos registro a registro: time value out of range: year 11476 is not in the range [1, 9999]");
}

}  // namespace
