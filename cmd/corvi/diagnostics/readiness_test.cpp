/*
 * Checks the readiness code from pure functions up to polling against a stubbed server. The list
 * tests decode JSON just as an answer would be decoded, then compare short strings instead of
 * whole records. The printer tests pin the exact text, with and without colour. The wait tests
 * replace both transport and clock, so time moves only when the loop sleeps and the number of
 * requests follows exactly from the chosen time-out and interval.
 */
#include "cmd/corvi/diagnostics/readiness.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::diagnostics {
namespace {

using namespace std::chrono_literals;
using testsupport::stubResponse;

// A decode failure is recorded with the JSON text but does not stop the test, which then goes on
// with whatever was decoded.
std::vector<readinessDomain> decodeDomains(const std::string& json) {
  readinessResponse r;
  EXPECT_FALSE(base::json::unmarshal(json, r)) << json;
  return r.Domains;
}

// Keeps the order of the checks, so one comparison covers sorting, naming and status together.
// Blanks and case stay visible in the result.
std::vector<std::string> keysOf(const std::vector<readinessCheck>& checks) {
  std::vector<std::string> keys;
  for (const auto& c : checks) keys.push_back(c.Domain + "." + c.CheckKey + "=" + c.Status);
  return keys;
}

// The input groups are out of order and one check claims the domain "mail" inside " auth ". The
// expected list shows the trimmed group name winning, " OK " and "Pending" normalized, and an
// empty status kept rather than dropped.
TEST(ReadinessChecks, FlattenTakesTheGroupNameAndSortsByDomainThenKey) {
  auto checks = flattenReadinessChecks(decodeDomains(R"({"domains":[
      {"domain":"b","checks":[{"check_key":"z","status":"ok"},{"check_key":"a","status":" OK "}]},
      {"domain":" auth ","checks":[{"domain":"mail","check_key":"db","status":"Pending"}]},
      {"domain":"a","checks":[{"check_key":"x","status":"","metadata":null}]}]})"));
  EXPECT_EQ(keysOf(checks), (std::vector<std::string>{"a.x=", "auth.db=pending", "b.a=ok", "b.z=ok"}));
}

// The keys "db", "Db" and " db" differ only in case or a leading blank. The filter " DB " finds
// the first two but not the third, because the server's key is not trimmed. The " , " row shows
// that blank pieces select everything, and the last row that domain and status must both match.
TEST(ReadinessChecks, Filters) {
  const auto all = flattenReadinessChecks(decodeDomains(R"({"domains":[
      {"domain":"Auth","checks":[{"check_key":"db","status":"ok"},{"check_key":"Db","status":"warning"},
                                 {"check_key":" db","status":"error"}]},
      {"domain":"mail","checks":[{"check_key":"smtp","status":"pending"},{"check_key":"dns","status":"degraded"}]}]})"));
  struct testCase {
    readinessFilters filters;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<testCase>{
           {{}, keysOf(all)},
           {{.check = " DB "}, {"Auth.Db=warning", "Auth.db=ok"}},
           {{.domain = "auth", .check = "db"}, {"Auth.Db=warning", "Auth.db=ok"}},
           {{.statuses = {"ok,pending", " Warning "}}, {"Auth.Db=warning", "Auth.db=ok", "mail.smtp=pending"}},
           {{.statuses = {" , "}}, keysOf(all)},
           {{.domain = "mail", .statuses = {"error"}}, {}},
       }) {
    EXPECT_EQ(keysOf(filterReadinessChecks(all, c.filters)), c.want)
        << c.filters.domain << "|" << c.filters.check << "|" << c.filters.statuses.size();
  }
}

// The rows climb through the exit codes. The stale "ok" row still gives 0, and the last row has
// one error beside two unrecognized statuses, one of them empty, and gives 3. The JSON strings
// also fix the field order and show `unknown` only where it is not zero.
TEST(ReadinessChecks, SummaryAndExitCode) {
  struct testCase {
    std::vector<std::pair<std::string, bool>> checks;  // status, stale
    std::string summary;
    int code;
  };
  for (const auto& c : std::vector<testCase>{
           {{}, R"({"total":0,"ok":0,"pending":0,"warning":0,"error":0,"stale":0})", 1},
           {{{"ok", true}, {"ok", false}}, R"({"total":2,"ok":2,"pending":0,"warning":0,"error":0,"stale":1})", 0},
           {{{"ok", false}, {"warning", false}},
            R"({"total":2,"ok":1,"pending":0,"warning":1,"error":0,"stale":0})",
            1},
           {{{"pending", false}, {"error", false}},
            R"({"total":2,"ok":0,"pending":1,"warning":0,"error":1,"stale":0})",
            2},
           {{{"error", false}, {"degraded", false}, {"", true}},
            R"({"total":3,"ok":0,"pending":0,"warning":0,"error":1,"stale":1,"unknown":2})",
            3},
       }) {
    std::vector<readinessCheck> checks;
    for (const auto& [status, stale] : c.checks) checks.push_back({.Status = status, .Stale = stale});
    readinessSummary s = summarizeReadiness(checks);
    EXPECT_EQ(*base::json::marshal(s), c.summary);
    EXPECT_EQ(readinessExitCode(s), c.code) << c.summary;
    // Code 0 must be no error at all; the others must carry their code and be silent, as the
    // report has already been printed.
    base::Error exit = readinessExit(s);
    if (c.code == 0) {
      EXPECT_FALSE(exit);
    } else {
      EXPECT_EQ(core::exitCodeForError(exit), c.code);
      EXPECT_TRUE(core::isSilentExit(exit));
    }
  }
}

// Labels are padded to 14 characters and followed by one blank, so the values line up. The view is
// filled by hand, which is why its counts need not agree with a real summary; the printers show
// them as given. The unknown count appears in the summary text but not in the list.
TEST(ReadinessPrinters, PlainLayoutPadsLabels) {
  testsupport::testApp t;
  readinessView view{.Profile = "system",
                     .TenantAlias = "system",
                     .Summary = {.Total = 2, .OK = 1, .Stale = 1, .Unknown = 1},
                     .Checks = {{.Domain = "auth", .CheckKey = "db", .Status = "ok", .LastCheck = "t1", .Stale = true},
                                {.Domain = "mail", .CheckKey = "dns", .Status = "odd", .ActionURL = "/fix"}}};
  printReadinessList(*t.a, view);
  EXPECT_EQ(t.out.str(),
            "System readiness\n"
            "  Profile        system\n"
            "  Tenant alias   system\n"
            "  Summary        total=2 ok=1 pending=0 warning=0 error=0 stale=1\n"
            "auth.db  ok  stale  last=t1\n"
            "mail.dns  odd  fresh  action=/fix\n");
  // The buffer collects everything printed so far, so it is emptied before each further printer.
  t.out.clear();
  printReadinessSummary(*t.a, view);
  EXPECT_EQ(t.out.str(),
            "System readiness summary\n"
            "  Checks         total=2 ok=1 pending=0 warning=0 error=0 stale=1\n"
            "  Unknown        1\n");
  t.out.clear();
  printReadinessWaitTimeout(*t.a, view);
  EXPECT_EQ(t.out.str(),
            "System readiness wait timed out\n"
            "  auth.db status=ok stale=true\n"
            "  mail.dns status=odd stale=false\n");
  t.out.clear();
  // An empty view must still say why nothing is listed.
  printReadinessWaitTimeout(*t.a, readinessView{});
  EXPECT_EQ(t.out.str(), "System readiness wait timed out\n  No readiness checks matched.\n");
}

// The padding blanks sit inside the dim sequence, so the columns stay aligned when the escape
// codes are not counted. The second half puts an escape character in a check key and expects `?`
// in its place.
TEST(ReadinessPrinters, ColourBoldsTheTitleAndDimsPaddedLabels) {
  testsupport::testApp t;
  // Pretends that the output is a terminal, which is what switches the styles on here.
  t.a->outIsTTY = [] { return true; };
  printReadinessSummary(*t.a, readinessView{.Summary = {.Total = 1, .OK = 1}});
  EXPECT_EQ(t.out.str(),
            "\x1b[1mSystem readiness summary\x1b[0m\n"
            "  \x1b[2mChecks        \x1b[0m total=1 ok=1 pending=0 warning=0 error=0 stale=0\n");
  // Server text loses its control characters; the printer's own styles stay.
  t.out.clear();
  printReadinessList(*t.a, readinessView{.Profile = "p",
                                         .Summary = {.Total = 1, .OK = 1},
                                         .Checks = {{.Domain = "a", .CheckKey = "k\x1b[31m", .Status = "ok"}}});
  EXPECT_EQ(t.out.str(),
            "\x1b[1mSystem readiness\x1b[0m\n"
            "  \x1b[2mProfile       \x1b[0m p\n"
            "  \x1b[2mSummary       \x1b[0m total=1 ok=1 pending=0 warning=0 error=0 stale=0\n"
            "a.k?[31m  ok  fresh\n");
}

// Time stands still except during a sleep, which moves it by exactly the requested amount and
// records it. Requests therefore take no time in these tests.
struct fakeReadinessClock {
  std::chrono::steady_clock::time_point at{};
  std::vector<base::Duration> sleeps;

  base::pollClock clock() {
    // Both functions hold a pointer to this object, so it must outlive the clock it hands out.
    return {[this] { return at; },
            [this](base::Duration d) {
              sleeps.push_back(d);
              at += d;
            }};
  }
};

// Builds a full answer with a single check, auth.db, inside the `data` envelope; it matches the
// fixture's filters.
std::string readinessAnswer(const std::string& status, bool stale) {
  return R"({"data":{"domains":[{"domain":"auth","checks":[{"check_key":"db","status":")" + status + R"(","stale":)" +
         (stale ? "true" : "false") + "}]}]}}";
}

struct readinessWaitTest : ::testing::Test {
  testsupport::testApp t;
  fakeReadinessClock clock;
  readinessFilters filters{.domain = "auth", .check = "db"};

  readinessWaitTest() {
    // The token comes from the environment, so no login is needed for profile selection to
    // succeed.
    t.env["CORVI_TOKEN"] = "tok";
    t.root.host = "https://corvane.test";
  }
};

// The loads fall at 0s, 2s, 4s and 5s. The third sleep is cut from 2s to the 1s that is left, and
// the load at the deadline itself is still made before giving up, hence four requests for three
// sleeps.
TEST_F(readinessWaitTest, StaleCheckPollsUntilTheDeadlineAndOnceMore) {
  t.transport->on("GET", "/api/v1/system/readiness", stubResponse(200, readinessAnswer("ok", true)));
  auto result = waitForReadiness(t.commandEnv("wait"), 5s, 2s, filters, clock.clock());
  ASSERT_TRUE(result.ok()) << result.err().message();
  EXPECT_TRUE(result->timedOut);
  EXPECT_EQ(clock.sleeps, (std::vector<base::Duration>{2s, 2s, 1s}));
  EXPECT_EQ(t.transport->requests().size(), 4u);
}

// The second answer is fresh but reports "Error". The wait ends as a success because only
// staleness matters to it; the bad status then appears as exit code 2. One sleep shows that it
// stopped right there.
TEST_F(readinessWaitTest, FreshCheckEndsTheWaitWithItsVerdict) {
  t.transport->onSequence(
      "GET", "/api/v1/system/readiness",
      {stubResponse(200, readinessAnswer("ok", true)), stubResponse(200, readinessAnswer("Error", false))});
  auto result = waitForReadiness(t.commandEnv("wait"), 30s, 2s, filters, clock.clock());
  ASSERT_TRUE(result.ok()) << result.err().message();
  EXPECT_FALSE(result->timedOut);
  EXPECT_EQ(readinessExitCode(result->view.Summary), 2);
  EXPECT_EQ(clock.sleeps, (std::vector<base::Duration>{2s}));
}

// The second answer is a 500 whose body is not JSON. The expected message is the plain decode
// error, since the hints are added by the run function and not by the wait itself. Two requests
// show that the failed one was not repeated, although plenty of time was left.
TEST_F(readinessWaitTest, AFailedPollEndsTheWait) {
  t.transport->onSequence("GET", "/api/v1/system/readiness",
                          {stubResponse(200, readinessAnswer("ok", true)), stubResponse(500, "<html>")});
  auto result = waitForReadiness(t.commandEnv("wait"), 30s, 2s, filters, clock.clock());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err().message(),
            "readiness contract decode failed: invalid character '<' looking for beginning of value");
  EXPECT_EQ(t.transport->requests().size(), 2u);
}

}  // namespace
}  // namespace corvi::diagnostics
