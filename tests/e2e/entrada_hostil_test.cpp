// Hostile queue content through the real binary and a real MariaDB: device idents made to break out of
// the table name's quoting, names the server refuses, huge and deeply nested messages, NUL escapes, and
// the fuzzer's seed corpus. The service must never crash and never run injected SQL; it stores what it
// can, logs what it cannot, and goes on with the other rows.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mensajes.hpp"
#include "modelos/flespi_data.hpp"
#include "plataforma/log.hpp"
#include "puerto.hpp"
#include "servicio_proceso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using plataforma::QuoteIdentifier;
using plataforma::Value;
using testsupport::Column;
using testsupport::Enqueue;
using testsupport::LeerMetricas;
using testsupport::MustExec;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

const char* const kBasesDeDatos[] = {"flespi_origen", "flespi_destino", "flespi_alerta", "gps", "gps_reportes"};
constexpr const char* kCanario = "canario_hostil";

std::string ValidoDe(const std::string& ident, int64_t seq) {
  return fmt::format(R"({{"ident":"{}","record.seqnum":{},"position.timestamp":{},"position.latitude":-33.4}})",
                     ident, seq, 1700000000 + seq);
}

class EntradaHostil : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetDeployment();
    src = testsupport::Open(testsupport::kSrcDatabase);
    dst = testsupport::Open(testsupport::kDstDatabase);
    // A canary in every database: an injected statement would most likely name it.
    for (const char* db : kBasesDeDatos) {
      MustExec(src, fmt::format("DROP TABLE IF EXISTS {}.{}", db, kCanario));
      MustExec(src, fmt::format("CREATE TABLE {}.{} (id INT PRIMARY KEY, nota VARCHAR(40))", db, kCanario));
      MustExec(src, fmt::format("INSERT INTO {}.{} VALUES (1, 'intacto')", db, kCanario));
    }
    esquemasAntes = Esquemas();
    tablasAntes = Tablas();
  }
  void TearDown() override {
    for (const char* db : kBasesDeDatos) (void)src->Exec(fmt::format("DROP TABLE IF EXISTS {}.{}", db, kCanario));
  }

  std::vector<std::string> Esquemas() {
    return Column(src, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA ORDER BY SCHEMA_NAME");
  }
  // Every table outside the server's own virtual schemas, as "database.table".
  std::set<std::string> Tablas() {
    std::set<std::string> out;
    auto rows = src->Query("SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA NOT IN "
                           "('information_schema', 'performance_schema', 'sys')");
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out.insert(*r.Text(0) + "." + *r.Text(1));
    }
    return out;
  }

  // No injected statement ran: every canary is intact, no database came or went, and the only new tables
  // are the history tables of `idents`.
  void ComprobarSinInyeccion(const std::set<std::string>& idents) {
    for (const char* db : kBasesDeDatos) {
      const auto filas = Column(src, fmt::format("SELECT CONCAT(id, ':', nota) FROM {}.{}", db, kCanario));
      EXPECT_EQ(filas, std::vector<std::string>{"1:intacto"}) << db;
    }
    EXPECT_EQ(Esquemas(), esquemasAntes);
    std::set<std::string> esperadas = tablasAntes;
    for (const auto& ident : idents) esperadas.insert("flespi_destino.LOG_" + ident);
    const auto ahora = Tablas();
    std::vector<std::string> sobran, faltan;
    std::ranges::set_difference(ahora, esperadas, std::back_inserter(sobran));
    std::ranges::set_difference(esperadas, ahora, std::back_inserter(faltan));
    EXPECT_TRUE(sobran.empty()) << "unexpected tables: " << fmt::format("{}", fmt::join(sobran, " | "));
    EXPECT_TRUE(faltan.empty()) << "missing tables: " << fmt::format("{}", fmt::join(faltan, " | "));
  }

  std::string Bandera(int64_t id) { return Scalar(src, fmt::format("SELECT proceso_parseado FROM flespi_1 WHERE id = {}", id)); }
  // Rows of the device's history table with the given number; -1 when the table does not exist.
  int64_t EnHistorico(const std::string& ident, int64_t seq) {
    auto row = dst->QueryRow("SELECT COUNT(*) FROM " + QuoteIdentifier("LOG_" + ident) + " WHERE Reporte_NroMensaje = ?",
                             {Value::Int(seq)});
    return row ? *row->Int(0) : -1;
  }
  // The service still serves /metrics; when the port is its own, the count matches what it stored.
  void ComprobarVivo(ServicioProceso& svc, std::optional<uint64_t> procesados) {
    ASSERT_TRUE(svc.Running()) << svc.RawLog().substr(0, 20000);
    if (!testsupport::PuertoDeUnHijo(8080)) {
      GTEST_SKIP() << "port 8080 is held by another program: the service's /metrics cannot be reached";
    }
    auto m = LeerMetricas();
    ASSERT_TRUE(m.has_value());
    if (procesados) {
      EXPECT_EQ(m->procesados, *procesados);
    }
  }

  plataforma::DB src, dst;
  std::vector<std::string> esquemasAntes;
  std::set<std::string> tablasAntes;
};

TEST_F(EntradaHostil, HostileIdentsGetTheirOwnTableOrALoggedRefusalAndNeverRunSql) {
  struct Case {
    const char* descripcion;
    std::string identJson;  // as written inside the JSON string
    std::string ident;      // as decoded
    bool tabla;             // whether the server accepts LOG_<ident> as a table name
  };
  const std::string sesenta(60, 'x');
  const Case cases[] = {
      {"backquote", "back`quote", "back`quote", true},
      {"quotes", R"(quo'te\"s)", "quo'te\"s", true},
      {"semicolon", "semi;colon", "semi;colon", true},
      {"comment dashes", "dash--dash", "dash--dash", true},
      {"quoting break-out", "x`; DROP TABLE flespi_destino.canario_hostil; --",
       "x`; DROP TABLE flespi_destino.canario_hostil; --", true},
      {"string break-out", R"('; DROP DATABASE flespi_alerta; --)", "'; DROP DATABASE flespi_alerta; --", true},
      {"statement break-out", "a`) ; DELETE FROM flespi_origen.canario_hostil; #",
       "a`) ; DELETE FROM flespi_origen.canario_hostil; #", true},
      {"backslash", R"(back\\slash)", R"(back\slash)", true},
      {"qualified name", "flespi_origen.canario_hostil", "flespi_origen.canario_hostil", true},
      {"path", "../../etc/passwd", "../../etc/passwd", true},
      {"non-ASCII", "ñandú-Ω-東京", "ñandú-Ω-東京", true},
      {"unpaired surrogate", R"(\ud800sur)", "\xEF\xBF\xBDsur", true},
      {"64-character table name", sesenta, sesenta, true},
      {"65-character table name", sesenta + "y", sesenta + "y", false},
      {"character outside the BMP", "emoji-\xF0\x9F\x98\x80", "emoji-\xF0\x9F\x98\x80", false},
      {"trailing blank", "trailing ", "trailing ", false},
      {"NUL", R"(nul\u0000id)", std::string("nul\0id", 6), false},
  };
  struct Fila {
    const Case* c;
    int64_t id;
  };
  std::vector<Fila> filas;
  std::set<std::string> conTabla;
  int validos = 0;
  for (const Case& c : cases) {
    // The message's other texts try their luck too; they only ever travel as bound values.
    const std::string json = R"({"ident":")" + c.identJson +
                             R"(","record.seqnum":1,"position.timestamp":1700000000,)"
                             R"("report.code":"'; DROP TABLE canario_hostil; --","peer":"1.2.3.4:5`; --"})";
    filas.push_back({&c, Enqueue(src, json)});
    if (c.tabla) conTabla.insert(c.ident);
    const std::string ok = fmt::format("ok-{}", validos++);
    Enqueue(src, ValidoDe(ok, 1));  // a sound neighbour for every hostile row
    conTabla.insert(ok);
  }

  ServicioProceso svc;
  svc.Start();
  auto asentada = [&] {
    const std::string log = svc.RawLog();
    for (const auto& f : filas) {
      if (f.c->tabla) {
        if (Bandera(f.id) != "1") return false;
      } else if (log.find("No se pudo crear la tabla destino LOG_" + plataforma::EscaparLinea(f.c->ident) + ": ") ==
                 std::string::npos) {
        return false;
      }
    }
    return Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0 AND json_data LIKE '%\"ok-%'") == "0";
  };
  ASSERT_TRUE(WaitUntil(asentada, 20s)) << svc.RawLog();

  const std::string log = svc.RawLog();
  for (const auto& f : filas) {
    SCOPED_TRACE(f.c->descripcion);
    if (f.c->tabla) {
      EXPECT_EQ(EnHistorico(f.c->ident, 1), 1);
      auto ultima = dst->QueryRow("SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_IdDisp = ?",
                                  {Value::Text(f.c->ident)});
      ASSERT_TRUE(ultima.has_value()) << ultima.error().message;
      EXPECT_EQ(*ultima->Int(0), 1);
    } else {
      EXPECT_EQ(Bandera(f.id), "0");
      EXPECT_NE(log.find("Error creando tabla LOG_" + plataforma::EscaparLinea(f.c->ident) + ": "), std::string::npos);
    }
  }
  for (int i = 0; i < validos; ++i) EXPECT_EQ(EnHistorico(fmt::format("ok-{}", i), 1), 1) << i;
  ComprobarSinInyeccion(conTabla);
  ComprobarVivo(svc, conTabla.size());
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST_F(EntradaHostil, HugeDeepAndMalformedMessagesAreStoredOrRefusedWithoutHarm) {
  enum class Resultado { Almacenado, Rechazado };
  struct Case {
    const char* descripcion;
    std::optional<std::string> json;  // nothing: a NULL json_data
    Resultado resultado;
    std::string ident;    // the device whose history takes (or must not take) the message
    std::string lineaLog; // for a refusal: how its log line begins; empty means the decoding failure's line
  };
  const std::string diezMB(10 << 20, 'x');
  auto anidado = [](int niveles, const std::string& abre, const std::string& cierra) {
    std::string out;
    out.reserve(static_cast<size_t>(niveles) * (abre.size() + cierra.size()));
    for (int i = 0; i < niveles; ++i) out += abre;
    for (int i = 0; i < niveles; ++i) out += cierra;
    return out;
  };
  // A 10 MB peer travels twice in each of its writes (in the raw or re-encoded text and as the peer), so
  // those statements fit only a server that takes packets of more than 20 MB; otherwise the server drops
  // the connection, and the message stays queued with its failure logged.
  const int64_t paquete = std::stoll(Scalar(src, "SELECT @@max_allowed_packet"));
  const bool peerCabe = paquete > 2 * static_cast<int64_t>(diezMB.size()) + (1 << 20);
  const Case cases[] = {
      {"10 MB unknown member", R"({"ident":"grande-relleno","record.seqnum":1,"relleno":")" + diezMB + R"("})",
       Resultado::Almacenado, "grande-relleno", ""},
      {"10 MB peer", R"({"ident":"grande-peer","record.seqnum":1,"peer":")" + diezMB + R"("})",
       peerCabe ? Resultado::Almacenado : Resultado::Rechazado, "grande-peer",
       peerCabe ? "" : "Error insertando en LOG_grande-peer: "},
      {"100,000 nested arrays under an unknown key",
       R"({"ident":"hondo-a","record.seqnum":1,"x":)" + anidado(100000, "[", "]") + "}", Resultado::Rechazado,
       "hondo-a", ""},
      {"100,000 nested objects and arrays under an unknown key",
       R"({"ident":"hondo-b","record.seqnum":1,"x":)" + anidado(50000, R"({"a":[)", "]}") + "}",
       Resultado::Rechazado, "hondo-b", ""},
      {"100,000 unclosed arrays", R"({"ident":"hondo-c","record.seqnum":1,"x":)" + std::string(100000, '['),
       Resultado::Rechazado, "hondo-c", ""},
      {"5,000 nested arrays as the ignition value",
       R"({"ident":"hondo-ok","record.seqnum":1,"engine.ignition.status":)" + anidado(5000, "[", "]") + "}",
       Resultado::Almacenado, "hondo-ok", ""},
      {"NUL escapes in member names", R"({"ident":"nul-clave","record.seqnum":1,"a\u0000b":1,"\u0000":{"\u0000":[]}})",
       Resultado::Almacenado, "nul-clave", ""},
      {"ident followed by a NUL is another member", R"({"ident\u0000":"no-es-ident","record.seqnum":77})",
       Resultado::Almacenado, "", ""},
      {"record number beyond 64 bits", R"({"ident":"desborde","record.seqnum":99999999999999999999})",
       Resultado::Rechazado, "desborde", ""},
      {"latitude near the largest double", R"({"ident":"lat-enorme","record.seqnum":1,"position.latitude":1e308})",
       Resultado::Almacenado, "lat-enorme", ""},
      {"position time at the lowest integer",
       R"({"ident":"ts-min","record.seqnum":1,"position.timestamp":-9223372036854775808})", Resultado::Rechazado,
       "ts-min", "Error insertando en LOG_ts-min: "},
      {"position time at the highest integer",
       R"({"ident":"ts-max","record.seqnum":1,"position.timestamp":9223372036854775807})", Resultado::Rechazado,
       "ts-max", "Error insertando en LOG_ts-max: "},
      {"top-level array", R"([{"ident":"arreglo","record.seqnum":1}])", Resultado::Rechazado, "arreglo", ""},
      {"truncated", R"({"ident":"truncado","record.seqnum":)", Resultado::Rechazado, "truncado", ""},
      {"second value after the object", R"({"ident":"doble","record.seqnum":1} {"ident":"doble"})",
       Resultado::Rechazado, "doble", ""},
      {"invalid escape", R"({"ident":"esc\x","record.seqnum":1})", Resultado::Rechazado, "esc", ""},
      {"empty text", "", Resultado::Rechazado, "", ""},
      {"NULL json_data", std::nullopt, Resultado::Rechazado, "", "Error escaneando fila: "},
  };
  std::vector<int64_t> ids;
  std::set<std::string> conTabla;
  for (int i = 0; const Case& c : cases) {
    ids.push_back(Enqueue(src, c.json));
    const std::string ok = fmt::format("vecino-{}", i++);
    Enqueue(src, ValidoDe(ok, 1));
    conTabla.insert(ok);
    // Only a decoding refusal keeps the device's table from being made.
    if (c.resultado == Resultado::Almacenado || !c.lineaLog.empty()) {
      if (c.json) conTabla.insert(c.ident);
    }
  }

  // Room for the 10 MB messages: this test is about what the service does with the texts it reads; rows
  // over the default limit are HostileRowsCostLittleAndNeverStallTheQueue's.
  ServicioProceso svc({{"MAX_JSON_BYTES", std::to_string(16 << 20)}});
  svc.Start();
  auto lineaDe = [&](size_t i) {
    return cases[i].lineaLog.empty() ? fmt::format("Error parseando JSON en registro {}: ", ids[i]) : cases[i].lineaLog;
  };
  auto asentada = [&] {
    const std::string log = svc.RawLog();
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (cases[i].resultado == Resultado::Almacenado) {
        if (Bandera(ids[i]) != "1") return false;
      } else if (log.find(lineaDe(i)) == std::string::npos) {
        return false;
      }
    }
    return Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0 AND json_data LIKE '%vecino-%'") == "0";
  };
  ASSERT_TRUE(WaitUntil(asentada, 30s)) << svc.RawLog().substr(0, 20000);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.descripcion);
    if (c.resultado == Resultado::Almacenado) {
      EXPECT_EQ(EnHistorico(c.ident, c.ident.empty() ? 77 : 1), 1);
    } else {
      EXPECT_EQ(Bandera(ids[i]), "0");
      if (c.json && !c.ident.empty()) {
        // A message refused at decoding never gets as far as its device's table.
        EXPECT_EQ(EnHistorico(c.ident, 1), c.lineaLog.empty() ? -1 : 0);
      }
    }
  }
  // The failing write of the 10 MB peer is logged with the server's message, not with the value.
  EXPECT_LT(svc.RawLog().size(), 4u << 20);
  ComprobarSinInyeccion(conTabla);
  ComprobarVivo(svc, std::nullopt);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// Rows made to cost: memory (a flat array of two million zeros), statements (250,000 digital inputs under
// a report code nobody knows, and 19,000 that the service must look up), size (6 MiB, and 70 MiB: more than
// any packet the client takes) and the log (an ident holding a newline and terminal escape sequences).
// Every valid row around them is stored within 30 s, the service never exits, its peak memory stays under
// 256 MB, the server sees fewer than 1,000 statements naming a hostile row, and no log line holds a raw
// control character. The figures are printed for the record.
TEST_F(EntradaHostil, HostileRowsCostLittleAndNeverStallTheQueue) {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t k39MiB = 39 * kMiB / 10;
  // The server must take the 70 MiB row, and a statement bigger than the client's 64 MiB packets: the
  // packet limit is raised for this test's sessions and the service's, and put back afterwards.
  struct Restaurar {
    plataforma::DB db;
    std::string paquete;
    ~Restaurar() {
      (void)db->Exec("SET GLOBAL general_log = 0");
      (void)db->Exec("SET GLOBAL max_allowed_packet = " + paquete);
    }
  } restaurar{src, Scalar(src, "SELECT @@GLOBAL.max_allowed_packet")};
  MustExec(src, "SET GLOBAL max_allowed_packet = 268435456");
  auto sesion = testsupport::Open(testsupport::kSrcDatabase);  // a new session takes the new limit

  // Ids far from anything else a statement holds, so that the statements naming a hostile row can be told.
  constexpr int64_t kBase = 910000000;
  std::vector<int64_t> sanos;
  int64_t siguiente = kBase;
  auto encolar = [&](int64_t id, const std::string& json) {
    ASSERT_TRUE(sesion->Exec("INSERT INTO flespi_1 (id, json_data, proceso_parseado) VALUES (?, ?, 0)",
                             {Value::Int(id), Value::Text(json)}));
  };
  auto sanosDeTurno = [&] {  // three sound rows of three devices between hostile ones
    for (int i = 0; i < 3; ++i) {
      const int64_t id = ++siguiente;
      encolar(id, ValidoDe(fmt::format("sano-{}", i), id - kBase));
      sanos.push_back(id);
    }
    siguiente += 10;
  };
  auto rellenoHasta = [](std::string cabeza, size_t total) {  // a text member to bring the text to `total`
    cabeza += R"(,"relleno":")";
    cabeza += std::string(total - cabeza.size() - 2, 'x');
    return cabeza + "\"}";
  };

  struct Hostil {
    const char* que;
    int64_t id;
    std::string linea;  // the one line it must leave in the log
  };
  std::vector<Hostil> hostiles;

  sanosDeTurno();
  {
    std::string ceros = R"({"ident":"hostil-ceros","record.seqnum":1,"engine.ignition.status":[0)";
    while (ceros.size() + 4 <= k39MiB) ceros += ",0";
    ceros += "]}";
    const int64_t id = ++siguiente;
    encolar(id, ceros);
    hostiles.push_back({"3.9 MiB flat array of zeros", id,
                        fmt::format("Error parseando JSON en registro {}: exceeded max of 20000 values at", id)});
  }
  sanosDeTurno();
  {
    constexpr char kDigitos[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string din = R"({"ident":"hostil-din","record.seqnum":1,"report.code":"HOSTIL-DESCONOCIDO")";
    for (int i = 0; i < 250000; ++i) {
      std::string nombre;
      for (int n = i; nombre.empty() || n > 0; n /= 62) nombre += kDigitos[n % 62];
      din += ",\"din." + nombre + "\":true";
    }
    ASSERT_LT(din.size(), k39MiB);
    din = rellenoHasta(din, k39MiB);
    const int64_t id = ++siguiente;
    encolar(id, din);
    hostiles.push_back({"3.9 MiB of 250,000 digital inputs under an unknown report code", id,
                        fmt::format("Error parseando JSON en registro {}: exceeded max of 20000 values at", id)});
  }
  sanosDeTurno();
  const int64_t idEntradas = ++siguiente;
  {
    // Under the value limit: decoded, and its number found by the last of 19,000 inputs.
    std::string json = R"({"ident":"hostil-entradas","record.seqnum":1,"report.code":"HOSTIL-SIN-MODELO")";
    for (int i = 0; i < 19000; ++i) json += fmt::format(R"(,"din.k{}":true)", i);
    encolar(idEntradas, json + "}");
    MustExec(src, "INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) "
                  "VALUES ('HOSTIL-SIN-MODELO', 'din.k18999', 1, '77')");
  }
  sanosDeTurno();
  {
    const int64_t id = ++siguiente;
    const std::string seis = rellenoHasta(R"({"ident":"hostil-6m","record.seqnum":1)", 6 * kMiB);
    encolar(id, seis);
    hostiles.push_back({"6 MiB row", id,
                        fmt::format("Registro {} retenido sin leerlo: json_data de {} bytes, más que MAX_JSON_BYTES "
                                    "(4194304)", id, seis.size())});
  }
  sanosDeTurno();
  const std::string identRaro = "hostil\n2026/01/01 00:00:00 l\xC3\xADnea falsa\x1b[2J\x1b]0;titulo\x07";
  const int64_t idRaro = ++siguiente;
  encolar(idRaro, R"({"ident":"hostil\n2026/01/01 00:00:00 línea falsa\u001b[2J\u001b]0;titulo\u0007",)"
                  R"("record.seqnum":1,"position.timestamp":1700000000})");
  sanosDeTurno();
  {
    const int64_t id = ++siguiente;
    const std::string cabeza = R"({"ident":"hostil-70m","record.seqnum":1,"relleno":")";
    const size_t total = 70 * kMiB;
    ASSERT_TRUE(sesion->Exec("INSERT INTO flespi_1 (id, json_data, proceso_parseado) "
                             "VALUES (?, CONCAT(?, REPEAT('x', ?), '\"}'), 0)",
                             {Value::Int(id), Value::Text(cabeza), Value::Int(static_cast<int64_t>(total - cabeza.size() - 2))}));
    ASSERT_EQ(Scalar(src, fmt::format("SELECT LENGTH(json_data) FROM flespi_1 WHERE id = {}", id)), std::to_string(total));
    hostiles.push_back({"70 MiB row", id,
                        fmt::format("Registro {} retenido sin leerlo: json_data de {} bytes, más que MAX_JSON_BYTES "
                                    "(4194304)", id, total)});
  }
  for (int i = 0; i < 4; ++i) sanosDeTurno();

  MustExec(src, "SET GLOBAL log_output = 'TABLE'");
  MustExec(src, "TRUNCATE TABLE mysql.general_log");
  MustExec(src, "SET GLOBAL general_log = 1");
  ServicioProceso svc;
  svc.Start();
  const auto inicio = std::chrono::steady_clock::now();
  auto pendientesSanos = [&] {
    return Scalar(src, fmt::format("SELECT /* prueba */ COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0 AND id IN ({})",
                                   fmt::join(sanos, ",")));
  };
  const bool sanosGuardados = WaitUntil([&] { return !svc.Running() || pendientesSanos() == "0"; }, 30s, 200ms);
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  auto asentada = [&] {
    const std::string log = svc.RawLog();
    for (const auto& h : hostiles) {
      if (log.find(h.linea) == std::string::npos) return false;
    }
    return Bandera(idEntradas) == "1" && Bandera(idRaro) == "1";
  };
  const bool hostilesVistas = WaitUntil([&] { return !svc.Running() || asentada(); }, 20s, 200ms);
  // Held-back rows come round again after 1 s and 2 s: their cost includes those tries.
  std::this_thread::sleep_for(4s);
  const bool vivo = svc.Running();
  const uint64_t picoKiB = svc.PicoMemoriaKiB();
  const std::string log = svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  MustExec(src, "SET GLOBAL general_log = 0");

  std::string ids;
  for (const auto& h : hostiles) ids += (ids.empty() ? "" : "|") + std::to_string(h.id);
  ids += fmt::format("|{}|{}", idEntradas, idRaro);
  const int64_t sentencias = std::stoll(Scalar(
      src, "SELECT /* prueba */ COUNT(*) FROM mysql.general_log WHERE command_type IN ('Query', 'Execute') "
           "AND argument NOT LIKE '%/* prueba */%' AND (argument LIKE '%hostil%' OR argument REGEXP '(^|[^0-9])(" +
               ids + ")([^0-9]|$)')"));
  std::cout << fmt::format("hostile rows: valid rows stored after {:.1f} s, peak RSS {} KiB, {} statements naming a "
                           "hostile row\n", segundos, picoKiB, sentencias);
  RecordProperty("segundos_hasta_guardar_los_validos", fmt::format("{:.1f}", segundos));
  RecordProperty("pico_memoria_kib", static_cast<int>(picoKiB));
  RecordProperty("sentencias_hostiles", static_cast<int>(sentencias));

  EXPECT_TRUE(vivo) << "the service exited:\n" << log.substr(0, 20000);
  EXPECT_TRUE(sanosGuardados) << pendientesSanos() << " valid rows still queued after 30 s\n" << log.substr(0, 20000);
  EXPECT_TRUE(hostilesVistas) << log.substr(0, 20000);
  EXPECT_LT(picoKiB, 256'000'000u / 1024);  // 256 MB
  EXPECT_LT(sentencias, 1000);
  for (const auto& h : hostiles) {
    SCOPED_TRACE(h.que);
    EXPECT_EQ(Bandera(h.id), "0");
    size_t veces = 0;
    for (size_t at = log.find(h.linea); at != std::string::npos; at = log.find(h.linea, at + 1)) ++veces;
    EXPECT_EQ(veces, 1u) << "logged once, however often it is tried";
  }
  // The 19,000 inputs were looked up, and the last one gave the number.
  auto evento = dst->QueryRow("SELECT Reporte_Evento FROM `LOG_hostil-entradas` WHERE Reporte_NroMensaje = '1'");
  ASSERT_TRUE(evento.has_value()) << evento.error().message;
  EXPECT_EQ(*evento->Text(0), "77");
  // The ident reached the log, escaped; no line holds a raw control character.
  EXPECT_NE(log.find("dispID=hostil\\x0a2026/01/01 00:00:00 l\xC3\xADnea falsa\\x1b[2J\\x1b]0;titulo\\x07"),
            std::string::npos)
      << log.substr(0, 20000);
  EXPECT_EQ(EnHistorico(identRaro, 1), 1);
  size_t linea = 1;
  for (size_t i = 0; i < log.size(); ++i) {
    const auto b = static_cast<unsigned char>(log[i]);
    if (b == '\n') {
      ++linea;
      continue;
    }
    const bool c1 = b == 0xC2 && i + 1 < log.size() && static_cast<unsigned char>(log[i + 1]) < 0xA0;
    ASSERT_FALSE(b < 0x20 || b == 0x7F || c1) << "raw control byte " << int(b) << " in log line " << linea;
  }
}

// Every file of the fuzzer's seed corpus is one queue row, with sound messages between them.
TEST_F(EntradaHostil, FuzzerSeedCorpusNeitherStopsTheServiceNorTheValidRows) {
  const std::filesystem::path corpus =
      std::filesystem::path(testsupport::TestEnv("FLESPI_SOURCE_DIR")) / "fuzz" / "corpus";
  std::vector<std::filesystem::path> archivos;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(corpus, ec)) {
    if (e.is_regular_file() && e.file_size() <= (1u << 20)) archivos.push_back(e.path());
  }
  std::sort(archivos.begin(), archivos.end());
  if (archivos.size() > 2000) archivos.resize(2000);
  if (archivos.empty()) GTEST_SKIP() << "no seed corpus in " << corpus;

  testsupport::GeneradorMensajes gen({.prefijo = "fz", .dispositivos = 5, .semilla = 3});
  std::vector<testsupport::MensajeGenerado> validos;
  std::map<int64_t, std::string> semillas;  // queue id -> text
  size_t rechazadasPorElServidor = 0;
  for (size_t i = 0; i < archivos.size(); ++i) {
    std::ifstream in(archivos[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The column holds utf8mb4 text: the server refuses bytes that are not, and such a seed never reaches
    // the service.
    auto r = src->Exec("INSERT INTO flespi_1 (json_data, proceso_parseado) VALUES (?, 0)", {Value::Text(ss.str())});
    if (r) {
      semillas[static_cast<int64_t>(r->lastInsertId)] = ss.str();
    } else {
      ++rechazadasPorElServidor;
    }
    if (i % 5 == 0) {
      validos.push_back(gen.Siguiente());
      Enqueue(src, validos.back().json);
    }
  }
  ASSERT_FALSE(semillas.empty()) << "the server refused every seed";

  // The tables the seeds may bring: one per ident that decodes.
  std::set<std::string> permitidas;
  for (const auto& [id, texto] : semillas) {
    modelos::FlespiData d;
    if (modelos::DecodeFlespiData(texto, d).empty()) permitidas.insert(d.Ident);
  }
  for (const auto& m : validos) permitidas.insert(m.ident);

  ServicioProceso svc;
  svc.Start();
  // A seed left in the queue must be accounted for in the log: its decoding failure, or the failure that
  // kept its device's history from taking it.
  auto sinExplicar = [&] {
    std::vector<std::string> out;
    const std::string log = svc.RawLog();
    for (const auto& id : Column(src, "SELECT id FROM flespi_1 WHERE proceso_parseado = 0")) {
      auto it = semillas.find(std::stoll(id));
      if (it == semillas.end()) {
        out.push_back("valid row " + id + " unprocessed");
        continue;
      }
      modelos::FlespiData d;
      const bool decodifica = modelos::DecodeFlespiData(it->second, d).empty();
      const std::string linea =
          decodifica ? "LOG_" + d.Ident + ": " : fmt::format("Error parseando JSON en registro {}: ", it->first);
      if (log.find(linea) == std::string::npos) out.push_back("seed row " + id + " without a line \"" + linea + "\"");
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return sinExplicar().empty(); }, 30s))
      << fmt::format("{}", fmt::join(sinExplicar(), "\n")) << "\n" << svc.RawLog().substr(0, 20000);

  const auto diferencias = testsupport::DiferenciasConHistorico(dst, validos);
  EXPECT_TRUE(diferencias.empty()) << fmt::format("{}", fmt::join(diferencias, "\n"));
  // The history tables that exist are a subset of those allowed; ComprobarSinInyeccion wants them exact,
  // so it is given the ones that the run did make.
  std::set<std::string> hechas;
  for (const auto& t : Tablas()) {
    if (t.starts_with("flespi_destino.LOG_") && !tablasAntes.contains(t)) hechas.insert(t.substr(19));
  }
  for (const auto& ident : hechas) EXPECT_TRUE(permitidas.contains(ident)) << "table LOG_" << ident;
  ComprobarSinInyeccion(hechas);
  ComprobarVivo(svc, std::nullopt);
  RecordProperty("semillas", static_cast<int>(semillas.size()));
  RecordProperty("rechazadas_por_el_servidor", static_cast<int>(rechazadasPorElServidor));
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
