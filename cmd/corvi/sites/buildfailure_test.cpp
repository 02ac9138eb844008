/*
 * Checks the normalisers and state tests that turn a server status into operator text, as pure
 * functions on plain values. Tables of inputs cover attempt ids, failure codes and status words,
 * and the last test joins the pieces into the full error message. The expected texts are written
 * out here again, so a change of wording in the failure table must be made in both places.
 */
#include "cmd/corvi/sites/buildfailure.h"

#include <gtest/gtest.h>

namespace corvi::sites {
namespace {

TEST(NormalizedSiteBuildAttemptID, CanonicalFormOrEmpty) {
  const std::string canonical = "0b7c6f2e-1d3a-4c5b-9e8f-a1b2c3d4e5f6";
  struct testCase {
    std::string in;
    std::string want;
  };
  // Upper case, outer white space, braces, the urn prefix and missing hyphens all lead to the same
  // canonical text. A wrong shape or a single non-hex digit, such as the final z, gives an empty
  // string.
  for (const auto& c : std::vector<testCase>{
           {canonical, canonical},
           {"  0B7C6F2E-1D3A-4C5B-9E8F-A1B2C3D4E5F6\t", canonical},
           {"{0b7c6f2e-1d3a-4c5b-9e8f-a1b2c3d4e5f6}", canonical},
           {"urn:uuid:0b7c6f2e-1d3a-4c5b-9e8f-a1b2c3d4e5f6", canonical},
           {"0b7c6f2e1d3a4c5b9e8fa1b2c3d4e5f6", canonical},
           {"", ""},
           {"attempt-7", ""},
           {"0b7c6f2e-1d3a-4c5b-9e8f-a1b2c3d4e5fz", ""},
       }) {
    EXPECT_EQ(normalizedSiteBuildAttemptID(c.in), c.want) << c.in;
  }
}

// The name covers one side of the rule; the table also shows that a false flag stays false for a
// code that may keep a true one.
TEST(NormalizedSiteBuildFailure, OnlyInfrastructureFailuresKeepRetryable) {
  const std::string revalidate = "revalidate the affected site sources before starting a new build";
  const std::string prerequisite = "restore the documented external prerequisite before starting a new build";
  const std::string contact = "contact the product team with the attempt id; do not retry or publish automatically";
  struct testCase {
    std::string code;
    bool retryable;
    std::string wantCode;
    bool wantRetryable;
    std::string wantAction;
  };
  // Codes are trimmed but not case-folded, so the lower-case staging code is unknown. It loses its
  // true flag and its prerequisite action, and ends as SITE_BUILD_INTERNAL with the contact
  // action, just like a new or blank code.
  for (const auto& c : std::vector<testCase>{
           {"SITE_BUILD_STAGING_FAILED", true, "SITE_BUILD_STAGING_FAILED", true, prerequisite},
           {"SITE_BUILD_STAGING_FAILED", false, "SITE_BUILD_STAGING_FAILED", false, prerequisite},
           {" SITE_BUILD_RELEASE_FINALIZE_FAILED ", true, "SITE_BUILD_RELEASE_FINALIZE_FAILED", true, prerequisite},
           {"SITE_BUILD_ASSETS_FAILED", true, "SITE_BUILD_ASSETS_FAILED", false, revalidate},
           {"SITE_BUILD_AUTHORING_REFRESH_FAILED", true, "SITE_BUILD_AUTHORING_REFRESH_FAILED", false, revalidate},
           {"SITE_BUILD_RUNTIME_SNAPSHOT_FAILED", true, "SITE_BUILD_RUNTIME_SNAPSHOT_FAILED", false, contact},
           {"site_build_staging_failed", true, "SITE_BUILD_INTERNAL", false, contact},
           {"SITE_BUILD_SOMETHING_NEW", true, "SITE_BUILD_INTERNAL", false, contact},
           {"   ", true, "SITE_BUILD_INTERNAL", false, contact},
       }) {
    auto [code, retryable] = normalizedSiteBuildFailure(c.code, c.retryable);
    EXPECT_EQ(code, c.wantCode) << c.code;
    EXPECT_EQ(retryable, c.wantRetryable) << c.code;
    // Looks up the action by the returned code, not by the input, as the printing code does.
    EXPECT_EQ(siteBuildFailureAction(code), c.wantAction) << c.code;
  }
  // The action lookup has its own fallback, for callers that pass a code without normalising it.
  EXPECT_EQ(siteBuildFailureAction("UNKNOWN"), contact);
}

TEST(SiteBuildStates, ComparedExactly) {
  struct testCase {
    bool isRunning;
    std::string lastStatus;
    bool running;
    bool failed;
  };
  // The two flags are judged independently: isRunning alone is enough with an empty lastStatus,
  // while "Running" with a capital counts as neither running nor failed.
  for (const auto& c : std::vector<testCase>{
           {true, "", true, false},
           {false, "running", true, false},
           {false, "Running", false, false},
           {false, "failed", false, true},
           {false, "published_failed", false, true},
           {false, " failed", false, false},
           {false, "published", false, false},
       }) {
    siteBuildStatusData status{.IsRunning = c.isRunning, .LastStatus = c.lastStatus};
    EXPECT_EQ(siteBuildIsRunning(status), c.running) << c.lastStatus;
    EXPECT_EQ(siteBuildFailed(status), c.failed) << c.lastStatus;
  }
}

TEST(SiteBuildTerminalError, NamesCodeRetryableActionAndAttempt) {
  // ErrorCode is set to show that it has no effect on the message. The id without hyphens must
  // come out in canonical form.
  siteBuildStatusData withFailure{.AttemptID = "0B7C6F2E1D3A4C5B9E8FA1B2C3D4E5F6",
                                  .LastStatus = "published_failed",
                                  .ErrorCode = "ignored",
                                  .Failure = siteBuildFailureData{"SITE_BUILD_STAGING_FAILED", true}};
  EXPECT_EQ(siteBuildTerminalError(withFailure).message(),
            "site build failed; code=SITE_BUILD_STAGING_FAILED; retryable=true; "
            "action=restore the documented external prerequisite before starting a new build; "
            "attempt=0b7c6f2e-1d3a-4c5b-9e8f-a1b2c3d4e5f6");

  // Here both fallbacks apply: no failure details gives the internal code, and an id that does not
  // parse gives "unavailable".
  siteBuildStatusData bare{.AttemptID = "not-a-uuid", .LastStatus = "failed"};
  EXPECT_EQ(siteBuildTerminalError(bare).message(),
            "site build failed; code=SITE_BUILD_INTERNAL; retryable=false; "
            "action=contact the product team with the attempt id; do not retry or publish automatically; "
            "attempt=unavailable");
}

}  // namespace
}  // namespace corvi::sites
