// Settings from the environment and the values the pipeline derives from a record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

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
    if (c.workers) setenv("DEVICE_WORKERS", c.workers, 1); else unsetenv("DEVICE_WORKERS");
    if (c.tolerance) setenv("FUTURE_FIX_TOLERANCE", c.tolerance, 1); else unsetenv("FUTURE_FIX_TOLERANCE");
    testsupport::LogCapture log;
    const servicio::AjustesPipeline a = servicio::ajustesPipelineFromEnv();
    EXPECT_EQ(a.deviceWorkers, c.wantWorkers) << (c.workers ? c.workers : "(unset)");
    const std::string linea = fmt::format("FUTURE_FIX_TOLERANCE inválido: \"{}\" (se usa 600)",
                                          c.tolerance ? c.tolerance : "");
    EXPECT_EQ(log.Contains(linea), c.wantTolerance == 600 && c.tolerance && *c.tolerance) << linea;
    EXPECT_EQ(a.futureFixTolerance.count(), c.wantTolerance) << (c.tolerance ? c.tolerance : "(unset)");
  }
  unsetenv("DEVICE_WORKERS");
  unsetenv("FUTURE_FIX_TOLERANCE");
}

}  // namespace
