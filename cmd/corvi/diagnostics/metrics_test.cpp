/*
 * Pins down how a text metrics page becomes a performanceSnapshot, covering accepted lines,
 * refusals and limits. The page tests put their lines behind a fixed block of required families,
 * so that the check for missing families cannot mask the result under test. Error texts are
 * compared in full, and the part they quote shows where the reader split the line. Label parsing
 * and count conversion are also called directly, and the last test goes through
 * fetchPerformanceSnapshot with a stubbed transport to check headers and an HTTP failure.
 */
#include "cmd/corvi/diagnostics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cmd/corvi/core/envelope.h"
#include "tests/support/test_app.h"

namespace corvi::diagnostics {
namespace {

using testsupport::stubResponse;

// The smallest page the reader accepts: every required family once.
constexpr std::string_view requiredFamilies =
    "corvane_process_start_time_seconds 1700000000\n"
    "corvane_http_requests_total{method=\"GET\",target=\"/a\",status_class=\"2xx\"} 3\n"
    "corvane_http_request_duration_seconds_count{method=\"GET\",target=\"/a\",status_class=\"2xx\"} 3\n"
    "corvane_http_request_database_duration_seconds_count{method=\"GET\",target=\"/a\",status_class=\"2xx\"} 3\n"
    "corvane_http_request_database_queries_count{method=\"GET\",target=\"/a\",status_class=\"2xx\"} 3\n";

// The tested lines come last, so a line for the same identity as a required one replaces its
// value. The block ends in a line end, so `lines` starts on a line of its own.
std::string withRequired(std::string_view lines) { return std::string(requiredFamilies) + std::string(lines); }

// Identity of the labelled samples in requiredFamilies, which shows up in results beside whatever
// a test adds.
const metricIdentity getA{"GET", "/a", "2xx"};

TEST(MetricsReader, AcceptedLineForms) {
  // Blanks and tabs around a line or before its value are dropped, and the last line needs no line
  // end. The blank inside the braces of the /d line stays with the labels, since the value is
  // split off at the last blank.
  auto snap = parsePerformanceSnapshot(withRequired(
      "# HELP corvane_http_requests_total Requests.\n"
      "# TYPE corvane_http_requests_total counter\n"
      "\n"
      "   \t  \r\n"
      "corvane_http_requests_total{method=\"POST\",target=\"/b\",status_class=\"5xx\"} 10\r\n"
      "corvane_http_requests_total{method=\"POST\",target=\"/b\",status_class=\"5xx\"}\t12\n"
      "corvane_http_requests_total{method=\"PUT\",target=\"/c\",} 7.9\n"
      "corvane_http_requests_total{} 0\n"
      "corvane_http_requests_total{method=\"GET\", target=\"/d\"} 4\n"
      "corvane_db_pool_open_connections{pool=\"main\"} 5.5\n"
      "corvane_db_pool_open_connections 6\n"
      "corvane_db_pool_idle 0x1p-2\n"
      "other_family{le=\"nonsense\"} 1\n"
      "  corvane_process_start_time_seconds   1700000001  "));
  ASSERT_TRUE(snap.ok()) << snap.err().message();
  EXPECT_EQ(snap->startTime, 1700000001) << "a later line overwrites";
  const std::map<metricIdentity, std::uint64_t> want = {
      {getA, 3},
      {{"POST", "/b", "5xx"}, 12},  // overwritten, not added up
      {{"PUT", "/c", ""}, 7},       // truncated toward zero
      {{"", "", ""}, 0},
      {{"GET", "", ""}, 4},  // " target" is another label name
  };
  // Comparing whole maps also shows that comments, blank lines and other_family add no entry.
  EXPECT_EQ(snap->requests, want);
  // The gauge key is the bare name, so the sample labelled pool="main" and the unlabelled one
  // share an entry and 6 replaces 5.5. Gauges stay doubles: 0x1p-2 is 1 times 2^-2, or 0.25, and
  // is not truncated as the counters are.
  EXPECT_EQ(snap->databasePool, (std::map<std::string, double>{{"corvane_db_pool_idle", 0.25},
                                                               {"corvane_db_pool_open_connections", 6}}));
}

TEST(MetricsReader, CommentsAndBlankLinesChangeNothing) {
  auto plain = parsePerformanceSnapshot(requiredFamilies);
  auto commented = parsePerformanceSnapshot("# HELP x y\n\n# TYPE x counter\n" + withRequired("\n#\n"));
  ASSERT_TRUE(plain.ok() && commented.ok());
  EXPECT_EQ(plain->requests, commented->requests);
  EXPECT_EQ(plain->durations.size(), commented->durations.size());
  EXPECT_TRUE(plain->databasePool.empty()) << "the pool gauges are optional";
}

// One bad line fails the whole page, even in a family the snapshot does not keep, such as x.
// Messages about a value quote the whole line, those about labels only the part before the last
// blank: `x{a="b"} 1 1700000000` splits into the descriptor `x{a="b"} 1` and the value 1700000000,
// and the descriptor fails for the text after its brace.
TEST(MetricsReader, Refusals) {
  struct testCase {
    std::string line;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {"corvane_http_requests_total", R"(malformed metrics line "corvane_http_requests_total")"},
           {"corvane_db_pool_open NaN", R"(invalid metric value in "corvane_db_pool_open NaN")"},
           {"corvane_db_pool_open +Inf", R"(invalid metric value in "corvane_db_pool_open +Inf")"},
           {"corvane_db_pool_open -1", R"(invalid metric value in "corvane_db_pool_open -1")"},
           {"corvane_db_pool_open 1e400", R"(invalid metric value in "corvane_db_pool_open 1e400")"},
           {"corvane_db_pool_open ten", R"(invalid metric value in "corvane_db_pool_open ten")"},
           {"x{a=b} 1", R"(malformed metric labels "x{a=b}")"},
           {"x{a=\"b\" 1", R"(malformed metric labels "x{a=\"b\"")"},
           {"x{a=\"b\"} 1 1700000000", R"(malformed metric labels "x{a=\"b\"} 1")"},
           {"x{a=\"b\"c=\"d\"} 1", R"(malformed metric labels "x{a=\"b\"c=\"d\"}")"},
           {"x{=\"b\"} 1", R"(malformed metric labels "x{=\"b\"}")"},
           {"x{a} 1", R"(malformed metric labels "x{a}")"},
           {"x{a=} 1", R"(malformed metric labels "x{a=}")"},
           {"x{a=\"b} 1", R"(malformed metric labels "x{a=\"b}")"},
           {"x{a=\"b\\q\"} 1", R"(malformed metric labels "x{a=\"b\\q\"}")"},
           {"x{a=\"\\'\"} 1", R"(malformed metric labels "x{a=\"\\'\"}")"},
           {"x{a=\"\\ud800\"} 1", R"(malformed metric labels "x{a=\"\\ud800\"}")"},
           {"x{a=\"\\400\"} 1", R"(malformed metric labels "x{a=\"\\400\"}")"},
           {"x{a=\"\\x4\"} 1", R"(malformed metric labels "x{a=\"\\x4\"}")"},
           {"x{a=\"\x01\"} 1\x7f", "invalid metric value in \"x{a=\\\"\\x01\\\"} 1\\x7f\""},
       }) {
    auto snap = parsePerformanceSnapshot(withRequired(c.line + "\n"));
    ASSERT_FALSE(snap.ok()) << c.line;
    EXPECT_EQ(snap.err().message(), c.want) << c.line;
  }
}

// Without braces nothing marks the end of the name, so the split at the last blank leaves the 3 in
// the name and takes the timestamp as the value. The labelled form of such a line is refused
// instead.
TEST(MetricsReader, AnUnlabelledSampleWithATimestampKeepsTheBlankInItsName) {
  auto snap = parsePerformanceSnapshot(withRequired("corvane_db_pool_open 3 1700000000\n"));
  ASSERT_TRUE(snap.ok()) << snap.err().message();
  EXPECT_EQ(snap->databasePool, (std::map<std::string, double>{{"corvane_db_pool_open 3", 1700000000}}));
}

TEST(MetricsReader, LabelEscapes) {
  struct testCase {
    std::string quoted;  // as written between the braces' quotes
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {R"(a\"b)", "a\"b"},
           {R"(a\\)", "a\\"},
           {R"(\a\b\f\n\r\t\v)", "\a\b\f\n\r\t\v"},
           {R"(\101\x42\u0043\U0001F600)", "ABC\U0001F600"},
           {R"(\xff)", "\xff"},
           {"caf\xc3\xa9", "caf\xc3\xa9"},
           {"bad\xff", "bad\xef\xbf\xbd"},
           {"", ""},
       }) {
    auto d = parseMetricDescriptor("m{target=\"" + c.quoted + "\"}");
    ASSERT_TRUE(d.ok()) << c.quoted << ": " << d.err().message();
    EXPECT_EQ(d->name, "m");
    EXPECT_EQ(d->labels.at("target"), c.want) << c.quoted;
  }
  // An escaped backslash escapes nothing: the quote after it closes the value.
  auto closed = parseMetricDescriptor(R"(m{a="x\\",b="y"})");
  ASSERT_TRUE(closed.ok());
  // Finding b shows that parsing went on after the quote that closed a.
  EXPECT_EQ(closed->labels, (std::map<std::string, std::string>{{"a", "x\\"}, {"b", "y"}}));
  // A repeated label keeps the later value; the name is neither trimmed nor checked.
  auto repeated = parseMetricDescriptor(R"( m {a="1",a="2"})");
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->name, " m ");
  EXPECT_EQ(repeated->labels, (std::map<std::string, std::string>{{"a", "2"}}));
}

TEST(MetricsReader, HistogramLines) {
  // The le label decides where a bucket line goes: a finite bound to buckets, +Inf to infinity. A
  // bound that is missing, NaN or not a number drops the value without an error.
  auto snap = parsePerformanceSnapshot(withRequired(
      "corvane_http_request_duration_seconds_bucket{method=\"GET\",target=\"/a\",status_class=\"2xx\",le=\"0.1\"} 2\n"
      "corvane_http_request_duration_seconds_bucket{method=\"GET\",target=\"/a\",status_class=\"2xx\",le=\"0.5\"} 3.7\n"
      "corvane_http_request_duration_seconds_bucket{method=\"GET\",target=\"/a\",status_class=\"2xx\",le=\"+Inf\"} 4\n"
      "corvane_http_request_duration_seconds_sum{method=\"GET\",target=\"/a\",status_class=\"2xx\"} 0.75\n"
      "corvane_http_request_duration_seconds_bucket{method=\"GET\",target=\"/a\",status_class=\"2xx\",le=\"x\"} 9\n"
      "corvane_http_request_duration_seconds_bucket{method=\"GET\",target=\"/a\",status_class=\"2xx\",le=\"NaN\"} 9\n"
      "corvane_http_request_duration_seconds_bucket{method=\"GET\",target=\"/a\",status_class=\"2xx\"} 9\n"
      "corvane_http_request_database_queries_created{method=\"GET\",target=\"/z\"} 1\n"
      "corvane_http_request_database_queries_bucket{method=\"GET\",target=\"/z\",le=\"nope\"} 1\n"));
  ASSERT_TRUE(snap.ok()) << snap.err().message();
  const histogramSample& d = snap->durations.at(getA);
  EXPECT_EQ(d.buckets, (std::map<double, std::uint64_t>{{0.1, 2}, {0.5, 3}}));
  // The +Inf bucket says 4 while the count is 3: the reader takes both as given and does not
  // compare them.
  EXPECT_EQ(d.infinity, 4u);
  EXPECT_EQ(d.sum, 0.75);
  // This 3 comes from the _count line in requiredFamilies; the added lines have none for this
  // family.
  EXPECT_EQ(d.count, 3u);
  // Lines that change no value still make the identity present.
  const histogramSample& z = snap->databaseQueries.at({"GET", "/z", ""});
  EXPECT_TRUE(z.buckets.empty());
  EXPECT_EQ(z.count, 0u);
}

TEST(MetricsReader, RequiredFamilies) {
  // Cuts off the first line, which holds the start time. The next page shows that a start time of
  // 0 is treated like an absent one, and the third loses only the query family at its end.
  const std::string noStart(requiredFamilies.substr(requiredFamilies.find('\n') + 1));
  for (const std::string& page : {
           noStart,
           "corvane_process_start_time_seconds 0\n" + noStart,
           std::string(requiredFamilies.substr(0, requiredFamilies.rfind("corvane_http_request_database_queries"))),
           std::string(""),
       }) {
    auto snap = parsePerformanceSnapshot(page);
    ASSERT_FALSE(snap.ok()) << page;
    EXPECT_EQ(snap.err().message(), "metrics response is missing required HTTP performance families");
  }
}

TEST(MetricsReader, LineLimit) {
  // A line of just under 1 MiB (its line end included) is read; one more byte is refused.
  std::string longest = "corvane_db_pool_x " + std::string(maxMetricsLineBytes - 1 - 19, '0') + "1";
  ASSERT_EQ(longest.size(), maxMetricsLineBytes - 1);
  auto fits = parsePerformanceSnapshot(withRequired(longest + "\n"));
  ASSERT_TRUE(fits.ok()) << fits.err().message();
  EXPECT_EQ(fits->databasePool.at("corvane_db_pool_x"), 1);
  auto fitsAtEnd = parsePerformanceSnapshot(withRequired(longest));
  EXPECT_TRUE(fitsAtEnd.ok());
  // Appending 0 gives the valid number 10, so only the length can cause the refusal. The third
  // tail shows that a \r counts towards the length, although it is trimmed from the value of a
  // shorter line.
  for (const std::string& tail : {longest + "0\n", longest + "0", longest + "\r\n"}) {
    auto refused = parsePerformanceSnapshot(withRequired(tail));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.err().message(), "metrics line longer than 1048575 bytes");
  }
  // An earlier bad line wins over a long one after it.
  auto first = parsePerformanceSnapshot(withRequired("bad\n" + longest + "00\n"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.err().message(), R"(malformed metrics line "bad")");
}

TEST(MetricsReader, CountsAreTruncatedAndClamped) {
  struct testCase {
    double value;
    std::uint64_t want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal has already become
  // 2^53 when metricCount sees it. From 2^64 on the result stays at the largest uint64; a direct
  // conversion of such a double is undefined in C++.
  for (const auto& c : std::vector<testCase>{
           {0, 0},
           {-0.0, 0},
           {7.9, 7},
           {9007199254740993.0, 9007199254740992u},
           {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
           {18446744073709551616.0, std::numeric_limits<std::uint64_t>::max()},
           {1e300, std::numeric_limits<std::uint64_t>::max()},
       }) {
    EXPECT_EQ(metricCount(c.value), c.want) << c.value;
  }
  // The same clamp seen through a page. Labels that are left out become empty strings in the
  // identity.
  auto snap = parsePerformanceSnapshot(withRequired("corvane_http_requests_total{target=\"/big\"} 1e30\n"));
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->requests.at({"", "/big", ""}), std::numeric_limits<std::uint64_t>::max());
}

TEST(MetricsFetch, RequestAndAnswers) {
  testsupport::testApp t;
  // The last field is the cookie name; as it is blank, the request falls back to corvane-token.
  const request::resourceSessionContext sess{"https://corvane.test", "default", "", "tok", " "};
  t.transport->on("GET", "/api/v1/system/metrics", stubResponse(200, std::string(requiredFamilies)));
  auto snap = fetchPerformanceSnapshot(base::Context::background(), *t.a, sess);
  ASSERT_TRUE(snap.ok()) << snap.err().message();
  const auto& req = t.transport->last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(testsupport::headerOf(req.header, "Accept"), "text/plain");
  EXPECT_EQ(testsupport::headerOf(req.header, "Cookie"), "corvane-token=tok") << "blank cookie name";
  EXPECT_EQ(testsupport::headerOf(req.header, "X-Corvane-CSRF"), "");

  t.transport->on("GET", "/api/v1/system/metrics", stubResponse(503, R"({"meta":{"errorCode":"down"}})"));
  auto failed = fetchPerformanceSnapshot(base::Context::background(), *t.a, sess);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err().message(), "api request returned HTTP 503");
  // The message gives just the HTTP status; the error code from the JSON body is read through the
  // typed error.
  const auto* status = base::as<core::httpStatusError>(failed.err());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Meta.ErrorCode, "down");
}

}  // namespace
}  // namespace corvi::diagnostics
