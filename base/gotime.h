// Times and durations written and read as Go's time package does:
// RFC 3339 instants and Duration strings such as "1m30s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvi::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z" in UTC, whole seconds (fraction truncated).
std::string formatRFC3339(TimePoint t);
// "2006-01-02T15:04:05.999999999Z" in UTC; trailing zeros of the fraction
// are dropped, and the '.' too when the fraction is zero.
std::string formatRFC3339Nano(TimePoint t);
// time.Parse(time.RFC3339, s): a fraction and a "Z" or "+hh:mm" offset
// are accepted; errors read as Go's, e.g.
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<TimePoint> parseRFC3339(std::string_view s);

// Duration.String: "1h2m3.5s", "1.5ms", "0s".
std::string formatDuration(Duration d);
// time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs ms s m h.
Result<Duration> parseDuration(std::string_view s);

}  // namespace corvi::base
