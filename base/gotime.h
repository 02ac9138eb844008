// Times and durations written and read as Go's time package does:
// RFC 3339 instants and Duration strings such as "1m30s".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvi::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// An instant to the nanosecond over every year RFC 3339 can write (0000 to
// 9999, and a little beyond through offsets), as Go's time.Time holds them;
// a TimePoint counts nanoseconds in 64 bits and ends near 1678 and 2262.
struct Time {
  std::int64_t unixSeconds = 0;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;        // 0 to 999999999, after unixSeconds

  static Time fromTimePoint(TimePoint t);
  // The same instant as a TimePoint; nullopt when it lies outside one's range.
  std::optional<TimePoint> timePoint() const;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// "2006-01-02T15:04:05Z" in UTC, whole seconds (fraction truncated).
std::string formatRFC3339(TimePoint t);
std::string formatRFC3339(Time t);
// "2006-01-02T15:04:05.999999999Z" in UTC; trailing zeros of the fraction
// are dropped, and the '.' too when the fraction is zero.
std::string formatRFC3339Nano(TimePoint t);
std::string formatRFC3339Nano(Time t);
// time.Parse(time.RFC3339, s): a fraction and a "Z" or "+hh:mm" offset
// are accepted; errors read as Go's, e.g.
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
// Years a TimePoint cannot reach fail with ": year out of range"; use
// parseRFC3339Time for those.
Result<TimePoint> parseRFC3339(std::string_view s);
// The same over the whole range of Time: every year from 0000 to 9999.
Result<Time> parseRFC3339Time(std::string_view s);

// Duration.String: "1h2m3.5s", "1.5ms", "0s".
std::string formatDuration(Duration d);
// time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs ms s m h.
Result<Duration> parseDuration(std::string_view s);

}  // namespace corvi::base
