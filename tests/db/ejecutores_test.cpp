// The two ways a batch runs (as sets, and one record at a time) held equal, corner by corner. Each case runs
// its queue twice on a fresh deployment: once as one batch, once a record at a time (a batch of one record
// always runs record by record), after the same rows already stored; every table, the queue, the log lines,
// the counters and the held-back rows must end the same, and each case also checks what its corner must
// show, so that two equally wrong runs do not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "helper/historico.hpp"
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

// What one run leaves behind, with each table row flattened to one line of text so that two runs
// compare with plain equality. Generated keys are left out of the text, or made relative to the
// run's first id, because they would differ between runs.
struct Resultado {
  // aRegistros holds the lines that tell of a set falling back to single records. Comparar does
  // not compare it, as it concerns only the batch run.
  std::vector<std::string> historico, posiciones, reportes, alertas, cola, log, aRegistros;
  // These counts and the two below are differences between two readings of the counters, so
  // earlier runs do not show in them.
  std::array<uint64_t, observabilidad::kResultados.size()> mensajes{};
  uint64_t procesados = 0, errores = 0;
  size_t retenidas = 0;
};

// One corner to be run both ways. The cases use designated initializers, which C++ accepts only in
// the order the fields are declared, so moving a field here breaks the cases that name it.
struct Caso {
  const char* nombre;
  std::vector<std::string> antes;     // stored first, a record at a time
  std::vector<std::string> mensajes;  // the queue under test
  // Called last in Preparar, so it finds the common rows already inserted and can add to them or
  // alter the tables.
  std::function<void(servicio::Conexiones&)> preparar = nullptr;         // before anything is queued
  // Damages or changes what `antes` left, for instance deleting its alert so that a resend has
  // something to complete.
  std::function<void(servicio::Conexiones&)> trasLoAnterior = nullptr;   // once `antes` is stored
  // Called after the tables have been read into the Resultado, so it can empty them without
  // affecting what is compared.
  std::function<void(servicio::Conexiones&)> deshacer = nullptr;         // after the run
  // When given: once the queue has been processed, this runs, and the rows still unflagged are processed
  // again the same way (as one batch, or a record at a time): their next try.
  std::function<void(servicio::Conexiones&)> otraPasada = nullptr;
  // This only tells the service whether the key exists. The table itself is not changed by it: a
  // case that sets it to false must also drop the key.
  bool conClaveUltimaPosicion = true;
  // Called on both results, so a check here must hold for single records and for sets alike.
  std::function<void(const Resultado&)> comprobar = nullptr;            // what the corner must show
};

constexpr int64_t kT = 1700000000;

// Builds a message whose latitude comes from its number: seq 2 gives 2.5, so a stored position
// shows which message wrote it. `mas` goes in just before the closing brace and must therefore
// begin with a comma.
std::string M(const std::string& ident, int seq, const std::string& code, int64_t ts, const std::string& mas = "") {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"report.code":"{}","position.timestamp":{},"position.latitude":{}.5{}}})",
                     ident, seq, code, ts, seq, mas);
}

// Comparar calls Correr twice, and each Correr rebuilds the deployment through Preparar, feeds the
// queue through Procesar and reads everything back as a Resultado.
class Ejecutores : public ::testing::Test {
 protected:
  // The order matters: the reset comes first, then the connections, then the common rows, and the
  // case's own changes last.
  void Preparar(const Caso& caso) {
    testsupport::ResetDeployment();
    // The process remembers the history tables it made; the reset dropped them.
    testsupport::OlvidarTablas();
    testsupport::AbrirDespliegue(conns, alertaCfg);
    // A new set for each run, so that rows held back in one run are neither skipped nor counted in
    // the next.
    retenidas.emplace("flespi_1");
    ajustes.ultimaPosicionConClave = caso.conClaveUltimaPosicion;
    // Only emp-1 and DEVA get a company here, so among the common devices only their messages are
    // expected to produce integration reports.
    testsupport::AsignarEmpresaIntegradora(conns.srcDB, "emp-1", "EMP-9");
    testsupport::AsignarEmpresaIntegradora(conns.srcDB, "DEVA", "EMP-7");
    // ALR becomes event 91 and POS event 1. DIN and NADA are deliberately left out, to exercise
    // codes without an event of their own.
    MustExec(conns.srcDB, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                          "VALUES ('ALR', '91', NOW()), ('POS', '1', NOW())");
    // Only din.2 with the value 1 turns a DIN message into event 92; a message with din.3 finds no
    // translation.
    MustExec(conns.srcDB, "INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES ('DIN', 'din.2', 1, '92')");
    // The alarm flag appears with its three possible values: 1 raises an alert, while 0 and NULL
    // give the event a text but no alert.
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
    // The first row queued gets the id `base`, so id - base counts from 0 in each run. Bases are
    // 1000 apart, so a case must queue fewer than 1000 rows, `antes` included, or its ids would
    // run into those of the next run.
    MustExec(conns.srcDB, fmt::format("ALTER TABLE flespi_1 AUTO_INCREMENT = {}", base));
    // Stored one at a time in both runs, so the starting point is the same. It happens before the
    // counters are read and the log is captured, so neither shows it.
    for (const auto& m : caso.antes) Procesar({testsupport::Enqueue(conns.srcDB, m)}, {m});
    if (caso.trasLoAnterior) caso.trasLoAnterior(conns);
    std::vector<int64_t> ids;
    for (const auto& m : caso.mensajes) ids.push_back(testsupport::Enqueue(conns.srcDB, m));
    const auto m0 = observabilidad::Leer();
    testsupport::LogCapture log;
    // The only difference between the two runs: one call with all the rows, or one call per row in
    // queue order.
    auto procesar = [&](const std::vector<int64_t>& estos, const std::vector<std::string>& textos) {
      if (enLote) {
        Procesar(estos, textos);
      } else {
        for (size_t i = 0; i < estos.size(); ++i) Procesar({estos[i]}, {textos[i]});
      }
    };
    procesar(ids, caso.mensajes);
    if (caso.otraPasada) {
      caso.otraPasada(conns);
      // The next try takes only rows still in the queue and unflagged. A row deleted as a
      // duplicate counts 0 here, just like a flagged one, and is left out.
      std::vector<int64_t> quedan;
      std::vector<std::string> textos;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (Scalar(conns.srcDB, fmt::format("SELECT COUNT(*) FROM flespi_1 WHERE id = {} AND proceso_parseado = 0", ids[i])) == "1") {
          quedan.push_back(ids[i]);
          textos.push_back(caso.mensajes[i]);
        }
      }
      procesar(quedan, textos);
    }
    // Read before the tables are queried, and after the second try if there is one, so both tries
    // count together.
    const auto m1 = observabilidad::Leer();
    Resultado r;
    r.log = log.Lines();
    // Row ids differ between the runs, so they are rewritten relative to base: "registro 1003" in
    // the first run and "registro 2003" in the second both become "registro #3".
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
    // One record at a time has no set to give up, so with these lines left in, the logs of the two
    // runs could not be equal.
    std::erase_if(r.log, [](const std::string& l) { return l.starts_with("Lote de "); });
    // Devices' lines interleave differently; each record's lines and their order within a device do not.
    std::ranges::sort(r.log);
    for (size_t k = 0; k < r.mensajes.size(); ++k) r.mensajes[k] = m1.mensajes[k] - m0.mensajes[k];
    r.procesados = m1.contadores.Procesados - m0.contadores.Procesados;
    r.errores = m1.contadores.Errores - m0.contadores.Errores;
    // Not a difference like the counters above: it counts from the set made in Preparar, so rows
    // of `antes` held back would show too.
    r.retenidas = retenidas->Cuantas();
    // Asking for the column Reporte_IdDisp leaves out history tables of another layout, on which
    // the SELECT below would fail. The underscore is escaped because LIKE takes a bare one for any
    // character.
    for (const auto& t : Column(conns.dstDB, "SELECT table_name FROM information_schema.columns WHERE table_schema = "
                                             "DATABASE() AND table_name LIKE 'LOG\\_%' AND column_name = 'Reporte_IdDisp' "
                                             "ORDER BY table_name")) {
      // IdReporte sets the order but is not in the text, so what is compared is the order of
      // insertion within a device and not the keys.
      for (auto& fila : Column(conns.dstDB, fmt::format(
               "SELECT CONCAT_WS('|', Reporte_IdDisp, Reporte_FechaGPS, Reporte_Evento, Reporte_EventoDescripcion, "
               "Reporte_Completo, Reporte_NroMensaje) FROM `{}` ORDER BY IdReporte", t))) {
        r.historico.push_back(t + ": " + fila);
      }
    }
    // Ordered by message number as well, so that a device wrongly left with two rows still gives a
    // stable and readable difference.
    r.posiciones = Column(conns.dstDB, "SELECT CONCAT_WS('|', Reporte_IdDisp, Reporte_FechaGPS, Reporte_Evento, "
                                       "Reporte_EventoDescripcion, Reporte_Completo, Reporte_NroMensaje, Reporte_Latitud) "
                                       "FROM ultima_posicion ORDER BY Reporte_IdDisp, Reporte_NroMensaje");
    // Where ident and number are equal, idreporte settles the order, so a doubled report shows as
    // an extra line.
    r.reportes = Column(conns.dstDB, "SELECT CONCAT_WS('|', Reporte_IdDisp, Reporte_NroMensaje, Reporte_Evento, "
                                     "Reporte_IdEmpresa, Reporte_Completo) FROM gps_reportes.reportes_integracion "
                                     "ORDER BY Reporte_IdDisp, Reporte_NroMensaje, idreporte");
    // Alerta_Id puts one device's alerts in the order they were written, so a set that writes them
    // out of order fails the comparison.
    r.alertas = Column(conns.alertaDB, "SELECT CONCAT_WS('|', Alerta_DispID, Alerta_FechaGPS, Alerta_Evento, "
                                       "Alerta_EventoDescripcion, Alerta_Latitud, Alerta_ReporteCompleto) FROM alertas "
                                       "ORDER BY Alerta_DispID, Alerta_Id");
    // "0|1" is the run's first row, flagged; a number missing from the list is a row that was
    // deleted. Rows of `antes` take the first numbers.
    r.cola = Column(conns.srcDB, fmt::format("SELECT CONCAT_WS('|', id - {}, proceso_parseado) FROM flespi_1 ORDER BY id", base));
    // Has to come after the last read above, since some cases truncate a table here.
    if (caso.deshacer) caso.deshacer(conns);
    return r;
  }

  // Does the poll loop's part for the given rows: groups them by ident and hands them to the
  // pipeline. The two vectors run in parallel, textos[i] being the text of ids[i].
  void Procesar(const std::vector<int64_t>& ids, const std::vector<std::string>& textos) {
    servicio::Grouped grouped;
    for (size_t i = 0; i < ids.size(); ++i) {
      servicio::QueuedRecord rec;
      rec.RecordID = ids[i];
      rec.RawJSON = textos[i];
      (void)modelos::CheckFlespiData(textos[i], rec.Ident);
      // The result of the check is ignored on purpose: a row that does not decode is grouped as
      // well, so that the pipeline has to deal with it.
      grouped.Add(std::move(rec));
    }
    // The Pasada is new for each call while retenidas lasts for the whole run, so a row held back
    // by one call is still known to the next.
    servicio::Pasada pasada;
    servicio::ProcesarGrupos(testsupport::Contexto(conns, alertaCfg, &ajustes), pasada, *retenidas, grouped);
  }

  // Equality comes first and the case's own check second, on each result, so a failure tells
  // whether the two ways differ or both are wrong.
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
    // Kept for the tests that look at what only the batch has, such as the lines in aRegistros.
    ultimoLote = enLote;
  }

  Resultado ultimoLote;
  servicio::Conexiones conns;
  servicio::DBConfig alertaCfg;
  // Preparar sets only ultimaPosicionConClave, so other settings a test changes before Comparar
  // stay in force for both runs and for later calls in that test.
  servicio::AjustesPipeline ajustes;
  std::optional<servicio::FilasRetenidas> retenidas;
  // Static because GoogleTest makes a new fixture object for each test; a plain member would start
  // again at 0 and reuse ids within the process.
  static inline int corridas = 0;
};

// The last position of a message marked "rechazar_posicion" is refused with a lock wait while the table
// rechazo_posicion holds a row (a MEMORY table: what the trigger reads is not rolled back with the write).
void RechazarPosicion(servicio::Conexiones& c) {
  MustExec(c.dstDB, "CREATE OR REPLACE TABLE rechazo_posicion (n INT) ENGINE=MEMORY");
  // The row that arms the trigger. Deleting it, as otraPasada does, lets the same message through
  // on its next try.
  MustExec(c.dstDB, "INSERT INTO rechazo_posicion VALUES (1)");
  MustExec(c.dstDB, "CREATE TRIGGER rechazar_posicion BEFORE INSERT ON ultima_posicion FOR EACH ROW "
                    "IF NEW.Reporte_Completo LIKE '%rechazar_posicion%' AND EXISTS (SELECT 1 FROM rechazo_posicion) "
                    "THEN SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, "
                    "MESSAGE_TEXT = 'Lock wait timeout exceeded; try restarting transaction'; END IF");
}
void NoRechazarPosicion(servicio::Conexiones& c) {
  // The trigger goes before the table it reads, so at no moment does an insert fire a trigger
  // whose table is missing.
  MustExec(c.dstDB, "DROP TRIGGER rechazar_posicion");
  MustExec(c.dstDB, "DROP TABLE rechazo_posicion");
}

// Counts the lines that hold the text, not its occurrences: a line that has it twice counts once.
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
         // One row from `antes` and seven new ones: emp-1's message 2, b's four and c's two. The
         // two repeats and the undecodable row add nothing.
         EXPECT_EQ(r.historico.size(), 8u);
         // Messages 1 and 2 of emp-1, the only device in this batch with a company.
         EXPECT_EQ(r.reportes.size(), 2u);
       }},
      {.nombre = "a resend with other content is a plain duplicate: deleted, nothing written, nothing logged",
       .antes = {M("emp-1", 1, "ALR", kT)},
       .mensajes = {M("emp-1", 1, "ALR", kT + 500), M("emp-1", 2, "ALR", kT + 600)},
       .comprobar = [](const Resultado& r) {
         EXPECT_EQ(r.alertas.size(), 2u) << "the original's and the second message's";
         // kT + 500 is the resend's time, so an alert that carries it would have come from the
         // resend.
         EXPECT_EQ(Contiene(r.alertas, "ALR\",\"position.timestamp\":1700000500"), 0u);
         EXPECT_EQ(r.reportes.size(), 2u);
         EXPECT_EQ(r.cola.size(), 2u) << "the resend's row is deleted";
         EXPECT_EQ(Contiene(r.log, "completado"), 0u);
       }},
      {.nombre = "a resend of the same message whose alert and report are missing is completed",
       .antes = {M("emp-1", 1, "ALR", kT)},
       .mensajes = {M("emp-1", 1, "ALR", kT), M("emp-1", 2, "ALR", kT + 600)},
       .trasLoAnterior = [](servicio::Conexiones& c) {
         // The history row stays while its effects go, which is the state a process stopped
         // halfway would leave.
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
         // Both idents have four letters, so the characters from position 4 are the message number
         // between bars: "DEVA|1|91|..." gives "|1|".
         EXPECT_EQ(std::ranges::count_if(r.reportes, [](const std::string& f) { return f.substr(4, 3) == "|1|"; }), 1)
             << "one report for message 1";
         EXPECT_EQ(Contiene(r.log, "Reporte integración duplicado para deva nroMensaje 1"), 1u);
         // deva 1 and DEVA 2 have the same GPS time, kT + 200, so the time alone does not settle
         // which one stays.
         ASSERT_EQ(r.posiciones.size(), 1u);
         EXPECT_NE(r.posiciones[0].find(R"("ident":"DEVA","record.seqnum":2)"), std::string::npos)
             << "of two fixes at the same time, the one processed last in the queue: " << r.posiciones[0];
       }},
      {.nombre = "an alert the server refuses does not cost another alert of the same device, second and event",
       .mensajes = {M("b", 5, "ALR", kT), M("b", 6, "ALR", kT), M("b", 7, "ALR", kT + 1, R"(,"position.longitude":123456.5)")},
       .preparar = [](servicio::Conexiones& c) { MustExec(c.alertaDB, "ALTER TABLE alertas MODIFY Alerta_Longitud VARCHAR(12)"); },
       .deshacer = [](servicio::Conexiones& c) { MustExec(c.alertaDB, "ALTER TABLE alertas MODIFY Alerta_Longitud VARCHAR(400)"); },
       .comprobar = [](const Resultado& r) {
         // Messages 5 and 6 agree in device, second and event yet each keeps its alert. Only 7 is
         // lost, its longitude being too long for the narrowed column (error 1406).
         EXPECT_EQ(r.alertas.size(), 2u);
         EXPECT_EQ(Contiene(r.log, "No se pudo guardar la alerta: Error 1406"), 1u);
       }},
      {.nombre = "ultima_posicion without a unique key still holds one row per device",
       .mensajes = {M("a", 1, "POS", kT), M("b", 1, "POS", kT + 10), M("a", 2, "POS", kT + 20), M("a", 3, "POS", kT + 5)},
       .preparar = [](servicio::Conexiones& c) {
         // A plain index replaces the key, so lookups by device still have an index but the server
         // no longer refuses a second row.
         MustExec(c.dstDB, "ALTER TABLE ultima_posicion DROP PRIMARY KEY, ADD KEY idx_disp (Reporte_IdDisp)");
       },
       .deshacer = [](servicio::Conexiones& c) {
         // Emptied first because adding the primary key would fail if any device had two rows.
         MustExec(c.dstDB, "TRUNCATE TABLE ultima_posicion");
         MustExec(c.dstDB, "ALTER TABLE ultima_posicion DROP KEY idx_disp, ADD PRIMARY KEY (Reporte_IdDisp)");
       },
       .conClaveUltimaPosicion = false,
       .comprobar = [](const Resultado& r) {
         ASSERT_EQ(r.posiciones.size(), 2u);
         // Device a's fixes are at kT, kT + 20 and kT + 5: message 2 is the newest, and message 3,
         // though processed later, must not replace it.
         EXPECT_NE(r.posiciones[0].find(R"("record.seqnum":2)"), std::string::npos) << r.posiciones[0];
       }},
      {.nombre = "a message whose dictionary does not decode keeps its event: its inputs are not asked",
       .mensajes = {M("b", 9, "DIN", kT, R"(,"din.2":true,"x":1e400)"), M("b", 10, "DIN", kT + 1, R"(,"din.2":true)")},
       .comprobar = [](const Resultado& r) {
         // 1e400 is beyond the range of a double, so message 9's dictionary fails and its event
         // stays 00, while message 10, with the same din.2, gets 92.
         ASSERT_EQ(r.historico.size(), 2u);
         EXPECT_NE(r.historico[0].find("|00|"), std::string::npos) << r.historico[0];
         EXPECT_NE(r.historico[1].find("|92|"), std::string::npos) << r.historico[1];
       }},
      {.nombre = "a flag update the server refuses for one row leaves only that row unflagged",
       .mensajes = {M("a", 1, "POS", kT, R"(,"rechazar_marca":1)"), M("a", 2, "POS", kT + 1), M("c", 1, "POS", kT)},
       .preparar = [](servicio::Conexiones& c) {
         // The trigger looks at each row as it is flagged, so one marked row makes an UPDATE of
         // several rows fail as a whole. The service has to find the culprit and still flag the
         // others.
         MustExec(c.srcDB, "CREATE TRIGGER rechazar_marca BEFORE UPDATE ON flespi_1 FOR EACH ROW "
                           "IF NEW.proceso_parseado = 1 AND NEW.json_data LIKE '%rechazar_marca%' THEN "
                           "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'marca rechazada'; END IF");
       },
       .deshacer = [](servicio::Conexiones& c) { MustExec(c.srcDB, "DROP TRIGGER rechazar_marca"); },
       .comprobar = [](const Resultado& r) {
         // Row 0 carries the mark and stays at 0. Its message is stored, only the flag is missing.
         EXPECT_EQ(r.cola, (std::vector<std::string>{"0|0", "1|1", "2|1"}));
         EXPECT_EQ(r.errores, 1u);
         EXPECT_EQ(Contiene(r.log, "Error batch update: Error 1644"), 1u);
       }},
      {.nombre = "a history table of another layout holds back that device's rows alone",
       .mensajes = {M("otra", 1, "POS", kT), M("a", 1, "POS", kT), M("otra", 2, "POS", kT + 1)},
       .preparar = [](servicio::Conexiones& c) {
         // The table exists, so it is not created anew, but it lacks columns that the insert
         // names: the server answers 1054, unknown column.
         MustExec(c.dstDB, "CREATE TABLE `LOG_otra` (IdReporte INT AUTO_INCREMENT PRIMARY KEY, "
                           "Reporte_NroMensaje VARCHAR(45), Reporte_Completo TEXT)");
       },
       .comprobar = [](const Resultado& r) {
         EXPECT_EQ(r.retenidas, 2u);
         EXPECT_EQ(Contiene(r.log, "Error insertando en LOG_otra: Error 1054"), 4u) << "two lines a row, once";
         // Only a's row: LOG_otra has no Reporte_IdDisp column, so Correr does not read it.
         EXPECT_EQ(r.historico.size(), 1u);
       }},
  };
  for (const auto& caso : casos) Comparar(caso);
}

// The corners of messages found stored, of a last position, of the queue's flags and of a database that
// refuses every write.
TEST_F(Ejecutores, StoredMessagesLastPositionsFlagsAndRefusedWritesEndTheSameBothWays) {
  // IO: din.1 true is event 11, an alarm of IO1 ('Puerta'); din.1 false is event 12, no alarm.
  auto entradasIO = [](servicio::Conexiones& c) {
    MustExec(c.srcDB, "INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES "
                      "('IO', 'din.1', 1, '11'), ('IO', 'din.1', 0, '12')");
    MustExec(c.alertaDB, "INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto, "
                         "dispconf_alarma) VALUES ('IO1', 11, 'Puerta', 1), ('IO1', 12, 'Cerrada', 0)");
    testsupport::AsignarEmpresaIntegradora(c.srcDB, "IO1", "EMP-IO");
  };
  const std::vector<Caso> casos = {
      {.nombre = "a resend that differs only in a din.* input is another message: no alert, no report with an "
                 "event that was not stored",
       .antes = {M("IO1", 3, "IO", kT, R"(,"din.1":false)")},
       .mensajes = {M("IO1", 3, "IO", kT, R"(,"din.1":true)"), M("IO1", 4, "IO", kT + 10, R"(,"din.1":false)")},
       .preparar = entradasIO,
       .trasLoAnterior = [](servicio::Conexiones& c) { MustExec(c.dstDB, "DELETE FROM gps_reportes.reportes_integracion"); },
       .comprobar = [](const Resultado& r) {
         ASSERT_EQ(r.historico.size(), 2u);
         // The stored event is still the one from din.1 false; the resend with din.1 true must not
         // have touched it.
         EXPECT_NE(r.historico[0].find("|12|Cerrada|"), std::string::npos) << r.historico[0];
         EXPECT_TRUE(r.alertas.empty()) << "event 11 was never stored";
         ASSERT_EQ(r.reportes.size(), 1u) << "message 4's alone: message 3 is not completed";
         EXPECT_TRUE(r.reportes[0].starts_with("IO1|4|12|")) << r.reportes[0];
         // The row of `antes` and that of message 4 remain.
         EXPECT_EQ(r.cola.size(), 2u) << "the resend's row is deleted";
         EXPECT_EQ(Contiene(r.log, "completado"), 0u);
       }},
      {.nombre = "a completion writes the event text and GPS time its history row holds, not a second reading",
       .antes = {M("emp-1", 1, "ALR", kT)},
       .mensajes = {M("emp-1", 1, "ALR", kT), M("emp-1", 2, "ALR", kT + 600)},
       .trasLoAnterior = [](servicio::Conexiones& c) {
         // Both effects are removed and the event's text is changed, so a completion that looked
         // the text up again would write 'Alarma nueva' and be caught.
         MustExec(c.alertaDB, "DELETE FROM alertas");
         MustExec(c.dstDB, "DELETE FROM gps_reportes.reportes_integracion");
         MustExec(c.alertaDB, "UPDATE dispositivos_configuracion SET DispConf_Texto = 'Alarma nueva' "
                              "WHERE dispconf_dispid = 'emp-1'");
       },
       .comprobar = [](const Resultado& r) {
         ASSERT_EQ(r.alertas.size(), 2u);
         // Alert 0 is the completion of message 1, with the text its history row kept. Alert 1 is
         // the new message 2, which rightly reads the changed text.
         EXPECT_NE(r.alertas[0].find("|91|Alarma|"), std::string::npos) << "as stored: " << r.alertas[0];
         EXPECT_NE(r.alertas[1].find("|91|Alarma nueva|"), std::string::npos) << r.alertas[1];
         EXPECT_EQ(Contiene(r.log, "Mensaje 1 completado en LOG_emp-1: reporte de integración, alerta"), 1u);
       }},
      {.nombre = "a last position refused for a passing reason leaves its row unflagged, and its next try, "
                 "which finds the message stored, writes it",
       .mensajes = {M("a", 1, "POS", kT), M("a", 2, "POS", kT + 10, R"(,"rechazar_posicion":1)"),
                    M("c", 1, "POS", kT, R"(,"rechazar_posicion":1)"), M("b", 1, "POS", kT)},
       .preparar = RechazarPosicion,
       .deshacer = NoRechazarPosicion,
       .otraPasada = [](servicio::Conexiones& c) { MustExec(c.dstDB, "DELETE FROM rechazo_posicion"); },
       .comprobar = [](const Resultado& r) {
         // The history holds all four messages even though two last positions were refused on the
         // first try.
         EXPECT_EQ(r.historico.size(), 4u);
         ASSERT_EQ(r.posiciones.size(), 3u);
         EXPECT_NE(r.posiciones[0].find(R"("ident":"a","record.seqnum":2)"), std::string::npos) << r.posiciones[0];
         EXPECT_NE(r.posiciones[2].find(R"("ident":"c","record.seqnum":1)"), std::string::npos) << r.posiciones[2];
         // Rows 1 and 2 were stored without a flag, so the second try meets them as messages
         // already stored, writes the position and deletes them.
         EXPECT_EQ(r.cola, (std::vector<std::string>{"0|1", "3|1"})) << "the two completed rows are deleted";
         // One line for each device, from the first try; by the second the refusal has been
         // lifted.
         EXPECT_EQ(Contiene(r.log, "Error insertando/actualizando ultima_posicion para a: Error 1205"), 1u);
         EXPECT_EQ(Contiene(r.log, "Error insertando/actualizando ultima_posicion para c: Error 1205"), 1u);
         EXPECT_EQ(r.procesados, 4u);
         EXPECT_EQ(r.retenidas, 0u);
       }},
      {.nombre = "a flag update refused once is seen (its line, errores 1) and every row is flagged",
       .mensajes = {M("a", 1, "POS", kT), M("a", 2, "POS", kT + 1), M("c", 1, "POS", kT)},
       .preparar = [](servicio::Conexiones& c) {
         // MEMORY tables take no part in transactions, so the trigger's DELETE survives the
         // failure of the UPDATE. With a transactional table the row would come back and each
         // retry would be refused again.
         MustExec(c.srcDB, "CREATE OR REPLACE TABLE una_marca (n INT) ENGINE=MEMORY");
         MustExec(c.srcDB, "CREATE TRIGGER rechazar_una_marca BEFORE UPDATE ON flespi_1 FOR EACH ROW "
                           "IF NEW.proceso_parseado = 1 AND EXISTS (SELECT 1 FROM una_marca) THEN "
                           "DELETE FROM una_marca; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'marca rechazada una vez'; "
                           "END IF");
         MustExec(c.srcDB, "INSERT INTO una_marca VALUES (1)");
       },
       .deshacer = [](servicio::Conexiones& c) {
         MustExec(c.srcDB, "DROP TRIGGER rechazar_una_marca");
         MustExec(c.srcDB, "DROP TABLE una_marca");
       },
       .comprobar = [](const Resultado& r) {
         // All three rows end flagged, so the single refusal costs one error and nothing else.
         EXPECT_EQ(r.cola, (std::vector<std::string>{"0|1", "1|1", "2|1"}));
         EXPECT_EQ(r.errores, 1u);
         EXPECT_EQ(Contiene(r.log, "Error batch update: Error 1644 (45000): marca rechazada una vez"), 1u);
       }},
      {.nombre = "an alert database that refuses every write costs no line of the row's and holds nothing back: "
                 "the row is left for its completion",
       .mensajes = {M("emp-1", 2, "ALR", kT), M("c", 1, "POS", kT)},
       .preparar = [](servicio::Conexiones& c) {
         // Imitates a server in read-only mode with its own error number, 1290, so that the
         // service treats it as a fault of the database and not of the row.
         MustExec(c.alertaDB, "CREATE TRIGGER alertas_solo_lectura BEFORE INSERT ON alertas FOR EACH ROW "
                              "SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1290, MESSAGE_TEXT = 'The MariaDB server "
                              "is running with the --read-only option so it cannot execute this statement'");
       },
       .deshacer = [](servicio::Conexiones& c) { MustExec(c.alertaDB, "DROP TRIGGER alertas_solo_lectura"); },
       .comprobar = [](const Resultado& r) {
         EXPECT_EQ(r.historico.size(), 2u);
         EXPECT_EQ(r.reportes.size(), 1u);
         EXPECT_TRUE(r.alertas.empty());
         // emp-1's row raised an alert that could not be written, so it stays unflagged; c's needs
         // no alert and is flagged.
         EXPECT_EQ(r.cola, (std::vector<std::string>{"0|0", "1|1"}));
         EXPECT_EQ(r.retenidas, 0u);
         EXPECT_EQ(Contiene(r.log, "emp-1"), 0u) << "the poll loop writes the one line";
         // Both messages count as processed, the one without its alert included.
         EXPECT_EQ(r.procesados, 2u);
       }},
  };
  for (const auto& caso : casos) Comparar(caso);
}

// Without ultima_posicion's unique key, another session that inserts the same devices' rows at the same time
// (INSERT ... SELECT ... WHERE NOT EXISTS, a writer the service does not control) never leaves a device with
// two rows, as sets or one record at a time: the service's check of a device's row is a locking read.
TEST_F(Ejecutores, WithoutTheKeyAConcurrentWriterNeverLeavesADeviceTwoRows) {
  constexpr int kDispositivos = 1000;
  // Called directly, without Correr, because this test runs its own queue against another writer.
  // The setting and the dropped key below have to agree.
  Preparar(Caso{.nombre = "sin clave", .conClaveUltimaPosicion = false});
  MustExec(conns.dstDB, "ALTER TABLE ultima_posicion DROP PRIMARY KEY");
  std::vector<std::string> idents;
  for (int d = 0; d < kDispositivos; ++d) {
    idents.push_back(fmt::format("k{:04}", d));
    // Made beforehand, so that the service's writes are not spread out by the making of a thousand tables.
    ASSERT_TRUE(helper::CrearTablaSiNoExiste(*conns.dstDB, "LOG_" + idents.back()));
  }
  // Both runs write the same devices' first last position, the second with each device's next message.
  for (int seq : {1, 2}) {
    // The histories are not cleared between the two runs, so the second needs a new message
    // number, or its messages would be taken for duplicates.
    const bool enLote = seq == 2;
    SCOPED_TRACE(enLote ? "as sets" : "one record at a time");
    // Each run starts with no last position at all: the race being tested is over a device's first
    // row.
    MustExec(conns.dstDB, "TRUNCATE TABLE ultima_posicion");
    std::vector<std::string> textos;
    std::vector<int64_t> ids;
    for (const auto& ident : idents) {
      textos.push_back(M(ident, seq, "POS", kT + seq));
      ids.push_back(testsupport::Enqueue(conns.srcDB, textos.back()));
    }
    const auto inicio = std::chrono::steady_clock::now();
    // The other writer inserts the rows of the devices the service is about to write: those of the batch
    // after the rows flagged so far.
    std::atomic<bool> fin{false};
    // Counts the rows the other writer really got in, to prove at the end that there was a race.
    std::atomic<int64_t> insertadas{0};
    std::thread otro([&] {
      auto db = testsupport::Open(testsupport::kDstDatabase);
      auto src = testsupport::Open(testsupport::kSrcDatabase);
      // As sets, the service may be anywhere within its batch of 100, so the window covers that
      // much. One record at a time, only the next few devices are worth racing for.
      const int ventana = enLote ? 100 : 3;
      const std::string hechasSql = fmt::format("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1 AND id >= {}", ids.front());
      while (!fin) {
        // Rows are processed in queue order, so the number flagged serves as the index of the next
        // device: with 200 flagged and a window of 100, the loop below goes from 299 down to 200.
        const int hechas = std::stoi(Scalar(src, hechasSql));
        if (hechas >= kDispositivos) break;
        // From the far end of the batch back, a little at a time, so that its inserts cross the service's.
        for (int k = std::min(kDispositivos, hechas + ventana) - 1; k >= hechas && !fin; --k) {
          const std::string& ident = idents[static_cast<size_t>(k)];
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Message number 0 marks the row as this writer's, since the service writes 1 or 2 here.
          // The check and the insert are one statement, but without a key nothing in the table
          // itself prevents a second row.
          auto r = db->Exec("INSERT INTO ultima_posicion (Reporte_IdDisp, Reporte_NroMensaje) SELECT ?, 0 FROM DUAL "
                            "WHERE NOT EXISTS (SELECT 1 FROM ultima_posicion WHERE Reporte_IdDisp = ?)",
                            {plataforma::Value::Text(ident), plataforma::Value::Text(ident)});
          // A failed insert, such as one that loses a deadlock, is simply not counted; the loop
          // comes back to devices not yet done.
          if (r) insertadas += static_cast<int64_t>(r->affectedRows);
        }
      }
    });
    // The queue as batches of a hundred, or a record at a time; rows left unflagged (a conflict that
    // outlasted its retries) are tried again.
    for (int intento = 0; intento < 5 && !ids.empty(); ++intento) {
      // `hasta` is cut at the number of rows left, so a last slice of fewer than 100 is still
      // processed.
      for (size_t desde = 0; desde < ids.size(); desde += 100) {
        const size_t hasta = std::min(ids.size(), desde + 100);
        const std::vector<int64_t> parte(ids.begin() + desde, ids.begin() + hasta);
        const std::vector<std::string> suyos(textos.begin() + desde, textos.begin() + hasta);
        if (enLote) {
          Procesar(parte, suyos);
        } else {
          for (size_t i = 0; i < parte.size(); ++i) Procesar({parte[i]}, {suyos[i]});
        }
      }
      // Rows and texts are filtered together so that they stay parallel for the next attempt.
      std::vector<int64_t> quedan;
      std::vector<std::string> suyos;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (Scalar(conns.srcDB, fmt::format("SELECT COUNT(*) FROM flespi_1 WHERE id = {} AND proceso_parseado = 0", ids[i])) == "1") {
          quedan.push_back(ids[i]);
          suyos.push_back(textos[i]);
        }
      }
      ids = std::move(quedan);
      textos = std::move(suyos);
    }
    // The writer must have stopped before the tables are counted, and its thread must be joined
    // before it goes out of scope.
    fin = true;
    otro.join();
    const std::string dobles = Scalar(conns.dstDB, "SELECT COUNT(*) FROM (SELECT Reporte_IdDisp FROM ultima_posicion "
                                                   "GROUP BY Reporte_IdDisp HAVING COUNT(*) > 1) AS dobles");
    std::printf("%s, %lld s: the other writer inserted %lld devices' rows; devices with two rows: %s\n",
                enLote ? "as sets" : "one record at a time",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - inicio).count()),
                static_cast<long long>(insertadas.load()), dobles.c_str());
    EXPECT_TRUE(ids.empty()) << ids.size() << " rows never stored";
    EXPECT_EQ(dobles, "0");
    // A row first inserted by the other writer held number 0, so a full count of `seq` shows that
    // the service updated those rows instead of skipping them.
    EXPECT_EQ(Scalar(conns.dstDB, fmt::format("SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_NroMensaje = {}", seq)),
              std::to_string(kDispositivos)) << "every device's row holds its message, whoever inserted it";
    EXPECT_GT(insertadas.load(), 0) << "the other writer must have raced the service for some devices";
  }
  // Puts the key back for later tests. The table is emptied first, so that ADD PRIMARY KEY cannot
  // fail on repeated devices.
  MustExec(conns.dstDB, "TRUNCATE TABLE ultima_posicion");
  MustExec(conns.dstDB, "ALTER TABLE ultima_posicion ADD PRIMARY KEY (Reporte_IdDisp)");
}

TEST_F(Ejecutores, ARowThatFailsItsSetEndsAsItDoesRecordByRecordAndTheOthersAreStored) {
  // A fix past the year 9999 cannot be sent as a time: the transaction of the set fails, and is tried
  // again in halves until the device at fault goes record by record, where only that row fails.
  const Caso caso{.nombre = "a fix past 9999",
                  .mensajes = {M("a", 1, "ALR", kT), M("b", 1, "POS", kT), M("b", 2, "POS", 300000000000),
                               M("b", 3, "POS", kT + 100), M("c", 1, "POS", kT)}};
  // The comparison itself shows that b's messages 1 and 3 end stored both ways, although message 2
  // sits between them.
  Comparar(caso);
  // Five messages less the one with the impossible date.
  EXPECT_EQ(ultimoLote.historico.size(), 4u);
  // A single line, and for one device: a and c were written as sets once the halving had separated
  // them from b.
  ASSERT_EQ(ultimoLote.aRegistros.size(), 1u);
  EXPECT_EQ(ultimoLote.aRegistros.front(),
            "Lote de 1 dispositivo registro a registro: time value out of range: year 11476 is not in the range [1, 9999]");
}

// A batch written on several destination sessions at once, each its own transaction over its own share of
// the devices: a share whose transaction fails leaves the others' devices written, each message once and in
// its device's order, and its own devices end as one record at a time ends them.
TEST_F(Ejecutores, ASessionThatFailsCostsTheBatchsOtherSessionsNothing) {
  // Set before any Comparar, and left as they are by Preparar, so they hold in the three blocks
  // below.
  ajustes.writeSessions = 4;
  ajustes.writeSessionDevices = 1;
  // Every session that inserts a last position, as the server saw it; each such insert takes a while, so
  // that sessions meant to run at once do.
  std::vector<std::string> sesiones;
  auto verSesiones = [](servicio::Conexiones& c) {
    // MEMORY again, so that a session stays on record even if its transaction is rolled back.
    MustExec(c.dstDB, "CREATE OR REPLACE TABLE sesiones_vistas (id BIGINT) ENGINE=MEMORY");
    // The sleep of 0.1 s keeps each session busy for a while; without it, one session could be
    // done before the others had begun.
    MustExec(c.dstDB, "CREATE TRIGGER ver_sesion BEFORE INSERT ON ultima_posicion FOR EACH ROW BEGIN "
                      "INSERT INTO sesiones_vistas VALUES (CONNECTION_ID()); DO SLEEP(0.1); END");
  };
  // Adds one count per run, so after a Comparar element 0 is one record at a time and element 1 is
  // the batch as sets. It must count before it drops the table.
  auto contarSesiones = [&](servicio::Conexiones& c) {
    sesiones.push_back(Scalar(c.dstDB, "SELECT COUNT(DISTINCT id) FROM sesiones_vistas"));
    MustExec(c.dstDB, "DROP TRIGGER ver_sesion");
    MustExec(c.dstDB, "DROP TABLE sesiones_vistas");
  };
  // Eight devices in turn, two messages each but "rota" (whose history a case refuses): four sessions of two
  // devices each.
  std::vector<std::string> mensajes;
  const std::vector<std::string> idents = {"emp-1", "b", "c", "rota", "d", "DEVA", "e", "f"};
  // The number is the outer loop, so the devices take turns in the queue: 8 messages and then 7,
  // without rota's second, 15 in all.
  for (int seq : {1, 2}) {
    for (const auto& ident : idents) {
      if (seq == 1 || ident != "rota") mensajes.push_back(M(ident, seq, "ALR", kT + seq));
    }
  }
  // Builds the check for either outcome of rota. The inner lambda copies what it uses, because
  // rotaGuardada is gone by the time the check is called.
  auto cadaEfectoUnaVez = [&](bool rotaGuardada) {
    return [=](const Resultado& r) {
      for (const auto& ident : idents) {
        const size_t filas = ident != "rota" ? 2 : rotaGuardada ? 1 : 0;
        // Table name and ident are both in the text searched for, so "LOG_b: b|" cannot match
        // another device's row.
        EXPECT_EQ(Contiene(r.historico, "LOG_" + ident + ": " + ident + "|"), filas) << ident;
      }
      // All eight devices, rota too: its last position is expected even when its history row is
      // refused.
      EXPECT_EQ(r.posiciones.size(), idents.size());
      // Two messages from each of the two devices with a company, emp-1 and DEVA.
      ASSERT_EQ(r.reportes.size(), 4u);
      for (const char* reporte : {"DEVA|1|91|EMP-7|", "DEVA|2|91|EMP-7|", "emp-1|1|91|EMP-9|", "emp-1|2|91|EMP-9|"}) {
        EXPECT_EQ(Contiene(r.reportes, reporte), 1u) << reporte;
      }
      // Only emp-1, b and DEVA have event 91 set up as an alarm; the other five devices send ALR
      // without raising an alert.
      EXPECT_EQ(Contiene(r.alertas, "\"record.seqnum\":1,"), 3u) << "emp-1's, b's and DEVA's";
      EXPECT_EQ(Contiene(r.alertas, "\"record.seqnum\":2,"), 3u);
    };
  };
  {
    SCOPED_TRACE("no session fails");
    Comparar({.nombre = "every share written",
              .mensajes = mensajes,
              .preparar = verSesiones,
              .deshacer = contarSesiones,
              .comprobar = cadaEfectoUnaVez(true)});
    EXPECT_TRUE(ultimoLote.aRegistros.empty());
    ASSERT_EQ(sesiones.size(), 2u);
    // Eight devices over four sessions make shares of two. Fewer than 4 distinct sessions would
    // mean that the shares did not run side by side.
    EXPECT_EQ(sesiones[1], "4") << "as sets, each share on a session of its own at the same time";
  }
  {
    SCOPED_TRACE("a row of one device fails its session's transaction");
    Comparar({.nombre = "one device's history refused",
              .mensajes = mensajes,
              .preparar = [](servicio::Conexiones& c) {
                // The table is made beforehand because a trigger needs one to hang on. No undoing
                // is required: the next reset drops the history table and its trigger with it.
                ASSERT_TRUE(helper::CrearTablaSiNoExiste(*c.dstDB, "LOG_rota"));
                MustExec(c.dstDB, "CREATE TRIGGER rechazar_rota BEFORE INSERT ON `LOG_rota` FOR EACH ROW "
                                  "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'historico rechazado'");
              },
              .comprobar = cadaEfectoUnaVez(false)});
    // The share of two devices fails, is halved, and only the half with rota goes record by
    // record.
    EXPECT_EQ(ultimoLote.aRegistros,
              (std::vector<std::string>{"Lote de 1 dispositivo registro a registro: Error 1644 (45000): historico rechazado"}))
        << "its session's other device is still written as a set";
    EXPECT_GT(Contiene(ultimoLote.log, "Error insertando en LOG_rota: Error 1644"), 0u);
  }
  {
    SCOPED_TRACE("a session's transaction fails for a passing reason");
    std::vector<std::string> conRechazo = mensajes;
    for (auto& m : conRechazo) {
      // Marks both messages of e. The text goes in before the closing brace, and the search
      // includes the quote and comma after the ident, so that emp-1 does not match.
      if (m.starts_with(R"({"ident":"e",)")) m.insert(m.size() - 1, R"(,"rechazar_posicion":1)");
    }
    Comparar({.nombre = "one device's last position refused with a lock wait",
              .mensajes = conRechazo,
              .preparar = RechazarPosicion,
              .deshacer = NoRechazarPosicion,
              .otraPasada = [](servicio::Conexiones& c) { MustExec(c.dstDB, "DELETE FROM rechazo_posicion"); },
              .comprobar = cadaEfectoUnaVez(true)});
    // One line although there are two tries: once the refusal is lifted, the second one works as a
    // set.
    ASSERT_EQ(ultimoLote.aRegistros.size(), 1u);
    // A lock wait is no fault of any one row, so halving would find no culprit; the whole share
    // goes record by record, unlike the refusal of rota above.
    EXPECT_TRUE(ultimoLote.aRegistros[0].starts_with("Lote de 2 dispositivos registro a registro: Error 1205"))
        << "the failing session's two devices, not split: " << ultimoLote.aRegistros[0];
  }
}

}  // namespace
