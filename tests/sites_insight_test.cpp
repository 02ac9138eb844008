// Site insight against the fake server.
#include <gtest/gtest.h>

#include "tests/sites_fixture.h"

namespace corvi::testsupport {
namespace {

// Runs `sites insight` against the fake server and checks how the site ID and the date window turn
// into a request. The ID may be typed in several forms, and the accepted ones end up as this
// lowercase dashed form in the path below. Tables of arguments drive the accepted and refused
// cases, while a separate test covers --summary for a success and for a refusal.
const std::string siteUUID = "0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
const std::string insightPath = "/api/v1/site/analytics/sites/" + siteUUID + "/insight";

struct sitesInsightProcess : sitesFixture {};

TEST_F(sitesInsightProcess, NormalisedIDAndWindowBounds) {
  const std::string body = jsonEnvelope(200, R"({"pagePaths":[{"path":"/","views":12}],"disclosureFloor":5})");
  server.on("GET", insightPath, Response{200, "application/json", body});
  struct testCase {
    std::vector<std::string> args;
    std::string query;
  };
  // The IDs are spelled in upper case, without dashes, with a urn prefix and in braces with blanks
  // around them. A bound is trimmed, and a blank one is left out of the query. In the last row
  // `from` comes first although --to was typed first, and the "+" of the time zone becomes "%2B",
  // since a bare "+" would read as a space.
  for (const auto& c : std::vector<testCase>{
           {{"0F8E2C3A-1B2C-4D5E-8F90-A1B2C3D4E5F6"}, ""},
           {{"0f8e2c3a1b2c4d5e8f90a1b2c3d4e5f6", "--from", " 2026-01-01 "}, "from=2026-01-01"},
           {{"urn:uuid:" + siteUUID, "--from", "  ", "--to", "2026-02-01"}, "to=2026-02-01"},
           {{" {" + siteUUID + "} ", "--to", "2026-02-01T00:00:00+01:00", "--from", "2026-01-01T00:00:00Z"},
            "from=2026-01-01T00%3A00%3A00Z&to=2026-02-01T00%3A00%3A00%2B01%3A00"},
       }) {
    // Drops the previous row's request, so the count of one below holds for each row.
    server.clearRequests();
    std::vector<std::string> args{"sites", "insight"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
    // Without --summary the whole JSON envelope is printed unchanged.
    EXPECT_EQ(r.out, body);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, insightPath);
    EXPECT_EQ(reqs[0].rawQuery, c.query);
    EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-1");
  }
}

TEST_F(sitesInsightProcess, SummaryOnlyAlsoWhenTheServerRefuses) {
  server.on("GET", insightPath, jsonResponse(200, R"({"pagePaths":[]})"));
  RunResult ok = run({"sites", "insight", siteUUID, "--summary", "--from", "2026-01-01"});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_NE(ok.out.find("Method: GET\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("URL: " + server.url(insightPath) + "?from=2026-01-01\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("Status: 200 OK\n"), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("pagePaths"), std::string::npos) << ok.out;

  // Registering the same route again replaces the earlier answer for the next run.
  server.on("GET", insightPath, jsonResponse(403, "null", "insight not allowed", "FORBIDDEN"));
  RunResult refused = run({"sites", "insight", siteUUID, "--summary"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.out.find("Status: 403 Forbidden\n"), std::string::npos) << refused.out;
  // The summary leaves the server's message out of stdout on a refusal too; stderr is only checked
  // for the fatal line.
  EXPECT_EQ(refused.out.find("insight not allowed"), std::string::npos) << refused.out;
  EXPECT_NE(refused.err.find("fatal: "), std::string::npos) << refused.err;
}

TEST_F(sitesInsightProcess, RefusedBeforeAnyRequest) {
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string invalid = "fatal: SITE_ID must be a valid UUID\n";
  // The all-zero UUID is well formed but gets the same error as a malformed or blank ID. The last
  // two rows use a valid ID, so the error must come from the flag.
  for (const auto& c : std::vector<testCase>{
           {{"my-site"}, invalid},
           {{"00000000-0000-0000-0000-000000000000"}, invalid},
           {{"  "}, invalid},
           {{siteUUID, "--to", "2026-02-01\r\nX-Injected: 1"},
            "fatal: --to must not contain CR, LF or NUL characters\n"},
           {{siteUUID, "--from", "2026\n01"}, "fatal: --from must not contain CR, LF or NUL characters\n"},
       }) {
    std::vector<std::string> args{"sites", "insight"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  RunResult none = run({"sites", "insight"});
  EXPECT_EQ(none.exitCode, 1);
  // The log is never cleared in this test, so zero covers all the rows and the run without an ID.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
