/*
 * Checks the exact text printSitePublishPlan writes for well-formed, partial and mistyped plans,
 * by parsing each JSON sample and comparing the fixture's captured output.
 */
#include "cmd/corvi/sites/publish.h"

#include <gtest/gtest.h>

#include "cmd/corvi/sites/sites_testing.h"

namespace corvi::sites {
namespace {

struct publishPlanTest : ::testing::Test, testing::appFixture {};

TEST_F(publishPlanTest, PrintsPlanDiffAndChecks) {
  struct testCase {
    std::string plan;
    std::string want;
  };
  // The rows cover a diff summary that is not an object, rounding of counts, a check that is not
  // an object ("C2", skipped) and a checks member that is not an array.
  for (const auto& c : std::vector<testCase>{
           {R"({})", "release: \nstatus: \n"},
           {R"({"release":" 7 ","status":"ready","diffSummary":"none"})", "release:  7 \nstatus: ready\n"},
           {R"({"release":"7","status":"ready","diffSummary":{"added":2}})",
            "release: 7\nstatus: ready\ndiff: +2 ~0 -0 unchanged 0\n"},
           {R"({"diffSummary":{"added":2.6,"modified":"3","deleted":1,"unchanged":1e3}})",
            "release: \nstatus: \ndiff: +3 ~0 -1 unchanged 1000\n"},
           {R"({"status":"blocked","checks":[{"code":"C1","status":"fail","message":"too big"},"C2",
                {"code":"C3","status":"ok","message":""},{"code":"C4"}]})",
            "release: \nstatus: blocked\nC1: fail | too big\nC3: ok\nC4: \n"},
           {R"({"checks":{"code":"C1"}})", "release: \nstatus: \n"},
       }) {
    // The buffer is shared by the rows; uncleared, it would still hold the previous row's text.
    out.clear();
    auto plan = base::json::parse(c.plan);
    ASSERT_TRUE(plan.ok()) << c.plan;
    printSitePublishPlan(*a, *plan);
    EXPECT_EQ(out.str(), c.want) << c.plan;
  }
}

}  // namespace
}  // namespace corvi::sites
