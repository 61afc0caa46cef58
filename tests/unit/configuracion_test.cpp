// Settings from the environment and the values the pipeline derives from a record.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "servicio/configuracion.hpp"
#include "servicio/pipeline.hpp"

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
