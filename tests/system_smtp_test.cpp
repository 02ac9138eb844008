// `credentials smtp rotate` against the fake server: two tenant profiles
// with keyring sessions, the full preflight before the password is read,
// per-target results without the password, and refused redirects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The A and B values differ just in their first digit, so a report or request that mixes up the
// two targets fails an exact comparison.
const std::string mailA = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string mailB = "7f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string tenantA = "0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10";
const std::string tenantB = "1b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10";
// The space inside and the non-ASCII letter must reach the server unchanged; only the line end
// added by `rotate` is removed.
const std::string password = "Tr1cky pass\u00e9word";

// The constructor sets up a rotation that succeeds for both targets. Each test then replaces the
// one answer or session it is about, so a failure can be traced to that change.
struct smtpRotationFixture : corviProcessTest {
  smtpRotationFixture() {
    // `beta` has no `cookieName`, so its session travels under the default name `corvane-token`,
    // which the first test checks.
    writeConfig(R"({"profiles":{"alpha":{"baseUrl":")" + server.url() + R"(","cookieName":"alpha-c","activeTenantId":")" +
                tenantA + R"("},"beta":{"baseUrl":")" + server.url() + R"(","activeTenantId":")" + tenantB + R"("}}})");
    useKeyring();
    tools.putKeyringSecret({{"application", "corvi"}, {"profile", "alpha"}}, "tok-alpha");
    tools.putKeyringSecret({{"application", "corvi"}, {"profile", "beta"}}, "tok-beta");

    // A 404 for the policy does not stop a rotation: the JSON test succeeds with this answer in
    // place.
    server.on("GET", "/api/v1/mail-delivery-policy", Response{404, "application/json", ""});
    // Discovery runs in two steps: the entry point names the `metaHref`, and the metadata there
    // gives the read, patch and test addresses. `:id` stands for the mail config's ID.
    server.on("GET", "/api/v1/profile/entrypoints", jsonResponse(200, R"({"apiMajor":"v1","entrypoints":[
      {"id":"mail-configs","kind":"crud","method":"GET","href":"/api/v1/mail-configs",
       "metaHref":"/api/v1/mail-configs/meta"}]})"));
    server.on("GET", "/api/v1/mail-configs/meta", jsonResponse(200, R"({"primaryKey":"id","endpoints":{
      "read":{"url":"/api/v1/mail-configs/:id","method":"GET"},
      "patch":{"url":"/api/v1/mail-configs/:id","method":"PATCH"},
      "test_connection":{"url":"/api/v1/mail-configs/test-connection","method":"POST"}}})"));
    for (const auto& id : {mailA, mailB}) {
      server.on("GET", "/api/v1/mail-configs/" + id, jsonResponse(200, "{}"));
      server.on("PATCH", "/api/v1/mail-configs/" + id, jsonResponse(200, "{}"));
    }
    server.on("POST", "/api/v1/mail-configs/test-connection", jsonResponse(200, R"({"ok":true})"));
  }

  RunResult rotate(std::vector<std::string> extra = {}) {
    // `beta` is named before `alpha`, so the text report, which lists `alpha` first, can be told
    // apart from the JSON report, which keeps the given order.
    std::vector<std::string> args = {"credentials", "smtp",         "rotate",   "--password-stdin",
                                     "--target",    "beta=" + mailB, "--target", "alpha=" + mailA};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, password + "\n");
  }

  std::size_t writes() const {
    std::size_t n = 0;
    // The comparison adds 1 for each request that is not a GET. Zero therefore means that neither
    // a password change nor a connection test was sent.
    for (const auto& r : server.requests()) n += r.method != "GET";
    return n;
  }

  void expectNoPasswordLeaks(const RunResult& r) const {
    // The search uses the ASCII start of the password, so a leak is found even if the later
    // non-ASCII letter was escaped or cut off.
    EXPECT_THAT(r.out, Not(HasSubstr("Tr1cky")));
    EXPECT_THAT(r.err, Not(HasSubstr("Tr1cky")));
    for (const auto& call : tools.invocations("secret-tool")) {
      // Arguments of a child process can be visible to other processes, so the keyring tool's
      // command lines are searched as well.
      for (const auto& arg : call.argv) EXPECT_THAT(arg, Not(HasSubstr("Tr1cky")));
    }
  }
};

// The sandbox's locale names UTF-8, so the marks are glyphs.
TEST_F(smtpRotationFixture, OneFailedTargetExitsOneAfterAReportWithoutThePassword) {
  // This replaces the fixture's 200 for beta alone; alpha must still be changed and verified after
  // the other target fails.
  server.on("PATCH", "/api/v1/mail-configs/" + mailB, jsonResponse(422, "null", "rejected", "SMTP_INVALID"));
  auto r = rotate();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "SMTP password rotation: partial_failure\n"
                   "✓ alpha tenant=" + tenantA + " mailConfig=" + mailA +
                   " rotation=succeeded verification=succeeded\n"
                   "! beta tenant=" + tenantB + " mailConfig=" + mailB +
                   " rotation=failed verification=not_run error=HTTP_422\n");
  EXPECT_EQ(r.err, "fatal: SMTP password rotation completed with failed targets\n"
                   "hint: keep the previous provider credential active, correct the reported target, and rerun the "
                   "same command with the same new password\n");
  expectNoPasswordLeaks(r);

  // The password travels only in the PATCH bodies, each with its own session.
  auto patches = server.requests("PATCH", "/api/v1/mail-configs/" + mailA);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"password":")" + password + R"("})");
  EXPECT_EQ(patches[0].cookie("alpha-c"), "tok-alpha");
  EXPECT_EQ(patches[0].header("X-Corvane-CSRF"), "1");
  EXPECT_EQ(server.requests("PATCH", "/api/v1/mail-configs/" + mailB).at(0).cookie("corvane-token"), "tok-beta");
  auto tests = server.requests("POST", "/api/v1/mail-configs/test-connection");
  ASSERT_EQ(tests.size(), 1u) << "no connection test after a failed change";
  // The connection test names the stored config by ID and does not carry the password again.
  EXPECT_EQ(tests[0].body, R"({"id":")" + mailA + R"("})");
}

TEST_F(smtpRotationFixture, JSONReportKeepsCommandLineOrder) {
  auto r = rotate({"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("status": "success")"));
  EXPECT_LT(r.out.find("\"beta\""), r.out.find("\"alpha\""));
  EXPECT_THAT(r.out, Not(HasSubstr("errorCode")));
  expectNoPasswordLeaks(r);
}

TEST_F(smtpRotationFixture, RedirectsAreRefusedInPreflightAndApply) {
  // Preflight: the target fails and nothing is changed.
  server.redirect("GET", "/api/v1/mail-configs/" + mailA, server.url("/api/v1/mail-configs/" + mailB));
  auto r = rotate();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The whole text is compared, so the user must be told that the password was not read and
  // nothing was changed.
  EXPECT_EQ(r.err, "fatal: SMTP rotation preflight failed for `alpha=" + mailA + "`\n"
                   "hint: profile, session, server discovery, permissions, and MailConfig existence must all be "
                   "valid before rotation\n"
                   "hint: no SMTP password was read and no MailConfig was changed\n");
  EXPECT_EQ(writes(), 0u);
  // Alpha's redirect points at beta's config, so following it would raise this count to 2.
  EXPECT_EQ(server.requests("GET", "/api/v1/mail-configs/" + mailB).size(), 1u) << "only beta's own existence check";

  // Apply: a redirected change is a failed request.
  server.on("GET", "/api/v1/mail-configs/" + mailA, jsonResponse(200, "{}"));
  // A 307 keeps the method and body when followed, so a client that obeyed it would send the
  // password on to `/elsewhere`.
  server.redirect("PATCH", "/api/v1/mail-configs/" + mailA, server.url("/elsewhere"), 307);
  // Clearing the record limits the checks below to the second run.
  server.clearRequests();
  r = rotate();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("! alpha tenant=" + tenantA + " mailConfig=" + mailA +
                               " rotation=failed verification=not_run error=ERR_REQUEST_FAILED\n"));
  for (const auto& req : server.requests()) EXPECT_NE(req.path, "/elsewhere");
  expectNoPasswordLeaks(r);
}

TEST_F(smtpRotationFixture, PreflightFailureOfALaterTargetSendsNoPassword) {
  // Alpha is the second target on the command line, so beta's checks can pass first. No write may
  // follow from that: all targets must pass before the first change.
  server.on("GET", "/api/v1/mail-configs/" + mailA, jsonResponse(403, "null", "forbidden"));
  auto r = rotate();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("fatal: SMTP rotation preflight failed for `alpha=" + mailA + "`\n"
                               "hint: server returned HTTP 403\n"));
  EXPECT_EQ(writes(), 0u);
  for (const auto& req : server.requests()) EXPECT_THAT(req.body, Not(HasSubstr("Tr1cky")));
}

TEST_F(smtpRotationFixture, SessionsComeOnlyFromPersistentStores) {
  tools.putKeyringSecret({{"application", "corvi"}, {"profile", "alpha"}}, "");
  // If the environment token counted as a session, alpha would pass the preflight and the rotation
  // would go on to write.
  useToken("env-token");
  auto r = rotate();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("preflight failed for `alpha=" + mailA + "`"));
  EXPECT_EQ(writes(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
