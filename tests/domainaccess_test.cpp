// `system diagnostics domain-access` against the fake server.
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

// Runs corvi as a process to check how `system diagnostics domain-access` builds its query, prints
// the answer and reports failures. The fixture points corvi at the fake server and gives it a
// session token. A test then registers an answer for the route, runs the command and compares
// output, exit code and logged requests. The log grows across the runs of one test, so it is
// cleared before a run whose requests are counted.
const std::string domainAccessPath = "/api/v1/system/diagnostics/domain-access";

// Left without its closing brace so that a case can end the object itself: adding `}` gives an
// answer with no invite section, adding `identityBootstrap` and two braces gives one with it. Used
// alone it is not valid JSON.
const std::string domainAccessDiagnosis =
    R"({"contract":"domain-access.v1","generatedAtUtc":"2026-12-01T00:00:00Z","status":"blocked",)"
    R"("domain":"shop example.test","tenantId":"t-1","diagnosis":"edge publication failed",)"
    R"("domainState":{"tenantDomainId":"d-1","surface":"storefront","status":"verified","active":true},)"
    R"("edgePublication":{"desiredState":"published","technicalState":"failed","errorCode":"CERT_PENDING"},)"
    R"("publicProbe":{"path":"/login","ready":false,"loginHttpStatus":503,"result":"login_unavailable"})";

struct domainAccessProcess : corviProcessTest {
  domainAccessProcess() {
    useServerHost();
    useToken("tok-sys");
  }
};

TEST_F(domainAccessProcess, PrintsTheDiagnosisWithAndWithoutAnInvite) {
  // The cases share these lines, and only the invite case adds one after them. The probe's path
  // and the generation time are in the answer but not in this text, so the exact comparison fails
  // if they get printed.
  const std::string head =
      "status: blocked\ndiagnosis: edge publication failed\ndomain: shop example.test\ntenant: t-1\n"
      "domain state: storefront | verified | active true\n"
      "public probe: login_unavailable | ready false | HTTP 503\n"
      "edge publication: desired published | technical failed | error CERT_PENDING\n";
  struct testCase {
    std::vector<std::string> invite;
    std::string data;
    std::string query;
    std::string out;
  };
  // A blank invite id counts as none and keeps `inviteId` out of the query, while ` inv-9 ` is
  // trimmed to `inv-9`. The parameters are expected in order of name: domain, inviteId, tenantId.
  for (const auto& c : std::vector<testCase>{
           {{}, domainAccessDiagnosis + "}", "domain=shop+example.test&tenantId=t-1", head},
           {{"--invite-id", "  "}, domainAccessDiagnosis + "}", "domain=shop+example.test&tenantId=t-1", head},
           {{"--invite-id", " inv-9 "},
            domainAccessDiagnosis +
                R"(,"identityBootstrap":{"inviteId":"inv-9","inviteUsed":true,"identityActive":true,)"
                R"("membershipPresent":false,"tenantProfileActive":false,"secondFactorEnabled":false}})",
            "domain=shop+example.test&inviteId=inv-9&tenantId=t-1",
            head + "identity bootstrap: inviteUsed true | identityActive true | membership false | tenantProfile "
                   "false | secondFactor false\n"},
       }) {
    server.on("GET", domainAccessPath, jsonResponse(200, c.data));
    // Without this the second case would find two requests in the log and fail the count of one
    // below.
    server.clearRequests();
    // Outer spaces must go, but the inner one must stay and be sent as `+`: ` shop example.test `
    // becomes `domain=shop+example.test`.
    std::vector<std::string> args{"--tenant-id",        " t-1 ", "system", "diagnostics", "domain-access", "--domain",
                                  " shop example.test "};
    args.insert(args.end(), c.invite.begin(), c.invite.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto reqs = server.requests();
    // Ends the test if nothing was sent, since the next lines index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rawQuery, c.query);
    EXPECT_EQ(reqs[0].cookie("corvane-token"), "tok-sys");
  }
}

TEST_F(domainAccessProcess, JSONKeepsTheContractAndLeavesOutAbsentSections) {
  // Only `status` and `publicProbe.ready` are given. Missing strings and `domainState` are still
  // written, with empty or false values, while `edgePublication`, `identityBootstrap` and
  // `loginHttpStatus` must not appear.
  server.on("GET", domainAccessPath, jsonResponse(200, R"({"status":"ok","publicProbe":{"ready":true}})"));
  RunResult r = run({"--tenant-id", "t-1", "system", "diagnostics", "domain-access", "--domain", "a.test", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"contract\": \"\",\n  \"generatedAtUtc\": \"\",\n  \"status\": \"ok\",\n  \"domain\": \"\",\n"
            "  \"tenantId\": \"\",\n  \"domainState\": {\n    \"tenantDomainId\": \"\",\n    \"surface\": \"\",\n"
            "    \"status\": \"\",\n    \"active\": false\n  },\n  \"publicProbe\": {\n    \"path\": \"\",\n"
            "    \"ready\": true,\n    \"result\": \"\"\n  },\n  \"diagnosis\": \"\"\n}\n");
}

TEST_F(domainAccessProcess, LocalFailuresExitOneAndRequestFailuresThree) {
  struct testCase {
    std::vector<std::string> args;
    std::optional<Response> answer;  // none: no request expected
    std::string err;
    int exitCode;
  };
  const std::vector<std::string> leaf{"system", "diagnostics", "domain-access"};
  // The first case gives neither option and gets the tenant message, so the tenant is checked
  // before the domain. In the 502 case the message comes from reading the HTML body's first
  // character as JSON, not from the status.
  for (const auto& c : std::vector<testCase>{
           {{},
            std::nullopt,
            "fatal: --tenant-id is required\nhint: pass the tenant UUID whose known domain should be diagnosed\n",
            1},
           {{"--tenant-id", "t-1", "--domain", "  "},
            std::nullopt,
            "fatal: --domain is required\nhint: pass a domain already known to the target tenant\n",
            1},
           {{"--tenant-id", "t-1", "--domain", "a.test"},
            jsonResponse(403, "null", "forbidden"),
            "fatal: system domain access diagnostics are not allowed for the selected session\n"
            "hint: use a system-tenant profile with system_diagnostics:read\n",
            3},
           {{"--tenant-id", "t-1", "--domain", "a.test"},
            Response{502, "text/html", "<html>bad gateway</html>"},
            "fatal: invalid character '<' looking for beginning of value\n",
            3},
       }) {
    server.clearRequests();
    if (c.answer) server.on("GET", domainAccessPath, *c.answer);
    std::vector<std::string> args = leaf;
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.err, c.err);
    // A case without an answer must fail before corvi contacts the server. The others must send
    // exactly one request, which also rules out a retry after the 403 or 502.
    EXPECT_EQ(server.requestCount(), c.answer ? 1u : 0u);
  }
}

TEST_F(domainAccessProcess, SessionOfTheSystemProfile) {
  server.on("GET", domainAccessPath, jsonResponse(200, domainAccessDiagnosis + "}"));
  // The stored tenant is not compared with the tenant to diagnose.
  writeConfig(R"({"activeProfile":"system","profiles":{"system":{"baseUrl":")" + server.url() +
              R"(","cookieName":"sys_sid","activeTenantId":"t-sys"}}})");
  // `--tenant` picks the stored profile by its name, whereas `--tenant-id` is the tenant to
  // diagnose.
  RunResult r =
      run({"--tenant", "system", "--tenant-id", "t-1", "system", "diagnostics", "domain-access", "--domain", "a.test"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The profile's `cookieName` names the cookie, while its value is still the token set by the
  // fixture.
  EXPECT_EQ(server.requests().back().cookie("sys_sid"), "tok-sys");

  // Host and profile stay in place, so the token is the one thing missing. The log is cleared
  // because the run above sent a request and the final count must be 0.
  useToken(std::nullopt);
  server.clearRequests();
  RunResult noToken = run({"--tenant-id", "t-1", "system", "diagnostics", "domain-access", "--domain", "a.test"});
  EXPECT_EQ(noToken.exitCode, 1);
  EXPECT_EQ(noToken.err,
            "fatal: session token not available for system diagnostics\n"
            "hint: run `corvi --tenant system login` with a system-tenant account or set `CORVI_TOKEN` for this "
            "process\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
