// `performance routes` against the fake server: two scrapes a short window
// apart, ranking, quantiles and the table, and the failures that print no
// result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/process_fixture.h"
#include "tests/support/sanitizer.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;

constexpr const char* kMetricsPath = "/api/v1/system/metrics";

// One identity's counter and its three histograms (buckets 0.1, 0.25, 0.5).
std::string routeLines(const std::string& labels, int requests, int b1, int b2, int b3, double sum) {
  // The counter, the +Inf buckets and the _count lines all carry `requests`, so a page agrees with
  // itself. Buckets are cumulative in this format, so callers keep b1 <= b2 <= b3 <= requests.
  std::string text = "corvane_http_requests_total{" + labels + "} " + std::to_string(requests) + "\n";
  // All three families get the same numbers. That is why the expected table has AVG equal to DB
  // AVG, and DB Q/REQ as the same average without the factor of 1000 from seconds to milliseconds.
  for (const char* family : {"corvane_http_request_duration_seconds", "corvane_http_request_database_duration_seconds",
                             "corvane_http_request_database_queries"}) {
    const std::string f = family;
    text += f + "_bucket{" + labels + ",le=\"0.1\"} " + std::to_string(b1) + "\n";
    text += f + "_bucket{" + labels + ",le=\"0.25\"} " + std::to_string(b2) + "\n";
    text += f + "_bucket{" + labels + ",le=\"0.5\"} " + std::to_string(b3) + "\n";
    text += f + "_bucket{" + labels + ",le=\"+Inf\"} " + std::to_string(requests) + "\n";
    text += f + "_sum{" + labels + "} " + base::json::encode(sum) + "\n";
    text += f + "_count{" + labels + "} " + std::to_string(requests) + "\n";
  }
  return text;
}

// Both scrapes of a run must report the same start time, or the command takes the server for
// restarted; only the restart case passes another value. The pool gauge at the end reaches the
// report's databasePool, the goroutine gauge does not.
std::string page(const std::string& routes, const std::string& start = "1.7e9") {
  return "# HELP corvane_process_start_time_seconds Start time.\n# TYPE corvane_process_start_time_seconds gauge\n"
         "corvane_process_start_time_seconds " + start + "\n" + routes +
         "corvane_db_pool_acquired_connections 3\ngo_goroutines 12\n";
}

const std::string kGetSites = R"(method="GET",target="/api/v1/cms/sites",status_class="2xx")";
// Same method and target as kGetSites, so the report folds both into one row and counts these as
// its 5xx share.
const std::string kGetSites5xx = R"(method="GET",target="/api/v1/cms/sites",status_class="5xx")";
const std::string kPostBuild = R"(method="POST",target="/api/v1/cms/sites/{id}/build",status_class="2xx")";
const std::string kScrape = R"(method="GET",target="/api/v1/system/metrics",status_class="2xx")";

struct performanceTest : corviProcessTest {
  performanceTest() {
    useToken("tok-1");
    leadingArgs = {"--host", server.url()};
  }
  // One run makes two scrapes and so takes both answers. The first content type has a version
  // parameter and the second has none; the command has to accept both.
  void scrapes(const std::string& first, const std::string& second) {
    server.onSequence("GET", kMetricsPath,
                      {Response{200, "text/plain; version=0.0.4", first}, Response{200, "text/plain", second}});
  }
};

TEST_F(performanceTest, RanksRoutesOverTheWindow) {
  const std::string first = page(routeLines(kGetSites, 10, 10, 10, 10, 0.5) + routeLines(kGetSites5xx, 0, 0, 0, 0, 0) +
                                 routeLines(kPostBuild, 100, 0, 50, 100, 20) + routeLines(kScrape, 7, 7, 7, 7, 0.01));
  // GET sites: 10 new (3 within 0.1 s, 8 within 0.25 s, 9 within 0.5 s), 2 of them 5xx.
  // POST build: 6 new, all within 0.1 s; the scrape route grew and is never listed.
  const std::string second = page(routeLines(kGetSites, 18, 13, 18, 18, 1.7) + routeLines(kGetSites5xx, 2, 0, 0, 1, 1.0) +
                                  routeLines(kPostBuild, 106, 6, 56, 106, 20.3) + routeLines(kScrape, 8, 8, 8, 8, 0.02));
  scrapes(first, second);

  auto text = run({"performance", "routes", "--window", "20ms"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // Averages come from the differences between the pages: GET (1.7 - 0.5 + 1.0) / 10 = 0.22 s,
  // POST (20.3 - 20) / 6 = 0.05 s. Only 9 of the 10 GET requests are within 0.5 s, so their 95th
  // percentile lies past the last finite bucket and the table shows that bound with >=.
  EXPECT_EQ(text.out,
            "METHOD  REQUESTS  P95       AVG       DB AVG    DB Q/REQ  4XX     5XX     TARGET\n"
            "GET     10        >=500.0ms 220.0     220.0     0.22      0.0    % 20.0   % /api/v1/cms/sites\n"
            "POST    6         100.0ms   50.0      50.0      0.05      0.0    % 0.0    % /api/v1/cms/sites/{id}/build\n");
  auto reqs = server.requests("GET", kMetricsPath);
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Accept"), "text/plain");
    EXPECT_EQ(r.cookie("corvane-token"), "tok-1");
  }

  // The first run made both scrapes, so the pair is scripted again for the second.
  scrapes(first, second);
  auto json = run({"performance", "routes", "--window", "10ms", "--json", "--limit", "1"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto doc = base::json::parse(json.out).value();
  EXPECT_EQ(doc["windowSeconds"], 0.01);
  // 10 GET and 6 POST requests; the scrape route's own request is not in the sum.
  EXPECT_EQ(doc["requests"], 16) << "counted before the limit";
  ASSERT_EQ(doc["routes"].size(), 1u);
  const auto& route = doc["routes"][0];
  EXPECT_EQ(route["method"], "GET");
  // Half of 10 requests is 5. 3 are within 0.1 s and 8 within 0.25 s, so the result is the upper
  // bound of that bucket, without interpolation.
  EXPECT_EQ(route["p50Ms"], 250);
  EXPECT_EQ(route["p95Ms"], 500);
  EXPECT_EQ(route["p95Capped"], true);
  EXPECT_EQ(route["p50Capped"], false);
  EXPECT_EQ(route["serverErrorRate"], 0.2);
  EXPECT_EQ(doc["databasePool"], base::json::parse(R"({"corvane_db_pool_acquired_connections":3})").value());
  // Parsing hides the layout, so the key order and the two-space indent are checked on the raw
  // text.
  EXPECT_THAT(json.out, HasSubstr("\"windowSeconds\": 0.01,\n  \"requests\": 16,\n  \"routes\": [\n"));
}

TEST_F(performanceTest, NoQualifyingRoute) {
  const std::string same = page(routeLines(kGetSites, 10, 10, 10, 10, 0.5));
  // Four new requests stay below the minimum, while six were enough for a row in the ranking test.
  scrapes(same, page(routeLines(kGetSites, 14, 14, 14, 14, 0.6)));
  auto text = run({"performance", "routes", "--window", "1ms"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "No routes reached the minimum of requests during 0.001s.\n");

  auto json = run({"performance", "routes", "--window", "1ms", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // With --json the output is still a full document: an empty list and the pool gauges take the
  // place of the message.
  EXPECT_EQ(json.out, R"({
  "windowSeconds": 0.001,
  "requests": 0,
  "routes": [],
  "databasePool": {
    "corvane_db_pool_acquired_connections": 3
  }
}
)");
}

TEST_F(performanceTest, FailuresPrintNoResult) {
  struct testCase {
    std::string name;
    // A single answer is enough where the first scrape already fails.
    std::vector<Response> answers;
    std::string err;
  };
  const std::string before = page(routeLines(kGetSites, 10, 3, 8, 10, 1));
  // A page of 32 MiB and one byte: refused whole, never read as its first 32 MiB.
  std::string oversized = before;
  // This makes 33554433 bytes in all. The page ends with a newline, so the padding forms a line
  // that starts with '#', a comment in the metrics format, and only the size can cause the
  // refusal.
  oversized.append((std::size_t{32} << 20) + 1 - oversized.size(), '#');
  // The histogram case raises the counter from 10 to 11 and lowers the 0.1 bucket from 3 to 2, so
  // a check of the counter alone would not notice it. In the restart case the numbers hold or
  // grow, and only the start time gives it away.
  for (const auto& c : std::vector<testCase>{
           {"counter regressed", {Response{200, "text/plain", before}, Response{200, "text/plain",
                                                                                page(routeLines(kGetSites, 9, 3, 8, 9, 1))}},
            "fatal: metrics counters regressed during the measurement window\n"},
           {"histogram regressed", {Response{200, "text/plain", before}, Response{200, "text/plain",
                                                                                  page(routeLines(kGetSites, 11, 2, 8, 11, 1.1))}},
            "fatal: metrics histogram bucket regressed during the measurement window\n"},
           {"restart", {Response{200, "text/plain", before}, Response{200, "text/plain",
                                                                      page(routeLines(kGetSites, 20, 3, 8, 20, 2), "1.8e9")}},
            "fatal: server restarted during the measurement window; retry the measurement\n"},
           {"bad line", {Response{200, "text/plain", before + "corvane_db_pool_x NaN\n"}},
            "fatal: invalid metric value in \"corvane_db_pool_x NaN\"\n"},
           {"oversized", {Response{200, "text/plain", oversized}}, "exceeds 33554432 bytes"},
           {"server error", {Response{503, "application/json", R"({"meta":{"status":503}})"}}, "503"},
       }) {
    // Reading 32 MiB under ThreadSanitizer can outlast a run's time limit on
    // a busy machine; the transport's bound is also tested in process.
    if (kThreadSanitizer && c.name == "oversized") continue;
    server.clearRequests();
    server.onSequence("GET", kMetricsPath, c.answers);
    auto r = run({"performance", "routes", "--window", "1ms"});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
  }
}

}  // namespace
}  // namespace corvi::testsupport
