/*
 * Tests the diagnose command against a stubbed transport, so no real server is needed. The fixture
 * writes profiles and tokens through the same config and token code the command reads them with,
 * then either calls the run and print functions directly or runs the whole command line. Expected
 * output is compared as complete text in most cases, escape codes included, so a changed label,
 * order or padding shows up here.
 */
#include "cmd/corvi/diagnostics/diagnose.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/root.h"
#include "cmd/corvi/core/tokens.h"
#include "tests/support/test_app.h"

namespace corvi::diagnostics {
namespace {

using testsupport::headerOf;
using testsupport::stubResponse;

// The 500 case is wrapped in another error to prove that the status is found further down the
// chain; the last case has no status at all.
TEST(SummarizeDiagnoseError, Table) {
  struct testCase {
    base::Error err;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {core::newHTTPStatusError(403, {}, ""), "diagnostics permission missing"},
           {core::newHTTPStatusError(401, {}, ""), "session rejected"},
           {base::errorf("outer: %w", core::newHTTPStatusError(500, {}, "")), "diagnostics endpoint returned status 500"},
           {base::newError("dial tcp: refused"), "diagnostics request failed"},
       }) {
    EXPECT_EQ(summarizeDiagnoseError(c.err), c.want) << c.err.message();
  }
}

// The test framework builds a new fixture for each test, so stored profiles, environment values
// and recorded requests do not carry over.
struct diagnoseUnit : ::testing::Test {
  testsupport::testApp t;

  void SetUp() override {
    // Only the diagnose command is registered; the tests that go through run() need it.
    t.groups = {newDiagnoseCommand};
    t.env["CORVI_STORE_KEY"] = "unit-test-key";
  }

  void storeProfiles(const std::map<std::string, core::profileConfig>& profiles) {
    core::configFile cfg;
    cfg.Profiles = profiles;
    // An Error converts to true when it is set, so ASSERT_FALSE means that saving worked.
    ASSERT_FALSE(core::saveConfig(t.configDir(), cfg));
  }
  void storeToken(const std::string& profile, const std::string& token) {
    // Goes through prepare, as the command does, so the token ends up where a later run looks for
    // it.
    auto local = core::prepare(*t.a, t.root);
    ASSERT_TRUE(local.ok());
    ASSERT_TRUE(local->tokens.set({}, profile, token).ok());
  }
};

// Nine profiles cover each outcome: ok, acknowledged, warn, an unexpected status, a refused
// request, an unreadable answer, a missing session and a missing host.
TEST_F(diagnoseUnit, AllTenantsWalksStoredProfilesInNameOrder) {
  storeProfiles({{"a", {.BaseURL = "https://a.test/", .CookieName = "sid", .ActiveTenantID = "t-a"}},
                 {" b", {.BaseURL = "https://b.test"}},
                 {"c", {.BaseURL = "https://c.test"}},
                 {"", {.BaseURL = "https://d.test"}},  // read as "default", which is not stored
                 {"e", {.BaseURL = "https://e.test"}},
                 {"f", {.BaseURL = "https://f.test"}},
                 {"g", {.BaseURL = "https://g.test"}},
                 {"h", {.BaseURL = "https://h.test"}},
                 {"i", {.BaseURL = "https://i.test"}}});
  // "c" gets no token, which makes it the missing-session case. "b" gets one and is skipped all
  // the same, because its host is not found under the trimmed name.
  for (const char* name : {"a", "b", "e", "f", "g", "h", "i"}) storeToken(name, std::string("tok-") + name);
  t.env["CORVI_TOKEN"] = "env-token";  // belongs to no profile: "c" stays skipped
  // The profiles share one path, so the handler tells them apart by host.
  t.transport->on("GET", "/api/v1/diagnostics", [](const core::httpRequest& req) -> base::Result<core::httpResponse> {
    const std::string& host = req.url.host;
    if (host == "e.test") return stubResponse(403, R"({"meta":{"status":403}})");
    // A page that is not JSON fails in decoding, so "h" gets the general failure text and not
    // "returned status 502".
    if (host == "h.test") return stubResponse(502, "<html>bad gateway</html>");
    // "FAIL" in capitals matches no known status and must be counted as a failure; "i" falls
    // through to "warn".
    std::string status = host == "a.test" ? "ok" : host == "f.test" ? "FAIL" : host == "g.test" ? "acknowledged" : "warn";
    // The alias, the skipped flag and the detail are sent on purpose, to prove that the local
    // values replace them.
    return stubResponse(200, R"({"data":{"status":")" + status + R"(","tenantAlias":"server","skipped":true,"detail":"x"}})");
  });

  diagnoseAllView all = runAllTenantDiagnostics(t.commandEnv("diagnose"), *core::prepare(*t.a, t.root));
  const diagnoseSummaryView& s = all.Summary;
  // Checked is a, e, f, g, h and i. Of these a is ok, g acknowledged, i warn, and e, f and h are
  // failures: 1 + 1 + 1 + 3 = 6. With b, c and default skipped that makes 9.
  EXPECT_EQ(std::vector<int>({s.Profiles, s.Checked, s.OK, s.Acknowledged, s.Warn, s.Fail, s.Skipped}),
            std::vector<int>({9, 6, 1, 1, 1, 3, 3}));
  // The recorded hosts prove two things at once: skipped profiles send no request, and the others
  // are asked in name order.
  std::vector<std::string> hosts;
  for (const auto& req : t.transport->requests()) hosts.push_back(req.url.host);
  EXPECT_EQ(hosts, std::vector<std::string>({"a.test", "e.test", "f.test", "g.test", "h.test", "i.test"}));
  EXPECT_EQ(headerOf(t.transport->requests().at(0).header, "Cookie"), "sid=tok-a");
  // Request 1 belongs to "e", since b, c and default sent none. It stored no cookie name, so the
  // default name is used, whereas "a" uses its own "sid".
  EXPECT_EQ(headerOf(t.transport->requests().at(1).header, "Cookie"), "corvane-token=tok-e");

  ASSERT_EQ(all.Tenants.size(), 9u);
  // The profile was stored with a trailing slash, which normalizing removes.
  EXPECT_EQ(all.Tenants[0].Host, "https://a.test");
  EXPECT_EQ(all.Tenants[0].TenantAlias, "a");
  EXPECT_FALSE(all.Tenants[0].Skipped);
  EXPECT_EQ(all.Tenants[0].Detail, "");
  EXPECT_EQ(all.Tenants[1].Host, "");

  printDiagnoseAll(*t.a, all.Summary, all.Tenants);
  EXPECT_EQ(t.out.str(),
            "corvi diagnose --all-tenants\n"
            "Profiles: 9\nChecked: 6\nOK: 1\nAcknowledged: 1\nWarnings: 1\nFailures: 3\nSkipped: 3\n"
            "a: ok\n"
            "b: warn (host not configured)\n"
            "c: warn (persistent session not available)\n"
            "default: warn (host not configured)\n"
            "e: fail (diagnostics permission missing)\n"
            "f: FAIL\n"
            "g: acknowledged\n"
            "h: fail (diagnostics request failed)\n"
            "i: warn\n");

  t.out.clear();
  t.a->outIsTTY = [] { return true; };
  // Together with the terminal check above this turns colour on. LANG is not set here, and the
  // labels come out as words such as OK and WARN.
  t.env["TERM"] = "xterm";
  // Only two entries are passed with the summary of all nine: the printer shows the counts it is
  // given and does not recount.
  printDiagnoseAll(*t.a, all.Summary, {all.Tenants[0], all.Tenants[1]});
  EXPECT_EQ(t.out.str(),
            "\x1b[1mcorvi diagnose --all-tenants\x1b[0m\n"
            "  \x1b[2mProfiles      \x1b[0m 9\n  \x1b[2mChecked       \x1b[0m 6\n  \x1b[2mOK            \x1b[0m 1\n"
            "  \x1b[2mAcknowledged  \x1b[0m 1\n  \x1b[2mWarnings      \x1b[0m 1\n  \x1b[2mFailures      \x1b[0m 3\n"
            "  \x1b[2mSkipped       \x1b[0m 3\n"
            "  \x1b[32mOK\x1b[0m a \x1b[2mtenant metadata present\x1b[0m\n"
            "  \x1b[33mWARN\x1b[0m b \x1b[2mhost not configured\x1b[0m\n");
}

// Nothing is stored first, so the list is empty; it must come out as [] and not be left out or
// null.
TEST_F(diagnoseUnit, AllTenantsWithoutProfilesIsAnEmptyList) {
  diagnoseAllView all = runAllTenantDiagnostics(t.commandEnv("diagnose"), *core::prepare(*t.a, t.root));
  EXPECT_EQ(*base::json::marshal(all),
            R"({"summary":{"profiles":0,"checked":0,"ok":0,"acknowledged":0,"warn":0,"fail":0,"skipped":0},"tenants":[]})");
}

// Tenant alias, generation time and server version stay blank so that the layouts can be seen to
// drop those lines.
diagnoseView sampleDiagnose() {
  diagnoseView v;
  v.Profile = "default";
  v.Host = "https://corvane.test";
  v.ActiveTenantID = "t-1";
  v.Status = "warn";
  v.Contract = "diag/v1";
  v.APIMajor = "v1";
  v.Checks = {{"mail", "fail", "queue stuck"}, {"db", "ok", ""}};
  diagnoseMailView mail;
  // Filled by position: status, configured, total, validated, unvalidated. Reordering the struct's
  // fields would change what these values mean.
  mail.Config = {"ok", true, 2, 1, 1};
  mail.Queue.Status = "warn";
  mail.Queue.PendingCount = 3;
  mail.Queue.FailedCount = 1;
  mail.Queue.SentLast24HoursCount = 40;
  // With no open findings, this single acknowledged one is what brings up the "Findings" line in
  // the plain layout.
  mail.Queue.AcknowledgedFindingCount = 1;
  mail.Queue.RecentFailureClasses = {{"smtp_auth", 4}};
  v.Mail = mail;
  return v;
}

TEST_F(diagnoseUnit, SingleTenantLayouts) {
  printDiagnose(*t.a, sampleDiagnose());
  EXPECT_EQ(t.out.str(),
            "corvi diagnose\n"
            "Profile: default\n"
            "Host: https://corvane.test\n"
            "Active tenant: t-1\n"
            "Status: warn\n"
            "Contract: diag/v1\n"
            "API: v1\n"
            "mail: fail (queue stuck)\n"
            "db: ok\n"
            "Mail:\n"
            "  Config: ok\n"
            "  Configs: total=2 validated=1 unvalidated=1\n"
            "  Queue: warn\n"
            "  Jobs: pending=3 due=0 overdue=0 processing=0 stale=0 failed=1 sent24h=40\n"
            "  Findings: open=0 acknowledged=1\n"
            "  Failure: smtp_auth=4\n");

  t.out.clear();
  t.a->outIsTTY = [] { return true; };
  t.env["TERM"] = "xterm";
  // With a UTF-8 locale the check labels become the signs x and ✓ instead of words.
  t.env["LANG"] = "en_US.UTF-8";
  diagnoseView noFindings = sampleDiagnose();
  // Both finding counts are now 0, so the "Findings" line must disappear.
  noFindings.Mail->Queue.AcknowledgedFindingCount = 0;
  // A blank status removes the "Status" line from the coloured header.
  noFindings.Status = "";
  printDiagnose(*t.a, noFindings);
  const std::string dim = "\x1b[2m";
  const std::string reset = "\x1b[0m";
  EXPECT_EQ(t.out.str(),
            "\x1b[1mcorvi diagnose\x1b[0m\n"
            "  " + dim + "Profile       " + reset + " default\n"
            "  " + dim + "Host          " + reset + " \x1b[36mhttps://corvane.test\x1b[0m\n"
            "  " + dim + "Active tenant " + reset + " t-1\n"
            "  " + dim + "Contract      " + reset + " diag/v1\n"
            "  " + dim + "API           " + reset + " v1\n"
            "  \x1b[31mx\x1b[0m mail " + dim + "queue stuck" + reset + "\n"
            "  \x1b[32m✓\x1b[0m db\n"
            "\n\x1b[1mMail\x1b[0m\n"
            "  " + dim + "Config        " + reset + " ok\n"
            "  " + dim + "Configs       " + reset + " total=2 validated=1 unvalidated=1\n"
            "  " + dim + "Queue         " + reset + " warn\n"
            "  " + dim + "Jobs          " + reset + " pending=3 due=0 overdue=0 processing=0 stale=0 failed=1 sent24h=40\n"
            "  " + dim + "Failure       " + reset + " smtp_auth=4\n");
}

TEST_F(diagnoseUnit, SingleTenantWithHostAndEnvironmentToken) {
  // A single run accepts the token from the environment, which the all-tenant run leaves aside.
  t.env["CORVI_TOKEN"] = "env-tok";
  t.transport->on("GET", "/api/v1/diagnostics",
                  stubResponse(200, R"({"data":{"status":"ok","tenantAlias":"srv","activeTenantId":"srv-t"}})"));
  // No stored profile: --tenant-id is not checked, and the server's alias stays without --tenant.
  ASSERT_FALSE(t.run({"--host", "https://corvane.test", "--tenant-id", "t-9", "diagnose", "--json"}));
  EXPECT_EQ(headerOf(t.transport->last().header, "Cookie"), "corvane-token=env-tok");
  // The server's "srv-t" is missing here: no profile is stored, so the active tenant is set to
  // blank and then omitted from the JSON.
  EXPECT_EQ(t.out.str(),
            "{\n  \"profile\": \"default\",\n  \"host\": \"https://corvane.test\",\n  \"tenantAlias\": \"srv\",\n"
            "  \"status\": \"ok\"\n}\n");

  t.out.clear();
  // The spaces around "ops" check the trimming: both profile and alias must read "ops", and the
  // alias replaces the server's "srv".
  ASSERT_FALSE(t.run({"--host", "https://corvane.test", "--tenant", " ops ", "diagnose", "--json"}));
  EXPECT_NE(t.out.str().find("\"profile\": \"ops\",\n  \"host\": \"https://corvane.test\",\n  \"tenantAlias\": \"ops\""),
            std::string::npos)
      << t.out.str();
}

TEST_F(diagnoseUnit, UndecodableErrorPageGivesTheDecodingError) {
  t.env["CORVI_TOKEN"] = "tok";
  t.transport->on("GET", "/api/v1/diagnostics", stubResponse(502, "<html>bad gateway</html>"));
  base::Error err = t.run({"--host", "https://corvane.test", "diagnose"});
  // The body is decoded before the status can be reported, so the user sees the decoding error,
  // and the next check confirms that it carries no HTTP status.
  EXPECT_EQ(err.message(), "invalid character '<' looking for beginning of value");
  EXPECT_EQ(base::as<core::httpStatusError>(err), nullptr);
  EXPECT_EQ(t.out.str(), "");
}

}  // namespace
}  // namespace corvi::diagnostics
