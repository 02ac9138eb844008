/*
 * Turns RFC 3339 text into instants and back, and durations into strings such as "1m30s" and back.
 * Parsing moves a view along the input field by field, builds a Time in UTC seconds, and for a
 * TimePoint narrows that at the end with a range check. Formatting runs the other way: a TimePoint
 * is widened to a Time first, then split into calendar fields. The duration code works on unsigned
 * magnitudes and applies the sign last, so the most negative count needs no special case. Nothing
 * mutable is shared, and bad input comes back as an Error that quotes it.
 */
#include "base/gotime.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

namespace corvi::base {
namespace {

using namespace std::chrono;

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// The time package's own quoting: bytes outside printable ASCII as \xHH.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed, so without this cast byte 0xff would be negative and index kHex
    // out of bounds.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

constexpr std::int64_t kSecondsPerDay = 86400;

// Floor division, so instants before 1970 fall on the right day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The floored day leaves secondOfDay within 0 to 86399 for negative instants too: second -1 is day
// -1, second 86399, printed as 1969-12-31T23:59:59.
std::string formatUTC(Time t, bool nano) {
  const std::int64_t dayNumber = floorDiv(t.unixSeconds, kSecondsPerDay);
  const std::int64_t secondOfDay = t.unixSeconds - dayNumber * kSecondsPerDay;
  year_month_day ymd{sys_days{days{dayNumber}}};
  int year = static_cast<int>(ymd.year());
  char buf[64];
  // Go writes at least four digits after the sign: "-0001", "0042", "10000".
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02uT%02d:%02d:%02d", year < 0 ? "-" : "", year < 0 ? -year : year,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60));
  std::string out = buf;
  // With nanos nonzero the trimming loop must meet a nonzero digit before it reaches the '.'.
  // 120000000 prints as ".120000000" and is cut to ".12".
  if (nano && t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

// An index past the end counts as "not a digit", so callers may probe ahead without checking the
// size first.
bool isDigit(std::string_view s, std::size_t i) { return i < s.size() && '0' <= s[i] && s[i] <= '9'; }

// month must be 1 to 12, as it indexes the table; parseLayout rejects other months before it gets
// here. Year 0 is a leap year by this rule, 1900 is not, 2000 is.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (month == 2 && leap) return 29;
  return kDays[month - 1];
}

// valueElem is the input from the field that failed up to the end, not just the bad character.
Error parseError(std::string_view value, std::string_view layoutElem, std::string_view valueElem) {
  return newError("parsing time " + timeQuote(value) + " as " + timeQuote(kRFC3339Layout) +
                  ": cannot parse " + timeQuote(valueElem) + " as " + timeQuote(layoutElem));
}

// The message follows the quoted value directly, so it has to bring its own ": ".
Error parseErrorMessage(std::string_view value, std::string_view message) {
  return newError("parsing time " + timeQuote(value) + std::string(message));
}

// Go's getnum: one or two digits; `fixed` requires two.
std::optional<int> getnum(std::string_view& s, bool fixed) {
  // A failed call leaves s untouched; a successful one removes exactly the digits it used. A third
  // digit stays in s and fails the caller's next literal check.
  if (!isDigit(s, 0)) return std::nullopt;
  if (!isDigit(s, 1)) {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// Nanoseconds from ".ddd" (or ",ddd") of n bytes; digits past nine are dropped.
std::int64_t parseNanos(std::string_view s, std::size_t n) {
  // n counts the separator, so 10 means nine digits. For ".25" n is 3: the first loop gives 25,
  // the second multiplies by ten seven times and gives 250000000.
  if (n > 10) n = 10;
  std::int64_t ns = 0;
  for (std::size_t i = 1; i < n; ++i) ns = ns * 10 + (s[i] - '0');
  for (std::size_t i = n; i < 10; ++i) ns *= 10;
  return ns;
}

// Expects fields already checked by the caller. The offset is subtracted because local time is UTC
// plus offset: 15:04:05+07:00 becomes 08:04:05 UTC.
Time makeTime(int year, int month, int day, int hour, int min, int sec, std::int64_t nsec, int offsetSeconds) {
  sys_days d{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
             std::chrono::day{static_cast<unsigned>(day)}};
  // The day count is widened before the multiplication, since seconds up to year 9999 run past 253
  // billion and would overflow 32 bits.
  std::int64_t secs = static_cast<std::int64_t>(d.time_since_epoch().count()) * kSecondsPerDay +
                      hour * 3600 + min * 60 + sec - offsetSeconds;
  return Time{secs, static_cast<std::int32_t>(nsec)};
}

// The general layout walk of time.Parse for RFC 3339; it gives Go's error
// texts and accepts what Go's layout parser accepts (a one-digit hour,
// a ',' before the fraction).
Result<Time> parseLayout(std::string_view value) {
  std::string_view v = value;
  // Consumes the character only on a match, so after a failure v still starts at the mismatch,
  // which is the text literalError quotes.
  auto expect = [&](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };
  auto literalError = [&](char c) { return parseError(value, std::string(1, c), v); };

  // year "2006"
  if (v.size() < 4 || !isDigit(v, 0)) return parseError(value, "2006", v);
  for (int i = 0; i < 4; ++i) {
    if (!isDigit(v, i)) return parseError(value, "2006", v);
  }
  // The four characters are known to be digits, so stoi cannot throw here.
  int year = std::stoi(std::string(v.substr(0, 4)));
  v.remove_prefix(4);
  if (!expect('-')) return literalError('-');

  std::string_view hold = v;
  auto month = getnum(v, true);
  if (!month) return parseError(value, "01", hold);
  if (*month <= 0 || *month > 12) return parseErrorMessage(value, ": month out of range");
  if (!expect('-')) return literalError('-');

  hold = v;
  auto day = getnum(v, true);
  if (!day) return parseError(value, "02", hold);
  if (!expect('T')) return literalError('T');

  hold = v;
  // The one field read with fixed off, so "1:04:05" gives hour 1.
  auto hour = getnum(v, false);
  if (!hour) return parseError(value, "15", hold);
  if (*hour >= 24) return parseErrorMessage(value, ": hour out of range");
  if (!expect(':')) return literalError(':');

  hold = v;
  auto min = getnum(v, true);
  if (!min) return parseError(value, "04", hold);
  if (*min >= 60) return parseErrorMessage(value, ": minute out of range");
  if (!expect(':')) return literalError(':');

  hold = v;
  auto sec = getnum(v, true);
  if (!sec) return parseError(value, "05", hold);
  if (*sec >= 60) return parseErrorMessage(value, ": second out of range");
  std::int64_t nsec = 0;
  // A separator with no digit behind it is left in v, and the zone step then rejects it: "05.Z"
  // fails as a bad "Z07:00".
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v, 1)) {
    std::size_t n = 2;
    while (isDigit(v, n)) ++n;
    nsec = parseNanos(v, n);
    v.remove_prefix(n);
  }

  int offset = 0;
  // Here hold matters most: v moves past all six bytes of the offset before its digits are
  // checked, and the error must still quote the zone from its sign on.
  hold = v;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    // The length test comes first so that v[3] and both substr calls stay inside the text.
    if (v.size() < 6 || v[3] != ':') return parseError(value, "Z07:00", hold);
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    char sign = v[0];
    v.remove_prefix(6);
    auto hr = getnum(hh, true);
    std::optional<int> mi;
    if (hr) mi = getnum(mm, true);
    // Go tolerates offsets of 24 hours or 60 minutes; a range error
    // takes precedence over a malformed field or sign.
    if (mi.value_or(0) > 60) {
      return parseErrorMessage(value, ": time zone offset minute out of range");
    }
    if (hr.value_or(0) > 24) return parseErrorMessage(value, ": time zone offset hour out of range");
    if (!hr || !mi || (sign != '+' && sign != '-')) return parseError(value, "Z07:00", hold);
    // "-01:30" gives (1 * 60 + 30) * 60 = 5400, negated to -5400, which makeTime turns into a
    // later UTC time.
    offset = (*hr * 60 + *mi) * 60;
    if (sign == '-') offset = -offset;
  }
  if (!v.empty()) return parseErrorMessage(value, ": extra text: " + timeQuote(v));
  // The day's limit needs both month and year, and testing it last means other errors win.
  // "2006-02-30" reads as a valid number and fails here because 30 > 28.
  if (*day < 1 || *day > daysIn(*month, year)) {
    return parseErrorMessage(value, ": day out of range");
  }
  return makeTime(year, *month, *day, *hour, *min, *sec, nsec, offset);
}

// Go's fmtFrac: the fraction of v/10^prec without trailing zeros.
std::string fracDigits(std::uint64_t& v, int prec) {
  // Digits are taken from v itself, which is left holding the integer part. With v = 1100 and prec
  // = 3 the two zeros are skipped, the result is ".1" and v ends as 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

Error invalidDuration(std::string_view orig) {
  return newError("time: invalid duration " + timeQuote(orig));
}

std::optional<std::uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro prefix has two code points that look alike, U+00B5 (micro sign) and U+03BC (Greek
  // mu); both are accepted.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return std::nullopt;
}

}  // namespace

Time Time::fromTimePoint(TimePoint t) {
  const std::int64_t ns = time_point_cast<nanoseconds>(t).time_since_epoch().count();
  // Quotient and remainder, not ns - secs * 10^9: in the clock's first
  // second that product lies below the 64-bit range.
  std::int64_t secs = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  // Division truncates toward zero, so -500 ms yields 0 and -500000000. Borrowing one second makes
  // it -1 and 500000000, which keeps nanos within its 0 to 999999999 range.
  if (rest < 0) {
    secs -= 1;
    rest += 1000000000;
  }
  return Time{secs, static_cast<std::int32_t>(rest)};
}

std::optional<TimePoint> Time::timePoint() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kBillion = 1000000000;
  // Whole seconds first, so no product below overflows.
  if (unixSeconds > kMax / kBillion || unixSeconds < kMin / kBillion - 1) return std::nullopt;
  std::int64_t ns = 0;
  if (unixSeconds < 0) {
    // Counted from the next second down, as the last negative second alone would not fit.
    const std::int64_t whole = (unixSeconds + 1) * kBillion;
    // Compared by subtraction so the test itself cannot overflow. For {-9223372037, 145224192}
    // both below and kMin - whole are -854775808, the lowest instant that fits; one nanosecond
    // less returns nullopt.
    const std::int64_t below = nanos - kBillion;
    if (below < kMin - whole) return std::nullopt;
    ns = whole + below;
  } else {
    const std::int64_t whole = unixSeconds * kBillion;
    if (nanos > kMax - whole) return std::nullopt;
    ns = whole + nanos;
  }
  return TimePoint(duration_cast<TimePoint::duration>(nanoseconds{ns}));
}

// Whole seconds dropped from the wide Time: the first second of the clock,
// floored, lies below what a TimePoint holds.
std::string formatRFC3339(TimePoint t) { return formatRFC3339(Time::fromTimePoint(t)); }

std::string formatRFC3339Nano(TimePoint t) { return formatUTC(Time::fromTimePoint(t), true); }

std::string formatRFC3339(Time t) { return formatUTC(Time{t.unixSeconds, 0}, false); }

std::string formatRFC3339Nano(Time t) { return formatUTC(t, true); }

Result<Time> parseRFC3339Time(std::string_view s) { return parseLayout(s); }

Result<TimePoint> parseRFC3339(std::string_view s) {
  auto t = parseLayout(s);
  if (!t.ok()) return t.err();
  auto point = t->timePoint();
  // Reached only by text that parsed well, so this error means a valid instant outside the clock's
  // range.
  if (!point) return parseErrorMessage(s, ": year out of range");
  return *point;
}

std::string formatDuration(Duration d) {
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  bool neg = d.count() < 0;
  // Negating the unsigned value is defined even for the minimum count, whose magnitude 2^63 has no
  // signed counterpart.
  if (neg) u = -u;
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    // prec is how many decimal digits move behind the point: 2200000 with prec 6 prints as
    // "2.2ms".
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Needs a statement of its own before the next one, because fracDigits also reduces u to the
    // integer part printed there.
    std::string frac = fracDigits(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fracDigits(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    // Larger units appear only when nonzero, smaller ones stay even at zero: 90 s gives "1m30s",
    // five minutes "5m0s". Hours are not folded into days.
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

Result<Duration> parseDuration(std::string_view orig) {
  // 2^63 is the magnitude of the minimum Duration and one more than the maximum, so intermediate
  // checks allow it and the end decides by sign.
  constexpr std::uint64_t kLimit = 1ULL << 63;
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" and "+0"
  // pass too.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalidDuration(orig);
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Can fail only in the first round: the unit scan below stops at a digit, a '.' or the end, so
    // later rounds start correctly.
    if (!(s[0] == '.' || ('0' <= s[0] && s[0] <= '9'))) return invalidDuration(orig);
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && '0' <= s[i] && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap in 64 bits; the second
      // check then catches the last few values above the limit.
      if (v > kLimit / 10) return invalidDuration(orig);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalidDuration(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: precision stops accumulating once it would overflow.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && '0' <= s[j] && s[j] <= '9'; ++j) {
        // Skipped digits still advance j, so they are consumed and not taken for a unit.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalidDuration(orig);
    // Everything up to the next digit or '.' is the unit, so "1h-5m" fails with the unknown unit
    // "h-".
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !('0' <= s[k] && s[k] <= '9')) ++k;
    if (k == 0) return newError("time: missing unit in duration " + timeQuote(orig));
    std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    auto unit = unitNanos(unitText);
    if (!unit) {
      return newError("time: unknown unit " + timeQuote(unitText) + " in duration " +
                      timeQuote(orig));
    }
    if (v > kLimit / *unit) return invalidDuration(orig);
    v *= *unit;
    if (f > 0) {
      // Only the fraction goes through double, which keeps large integer parts exact. For ".5s" f
      // is 5 and scale 10, giving 5 * (10^9 / 10) = 500000000.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalidDuration(orig);
    }
    total += v;
    if (total > kLimit) return invalidDuration(orig);
  }
  // Must precede the check below: a total of exactly 2^63 is valid when negative, as
  // Duration::min(), and too large when positive.
  if (neg) return Duration(static_cast<std::int64_t>(-total));
  if (total > kLimit - 1) return invalidDuration(orig);
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace corvi::base
