/*
 * Converts between RFC 3339 text and an instant paired with its offset. Parsing keeps the UTC
 * instant and reads the offset back from the last six characters. Printing moves the instant by
 * that offset, formats it as if it were UTC, then swaps the "Z" for the numeric zone. The JSON
 * decoder goes through the same parser.
 */
#include "base/jsontime.h"

#include <cstdio>
#include <cstdlib>

namespace corvi::base {

namespace {

// Needs text ending in "Z". For -19800 the sign is taken apart from the size: 330 minutes, so
// "-05:30". Seconds below a whole minute are dropped.
std::string withOffset(std::string utcText, int offsetSeconds) {
  if (offsetSeconds == 0) return utcText;
  int minutes = std::abs(offsetSeconds) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  utcText.pop_back();  // the "Z"
  return utcText + zone;
}

// The result is a wall-clock reading, not a real instant: 08:00Z at offset 7200 becomes 10:00,
// right only once "+02:00" is attached.
Time shifted(const OffsetTime& t) { return Time{t.instant.unixSeconds + t.offsetSeconds, t.instant.nanos}; }

}  // namespace

std::string OffsetTime::formatRFC3339() const {
  return withOffset(base::formatRFC3339(shifted(*this)), offsetSeconds);
}

std::string OffsetTime::formatRFC3339Nano() const {
  return withOffset(base::formatRFC3339Nano(shifted(*this)), offsetSeconds);
}

Result<OffsetTime> parseOffsetTime(std::string_view s) {
  auto instant = parseRFC3339Time(s);
  if (!instant.ok()) return instant.err();
  OffsetTime out{*instant, 0};
  // The parser accepted the text, so it ends in "Z" or in "+hh:mm" / "-hh:mm".
  if (s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-')) {
    int hours = (s[s.size() - 5] - '0') * 10 + (s[s.size() - 4] - '0');
    int minutes = (s[s.size() - 2] - '0') * 10 + (s[s.size() - 1] - '0');
    out.offsetSeconds = (hours * 3600 + minutes * 60) * (s[s.size() - 6] == '-' ? -1 : 1);
  }
  return out;
}

namespace json::detail {

Error decodeOffsetTime(Reader& r, OffsetTime& out, DecodeContext& ctx) {
  char c = r.peek();
  if (c == 'n') {  // null leaves a time as it was, as Go's UnmarshalJSON does
    r.null();
    return Error();
  }
  if (c != '"') {
    r.skip();
    return newError("Time.UnmarshalJSON: input is not a JSON string");
  }
  std::string text;
  if (Error err = decodeString(r, text, ctx)) return err;
  // Parsed aside first, so text that fails to parse leaves `out` as it was.
  auto parsed = parseOffsetTime(text);
  if (!parsed.ok()) return parsed.err();
  out = *parsed;
  return Error();
}

}  // namespace json::detail
}  // namespace corvi::base
