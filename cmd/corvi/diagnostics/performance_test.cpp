/*
 * Checks the performance analysis from its arithmetic up to the command line. Quantiles and
 * histogram merging are tested on their own with small hand-made histograms. analyzePerformance
 * then gets pairs of snapshots built in memory, so that differences, ranking and refusals can be
 * worked out by hand without a page or a server. The last two tests compare the printed table byte
 * for byte and run the command with bad flags against a transport that must stay unused.
 */
#include "cmd/corvi/diagnostics/performance.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/output.h"
#include "tests/support/test_app.h"

namespace corvi::diagnostics {
namespace {

using namespace std::chrono_literals;

// An `infinity` of 0 stands for "same as count", so a test cannot ask for an empty +Inf bucket
// beside a count above zero. The parameter order differs from the field order of histogramSample,
// which the return line follows.
histogramSample histogram(std::map<double, std::uint64_t> buckets, std::uint64_t count, double sum = 0,
                          std::uint64_t infinity = 0) {
  return histogramSample{std::move(buckets), infinity == 0 ? count : infinity, sum, count};
}

// A scrape of one process: each identity with its counter and the same
// duration histogram for all three families.
struct snapshotBuilder {
  // Two builders share this start time, so their snapshots look like one process unless a test
  // changes it.
  performanceSnapshot s{.startTime = 100};
  // Leaving out `h` still enters the identity in the three families, with empty histograms, so the
  // check for missing data passes. Adding an identity again replaces its values.
  snapshotBuilder& add(const metricIdentity& id, std::uint64_t requests, histogramSample h = {}) {
    s.requests[id] = requests;
    s.durations[id] = h;
    s.databaseDurations[id] = h;
    s.databaseQueries[id] = h;
    return *this;
  }
};

// The window keeps its default of 30 s, which is what windowSeconds later reports.
performanceOptions optionsWith(std::uint64_t minRequests, int limit = 20) {
  performanceOptions o;
  o.minRequests = minRequests;
  o.limit = limit;
  return o;
}

// Keeps the order of the routes, so comparing the names checks the ranking too.
std::vector<std::string> routeNames(const performanceOutput& out) {
  std::vector<std::string> names;
  for (const auto& r : out.routes) names.push_back(r.method + " " + r.target);
  return names;
}

TEST(PerformanceQuantile, RanksWithoutInterpolation) {
  struct testCase {
    histogramSample h;
    double q;
    double want;
    bool capped;
  };
  // With ten samples q 0.5 means rank 5, first reached at 0.25 with its 8. At q 0.95 the rank is
  // 10: the second case finds it at 0.5, while the third has only 9 there and is capped. A count
  // of zero gives 0 uncapped even though a bucket is filled, and no buckets at all give 0 capped.
  // In the last case 0.01 rounds up to rank 1.
  for (const auto& c : std::vector<testCase>{
           {histogram({{0.1, 3}, {0.25, 8}, {0.5, 10}}, 10), 0.5, 0.25, false},
           {histogram({{0.1, 3}, {0.25, 8}, {0.5, 10}}, 10), 0.95, 0.5, false},
           {histogram({{0.1, 3}, {0.25, 8}, {0.5, 9}}, 10), 0.95, 0.5, true},
           {histogram({{0.1, 3}}, 0), 0.99, 0, false},
           {histogram({}, 4), 0.5, 0, true},
           {histogram({{0.1, 1}, {0.2, 1}}, 1), 0.01, 0.1, false},
       }) {
    auto [value, capped] = histogramQuantile(c.h, c.q);
    EXPECT_EQ(value, c.want) << c.q;
    EXPECT_EQ(capped, c.capped) << c.q;
  }
}

TEST(PerformanceMerge, AddsDifferencesAndRefusesRegressions) {
  histogramSample acc;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. Bound 0.1
  // goes from 1 to 3 and adds 2, 0.5 is new and adds its full 2, and the count goes from 4 to 6.
  ASSERT_FALSE(mergeHistogramDelta(acc, histogram({{0.1, 1}, {0.9, 4}}, 4, 1.0),
                                   histogram({{0.1, 3}, {0.5, 2}}, 6, 1.5)));
  EXPECT_EQ(acc.buckets, (std::map<double, std::uint64_t>{{0.1, 2}, {0.5, 2}})) << "before-only bounds are ignored";
  EXPECT_EQ(acc.count, 2u);
  EXPECT_EQ(acc.infinity, 2u);
  EXPECT_DOUBLE_EQ(acc.sum, 0.5);

  // A tiny decrease of the sum is tolerated and added.
  histogramSample tiny;
  // The sum drops by about 1e-13, below the tolerance of 1e-12.
  ASSERT_FALSE(mergeHistogramDelta(tiny, histogram({}, 1, 1.0 + 1e-13), histogram({}, 1, 1.0)));
  EXPECT_LT(tiny.sum, 0);

  struct testCase {
    histogramSample before, after;
    std::string want;
  };
  // Each case lowers one value and keeps the others level, so that a single check can fail. The
  // third sets the +Inf bucket apart from the count, 3 to 2, because the helper would otherwise
  // copy the count.
  for (const auto& c : std::vector<testCase>{
           {histogram({}, 5), histogram({}, 4), "metrics histogram regressed during the measurement window"},
           {histogram({}, 1, 2.0), histogram({}, 1, 1.9), "metrics histogram regressed during the measurement window"},
           {histogram({}, 1, 0, 3), histogram({}, 1, 0, 2),
            "metrics histogram regressed during the measurement window"},
           {histogram({{0.1, 3}}, 3), histogram({{0.1, 2}}, 3),
            "metrics histogram bucket regressed during the measurement window"},
       }) {
    // Fresh for each case, since a failed merge may already have added something.
    histogramSample into;
    base::Error err = mergeHistogramDelta(into, c.before, c.after);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(PerformanceAnalysis, DeltasRatesAndRanking) {
  // Known bounds with nothing in them, the starting point for the series present in the first
  // scrape.
  const auto h0 = histogram({{0.1, 0}, {0.5, 0}}, 0);
  snapshotBuilder before, after;
  before.add({"GET", "/a", "2xx"}, 10, h0).add({"GET", "/a", "5xx"}, 1, h0).add({"GET", "/gone", "2xx"}, 9, h0);
  before.add({"GET", "/api/v1/system/metrics", "2xx"}, 1, h0);
  // /a: 8 new requests (2xx 5, 4xx 1, 5xx 1, 3xx 1) of which 7 took at most 0.1 s.
  after.add({"GET", "/a", "2xx"}, 15, histogram({{0.1, 5}, {0.5, 5}}, 5, 0.3));
  after.add({"GET", "/a", "4xx"}, 1, histogram({{0.1, 1}, {0.5, 1}}, 1, 0.05));
  after.add({"GET", "/a", "5xx"}, 2, histogram({{0.1, 0}, {0.5, 1}}, 1, 0.4));
  after.add({"GET", "/a", "3xx"}, 1, histogram({{0.1, 1}, {0.5, 1}}, 1, 0.05));
  // Slower routes, equal p95 broken by the total, then by method and target.
  after.add({"POST", "/b", "2xx"}, 5, histogram({{0.1, 0}, {0.5, 5}}, 5, 2.0));
  after.add({"GET", "/c", "2xx"}, 5, histogram({{0.1, 0}, {0.5, 5}}, 5, 1.0));
  after.add({"POST", "/c", "2xx"}, 5, histogram({{0.1, 0}, {0.5, 5}}, 5, 1.0));
  after.add({"GET", "/d", "2xx"}, 5, histogram({{0.1, 0}, {0.5, 5}}, 5, 1.0));
  after.add({"GET", "/few", "2xx"}, 4, histogram({{0.1, 4}}, 4, 0.1));
  // Two new requests with a 9 s bucket would lead the ranking if the scrape target were not
  // skipped.
  after.add({"GET", "/api/v1/system/metrics", "2xx"}, 3, histogram({{9.0, 2}}, 2, 20));
  // Missing before and 0 now is no change, so this route is left out even with a minimum of 0.
  after.add({"GET", "/still", "2xx"}, 0);
  after.s.databasePool = {{"corvane_db_pool_open", 4}};

  auto out = analyzePerformance(before.s, after.s, optionsWith(5));
  ASSERT_TRUE(out.ok()) << out.err().message();
  // The first four share a p95 of 500 ms. POST /b leads with a total of 2000 ms; the next three
  // tie at 1000 ms and fall back to method, then target. GET /a also has a p95 of 500 ms but
  // totals just 800 ms. GET /few, with 4 requests, misses the minimum of 5.
  EXPECT_EQ(routeNames(*out), (std::vector<std::string>{"POST /b", "GET /c", "GET /d", "POST /c", "GET /a"}));
  // 8 for /a and 5 for each of the four others.
  EXPECT_EQ(out->requests, 28u) << "the route under the minimum is not counted";
  EXPECT_EQ(out->windowSeconds, 30);
  EXPECT_EQ(out->databasePool, after.s.databasePool);
  const performanceRoute& a = out->routes.back();
  EXPECT_EQ(a.requests, 8u);
  EXPECT_DOUBLE_EQ(a.clientErrorRate, 1.0 / 8);
  EXPECT_DOUBLE_EQ(a.serverErrorRate, 1.0 / 8);
  // The duration sums 0.3, 0.05, 0.4 and 0.05 add up to 0.8 s, or 800 ms, over 8 requests.
  EXPECT_DOUBLE_EQ(a.averageMs, 800.0 / 8);
  EXPECT_DOUBLE_EQ(a.totalDurationMs, 800);
  // Rank 4 of 8 is reached within the 7 requests at 0.1 s. For p95 the rank is 7.6 rounded up to
  // 8, which only the 0.5 s bound holds.
  EXPECT_DOUBLE_EQ(a.p50Ms, 100);
  EXPECT_DOUBLE_EQ(a.p95Ms, 500);
  EXPECT_FALSE(a.p95Capped);
  EXPECT_DOUBLE_EQ(a.averageDatabaseMs, 800.0 / 8);
  // The builder reuses the duration histogram for the queries, so the sum is the same 0.8, but
  // here it is not multiplied by 1000.
  EXPECT_DOUBLE_EQ(a.averageDatabaseQueries, 0.8 / 8);

  auto all = analyzePerformance(before.s, after.s, optionsWith(0, 2));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(routeNames(*all), (std::vector<std::string>{"POST /b", "GET /c"}));
  EXPECT_EQ(all->requests, 32u) << "counted before the limit, the 4-request route included";
}

TEST(PerformanceAnalysis, Refusals) {
  const metricIdentity id{"GET", "/a", "2xx"};
  struct testCase {
    std::string name;
    std::function<void(performanceSnapshot& before, performanceSnapshot& after)> change;
    std::string want;  // "" for success
  };
  // Each change starts from a pair that would succeed, with the counter going from 2 to 6 and the
  // histogram count from 1 to 3. The skipped-target case shows that a falling counter is an error
  // even for a target whose traffic is otherwise ignored. The last two cases succeed: an identity
  // new to the second scrape counts from zero, and one found only in the first is not looked at.
  for (const auto& c : std::vector<testCase>{
           {"restart", [](auto&, auto& after) { after.startTime = 101; },
            "server restarted during the measurement window; retry the measurement"},
           {"counter down", [&](auto&, auto& after) { after.requests[id] = 1; },
            "metrics counters regressed during the measurement window"},
           {"skipped target down",
            [](auto& before, auto& after) {
              before.requests[{"GET", "/system/metrics", ""}] = 5;
              after.requests[{"GET", "/system/metrics", ""}] = 4;
            },
            "metrics counters regressed during the measurement window"},
           {"no durations", [&](auto&, auto& after) { after.durations.erase(id); },
            "metrics response is missing request duration data"},
           {"no db durations", [&](auto&, auto& after) { after.databaseDurations.erase(id); },
            "metrics response is missing database duration data"},
           {"no queries", [&](auto&, auto& after) { after.databaseQueries.erase(id); },
            "metrics response is missing database query data"},
           {"histogram down", [&](auto&, auto& after) { after.durations[id].count = 0; },
            "metrics histogram regressed during the measurement window"},
           {"first scrape lacks the identity",
            [&](auto& before, auto&) {
              before.requests.clear();
              before.durations.clear();
            },
            ""},
           {"only in the first scrape", [](auto& before, auto&) { before.requests[{"GET", "/old", ""}] = 9; }, ""},
       }) {
    // Built anew for each case, so that one change cannot leak into the next.
    snapshotBuilder before, after;
    before.add(id, 2, histogram({{0.1, 1}}, 1));
    after.add(id, 6, histogram({{0.1, 3}}, 3));
    c.change(before.s, after.s);
    auto out = analyzePerformance(before.s, after.s, optionsWith(0));
    if (c.want.empty()) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.err().message();
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.err().message(), c.want) << c.name;
    }
  }
}

TEST(PerformancePrint, TableAndNoRoutesLine) {
  testsupport::testApp t;
  core::terminalUI ui = core::newOutputUI(*t.a);
  performanceRoute slow{.method = "GET", .target = "/api/v1/cms/sites", .requests = 12, .clientErrorRate = 0.25,
                        .serverErrorRate = 0, .averageMs = 123.456, .p95Ms = 500, .p95Capped = true,
                        .averageDatabaseMs = 7.25, .averageDatabaseQueries = 3.125};
  performanceRoute fast{.method = "OPTIONS", .target = "/x", .requests = 1234567890, .p95Ms = 2.5};
  // The total of 0 and the empty pool have no effect, since the table prints neither.
  ASSERT_FALSE(printPerformanceRoutes(ui, 0, {slow, fast}, {}, 30));
  // 7.25 and 3.125 are exact in binary, so these ties round to the even digit and give 7.2 and
  // 3.12. Widths are minimums: the ten-digit request count is not cut and pushes the rest of its
  // row to the right.
  EXPECT_EQ(t.out.str(),
            "METHOD  REQUESTS  P95       AVG       DB AVG    DB Q/REQ  4XX     5XX     TARGET\n"
            "GET     12        >=500.0ms 123.5     7.2       3.12      25.0   % 0.0    % /api/v1/cms/sites\n"
            "OPTIONS 1234567890 2.5ms     0.0       0.0       0.00      0.0    % 0.0    % /x\n");

  // %.3g keeps three significant digits, so 1234 turns into exponent form while 900 and 0.0015
  // print plainly.
  for (const auto& [seconds, want] : std::vector<std::pair<double, std::string>>{
           {30, "No routes reached the minimum of requests during 30s.\n"},
           {900, "No routes reached the minimum of requests during 900s.\n"},
           {0.0015, "No routes reached the minimum of requests during 0.0015s.\n"},
           {1234, "No routes reached the minimum of requests during 1.23e+03s.\n"},
       }) {
    testsupport::testApp empty;
    ASSERT_FALSE(printPerformanceRoutes(core::newOutputUI(*empty.a), 0, {}, {}, seconds));
    EXPECT_EQ(empty.out.str(), want);
  }
}

TEST(PerformanceCommand, FlagChecksSendNothing) {
  struct testCase {
    std::vector<std::string> args;
    std::string want;
  };
  // 15m1s is just over the limit, which itself is allowed. Values of zero and below are refused
  // for both flags.
  for (const auto& c : std::vector<testCase>{
           {{"--window", "0s"}, "--window must be greater than zero and at most 15m"},
           {{"--window=-1s"}, "--window must be greater than zero and at most 15m"},
           {{"--window", "15m1s"}, "--window must be greater than zero and at most 15m"},
           {{"--limit", "0"}, "--limit must be greater than zero"},
           {{"--limit=-3"}, "--limit must be greater than zero"},
       }) {
    testsupport::testApp t;
    t.groups = {newPerformanceCommand};
    // With host and token supplied, the flag checks are what should stop the command.
    t.env["CORVI_TOKEN"] = "tok";
    std::vector<std::string> args = {"performance", "routes", "--host", "https://corvane.test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    base::Error err = t.run(args);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
    // Shows that the flags are refused before the first scrape is sent.
    EXPECT_TRUE(t.transport->requests().empty());
  }
}

}  // namespace
}  // namespace corvi::diagnostics
