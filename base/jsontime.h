// Go's time.Time as a member of a JSON record: RFC 3339 text that keeps the
// offset it was written with, so a printer can show the server's own local
// time. The zero value is Go's zero time (0001-01-01T00:00:00Z).
#pragma once

#include <string>
#include <string_view>

#include "base/gotime.h"
#include "base/json.h"

namespace corvi::base {

struct OffsetTime {
  Time instant{-62135596800, 0};  // 0001-01-01T00:00:00Z
  int offsetSeconds = 0;          // east of UTC

  // "2006-01-02T15:04:05+02:00" (or "Z" at offset zero), whole seconds.
  std::string formatRFC3339() const;
  // The same with the fraction, trailing zeros dropped (Go's RFC3339Nano).
  std::string formatRFC3339Nano() const;
  bool isZero() const { return instant == OffsetTime{}.instant; }
  friend bool operator==(const OffsetTime&, const OffsetTime&) = default;
};

// time.Parse(time.RFC3339, s), keeping the offset.
Result<OffsetTime> parseOffsetTime(std::string_view s);

namespace json::detail {

Error decodeOffsetTime(Reader& r, OffsetTime& out, DecodeContext& ctx);

template <>
struct Codec<OffsetTime> {
  static std::string name() { return "time.Time"; }
  static bool empty(const OffsetTime&) { return false; }  // a struct is never empty to Go
  static void encode(Encoder& e, const OffsetTime& v) { e.string(v.formatRFC3339Nano()); }
  static Error decode(Reader& r, OffsetTime& out, DecodeContext& ctx) { return decodeOffsetTime(r, out, ctx); }
};

}  // namespace json::detail
}  // namespace corvi::base
