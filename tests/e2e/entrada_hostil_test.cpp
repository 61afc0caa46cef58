// Hostile queue content through the real binary and a real MariaDB: device idents made to break out of
// the table name's quoting, names the server refuses, huge and deeply nested messages, NUL escapes, and
// the fuzzer's seed corpus. The service must never crash and never run injected SQL; it stores what it
// can, logs what it cannot, and goes on with the other rows.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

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

  ServicioProceso svc;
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
