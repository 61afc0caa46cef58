// How a time value travels as a statement parameter: UTC text, never the client's own time structure,
// so that what the server stores does not depend on the connection's zone.
#include "plataforma/value.hpp"

#include <fmt/format.h>

namespace plataforma {

namespace {
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Result<std::string> RenderTimeUTC(const TimeValue& t) {
  if (t.zero) return std::string("0000-00-00");
  // Beyond these bounds the year is out of range anyway; checking first keeps the arithmetic in range.
  constexpr int64_t kMaxAbsSeconds = int64_t{400} * 366 * 86400 * 100;
  if (t.unixSeconds > kMaxAbsSeconds || t.unixSeconds < -kMaxAbsSeconds) {
    return Fail("time value out of range: year is not in the range [1, 9999]");
  }
  const int64_t days = FloorDiv(t.unixSeconds, 86400);
  const int64_t secOfDay = t.unixSeconds - days * 86400;
  const CivilDate date = CivilFromDays(days);
  if (date.year < 1 || date.year > 9999) {
    return Fail(fmt::format("time value out of range: year {} is not in the range [1, 9999]", date.year));
  }
  const int nanos = t.nanos;
  if (secOfDay == 0 && nanos == 0) {
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day,
                                secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  return out;
}

}  // namespace plataforma
