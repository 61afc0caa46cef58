// Settings from the environment and the values the pipeline derives from a record.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plataforma/http_server.hpp"
#include "plataforma/log.hpp"
#include "servicio/configuracion.hpp"
#include "servicio/pipeline.hpp"
#include "servicio/registro.hpp"
#include "test_db.hpp"

namespace {

TEST(Configuracion, QueueTableNameComesFromTheSuffixVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* want;
  } cases[] = {{nullptr, "flespi_1"}, {"", "flespi_1"}, {"7", "flespi_7"}, {"port x", "flespi_port x"}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("SRC_DB_NAME_TABLE_PORT", c.value, 1);
    } else {
      unsetenv("SRC_DB_NAME_TABLE_PORT");
    }
    EXPECT_EQ(servicio::queueTableFromEnv(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("SRC_DB_NAME_TABLE_PORT");
}

TEST(Configuracion, RoleSettingsAreTakenExactlyAsTheEnvironmentHoldsThem) {
  setenv("TESTROLE_DB_HOST", " db.local ", 1);
  setenv("TESTROLE_DB_PORT", "3306", 1);
  setenv("TESTROLE_DB_USER", "user", 1);
  setenv("TESTROLE_DB_PASS", "p@ss:word/", 1);
  unsetenv("TESTROLE_DB_NAME");
  auto cfg = servicio::getDBConfigFromEnv("TESTROLE");
  EXPECT_EQ(cfg.Prefijo, "TESTROLE");
  EXPECT_EQ(cfg.Host, " db.local ");
  EXPECT_EQ(cfg.Port, "3306");
  EXPECT_EQ(cfg.User, "user");
  EXPECT_EQ(cfg.Password, "p@ss:word/");
  EXPECT_EQ(cfg.Database, "");
}

// A role with every required setting: the cases below change one thing each.
servicio::DBConfig Completa(const char* prefijo) {
  return servicio::DBConfig{prefijo, "db.local", "3306", "flespi", "secreto", "flota"};
}

TEST(Configuracion, EachProblemOfTheSettingsGivesOneTextNamingItsVariable) {
  using servicio::DBConfig;
  auto con = [](auto cambio) {
    DBConfig c = Completa("DST");
    cambio(c);
    return std::vector<DBConfig>{Completa("SRC"), c, Completa("ALERTA")};
  };
  struct Case {
    const char* nombre;
    std::vector<DBConfig> roles;
    std::vector<std::string> entorno;
    std::vector<std::string> esperados;
  } cases[] = {
      {"nothing wrong", con([](DBConfig&) {}), {"DST_DB_HOST", "PATH", "SRC_DB_NAME_TABLE_PORT"}, {}},
      {"empty host", con([](DBConfig& c) { c.Host = ""; }), {},
       {"DST_DB_HOST no está definida o está vacía: se usa el servidor local (127.0.0.1)"}},
      {"empty database name", con([](DBConfig& c) { c.Database = ""; }), {},
       {"DST_DB_NAME no está definida o está vacía: las conexiones no tienen base de datos por defecto y las "
        "consultas a sus tablas fallan"}},
      {"port with a letter", con([](DBConfig& c) { c.Port = "33o8"; }), {},
       {"DST_DB_PORT \"33o8\" no es un número de 1 a 65535: no se podrá conectar hasta corregirla"}},
      {"port out of range", con([](DBConfig& c) { c.Port = "65536"; }), {},
       {"DST_DB_PORT \"65536\" no es un número de 1 a 65535: no se podrá conectar hasta corregirla"}},
      {"port with a blank", con([](DBConfig& c) { c.Port = " 3306"; }), {},
       {"DST_DB_PORT \" 3306\" no es un número de 1 a 65535: no se podrá conectar hasta corregirla"}},
      {"port zero", con([](DBConfig& c) { c.Port = "0"; }), {},
       {"DST_DB_PORT \"0\" no es un número de 1 a 65535: el cliente usa el puerto por defecto (3306)"}},
      {"empty port is the client's default", con([](DBConfig& c) { c.Port = ""; }), {}, {}},
      {"a setting that cannot be used", con([](DBConfig& c) { c.Invalida = "DST_DB_SSL_MODE inválido: \"tls\""; }), {},
       {"DST_DB_SSL_MODE inválido: \"tls\""}},
      {"empty password is an account without one", con([](DBConfig& c) { c.Password = ""; }), {}, {}},
      {"swapped letters", con([](DBConfig&) {}), {"SRC_DB_HSOT"},
       {"SRC_DB_HSOT no es una variable del servicio y se ignora (¿quiso decir SRC_DB_HOST?)"}},
      {"missing letter", con([](DBConfig&) {}), {"ALERTA_DB_PAS"},
       {"ALERTA_DB_PAS no es una variable del servicio y se ignora (¿quiso decir ALERTA_DB_PASS?)"}},
      {"another role's setting", con([](DBConfig&) {}), {"DST_DB_NAME_TABLE_PORT"},
       {"DST_DB_NAME_TABLE_PORT no es una variable del servicio y se ignora (¿quiso decir SRC_DB_NAME_TABLE_PORT?)"}},
      {"a general setting with a role's prefix", con([](DBConfig&) {}), {"DST_DB_CONNECT_TIMEOUT"},
       {"DST_DB_CONNECT_TIMEOUT no es una variable del servicio y se ignora (¿quiso decir DB_CONNECT_TIMEOUT?)"}},
      {"every known per-role setting", con([](DBConfig&) {}),
       {"SRC_DB_SSL_MODE", "DST_DB_SSL_CA", "ALERTA_DB_PASS_FILE", "MAX_JSON_BYTES", "SRC_DB"}, {}},
      {"unknown names in sorted order, after the roles' problems", con([](DBConfig& c) { c.User = ""; }),
       {"SRC_DB_USR", "DST_DB_NMAE"},
       {"DST_DB_USER no está definida o está vacía: el cliente usa el nombre de la cuenta del sistema (" +
            std::string(geteuid() == 0 ? "root" : getpwuid(geteuid())->pw_name) + ")",
        "DST_DB_NMAE no es una variable del servicio y se ignora (¿quiso decir DST_DB_NAME?)",
        "SRC_DB_USR no es una variable del servicio y se ignora (¿quiso decir SRC_DB_USER?)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(servicio::ProblemasDeConfiguracion(c.roles, c.entorno), c.esperados) << c.nombre;
  }
}

// The password is kept out of every text by its type: nothing can format it, stream it or turn it back into
// text, so no line, error or statement can hold it (this file would not compile otherwise). What the settings
// show of a role (the start-up line, each problem of its settings, the error of a role that cannot be
// connected as configured) is made without it.
static_assert(!fmt::is_formattable<plataforma::Clave>::value);
static_assert(!std::is_convertible_v<plataforma::Clave, std::string>);
static_assert(!std::is_convertible_v<plataforma::Clave, std::string_view>);
static_assert(!std::is_convertible_v<plataforma::Clave, const char*>);

TEST(Configuracion, WhatTheSettingsShowNeverHoldsThePassword) {
  const std::string clave = "Sup3r-Secret-Pw";
  servicio::DBConfig rol = Completa("SRC");
  rol.Password = clave;
  servicio::DBConfig invalida = rol;
  invalida.Invalida = "SRC_DB_SSL_MODE inválido: \"tls\"";
  servicio::DBConfig vacia{.Prefijo = "DST", .Password = clave};
  std::vector<std::string> textos = servicio::ProblemasDeConfiguracion({rol, invalida, vacia}, {"SRC_DB_PAS"});
  textos.push_back(servicio::ServidorParaElInicio(rol));
  textos.push_back(servicio::ServidorParaElInicio(vacia));
  textos.push_back(servicio::getDBConnection(invalida).error().message);
  textos.push_back(servicio::ExplicarErrorDeConexion(rol, plataforma::MakeError("Access denied", {}, 1045)).message);
  for (const auto& t : textos) EXPECT_EQ(t.find(clave), std::string::npos) << t;
  // It still reaches the authentication whole.
  EXPECT_EQ(std::string(servicio::ajustesConexion(rol).password.ParaAutenticar()), clave);
}

TEST(Configuracion, NothingConfiguredGivesTheThreeRequiredSettingsOfEachRole) {
  const std::vector<servicio::DBConfig> roles = {{.Prefijo = "SRC"}, {.Prefijo = "DST"}, {.Prefijo = "ALERTA"}};
  std::vector<std::string> variables;
  for (const auto& texto : servicio::ProblemasDeConfiguracion(roles, {})) variables.push_back(texto.substr(0, texto.find(' ')));
  EXPECT_EQ(variables, (std::vector<std::string>{"SRC_DB_HOST", "SRC_DB_USER", "SRC_DB_NAME", "DST_DB_HOST",
                                                 "DST_DB_USER", "DST_DB_NAME", "ALERTA_DB_HOST", "ALERTA_DB_USER",
                                                 "ALERTA_DB_NAME"}));
}

TEST(Configuracion, CommonMisspellingsAreOneEditAwayAndEveryKnownNameIsListedOnce) {
  struct Case {
    const char* a;
    const char* b;
    size_t distancia;
  } cases[] = {{"SRC_DB_HOST", "SRC_DB_HOST", 0}, {"SRC_DB_HSOT", "SRC_DB_HOST", 1}, {"SRC_DB_HOS", "SRC_DB_HOST", 1},
               {"SRC_DB_HOSTT", "SRC_DB_HOST", 1}, {"SRC_DB_HOXT", "SRC_DB_HOST", 1}, {"", "ABC", 3},
               {"ABC", "", 3}, {"CA", "ABC", 3}};
  for (const auto& c : cases) EXPECT_EQ(servicio::DistanciaDeEdicion(c.a, c.b), c.distancia) << c.a << " " << c.b;
  // The known list holds each name once.
  auto conocidas = servicio::VariablesConocidas();
  std::sort(conocidas.begin(), conocidas.end());
  EXPECT_EQ(std::adjacent_find(conocidas.begin(), conocidas.end()), conocidas.end());
}

// Up to the batch's own 16 MiB: a larger setting would let one row cost more memory than a batch does,
// and is refused like any other invalid value.
TEST(Configuracion, MaxJsonBytesIsAWholeNumberOfBytesUpToSixteenMebibytes) {
  struct Case {
    const char* value;  // nullptr: unset
    size_t want;
    bool logged;
  } cases[] = {
      {nullptr, size_t{4} << 20, false},
      {"", size_t{4} << 20, false},
      {"1", 1, false},
      {"65536", 65536, false},
      {"4194304", size_t{4} << 20, false},
      {"16777216", size_t{16} << 20, false},
      {"16777217", size_t{4} << 20, true},
      {"67043328", size_t{4} << 20, true},  // the old top: 64 MiB less 64 KiB
      {"0", size_t{4} << 20, true},
      {"-1", size_t{4} << 20, true},
      {"4M", size_t{4} << 20, true},
      {" 4194304", size_t{4} << 20, true},
      {"99999999999999999999999", size_t{4} << 20, true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("MAX_JSON_BYTES", c.value, 1);
    } else {
      unsetenv("MAX_JSON_BYTES");
    }
    std::vector<std::string> lines;
    plataforma::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(servicio::maxJsonBytesFromEnv(), c.want) << (c.value ? c.value : "(unset)");
    plataforma::SetLogSink(nullptr);
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u) << c.value;
      EXPECT_EQ(lines[0],
                fmt::format("Configuración: MAX_JSON_BYTES inválido: \"{}\" (de 1 a 16777216; se usa 4194304)", c.value));
    } else {
      EXPECT_TRUE(lines.empty()) << c.value;
    }
  }
  unsetenv("MAX_JSON_BYTES");
}

TEST(Configuracion, TimeOutsAreWholeSecondsFromOneToAnHour) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {{"1", 1},          {"10", 10},          {"3600", 3600},      {"0", std::nullopt},
                        {"3601", std::nullopt}, {"-5", std::nullopt}, {"2.5", std::nullopt}, {"10s", std::nullopt},
                        {" 10", std::nullopt},  {"", std::nullopt}};
  for (const Case& c : cases) {
    const auto got = servicio::parsePlazo(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(got->count(), *c.want) << c.text;
    }
  }
}

TEST(Configuracion, TimeOutSettingsFallBackToTheirDefaultsWithALineForABadValue) {
  struct Case {
    const char* conectar;  // nullptr: unset
    const char* leer;
    const char* escribir;
    int64_t wantConectar, wantLeer, wantEscribir;
    std::vector<std::string> lineas;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 10, 120, 120, {}},
      {"", "", "", 10, 120, 120, {}},
      {"3", "60", "30", 3, 60, 30, {}},
      {"0", "dos", "7200", 10, 120, 120,
       {R"(Configuración: DB_CONNECT_TIMEOUT inválido: "0" (se usa 10))",
        R"(Configuración: DB_READ_TIMEOUT inválido: "dos" (se usa 120))",
        R"(Configuración: DB_WRITE_TIMEOUT inválido: "7200" (se usa 120))"}},
  };
  auto poner = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    poner("DB_CONNECT_TIMEOUT", c.conectar);
    poner("DB_READ_TIMEOUT", c.leer);
    poner("DB_WRITE_TIMEOUT", c.escribir);
    testsupport::LogCapture log;
    const plataforma::Plazos p = servicio::plazosFromEnv();
    EXPECT_EQ(p.conectar.count(), c.wantConectar);
    EXPECT_EQ(p.leer.count(), c.wantLeer);
    EXPECT_EQ(p.escribir.count(), c.wantEscribir);
    EXPECT_EQ(log.Lines(), c.lineas);
  }
  for (const char* name : {"DB_CONNECT_TIMEOUT", "DB_READ_TIMEOUT", "DB_WRITE_TIMEOUT"}) unsetenv(name);
}

// One role's TLS and password variables, as an operator may write them, and what the role then connects
// with, or why it cannot.
TEST(Configuracion, TlsModeCaAndPasswordFileOfARole) {
  char tmpl[] = "/tmp/flespi-config-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  const std::string lf = write("lf", "s3cr3t\n");
  const std::string crlf = write("crlf", "s3cr3t\r\n");
  const std::string twoLines = write("two", "s3cr3t\n\n");
  const std::string bare = write("bare", " s3cr3t ");
  const std::string empty = write("empty", "");
  const std::string huge = write("huge", std::string(70000, 'x'));
  using plataforma::TlsMode;
  struct Case {
    std::string mode, ca, pass, passFile;  // "" is unset
    TlsMode tls;
    std::string password;
    std::string invalida;  // "" when the role can connect
  };
  const Case cases[] = {
      {"", "", "pw", "", TlsMode::Disabled, "pw", ""},
      {"disabled", "", "", "", TlsMode::Disabled, "", ""},
      {"required", "", "", "", TlsMode::Required, "", ""},
      {"REQUIRED", "", "", "", TlsMode::Required, "", ""},
      {"verify-ca", "/etc/ca.pem", "", "", TlsMode::VerifyCa, "", ""},
      {"Verify-Identity", "", "", "", TlsMode::VerifyIdentity, "", ""},
      {"preferred", "", "", "", TlsMode::Disabled, "",
       "TESTTLS_DB_SSL_MODE inválido: \"preferred\" (disabled, required, verify-ca o verify-identity)"},
      {"verify_ca", "", "", "", TlsMode::Disabled, "",
       "TESTTLS_DB_SSL_MODE inválido: \"verify_ca\" (disabled, required, verify-ca o verify-identity)"},
      {"", "/etc/ca.pem", "", "", TlsMode::Disabled, "",
       "TESTTLS_DB_SSL_CA pide TESTTLS_DB_SSL_MODE required, verify-ca o verify-identity"},
      {"", "", "", lf, TlsMode::Disabled, "s3cr3t", ""},
      {"", "", "", crlf, TlsMode::Disabled, "s3cr3t", ""},
      {"", "", "", twoLines, TlsMode::Disabled, "s3cr3t\n", ""},
      {"", "", "", bare, TlsMode::Disabled, " s3cr3t ", ""},
      {"", "", "", empty, TlsMode::Disabled, "", ""},
      {"", "", "pw", lf, TlsMode::Disabled, "pw", "TESTTLS_DB_PASS y TESTTLS_DB_PASS_FILE no pueden usarse a la vez"},
      {"", "", "", dir + "/missing", TlsMode::Disabled, "",
       "no se pudo leer TESTTLS_DB_PASS_FILE: " + dir + "/missing: No such file or directory"},
      {"", "", "", dir, TlsMode::Disabled, "", "no se pudo leer TESTTLS_DB_PASS_FILE: " + dir + ": Is a directory"},
      {"", "", "", huge, TlsMode::Disabled, "",
       "no se pudo leer TESTTLS_DB_PASS_FILE: " + huge + ": más de 65536 bytes, no es un archivo de contraseña"},
      {"tls", "", "", dir + "/missing", TlsMode::Disabled, "",
       "no se pudo leer TESTTLS_DB_PASS_FILE: " + dir + "/missing: No such file or directory; "
       "TESTTLS_DB_SSL_MODE inválido: \"tls\" (disabled, required, verify-ca o verify-identity)"},
  };
  auto set = [](const char* name, const std::string& value) {
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  };
  for (const auto& c : cases) {
    const std::string what = "mode \"" + c.mode + "\" ca \"" + c.ca + "\" file \"" + c.passFile + "\"";
    set("TESTTLS_DB_SSL_MODE", c.mode);
    set("TESTTLS_DB_SSL_CA", c.ca);
    set("TESTTLS_DB_PASS", c.pass);
    set("TESTTLS_DB_PASS_FILE", c.passFile);
    const auto cfg = servicio::getDBConfigFromEnv("TESTTLS");
    EXPECT_EQ(cfg.Invalida, c.invalida) << what;
    EXPECT_EQ(cfg.Tls, c.tls) << what;
    EXPECT_EQ(cfg.Password, c.password) << what;
    EXPECT_EQ(cfg.TlsCa, c.ca) << what;
    const auto settings = servicio::ajustesConexion(cfg);
    EXPECT_EQ(settings.tlsMode, c.tls) << what;
    EXPECT_EQ(settings.tlsCa, c.ca) << what;
    EXPECT_EQ(settings.password, c.password) << what;
  }
  for (const char* name : {"TESTTLS_DB_SSL_MODE", "TESTTLS_DB_SSL_CA", "TESTTLS_DB_PASS", "TESTTLS_DB_PASS_FILE"}) {
    unsetenv(name);
  }
  std::filesystem::remove_all(dir);
}

// A role that cannot be connected as configured fails every attempt with the reason, before any connection.
TEST(Configuracion, InvalidRoleFailsItsConnectionWithTheReason) {
  servicio::DBConfig cfg;
  cfg.Invalida = "X_DB_SSL_MODE inválido: \"tls\" (disabled, required, verify-ca o verify-identity)";
  std::vector<bool> health;
  auto db = servicio::getDBConnection(cfg, [&](bool reached) { health.push_back(reached); });
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message, cfg.Invalida);
  EXPECT_EQ(health, std::vector<bool>{false});
}

TEST(Configuracion, MetricsAddressIsEveryAddressOrOneNumericAddress) {
  // IPv6 only where the HTTP library has it (Debian 12's CivetWeb has not).
  const bool v6 = plataforma::HttpServerHasIPv6();
  struct Case {
    const char* value;  // nullptr: unset
    bool valid;
  } cases[] = {
      {nullptr, true},      {"", true},           {"127.0.0.1", true},   {"0.0.0.0", true},
      {"::1", v6},          {"::", v6},           {"fd00::2", v6},       {"10.1.2.3", true},
      {"localhost", false}, {"[::1]", false},     {"127.0.0.1:9", false}, {"127.0.0.1,8081", false},
      {" 127.0.0.1", false}, {"256.0.0.1", false}, {"fe80::1%lo", false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("METRICS_ADDRESS", c.value, 1);
    } else {
      unsetenv("METRICS_ADDRESS");
    }
    auto got = servicio::metricsAddressFromEnv();
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(got.has_value(), c.valid) << shown;
    if (got) {
      EXPECT_EQ(*got, c.value ? c.value : "") << shown;
    } else {
      EXPECT_EQ(got.error().message,
                fmt::format("METRICS_ADDRESS inválida: \"{}\" (una dirección {} numérica, o vacía para todas)", c.value,
                            v6 ? "IPv4 o IPv6" : "IPv4"));
    }
  }
  unsetenv("METRICS_ADDRESS");
}

// The queue's suffix reaches every statement on the queue unquoted: anything but letters, digits and "_"
// gets one line, and the name is still used as written.
TEST(Configuracion, QueueSuffixBeyondLettersDigitsAndUnderscoreGetsOneLine) {
  struct Case {
    const char* sufijo;
    bool linea;
  } cases[] = {
      {"", false},          {"1", false},     {"7", false},           {"flota_Norte_2", false},
      {"1 WHERE 1=0 UNION SELECT 1 -- ", true}, {"1;", true},  {"flota-2", true}, {"1`", true},
      {"ñandú", true},      {"1.2", true},    {"\n", true},
  };
  for (const auto& c : cases) {
    const auto problema = servicio::ProblemaDelSufijoDeCola(c.sufijo);
    EXPECT_EQ(problema.has_value(), c.linea) << c.sufijo;
    if (problema) {
      EXPECT_TRUE(problema->starts_with("SRC_DB_NAME_TABLE_PORT \"")) << *problema;
      EXPECT_NE(problema->find("tiene caracteres que no son letras, dígitos ni \"_\""), std::string::npos) << *problema;
    }
    setenv("SRC_DB_NAME_TABLE_PORT", c.sufijo, 1);
    EXPECT_EQ(servicio::queueTableFromEnv(), std::string("flespi_") + (*c.sufijo ? c.sufijo : "1")) << "used as written";
  }
  EXPECT_EQ(*servicio::ProblemaDelSufijoDeCola("1 WHERE 1=0"),
            "SRC_DB_NAME_TABLE_PORT \"1 WHERE 1=0\" tiene caracteres que no son letras, dígitos ni \"_\": el SQL nombra "
            "la cola tal cual, flespi_1 WHERE 1=0, sin comillas");
  unsetenv("SRC_DB_NAME_TABLE_PORT");
}

// A password file that the group or others may read is still used, with one line; one that is not a
// regular file (a FIFO would hold start-up) is refused at once.
TEST(Configuracion, PasswordFileReadableByOthersIsUsedWithOneLineAndAFifoIsRefused) {
  char tmpl[] = "/tmp/flespi-config-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    mode_t modo;  // 0: the FIFO
    std::string clave;
    std::vector<std::string> problemas;
  };
  const std::string archivo = dir + "/pass";
  const Case cases[] = {
      {0600, "s3cr3t", {}},
      {0400, "s3cr3t", {}},
      {0640, "s3cr3t",
       {"TESTPF_DB_PASS_FILE " + archivo + ": el grupo u otros usuarios pueden leer la contraseña (modo 0640); se usa "
        "igual, pero déjela solo para su dueño (chmod 600)"}},
      {0604, "s3cr3t",
       {"TESTPF_DB_PASS_FILE " + archivo + ": el grupo u otros usuarios pueden leer la contraseña (modo 0604); se usa "
        "igual, pero déjela solo para su dueño (chmod 600)"}},
      {0, "", {"no se pudo leer TESTPF_DB_PASS_FILE: " + fifo + ": not a regular file (a FIFO)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:04o}", c.modo));
    if (c.modo != 0) {
      std::ofstream(archivo) << "s3cr3t\n";
      ASSERT_EQ(::chmod(archivo.c_str(), c.modo), 0);
    }
    setenv("TESTPF_DB_PASS_FILE", (c.modo == 0 ? fifo : archivo).c_str(), 1);
    const auto inicio = std::chrono::steady_clock::now();
    servicio::DBConfig cfg = servicio::getDBConfigFromEnv("TESTPF");
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(2));
    EXPECT_EQ(cfg.Password, c.clave);
    cfg.Host = "db";
    cfg.User = "u";
    cfg.Database = "d";
    EXPECT_EQ(servicio::ProblemasDeConfiguracion({cfg}, {}), c.problemas);
  }
  unsetenv("TESTPF_DB_PASS_FILE");
  std::filesystem::remove_all(dir);
}

// The start-up line names where each role goes, as the client goes there; with no host it says so.
TEST(Configuracion, StartUpLineNamesEachServerOrSaysNoHostIsSet) {
  struct Case {
    std::string host, port;
    std::string direccion, inicio;
  } cases[] = {
      {"db1", "3307", "db1:3307", "db1:3307"},
      {"db1", "", "db1:3306", "db1:3306"},
      {"db1", "0", "db1:3306", "db1:3306"},
      {"db1", "33o8", "db1:33o8", "db1:33o8"},
      {"", "", "127.0.0.1:3306", "sin host definido (se usa 127.0.0.1:3306)"},
      {"", "3310", "127.0.0.1:3310", "sin host definido (se usa 127.0.0.1:3310)"},
  };
  for (const auto& c : cases) {
    servicio::DBConfig cfg{.Prefijo = "SRC", .Host = c.host, .Port = c.port};
    EXPECT_EQ(servicio::DireccionDelCliente(cfg), c.direccion) << c.host << ":" << c.port;
    EXPECT_EQ(servicio::ServidorParaElInicio(cfg), c.inicio) << c.host << ":" << c.port;
  }
}

// A connection refused at its address names that address and the variables to check, and keeps the
// client's error number for whoever asks the table about it.
TEST(Configuracion, RefusedConnectionNamesTheAddressAndTheVariablesToCheck) {
  servicio::DBConfig cfg{.Prefijo = "DST", .Host = "127.0.0.1", .Port = "1", .User = "u", .Password = "Sup3r",
                         .Database = "d"};
  cfg.Plazos.conectar = std::chrono::seconds(5);
  auto db = servicio::getDBConnection(cfg);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().code == 2002 || db.error().code == 2003) << db.error().code;
  EXPECT_TRUE(db.error().message.ends_with("; revise DST_DB_HOST y DST_DB_PORT (127.0.0.1:1)")) << db.error().message;
  // An address the client cannot use names only the variable, whose text the client's error quotes.
  cfg.Port = "33o8";
  auto mal = servicio::getDBConnection(cfg);
  ASSERT_FALSE(mal.has_value());
  EXPECT_EQ(mal.error().message, "invalid port \"33o8\"; revise DST_DB_PORT");
}

TEST(ValoresDerivados, AgeIgnitionAndGpsTime) {
  const int64_t now = 1700003600;
  modelos::FlespiData d;
  d.VehicleMileage = 1234.5;
  struct Case {
    int64_t ts;
    double edad;
    int64_t gps;
  } cases[] = {
      {1700000000, 1.0, 1700000000 - 10800},
      {now + 3600, -1.0, now + 3600 - 10800},  // an hour in the future
      {0, 0.0, -10800},                        // absent: three hours before the epoch
      {-5, 0.0, -10805},
      {INT64_MIN, 0.0, INT64_MIN},             // cannot move back: stays out of range
  };
  for (const auto& c : cases) {
    d.PositionTimestamp = c.ts;
    auto v = servicio::DerivarValores(d, now);
    EXPECT_DOUBLE_EQ(v.edadHoras, c.edad) << c.ts;
    EXPECT_EQ(v.fechaGPS.unixSeconds, c.gps) << c.ts;
    EXPECT_DOUBLE_EQ(v.mileage, 1234.5);
  }
}

TEST(ValoresDerivados, IgnitionIsSiOnlyForTheBooleanTrue) {
  using K = modelos::JsonValue::Kind;
  modelos::JsonValue one{K::Number};
  one.number = 1;
  modelos::JsonValue text{K::Text};
  text.text = "true";
  modelos::JsonValue yes{K::Bool};
  yes.boolean = true;
  modelos::JsonValue no{K::Bool};
  struct Case {
    modelos::JsonValue v;
    const char* want;
  } cases[] = {{yes, "SI"}, {no, "NO"}, {one, "NO"}, {text, "NO"}, {modelos::JsonValue{}, "NO"},
               {modelos::JsonValue{K::Object}, "NO"}, {modelos::JsonValue{K::Array}, "NO"}};
  for (const auto& c : cases) {
    modelos::FlespiData d;
    d.EngineIgnitionStatus = c.v;
    EXPECT_EQ(servicio::DerivarValores(d, 0).ignicion, c.want);
  }
}

TEST(ValoresDerivados, AlertTextsUseSixDecimalsAndLocalTime) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{-33.4569, "-33.456900"}, {-0.0, "-0.000000"}, {0.0000015, "0.000002"}, {-70.12345649, "-70.123456"}};
  for (const auto& c : cases) EXPECT_EQ(servicio::Coordenada(c.v), c.want);

  setenv("TZ", "America/Santiago", 1);
  tzset();
  // 2023-11-14 19:13:20 UTC is 16:13:20 in Santiago (summer time, UTC-3).
  EXPECT_EQ(servicio::FechaLocal(plataforma::TimeValue::FromUnix(1700000000 - 10800)), "2023-11-14 16:13:20");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(servicio::FechaLocal(plataforma::TimeValue::FromUnix(-10800)), "1969-12-31 21:00:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace

namespace {

// The pipeline's settings as read with these variables set (nullptr: unset); all unset again afterwards.
servicio::AjustesPipeline ajustesCon(std::initializer_list<std::pair<const char*, const char*>> variables) {
  for (const auto& [nombre, valor] : variables) {
    if (valor) {
      setenv(nombre, valor, 1);
    } else {
      unsetenv(nombre);
    }
  }
  servicio::AjustesPipeline a = servicio::ajustesPipelineFromEnv();
  for (const auto& [nombre, valor] : variables) unsetenv(nombre);
  return a;
}

TEST(Configuracion, FutureFixToleranceIsWholeSecondsUpToAYear) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;  // seconds; nothing: refused, the default is used
  } cases[] = {
      {"600", 600},       {"0", 0},       {"31536000", 31536000}, {"31536001", std::nullopt},
      {"-1", std::nullopt}, {"10m", std::nullopt}, {" 600", std::nullopt}, {"600 ", std::nullopt},
      {"1.5", std::nullopt}, {"", std::nullopt},   {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = servicio::parseFutureFixTolerance(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(got->count(), *c.want) << c.text;
    }
  }
}

TEST(Configuracion, PipelineSettingsAreReadOnceWithTheirDefaults) {
  struct Case {
    const char* workers;    // nullptr: unset
    const char* tolerance;  // nullptr: unset
    size_t wantWorkers;
    int64_t wantTolerance;
  } cases[] = {
      {nullptr, nullptr, 8, 600},
      {"4", "120", 4, 120},
      {"", "", 8, 600},
      {"zero", "soon", 8, 600},  // each logged and replaced by its default
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    const auto a = ajustesCon({{"DEVICE_WORKERS", c.workers}, {"FUTURE_FIX_TOLERANCE", c.tolerance}});
    EXPECT_EQ(a.deviceWorkers, c.wantWorkers) << (c.workers ? c.workers : "(unset)");
    EXPECT_EQ(log.Contains(fmt::format("Configuración: DEVICE_WORKERS inválido: \"{}\" (se usa 8)",
                                       c.workers ? c.workers : "")),
              c.wantWorkers == 8 && c.workers && *c.workers);
    for (const auto& l : log.Lines()) EXPECT_TRUE(l.starts_with("Configuración: ")) << l;
    const std::string linea = fmt::format("Configuración: FUTURE_FIX_TOLERANCE inválido: \"{}\" (se usa 600)",
                                          c.tolerance ? c.tolerance : "");
    EXPECT_EQ(log.Contains(linea), c.wantTolerance == 600 && c.tolerance && *c.tolerance) << linea;
    EXPECT_EQ(a.futureFixTolerance.count(), c.wantTolerance) << (c.tolerance ? c.tolerance : "(unset)");
  }
}

// A value out of its range or not a whole number is logged with the range, and the default is used.
TEST(Configuracion, WriteSessionsAndTheirShareAreReadWithinTheirRanges) {
  struct Case {
    const char* sesiones;     // nullptr: unset
    const char* dispositivos;  // nullptr: unset
    size_t wantSesiones, wantDispositivos;
    std::vector<std::string> lineas;
  } cases[] = {
      {nullptr, nullptr, 2, 32, {}},
      {"1", "1", 1, 1, {}},
      {"8", "100", 8, 100, {}},
      {"0", "101", 2, 32,
       {R"(Configuración: WRITE_SESSIONS inválido: "0" (de 1 a 8; se usa 2))",
        R"(Configuración: WRITE_SESSION_DEVICES inválido: "101" (de 1 a 100; se usa 32))"}},
      {"9", " 4", 2, 32,
       {R"(Configuración: WRITE_SESSIONS inválido: "9" (de 1 a 8; se usa 2))",
        R"(Configuración: WRITE_SESSION_DEVICES inválido: " 4" (de 1 a 100; se usa 32))"}},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    const auto a = ajustesCon({{"WRITE_SESSIONS", c.sesiones}, {"WRITE_SESSION_DEVICES", c.dispositivos}});
    EXPECT_EQ(a.writeSessions, c.wantSesiones) << (c.sesiones ? c.sesiones : "(unset)");
    EXPECT_EQ(a.writeSessionDevices, c.wantDispositivos) << (c.dispositivos ? c.dispositivos : "(unset)");
    EXPECT_EQ(log.Lines(), c.lineas);
  }
}

}  // namespace
