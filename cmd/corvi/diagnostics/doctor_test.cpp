/*
 * Checks the doctor command from its smallest part to its output: version parsing and the
 * compatibility verdict through tables, the collected checks against a test app with stubbed
 * answers, and both printed reports character by character. The collection tests set
 * configuration, environment and stubs first, call collectDoctor directly, and compare its rows as
 * flattened strings, so that order, status and detail are verified together. No test goes through
 * runDoctor, so the JSON form is not covered here.
 */
#include "cmd/corvi/diagnostics/doctor.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/tokens.h"
#include "tests/support/test_app.h"

namespace corvi::diagnostics {
namespace {

using testsupport::headerOf;
using testsupport::stubResponse;

// The accepted rows show that a suffix survives normalisation. The refused rows cover an
// upper-case "V", a second "v", a wrong number of parts, an empty part and a sign in front.
TEST(NormalizedDoctorSemver, Table) {
  struct testCase {
    std::string version;
    std::string normalised;
    bool valid;
  };
  for (const auto& c : std::vector<testCase>{
           {"8.8.0", "8.8.0", true},
           {" v8.8.0 ", "8.8.0", true},
           {"8.8.0-rc.1+build.5", "8.8.0-rc.1+build.5", true},
           {"1.2.3+meta-x", "1.2.3+meta-x", true},
           {"１.2.3", "１.2.3", true},  // fullwidth digits are decimal digits too
           {"V8.8.0", "", false},
           {"vv8.8.0", "", false},
           {"v", "", false},
           {"", "", false},
           {"dev", "", false},
           {"8.8", "", false},
           {"8.8.0.1", "", false},
           {"8..0", "", false},
           {"8.8.x", "", false},
           {"-8.8.0", "", false},
       }) {
    auto [normalised, valid] = normalizedDoctorSemver(c.version);
    EXPECT_EQ(valid, c.valid) << c.version;
    // The text is compared only for valid versions, so the empty strings in the refused rows are
    // fillers and not an expectation.
    if (c.valid) {
      EXPECT_EQ(normalised, c.normalised) << c.version;
    }
  }
}

// The expected detail is part of each row, so changing a message in doctorCompatibilityFor means
// changing it here.
TEST(DoctorCompatibility, Table) {
  struct testCase {
    std::string cli, apiMajor, server;
    std::string status, detail;
  };
  const std::string differs = "version differs; API/capabilities decide";
  // The first row passes because the "v" is dropped before comparing. In the sixth the blank
  // client version becomes "unknown" and is not compared with "8.9.0". The last three fail on the
  // API major before versions are considered, although both versions are equal.
  for (const auto& c : std::vector<testCase>{
           {"8.8.0", "v1", "v8.8.0", "ok", "api v1 supported"},
           {"8.8.0", " v1 ", "8.9.0", "warn", differs},
           {"8.8.0", "v1", "8.8.0-rc.1", "warn", differs},
           {"8.8.0", "v1", "dev", "ok", "api v1 supported"},
           {"8.8.0", "v1", "", "ok", "api v1 supported"},
           {"  ", "v1", "8.9.0", "ok", "api v1 supported"},
           {"8.8.0", "V1", "8.8.0", "fail", "unsupported apiMajor V1"},
           {"8.8.0", " v2 ", "8.8.0", "fail", "unsupported apiMajor v2"},
           {"8.8.0", "  ", "8.8.0", "fail", "missing apiMajor"},
       }) {
    doctorCompatibilityView v = doctorCompatibilityFor(c.cli, c.apiMajor, c.server);
    EXPECT_EQ(v.Status, c.status) << c.cli << " " << c.apiMajor << " " << c.server;
    EXPECT_EQ(v.Detail, c.detail) << c.cli << " " << c.apiMajor << " " << c.server;
  }
  // The client version is replaced when blank, the server version is only trimmed.
  doctorCompatibilityView unknown = doctorCompatibilityFor(" ", "v1", " 9.0.0 ");
  EXPECT_EQ(unknown.CLIVersion, "unknown");
  EXPECT_EQ(unknown.ServerVersion, "9.0.0");
}

// GoogleTest builds a new fixture for each test, so configuration, environment and stubs do not
// carry over between tests; they do persist between the loop rounds inside one test.
struct doctorUnit : ::testing::Test {
  testsupport::testApp t;

  // The scope list is empty on purpose of the check: collectDoctor looks only at whether the fetch
  // succeeded, so status 200 with no scopes still means an accepted session.
  void serve(int permissionsStatus, const std::string& discovery) {
    t.transport->on("GET", "/api/v1/auth/permissions", stubResponse(permissionsStatus, R"({"data":{"scopes":[]}})"));
    t.transport->on("GET", "/api/v1/meta/discovery", stubResponse(200, discovery));
  }
  // The parentheses are written even around an empty detail, unlike in printDoctor, so these lines
  // are not the printed ones.
  std::vector<std::string> checkLines(const doctorView& view) {
    std::vector<std::string> lines;
    for (const auto& c : view.Checks) lines.push_back(c.Name + ": " + c.Status + " (" + c.Detail + ")");
    return lines;
  }
};

TEST_F(doctorUnit, StoredProfileWithCookieAndTenantGuard) {
  core::configFile cfg;
  // The cookie name differs from a plain default only through this stored value, which lets the
  // Cookie assertion below show that the profile's setting is used.
  cfg.Profiles["ops"] = {.BaseURL = "https://corvane.test", .CookieName = "sid", .ActiveTenantID = "t-1"};
  ASSERT_FALSE(core::saveConfig(t.configDir(), cfg));
  // The token comes from the environment with no persistent store behind it, hence a token store
  // warning next to an accepted session.
  t.env["CORVI_TOKEN"] = "tok";
  serve(200, R"({"data":{"apiMajor":"v1","serverVersion":"v8.8.0"}})");
  struct testCase {
    std::string tenantID;
    std::string guard;
  };
  // The same stored tenant "t-1" is met by no expectation, by a padded equal one and by a
  // different one. The other rows stay the same, which shows that a mismatch does not stop the
  // remote checks.
  for (const auto& c : std::vector<testCase>{{"", "tenant guard: ok (active tenant metadata present)"},
                                             {" t-1 ", "tenant guard: ok (matched)"},
                                             {"t-2", "tenant guard: fail (mismatch)"}}) {
    t.root.tenantProfile = "ops";
    t.root.tenantID = c.tenantID;
    auto view = collectDoctor(t.commandEnv("doctor"));
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(checkLines(*view),
              std::vector<std::string>({"profile: ok (configured)", "host: ok (configured)",
                                        "tokenstore: warn (persistent store unavailable)", c.guard,
                                        "session: ok (server accepted session)", "discovery: ok (reachable)",
                                        "compatibility: ok (api v1 supported)"}));
    EXPECT_EQ(view->TenantAlias, "ops");
    EXPECT_EQ(view->ActiveTenantID, "t-1");
  }
  auto reqs = t.transport->requests();
  // Requests 0 and 1 belong to the first round: the permissions call carries the session cookie,
  // and the discovery call after it carries none.
  EXPECT_EQ(headerOf(reqs.at(0).header, "Cookie"), "sid=tok");
  EXPECT_EQ(reqs.at(0).url.rawQuery, "");
  EXPECT_EQ(headerOf(reqs.at(1).header, "Cookie"), "");
}

// Without a host there is nowhere to send the token, so the list has no session row at all. The
// tenant guard still fails, because no stored tenant id matches "t-1".
TEST_F(doctorUnit, TokenWithoutHostAsksNothing) {
  t.env["CORVI_TOKEN"] = "tok";
  t.root.tenantID = "t-1";
  auto view = collectDoctor(t.commandEnv("doctor"));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(checkLines(*view),
            std::vector<std::string>({"profile: warn (not configured)", "host: fail (not configured)",
                                      "tokenstore: warn (persistent store unavailable)", "tenant guard: fail (mismatch)",
                                      "discovery: fail (host missing)"}));
  EXPECT_TRUE(t.transport->requests().empty());
}

TEST_F(doctorUnit, DamagedTokenFileIsALookupFailure) {
  t.env["CORVI_STORE_KEY"] = "unit-test-key";
  // This store object only supplies the file path for the profile; the directory must exist before
  // the damaged file is written there.
  core::encryptedFileStore store(t.configDir() + "/tokens", "unit-test-key");
  ASSERT_FALSE(base::mkdirAll(t.configDir() + "/tokens", 0700));
  ASSERT_FALSE(base::writeFileAtomic(store.path("default"), "{damaged", 0600));
  auto view = collectDoctor(t.commandEnv("doctor"));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(checkLines(*view).at(2), "tokenstore: ok (persistent store available)");
  // Index 3 follows profile, host and token store, which add exactly one row each. The store
  // itself counts as available even though its content cannot be read.
  EXPECT_EQ(checkLines(*view).at(3), "session: fail (token lookup failed)");
}

// No token is set, so this also shows that discovery is asked without a session.
TEST_F(doctorUnit, DiscoveryFailuresAreChecks) {
  t.root.host = "https://corvane.test";
  struct testCase {
    core::httpResponse answer;
    std::string line;
  };
  // An error status, an empty body and an empty data object all count as unreachable. The last
  // answer has no "data" wrapper and is still read, so the run gets as far as the compatibility
  // row.
  for (const auto& c : std::vector<testCase>{{stubResponse(500, ""), "discovery: fail (unreachable)"},
                                             {stubResponse(200, ""), "discovery: fail (unreachable)"},
                                             {stubResponse(200, R"({"data":{}})"), "discovery: fail (unreachable)"},
                                             {stubResponse(200, R"({"apiMajor":"v2"})"), "compatibility: fail (unsupported apiMajor v2)"}}) {
    // Each round has to replace the answer of the previous one for the same path.
    t.transport->on("GET", "/api/v1/meta/discovery", c.answer);
    auto view = collectDoctor(t.commandEnv("doctor"));
    ASSERT_TRUE(view.ok());
    // The last row is the one to look at, because collection ends at the first discovery step that
    // fails.
    EXPECT_EQ(checkLines(*view).back(), c.line);
    EXPECT_EQ(view->Compatibility.has_value(), c.line.starts_with("compatibility"));
  }
}

TEST_F(doctorUnit, PlainAndColouredReports) {
  std::optional<doctorCompatibilityView> compat = doctorCompatibilityFor("8.8.0", "v1", "8.9.0");
  // The empty detail of the second row must give neither parentheses in the plain report nor a
  // trailing space in the coloured one.
  std::vector<doctorCheck> checks{{"profile", "ok", "configured"}, {"discovery", "fail", ""},
                                  {"compatibility", compat->Status, compat->Detail}};
  printDoctor(*t.a, "default", "https://corvane.test", "", "t-1", compat, checks);
  EXPECT_EQ(t.out.str(),
            "corvi doctor\n"
            "Profile: default\n"
            "Host: https://corvane.test\n"
            "Active tenant: t-1\n"
            "CLI version: 8.8.0\n"
            "Server version: 8.9.0\n"
            "API: v1\n"
            "Compatibility: warn (version differs; API/capabilities decide)\n"
            "profile: ok (configured)\n"
            "discovery: fail\n"
            "compatibility: warn (version differs; API/capabilities decide)\n");

  // The buffer still holds the plain report. The terminal settings below must be in place before
  // the call, because printDoctor creates its output UI itself.
  t.out.clear();
  t.a->outIsTTY = [] { return true; };
  t.env["TERM"] = "xterm";
  t.env["LANG"] = "C.UTF-8";
  // A control sequence inside a field value must not reach the terminal: its escape byte is
  // expected as U+FFFD, while the report's own colour codes stay intact.
  compat->APIMajor = "v1\x1b[2J";
  // Now the alias is set and the active tenant is empty, so this report drops the other optional
  // line. Labels are padded to 14 characters, the length of "Server version".
  printDoctor(*t.a, "default", "https://corvane.test", "ops", "", compat, checks);
  const std::string dim = "\x1b[2m";
  const std::string reset = "\x1b[0m";
  EXPECT_EQ(t.out.str(),
            "\x1b[1mcorvi doctor\x1b[0m\n"
            "  " + dim + "Profile       " + reset + " default\n"
            "  " + dim + "Host          " + reset + " \x1b[36mhttps://corvane.test\x1b[0m\n"
            "  " + dim + "Tenant alias  " + reset + " ops\n"
            "  " + dim + "CLI version   " + reset + " 8.8.0\n"
            "  " + dim + "Server version" + reset + " 8.9.0\n"
            "  " + dim + "API           " + reset + " v1\uFFFD[2J\n"
            "  " + dim + "Compatibility " + reset + " \x1b[33m!\x1b[0m warn " + dim +
                "version differs; API/capabilities decide" + reset + "\n"
            "  \x1b[32m✓\x1b[0m profile " + dim + "configured" + reset + "\n"
            "  \x1b[31mx\x1b[0m discovery\n"
            "  \x1b[33m!\x1b[0m compatibility " + dim + "version differs; API/capabilities decide" + reset + "\n");
}

}  // namespace
}  // namespace corvi::diagnostics
