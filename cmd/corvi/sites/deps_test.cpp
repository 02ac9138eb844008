/*
 * Tests the parts of the dependency commands that need no server: splitting a package spec,
 * wording the error of an ended job, and the polling loop. The two text functions are checked by
 * tables of input and exact output. The loop tests replace the server with a script of job answers
 * and the clock with a fake one, then check the number of polls, the recorded sleeps, the printed
 * output and the kind of error.
 */
#include "cmd/corvi/sites/deps.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/sites/sites_testing.h"

namespace corvi::sites {
namespace {

using namespace std::chrono_literals;

// Fixes the edges of the split: an absent version becomes `latest`, an empty one after "@" stays
// empty, and extra "@" signs are kept for plain names but cut off for scoped ones.
TEST(SplitPackageSpec, Table) {
  struct testCase {
    std::string spec;
    std::string name;
    std::string version;
  };
  for (const auto& c : std::vector<testCase>{
           {"pkg", "pkg", "latest"},
           {"  pkg@1.2.0 ", "pkg", "1.2.0"},
           {"pkg@", "pkg", ""},
           {"pkg@1@2", "pkg", "1@2"},
           {"@scope/pkg@^2.0.0", "@scope/pkg", "^2.0.0"},
           {"@scope/pkg", "@scope/pkg", "latest"},
           {"@scope/pkg@1@2", "@scope/pkg", "1"},
           {"@scope/pkg@", "@scope/pkg", ""},
           {"", "", "latest"},
           {"@", "@", "latest"},
       }) {
    auto [name, version] = splitPackageSpec(c.spec);
    EXPECT_EQ(name, c.name) << c.spec;
    EXPECT_EQ(version, c.version) << c.spec;
  }
}

// Covers a known code, a padded code, an unknown code, a failure that is not an object, a null job
// and a status other than `failed`. The string "yes" is not a boolean, so it has to read as
// retryable=false.
TEST(DependencySyncTerminalError, Table) {
  const std::string contact = "contact the operator with the job id; local package managers are not required";
  struct testCase {
    std::string status;
    std::string job;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {"failed", R"({"failure":{"code":"SITE_DEPENDENCY_REGISTRY_UNAVAILABLE","retryable":true}})",
            "dependency sync status: failed; code=SITE_DEPENDENCY_REGISTRY_UNAVAILABLE; retryable=true; "
            "action=retry the server-side sync after registry connectivity recovers; job= j-1 "},
           {"failed", R"({"failure":{"code":" SITE_DEPENDENCY_ARCHIVE_UNSAFE ","retryable":"yes"}})",
            "dependency sync status: failed; code=SITE_DEPENDENCY_ARCHIVE_UNSAFE; retryable=false; "
            "action=remove or replace the rejected package before retrying; job= j-1 "},
           {"failed", R"({"failure":{"code":"NPM_EXPLODED","retryable":true}})",
            "dependency sync status: failed; code=SITE_DEPENDENCY_SYNC_FAILED; retryable=false; action=" + contact +
                "; job= j-1 "},
           {"failed", R"({"failure":"SITE_DEPENDENCY_ARCHIVE_UNSAFE"})",
            "dependency sync status: failed; code=SITE_DEPENDENCY_SYNC_FAILED; retryable=false; action=" + contact +
                "; job= j-1 "},
           {"failed", "null",
            "dependency sync status: failed; code=SITE_DEPENDENCY_SYNC_FAILED; retryable=false; action=" + contact +
                "; job= j-1 "},
           {"cancelled", R"({"failure":{"code":"SITE_DEPENDENCY_ARCHIVE_UNSAFE"}})",
            "dependency sync status: cancelled"},
       }) {
    auto job = base::json::parse(c.job);
    ASSERT_TRUE(job.ok());
    // The padded job id has to appear unchanged in the message; only the code is trimmed.
    EXPECT_EQ(dependencySyncTerminalError(c.status, " j-1 ", *job).message(), c.want) << c.job;
  }
}

using scriptedJob = testing::scriptedPolls<base::json::Value>;

struct depsWaitTest : ::testing::Test, testing::appFixture {
  testing::fakeClock clock;
};

TEST_F(depsWaitTest, MissingJobIDPollsNothing) {
  // This script would complete on the first poll, so an error with zero polls shows that the id is
  // checked first.
  scriptedJob server{{R"({"status":"completed"})"}};
  base::Error err = waitForSiteDependencyJob(*a, server.fetch(), clock.clock(), "  ", 1min, false);
  EXPECT_EQ(err.message(), "dependency sync response missing job id");
  EXPECT_NE(base::as<core::cliError>(err), nullptr);
  EXPECT_EQ(server.polls, 0);
}

TEST_F(depsWaitTest, CompletesAfterPollingEveryTwoSeconds) {
  // The last status has a space and a newline around it and must still end the wait.
  scriptedJob server{{R"({"status":"queued"})", R"({"status":"running"})", R"({"status":" completed\n"})"}};
  EXPECT_FALSE(waitForSiteDependencyJob(*a, server.fetch(), clock.clock(), "j1", 1min, false));
  EXPECT_EQ(out.str(), "dependency sync status: completed\n");
  // Three polls need just two sleeps, as the loop returns at once on a final status.
  EXPECT_EQ(clock.sleeps, (std::vector<base::Duration>{2s, 2s}));
}

TEST_F(depsWaitTest, TimeOut) {
  struct testCase {
    base::Duration timeout;
    int polls;
  };
  // With a two-second interval, a limit of 4s polls at 0, 2 and 4 seconds, so reaching the
  // deadline exactly counts as passed; 0s still polls once.
  for (const auto& c : std::vector<testCase>{{0s, 1}, {4s, 3}}) {
    // A new clock for each case keeps the time slept in one from counting in the next.
    testing::fakeClock fresh;
    // The capital C keeps this status from matching, so the job looks unfinished until the time is
    // up.
    scriptedJob server{{R"({"status":"Completed"})"}};
    base::Error err = waitForSiteDependencyJob(*a, server.fetch(), fresh.clock(), "j1", c.timeout, false);
    EXPECT_EQ(err.message(), "dependency sync wait timed out");
    EXPECT_EQ(core::exitCodeForError(err), 1);
    EXPECT_NE(base::as<core::exitCodeError>(err), nullptr);
    EXPECT_EQ(server.polls, c.polls);
  }
}

TEST_F(depsWaitTest, TerminalJobsPrintTheJobFirstWithJSON) {
  for (const std::string status : {"failed", "cancelled"}) {
    // `out` belongs to the fixture and is shared by both passes, so the first job's JSON has to be
    // cleared.
    out.clear();
    scriptedJob server{{R"({"status":")" + status + R"(","id":"j1","extra":[1]})"}};
    base::Error err = waitForSiteDependencyJob(*a, server.fetch(), clock.clock(), "j1", 1min, true);
    ASSERT_TRUE(err);
    EXPECT_EQ(core::exitCodeForError(err), 1);
    // The unknown field `extra` has to come through, which shows that the job is printed as
    // received and not cut down to known fields.
    EXPECT_NE(out.str().find("\"data\": {\n    \"extra\": [\n      1\n    ],\n    \"id\": \"j1\",\n    \"status\": \"" +
                             status + "\"\n  }"),
              std::string::npos)
        << out.str();
  }
}

}  // namespace
}  // namespace corvi::sites
