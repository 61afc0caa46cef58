// GPS times. The fleet database keeps every GPS date as a wall-clock time of UTC-3, the fleets' own offset
// with no daylight-saving change: a message's position time (seconds since the Unix epoch, UTC) is moved
// back by exactly three hours, once, wherever a GPS date is stored or shown.
#pragma once

#include <cstdint>

namespace modelos {

inline constexpr int64_t kDesfaseGPS = 10800;

// The GPS time of a position time, in seconds since the epoch. A position time too close to the lower end
// of the range to move back gives INT64_MIN, which no time value can hold, so writing it fails instead of
// wrapping around.
constexpr int64_t SegundosGPS(int64_t positionTimestamp) {
  int64_t gps = 0;
  if (__builtin_sub_overflow(positionTimestamp, kDesfaseGPS, &gps)) return INT64_MIN;
  return gps;
}

// A message without a position time (absent, 0 or negative) has a GPS time at or before this one: it
// carries no fix to compare with another.
inline constexpr int64_t kSinHoraDePosicionGPS = SegundosGPS(0);

}  // namespace modelos
