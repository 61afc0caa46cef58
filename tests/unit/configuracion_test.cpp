// Settings from the environment and the values the pipeline derives from a record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "servicio/configuracion.hpp"
#include "servicio/pipeline.hpp"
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
  EXPECT_EQ(cfg.Host, " db.local ");
  EXPECT_EQ(cfg.Port, "3306");
  EXPECT_EQ(cfg.User, "user");
  EXPECT_EQ(cfg.Password, "p@ss:word/");
  EXPECT_EQ(cfg.Database, "");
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
    if (got && c.want) EXPECT_EQ(got->count(), *c.want) << c.text;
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
       {R"(DB_CONNECT_TIMEOUT inválido: "0" (se usa 10))", R"(DB_READ_TIMEOUT inválido: "dos" (se usa 120))",
        R"(DB_WRITE_TIMEOUT inválido: "7200" (se usa 120))"}},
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
