/*
 * Checks the formatting and parsing of instants and durations against tables of inputs with exact
 * expected values or error texts. Tests that could be disturbed by the local zone run in a fixture
 * that switches TZ and puts it back. Others probe both ends of the 64-bit clock, and the last
 * feeds formatted durations back into the parser. The loops assert success or failure before they
 * touch a value or an error, so a bad row ends its test without reading a result that is not
 * there.
 */
#include "base/gotime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvi::base {
namespace {

using namespace std::chrono;

// Builds the expected instant with chrono arithmetic, so it does not lean on the parser under
// test. The sum is in nanoseconds, so the date must lie between about 1678 and 2262.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  // The variable day hides the chrono type of that name within its own initializer, hence the full
  // qualification.
  sys_days day{year{y} / month{mo} / std::chrono::day{d}};
  return TimePoint(duration_cast<TimePoint::duration>(
      (day + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns}).time_since_epoch()));
}

// Formatting must not depend on the local zone.
class GoTimeTZ : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer refers to the environment itself, so its text is copied into oldTZ_ before
    // setenv can replace it.
    const char* old = std::getenv("TZ");
    hadTZ_ = old != nullptr;
    if (hadTZ_) oldTZ_ = old;
    // This zone is 5 hours 30 minutes ahead of UTC, so any use of local time would shift both
    // hours and minutes in the results.
    setenv("TZ", "Asia/Kolkata", 1);
    // Makes the C library read TZ again; changing the variable alone need not affect conversions
    // already set up.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different states, so the flag decides between restoring and
    // removing. The environment belongs to the whole process, and later tests would otherwise
    // inherit this zone.
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadTZ_ = false;
  std::string oldTZ_;
};

TEST_F(GoTimeTZ, FormatRFC3339InUTC) {
  // Each row holds the instant, its whole-second text and its nanosecond text. Fractions are cut,
  // not rounded: 59.999999999 stays at :59. Half a second before the epoch is second -1 plus 0.5,
  // so it prints :59 and :59.5 on the last day of 1969.
  const std::tuple<TimePoint, const char*, const char*> cases[] = {
      {at(2006, 1, 2, 15, 4, 5), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {at(2006, 1, 2, 15, 4, 5, 123456789), "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.123456789Z"},
      {at(2006, 1, 2, 15, 4, 5, 120000000), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.12Z"},
      {at(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59.999999999Z"},
      {TimePoint{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {TimePoint{} - milliseconds{500}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& [t, want, wantNano] : cases) {
    EXPECT_EQ(formatRFC3339(t), want);
    EXPECT_EQ(formatRFC3339Nano(t), wantNano);
  }
}

TEST_F(GoTimeTZ, ParseRFC3339) {
  // A positive offset moves the instant back (15:04 at +07:00 is 08:04 UTC) and a negative one
  // forward (15:04 at -01:30 is 16:34). The row with ten fraction digits loses its tenth, and
  // +24:00, the largest hour offset accepted, lands on the previous day.
  const std::pair<const char*, TimePoint> cases[] = {
      {"2006-01-02T15:04:05Z", at(2006, 1, 2, 15, 4, 5)},
      {"2006-01-02T15:04:05+07:00", at(2006, 1, 2, 8, 4, 5)},
      {"2006-01-02T15:04:05.5-01:30", at(2006, 1, 2, 16, 34, 5, 500000000)},
      {"2006-01-02T15:04:05,25Z", at(2006, 1, 2, 15, 4, 5, 250000000)},
      {"2006-01-02T15:04:05.1234567891Z", at(2006, 1, 2, 15, 4, 5, 123456789)},
      {"2006-01-02T1:04:05Z", at(2006, 1, 2, 1, 4, 5)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2006-01-02T00:00:00+24:00", at(2006, 1, 1, 0, 0, 0)},
  };
  for (const auto& [in, want] : cases) {
    auto t = parseRFC3339(in);
    // The streamed message is evaluated only if the assertion fails, so err() is not called on a
    // good result.
    ASSERT_TRUE(t.ok()) << in << ": " << t.err().message();
    EXPECT_EQ(*t, want) << in;
  }
}

TEST(GoTime, ParseRFC3339Errors) {
  // The second quoted text shows where parsing stopped: "2006-1-02" fails from "1-02" on, since
  // the month needs two digits. Fields that read as numbers but lie out of range get the short
  // form without a layout element. The last row checks that a raw byte 0xff is quoted as \xff.
  const std::pair<const char*, const char*> cases[] = {
      {"x", "parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\""},
      {"2006-01-02",
       "parsing time \"2006-01-02\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"T\""},
      {"2006-01-02 15:04:05Z",
       "parsing time \"2006-01-02 15:04:05Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\" 15:04:05Z\" as \"T\""},
      {"2006-1-02T15:04:05Z",
       "parsing time \"2006-1-02T15:04:05Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"1-02T15:04:05Z\" as \"01\""},
      {"2006-01-02T15:04_abc",
       "parsing time \"2006-01-02T15:04_abc\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"_abc\" as \":\""},
      {"2006-01-02T15:04:05_abc",
       "parsing time \"2006-01-02T15:04:05_abc\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"_abc\" as \"Z07:00\""},
      {"2006-01-02T15:04:05",
       "parsing time \"2006-01-02T15:04:05\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"\" as \"Z07:00\""},
      {"2006-01-02T15:04:05Z_abc", "parsing time \"2006-01-02T15:04:05Z_abc\": extra text: \"_abc\""},
      {"2006-01-02T15:04:05+07:00_abc",
       "parsing time \"2006-01-02T15:04:05+07:00_abc\": extra text: \"_abc\""},
      {"2006-13-02T15:04:05Z", "parsing time \"2006-13-02T15:04:05Z\": month out of range"},
      {"2006-02-30T15:04:05Z", "parsing time \"2006-02-30T15:04:05Z\": day out of range"},
      {"2006-01-02T24:00:00Z", "parsing time \"2006-01-02T24:00:00Z\": hour out of range"},
      {"2006-01-02T15:60:00Z", "parsing time \"2006-01-02T15:60:00Z\": minute out of range"},
      {"2006-01-02T15:04:60Z", "parsing time \"2006-01-02T15:04:60Z\": second out of range"},
      {"2006-01-02T15:04:05+25:00",
       "parsing time \"2006-01-02T15:04:05+25:00\": time zone offset hour out of range"},
      {"2006-01-02T15:04:05\xff",
       "parsing time \"2006-01-02T15:04:05\\xff\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"\\xff\" as \"Z07:00\""},
  };
  for (const auto& [in, want] : cases) {
    auto t = parseRFC3339(in);
    ASSERT_FALSE(t.ok()) << in;
    EXPECT_EQ(t.err().message(), want);
  }
}

TEST_F(GoTimeTZ, RFC3339OverEveryYearFrom0000To9999) {
  // want is compared field by field, so a failure tells whether the seconds or the nanoseconds are
  // off. wantText is in UTC and differs from in wherever the row has an offset.
  struct testCase {
    const char* in;
    Time want;
    const char* wantText;  // formatRFC3339Nano of the result
  };
  // February 29 of year 0 is 31 + 28 = 59 days after January 1, plus 43200 seconds to noon. The
  // +01:00 row is 3600 seconds below the first instant of year 0, and the -01:00 row 3600 above
  // the last second of 9999.
  const testCase cases[] = {
      {"0000-01-01T00:00:00Z", {-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", {-62135596800, 0}, "0001-01-01T00:00:00Z"},
      {"1500-06-15T12:30:00.5+05:30", {-14817488400, 500000000}, "1500-06-15T07:00:00.5Z"},
      {"0000-02-29T12:00:00Z", {-62167219200 + 59 * 86400 + 43200, 0}, "0000-02-29T12:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", {253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
      // Offsets carry the instant past the four-digit years; Go writes them so.
      {"0000-01-01T00:00:00+01:00", {-62167222800, 0}, "-0001-12-31T23:00:00Z"},
      {"9999-12-31T23:59:59-01:00", {253402304399, 0}, "10000-01-01T00:59:59Z"},
      {"1969-12-31T23:59:59.25Z", {-1, 250000000}, "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339Time(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.err().message();
    EXPECT_EQ(t->unixSeconds, c.want.unixSeconds) << c.in;
    EXPECT_EQ(t->nanos, c.want.nanos) << c.in;
    EXPECT_EQ(formatRFC3339Nano(*t), c.wantText) << c.in;
  }
  // Rounding here would carry into year 10000; the nanoseconds must simply be dropped.
  EXPECT_EQ(formatRFC3339(Time{253402300799, 999999999}), "9999-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339(Time{-62135596800, 1}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(parseRFC3339Time("2006-02-30T15:04:05Z").err().message(),
            "parsing time \"2006-02-30T15:04:05Z\": day out of range");
}

TEST(GoTime, TimeAndTimePointMeetAtTheEndsOfTheClock) {
  struct testCase {
    const char* in;
    bool fits;  // in a TimePoint
  };
  // Pairs one nanosecond apart pin each limit: ...43.145224192 is the count -2^63 and fits, ...191
  // does not. The plain second 00:12:43 fails as well, although later moments within that same
  // second fit, so a check on whole seconds alone would not do.
  const testCase cases[] = {
      {"1677-09-21T00:12:43.145224192Z", true},  {"1677-09-21T00:12:43.145224191Z", false},
      {"2262-04-11T23:47:16.854775807Z", true},  {"2262-04-11T23:47:16.854775808Z", false},
      {"1678-01-01T00:00:00Z", true},            {"2262-01-01T00:00:00Z", true},
      {"1969-12-31T23:59:59.999999999Z", true},  {"0001-01-01T00:00:00Z", false},
      // The clock's first and last seconds: whole seconds of nanoseconds no
      // longer fit in 64 bits below the first.
      {"1677-09-21T00:12:43.145224193Z", true},  {"1677-09-21T00:12:43.5Z", true},
      {"1677-09-21T00:12:43.999999999Z", true},  {"1677-09-21T00:12:44Z", true},
      {"1677-09-21T00:12:43Z", false},           {"2262-04-11T23:47:16Z", true},
      {"2262-04-11T23:47:16.854775806Z", true},  {"2262-04-11T23:47:15.999999999Z", true},
      {"2262-04-11T23:47:17Z", false},
  };
  for (const auto& c : cases) {
    // Every row must parse as a Time; what differs is whether it can be narrowed.
    auto wide = parseRFC3339Time(c.in);
    ASSERT_TRUE(wide.ok()) << c.in;
    auto point = wide->timePoint();
    ASSERT_EQ(point.has_value(), c.fits) << c.in;
    // parseRFC3339 has to agree with timePoint about the limit, and on failure must name the year
    // and not the syntax.
    auto narrow = parseRFC3339(c.in);
    ASSERT_EQ(narrow.ok(), c.fits) << c.in;
    if (!c.fits) {
      EXPECT_EQ(narrow.err().message(), "parsing time \"" + std::string(c.in) + "\": year out of range");
      continue;
    }
    EXPECT_EQ(*narrow, *point) << c.in;
    EXPECT_EQ(Time::fromTimePoint(*point), *wide) << c.in;
    // Gives back the input exactly because these rows are in UTC and have no trailing zeros in
    // their fractions.
    EXPECT_EQ(formatRFC3339Nano(*point), c.in);
    // The first 19 characters run from the year to the seconds, so this strips the fraction and
    // the zone, then puts the "Z" back.
    EXPECT_EQ(formatRFC3339(*point), std::string(c.in).substr(0, 19) + "Z");
  }
  // The minimum is -9223372036.854775808 s; floored, that is second -9223372037 plus 1000000000 -
  // 854775808 = 145224192 ns.
  EXPECT_EQ(Time::fromTimePoint(TimePoint::min()), (Time{-9223372037, 145224192}));
  EXPECT_EQ(Time::fromTimePoint(TimePoint::max()), (Time{9223372036, 854775807}));
}

TEST(GoTime, FormatDuration) {
  // The rows cover each unit below a second, then minutes and hours with zero parts kept. The last
  // two differ by one nanosecond in magnitude, as the minimum has no positive counterpart.
  const std::pair<Duration, const char*> cases[] = {
      {Duration{0}, "0s"},
      {nanoseconds{1}, "1ns"},
      {nanoseconds{1100}, "1.1\u00b5s"},
      {microseconds{2200}, "2.2ms"},
      {milliseconds{100}, "100ms"},
      {milliseconds{3300}, "3.3s"},
      {seconds{90}, "1m30s"},
      {minutes{5}, "5m0s"},
      {minutes{4} + seconds{5}, "4m5s"},
      {minutes{4} + milliseconds{5001}, "4m5.001s"},
      {hours{5} + minutes{6} + milliseconds{7001}, "5h6m7.001s"},
      {minutes{8} + nanoseconds{1}, "8m0.000000001s"},
      {hours{2}, "2h0m0s"},
      {milliseconds{-1500}, "-1.5s"},
      {nanoseconds{-1}, "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

TEST(GoTime, ParseDuration) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if the integer
  // part is ever computed in floating point. The rows with very long fractions make the parser
  // drop digits, which must not disturb the result. "10.5s4m" shows that units may come in any
  // order.
  const std::pair<const char*, Duration> cases[] = {
      {"0", Duration{0}},
      {"-0", Duration{0}},
      {"+0", Duration{0}},
      {"5s", seconds{5}},
      {"-5s", seconds{-5}},
      {"+5s", seconds{5}},
      {"5.6s", milliseconds{5600}},
      {"5.s", seconds{5}},
      {".5s", milliseconds{500}},
      {"1.004s", milliseconds{1004}},
      {"100.00100s", milliseconds{100001}},
      {"10ns", nanoseconds{10}},
      {"11us", microseconds{11}},
      {"12\u00b5s", microseconds{12}},
      {"12\u03bcs", microseconds{12}},
      {"13ms", milliseconds{13}},
      {"15m", minutes{15}},
      {"16h", hours{16}},
      {"3h30m", hours{3} + minutes{30}},
      {"10.5s4m", minutes{4} + milliseconds{10500}},
      {"-2m3.4s", -(minutes{2} + milliseconds{3400})},
      {"1h2m3s4ms5us6ns", hours{1} + minutes{2} + seconds{3} + milliseconds{4} +
                              microseconds{5} + nanoseconds{6}},
      {"0.3333333333333333333h", minutes{20}},
      {"9007199254740993ns", nanoseconds{(1LL << 53) + 1}},
      {"9223372036854775807ns", Duration::max()},
      {"9223372036854775.807us", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"0.100000000000000000000h", minutes{6}},
      {"0.830103483285477580700h", minutes{49} + seconds{48} + nanoseconds{372539827}},
  };
  for (const auto& [in, want] : cases) {
    auto d = parseDuration(in);
    ASSERT_TRUE(d.ok()) << in << ": " << d.err().message();
    EXPECT_EQ(d->count(), want.count()) << in;
  }
}

TEST(GoTime, ParseDurationErrors) {
  // The limits are hit at different steps: ...810ns fails while its digits are read, ...808ns
  // passes that and fails at the end for being positive. 9223372036854776us and 3000000h fail
  // before the multiplication, as the most whole hours that fit are 2562047. In "1.5x2s" the unit
  // ends at the next digit, so "x" is reported.
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1.5x2s", "time: unknown unit \"x\" in duration \"1.5x2s\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"9223372036854775810ns", "time: invalid duration \"9223372036854775810ns\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"9223372036854776us", "time: invalid duration \"9223372036854776us\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [in, want] : cases) {
    auto d = parseDuration(in);
    ASSERT_FALSE(d.ok()) << in;
    EXPECT_EQ(d.err().message(), want);
  }
}

TEST(GoTime, DurationRoundTrip) {
  // The values sit around changes of unit: 999 stays in ns, 1001 becomes "1.001µs", 59999999999 is
  // just under a minute, and 3600000000001 prints as "1h0m0.000000001s". The negative one checks
  // that the sign covers all parts.
  for (long long n : {1LL, 999LL, 1001LL, 59999999999LL, 3600000000001LL, -7200000000000LL}) {
    auto d = parseDuration(formatDuration(nanoseconds{n}));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->count(), n);
  }
}

}  // namespace
}  // namespace corvi::base
