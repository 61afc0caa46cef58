// How time values are rendered as statement parameters.
#include <gtest/gtest.h>

#include "plataforma/value.hpp"

using plataforma::RenderTimeUTC;
using plataforma::TimeValue;

// The fraction loses its trailing zeros, so 1000 ns, .000001000, becomes .000001. The bare date
// needs both midnight and zero nanoseconds: day 3 plus 1 ns keeps its full time. Zero() is a value
// apart from FromUnix(0) and from year 1, with its own all-zero text.
TEST(TimeValueRendering, RendersUtcTextWithTrimmedFractionAndBareMidnight) {
  struct Case {
    TimeValue t;
    const char* want;
  } cases[] = {
      {TimeValue::FromUnix(1700000000), "2023-11-14 22:13:20"},
      {TimeValue::FromUnix(1700000000, 500000000), "2023-11-14 22:13:20.5"},
      {TimeValue::FromUnix(1700000000, 123456789), "2023-11-14 22:13:20.123456789"},
      {TimeValue::FromUnix(1700000000, 1000), "2023-11-14 22:13:20.000001"},
      {TimeValue::FromUnix(0), "1970-01-01"},                      // exactly UTC midnight: the date alone
      {TimeValue::FromUnix(86400 * 3, 1), "1970-01-04 00:00:00.000000001"},
      {TimeValue::FromUnix(-10800), "1969-12-31 21:00:00"},        // position time 0 moved back 3 hours
      {TimeValue::FromUnix(-62135596800), "0001-01-01"},           // first instant of year 1
      {TimeValue::FromUnix(253402300799), "9999-12-31 23:59:59"},  // last second of year 9999
      {TimeValue::Zero(), "0000-00-00"},
  };
  for (const auto& c : cases) {
    auto got = RenderTimeUTC(c.t);
    // Fatal, because the next line dereferences the result, which holds no text after an error.
    ASSERT_TRUE(got.has_value()) << c.want << ": " << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TimeValueRendering, YearOutsideOneTo9999FailsTheStatement) {
  // The first two lie one second beyond the limits rendered above, -62135596800 and 253402300799;
  // the INT64 extremes must fail too, not wrap into a valid year.
  const TimeValue outOfRange[] = {
      TimeValue::FromUnix(-62135596801),  // 0000-12-31 23:59:59
      TimeValue::FromUnix(253402300800),  // 10000-01-01
      TimeValue::FromUnix(INT64_MAX),
      TimeValue::FromUnix(INT64_MIN),
  };
  for (const auto& t : outOfRange) {
    auto got = RenderTimeUTC(t);
    // The streamed text is evaluated only when the expectation fails, so *got is read only when it
    // holds a value.
    EXPECT_FALSE(got.has_value()) << t.unixSeconds << " rendered as " << *got;
  }
}
