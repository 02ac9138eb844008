/*
 * Checks the strict rules, the build summary and the printed report of the site inspection on
 * documents built in memory, with no server calls. The rule test starts each case from a site that
 * blocks nothing and swaps in one document, so the outcome depends on that document alone. The
 * report tests compare the complete text, so an extra or missing line fails as well.
 */
#include "cmd/corvi/sites/inspect.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/sites/sites_testing.h"

namespace corvi::sites {
namespace {

using base::json::Value;

// A helper that returns a value cannot use ASSERT_TRUE, which needs a void function. On bad JSON
// it records the failure and returns a null value instead of dereferencing an error.
Value parsed(const std::string& text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : Value();
}

// A clean site; each case changes one document.
siteInspectResponse cleanSite() {
  // Tessary keeps its empty default, since the strict rules do not read it. Operations must be
  // set, because an empty document there would block every case.
  siteInspectResponse inspect;
  inspect.DeveloperReadiness = parsed(R"({"status":"ready","blockers":[]})");
  inspect.OperationsReadiness = parsed(R"({"status":"ready"})");
  inspect.BuildStatus = parsed(R"({"lastStatus":"published"})");
  inspect.Maintenance = parsed(R"({"status":{"state":"inactive"}})");
  return inspect;
}

// The two readiness documents are judged in opposite ways. The developer side passes unless it is
// exactly "blocked" or lists blockers, so "Blocked" passes; the operations side blocks unless it
// is exactly "ready", so a missing, "degraded" or non-text status blocks.
TEST(SiteInspectStrictBlocker, EachRule) {
  struct testCase {
    std::string name;
    // A pointer to member, naming which of the five documents the row replaces.
    Value siteInspectResponse::*document;
    std::string json;
    bool blocks;
  };
  using R = siteInspectResponse;
  for (const auto& c : std::vector<testCase>{
           {"clean", &R::Tessary, "{}", false},
           {"developer blocked", &R::DeveloperReadiness, R"({"status":" blocked "})", true},
           {"developer Blocked", &R::DeveloperReadiness, R"({"status":"Blocked"})", false},
           {"developer without status", &R::DeveloperReadiness, "{}", false},
           {"developer ready with blockers", &R::DeveloperReadiness, R"({"status":"ready","blockers":["x"]})", true},
           {"developer blockers no list", &R::DeveloperReadiness, R"({"status":"ready","blockers":"x"})", false},
           {"operations without status", &R::OperationsReadiness, "{}", true},
           {"operations degraded", &R::OperationsReadiness, R"({"status":"degraded"})", true},
           {"operations status no text", &R::OperationsReadiness, R"({"status":true})", true},
           {"build failed", &R::BuildStatus, R"({"lastStatus":" failed "})", true},
           {"build published_failed", &R::BuildStatus, R"({"lastStatus":"published_failed"})", true},
           {"build status failed only", &R::BuildStatus, R"({"lastStatus":" ","status":"failed"})", false},
           {"maintenance status object active", &R::Maintenance, R"({"status":{"state":"active"}})", true},
           {"maintenance own state pending", &R::Maintenance, R"({"state":"pending"})", true},
           {"maintenance status text", &R::Maintenance, R"({"status":"active"})", false},
           {"maintenance object wins", &R::Maintenance, R"({"status":{},"state":"active"})", false},
       }) {
    // Built anew for each row, so no change carries over to the next.
    siteInspectResponse inspect = cleanSite();
    // The dot in c.document binds tighter than .*, so this needs no parentheses: it assigns to the
    // member that the row selects.
    inspect.*c.document = parsed(c.json);
    EXPECT_EQ(siteInspectHasCLIStrictBlocker(inspect), c.blocks) << c.name;
  }
}

// Each row takes one source away: lastStatus wins over the rest, then status, then the running
// flag. The last two rows show that "true" as text does not count as running and that a number
// does not count as a status.
TEST(SiteBuildStatusSummary, FallsBackInOrder) {
  struct testCase {
    std::string json;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {R"({"lastStatus":" published ","status":"running","isRunning":true})", "published"},
           {R"({"lastStatus":" ","status":"queued","isRunning":true})", "queued"},
           {R"({"lastStatus":"","status":"","isRunning":true})", "running"},
           {R"({"isRunning":"true"})", "unknown"},
           {R"({"lastStatus":3})", "unknown"},
       }) {
    EXPECT_EQ(siteBuildStatusSummary(parsed(c.json)), c.want) << c.json;
  }
}

// The fixture supplies the app `a` and its captured output `out`. The leading :: makes sure that
// Test comes from GoogleTest even where a nearer namespace is also called testing.
struct printSiteInspectTest : ::testing::Test, testing::appFixture {};

// First the defaults: five empty objects still give the full set of lines, without those for a
// build attempt or failure. The site id is printed as passed, blanks included.
TEST_F(printSiteInspectTest, Report) {
  siteInspectResponse inspect;
  printSiteInspect(*a, " S1 ", inspect);
  EXPECT_EQ(out.str(),
            "site:  S1 \n"
            "developer readiness: unknown\n"
            "operations readiness: unknown\n"
            "dev session: unknown\n"
            "domains: 0\n"
            "preview public targets: 0\n"
            "build status: unknown\n"
            "maintenance: unknown\n");

  // Now every line has data. The targets are counted as list entries, so three empty objects give
  // 3, and the texts for status, code, state and attempt id come out trimmed. The staging failure
  // keeps its retryable=true.
  out.clear();
  inspect.Tessary = parsed(R"({"devSession":{"active":false},"domains":["a","b"],
                               "previewHandoff":{"publicTargets":[{},{},{}]}})");
  inspect.DeveloperReadiness = parsed(R"({"status":" blocked "})");
  inspect.OperationsReadiness = parsed(R"({"status":"ready"})");
  inspect.BuildStatus = parsed(R"({"lastStatus":"failed","attemptId":" 0F8E2C3A-1B2C-4D5E-8F90-A1B2C3D4E5F6 ",
                                   "failure":{"code":" SITE_BUILD_STAGING_FAILED ","retryable":true}})");
  inspect.Maintenance = parsed(R"({"status":{"state":" pending "}})");
  printSiteInspect(*a, "s1", inspect);
  EXPECT_EQ(out.str(),
            "site: s1\n"
            "developer readiness: blocked\n"
            "operations readiness: ready\n"
            "dev session: inactive\n"
            "domains: 2\n"
            "preview public targets: 3\n"
            "build status: failed\n"
            "build attempt: 0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6\n"
            "build failure: SITE_BUILD_STAGING_FAILED | retryable=true | "
            "action=restore the documented external prerequisite before starting a new build\n"
            "maintenance: pending\n");
}

// Members of the wrong type must neither stop the report nor be taken for real data. The object
// under "domains", the text under "publicTargets" and the list under "previewHandoff" all count as
// 0, and a failure given as plain text prints no line.
TEST_F(printSiteInspectTest, LooselyTypedMembers) {
  struct testCase {
    std::string tessary;
    std::string buildStatus;
    std::string devSession;
    std::string failureLine;
  };
  // The action text for SITE_BUILD_INTERNAL, the code that the unknown NPM_EXPLODED is reported
  // as.
  const std::string contact = "contact the product team with the attempt id; do not retry or publish automatically";
  for (const auto& c : std::vector<testCase>{
           {R"({"devSession":{"active":"yes"},"domains":{},"previewHandoff":{"publicTargets":"x"}})", "{}", "unknown",
            ""},
           {R"({"devSession":{"active":true},"previewHandoff":[{"publicTargets":[1]}]})", "{}", "active", ""},
           {"{}", R"({"attemptId":"build-7","failure":{"code":"NPM_EXPLODED","retryable":true}})", "unknown",
            "build failure: SITE_BUILD_INTERNAL | retryable=false | action=" + contact + "\n"},
           {"{}", R"({"failure":{"code":"SITE_BUILD_RENDER_FAILED","retryable":true}})", "unknown",
            "build failure: SITE_BUILD_RENDER_FAILED | retryable=false | "
            "action=revalidate the affected site sources before starting a new build\n"},
           {"{}", R"({"failure":"SITE_BUILD_RENDER_FAILED"})", "unknown", ""},
       }) {
    // The rows share one output buffer, so the report of the previous row has to go first.
    out.clear();
    siteInspectResponse inspect;
    inspect.Tessary = parsed(c.tessary);
    inspect.BuildStatus = parsed(c.buildStatus);
    printSiteInspect(*a, "s", inspect);
    // No attempt line is expected in any row, so the row with "build-7" also proves that an id
    // that is no UUID stays out of the report.
    EXPECT_EQ(out.str(), "site: s\ndeveloper readiness: unknown\noperations readiness: unknown\ndev session: " +
                             c.devSession + "\ndomains: 0\npreview public targets: 0\nbuild status: unknown\n" +
                             c.failureLine + "maintenance: unknown\n")
        << c.tessary << c.buildStatus;
  }
}

}  // namespace
}  // namespace corvi::sites
