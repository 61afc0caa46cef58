/*
 * Generates repeatable traffic, queues it and compares what the database holds with what was sent.
 * The generator's random engine and per-device counters advance with each message, so the result
 * depends on how many were drawn before. Each message carries its device, number and code beside
 * the JSON, which lets the checks work from the same vector that was queued without parsing
 * anything. ConfigurarFlota takes its device names from the generator, so that the expected
 * reports and alerts match the messages by ident.
 */
#include "mensajes.hpp"

#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_db.hpp"

namespace testsupport {

// The members are initialised in the order the class declares them, op_ first, so the others read
// op_ and not the moved-from argument. There must be at least one device, since Siguiente draws
// from 0 to dispositivos - 1.
GeneradorMensajes::GeneradorMensajes(OpcionesGenerador opciones)
    : op_(std::move(opciones)), rng_(op_.semilla), seq_(static_cast<size_t>(op_.dispositivos), 0) {}

std::string GeneradorMensajes::Ident(int dispositivo) const { return fmt::format("{}-{}", op_.prefijo, dispositivo); }

MensajeGenerado GeneradorMensajes::Siguiente() {
  std::uniform_int_distribution<int> cualquiera(0, op_.dispositivos - 1);
  const int d = cualquiera(rng_);
  // Each device counts from 1, so 0 and negative numbers never stand for a generated message.
  const int64_t seq = ++seq_[static_cast<size_t>(d)];
  std::uniform_real_distribution<double> paso(-0.0005, 0.0005);
  std::uniform_real_distribution<double> velocidad(0, 110);
  std::uniform_int_distribution<int> rumbo(0, 359);
  MensajeGenerado m;
  m.ident = Ident(d);
  m.seqnum = seq;
  m.reportCode = op_.codigo ? op_.codigo(d, seq) : "PER";
  // The time follows from the number alone: with the default start, number 1 is at 1700000030 and
  // number 2 at 1700000060, whichever device sends it.
  const int64_t ts = op_.primerTimestamp + seq * 30;
  // Ignition and movement are off in numbers 7, 14, 21 and so on, so both states occur in a long
  // enough run.
  const bool encendido = seq % 7 != 0;
  m.json = fmt::format(
      R"({{"ident":"{}","peer":"190.{}.{}.7:{}","record.seqnum":{},"timestamp":{},"server.timestamp":{}.25,)"
      R"("position.timestamp":{},"position.latitude":{:.6f},"position.longitude":{:.6f},"position.speed":{:.1f},)"
      R"("position.direction":{},"position.altitude":{},"position.hdop":0.9,"position.satellites":11,)"
      R"("din":{},"dout":0,"engine.ignition.status":{},"movement.status":{},"gsm.mcc":730,"gsm.mnc":1,)"
      R"("gsm.lac":{},"gsm.cellid":{},"channel.id":1157,"protocol.id":14,"report.code":"{}",)"
      R"("device.self.name":"unidad {}","vehicle.mileage":{:.1f},"external.powersource.voltage":12.8,)"
      R"("battery.voltage":4.1,"message.buffered.status":false}})",
      m.ident, d % 250, d / 250, 5000 + d, seq, ts, ts + 1, ts, -33.45 + d * 0.01 + paso(rng_),
      -70.66 + d * 0.01 + paso(rng_), velocidad(rng_), rumbo(rng_), 500 + d % 100, encendido ? 1 : 0,
      encendido ? "true" : "false", encendido ? "true" : "false", 1000 + d, 20000 + d * 3, m.reportCode, d,
      1000.0 + static_cast<double>(seq) * 0.4);
  return m;
}

std::vector<MensajeGenerado> GeneradorMensajes::Generar(size_t n) {
  std::vector<MensajeGenerado> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(Siguiente());
  return out;
}

void EncolarVarios(const plataforma::DB& src, const std::vector<std::string>& jsons, size_t porSentencia,
                   const std::string& tabla) {
  for (size_t desde = 0; desde < jsons.size(); desde += porSentencia) {
    // The last statement takes what is left: 1200 texts at 500 a statement go as 500, 500 and 200.
    // porSentencia must be at least 1, as the loop advances by it.
    const size_t n = std::min(porSentencia, jsons.size() - desde);
    std::string sql = "INSERT INTO " + tabla + " (json_data, proceso_parseado) VALUES ";
    std::vector<plataforma::Value> params;
    params.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "(?, 0)" : ",(?, 0)";
      params.push_back(plataforma::Value::Text(jsons[desde + i]));
    }
    auto r = src->Exec(sql, params);
    // A failure ends only this function: the remaining texts are not queued, and the caller goes
    // on unless it checks for a fatal failure.
    ASSERT_TRUE(r.has_value()) << "enqueueing: " << r.error().message;
  }
}

std::vector<std::string> Textos(const std::vector<MensajeGenerado>& mensajes) {
  std::vector<std::string> out;
  out.reserve(mensajes.size());
  for (const auto& m : mensajes) out.push_back(m.json);
  return out;
}

std::vector<std::string> DiferenciasConHistorico(const plataforma::DB& dst,
                                                 const std::vector<MensajeGenerado>& mensajes) {
  // Numbers are kept as a set per device, so a message listed twice in `mensajes` is still
  // expected once.
  std::map<std::string, std::set<int64_t>> esperados;
  for (const auto& m : mensajes) esperados[m.ident].insert(m.seqnum);
  std::vector<std::string> diferencias;
  for (const auto& [ident, seqs] : esperados) {
    auto rows = dst->Query("SELECT Reporte_NroMensaje, COUNT(*) FROM " + plataforma::QuoteIdentifier("LOG_" + ident) +
                           " GROUP BY Reporte_NroMensaje");
    // A table that cannot be read gives one line for the device instead of one for each of its
    // messages.
    if (!rows) {
      diferencias.push_back(fmt::format("LOG_{}: {}", ident, rows.error().message));
      continue;
    }
    std::set<int64_t> vistos;
    for (const auto& row : *rows) {
      // A NULL number becomes -1, which was never generated, and so is reported as never sent.
      const int64_t seq = row.Int(0).value_or(-1);
      const int64_t veces = row.Int(1).value_or(-1);
      vistos.insert(seq);
      if (!seqs.contains(seq)) diferencias.push_back(fmt::format("LOG_{}: number {} was never sent", ident, seq));
      if (veces != 1) diferencias.push_back(fmt::format("LOG_{}: number {} stored {} times", ident, seq, veces));
    }
    for (int64_t seq : seqs) {
      if (!vistos.contains(seq)) diferencias.push_back(fmt::format("LOG_{}: number {} missing", ident, seq));
    }
  }
  return diferencias;
}

uint64_t FilasDeHistorico(const plataforma::DB& dst, const std::vector<std::string>& idents) {
  uint64_t total = 0;
  for (const auto& ident : idents) {
    auto row = dst->QueryRow("SELECT COUNT(*) FROM " + plataforma::QuoteIdentifier("LOG_" + ident));
    // A failed query adds nothing, so the total does not tell an unreadable table from an empty
    // one.
    if (row) total += static_cast<uint64_t>(row->Int(0).value_or(0));
  }
  return total;
}

CuentaMensajes ContarMensajes(const plataforma::DB& db, const std::string& sql) {
  CuentaMensajes c;
  auto rows = db->Query(sql);
  EXPECT_TRUE(rows.has_value()) << sql;
  if (rows) {
    // Neither column may be NULL, and the second must read as a whole number, or std::stoll
    // throws.
    for (const auto& r : *rows) ++c[{*r.Text(0), std::stoll(*r.Text(1))}];
  }
  return c;
}

CuentaMensajes Flota::Informes(const std::vector<MensajeGenerado>& mensajes) const {
  CuentaMensajes c;
  for (const auto& m : mensajes) {
    // Set to 1 and not added up: a message that was queued twice must still end in one report.
    if (integradores.contains(m.ident)) c[{m.ident, m.seqnum}] = 1;
  }
  return c;
}

CuentaMensajes Flota::Alertas(const std::vector<MensajeGenerado>& mensajes) {
  CuentaMensajes c;
  for (const auto& m : mensajes) {
    if (m.reportCode == "PAN") c[{m.ident, m.seqnum}] = 1;
  }
  return c;
}

// `dispositivos` should cover all of the generator's devices: Alertas expects an alert for every
// PAN message, even from a device that got no alarm row here.
Flota ConfigurarFlota(const GeneradorMensajes& gen, int dispositivos, const plataforma::DB& src,
                      const plataforma::DB& alerta) {
  Flota f;
  auto ejecutar = [](const plataforma::DB& db, const std::string& sql) {
    auto r = db->Exec(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  };
  // Event 9 links this row to the alarm rows inserted below for each device, so the two numbers
  // must change together.
  ejecutar(src, "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) "
                "VALUES ('PAN', '9', NOW())");
  for (int d = 0; d < dispositivos; ++d) {
    // Devices 0, 3, 6 and so on: 17 out of 50.
    if (d % 3 == 0) {
      f.integradores.insert(gen.Ident(d));
      AsignarEmpresaIntegradora(alerta, gen.Ident(d), "EMP-" + gen.Ident(d));
    }
    ejecutar(alerta, fmt::format("INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                                 "DispConf_Texto, dispconf_alarma) VALUES ('{}', 9, 'Panico', 1)",
                                 gen.Ident(d)));
  }
  return f;
}

}  // namespace testsupport
