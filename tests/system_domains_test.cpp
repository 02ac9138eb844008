// `web domains`, `web bind-domain` and `cms domains` against the fake
// server: one request per command, the summary or the raw answer, and the
// DNS token from standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fixture gives each test its own fake server, a profile `ops` that points at it, and a
// session token. Tests register an answer, run one command line, then check the output and the
// recorded request.
struct domainsFixture : corviProcessTest {
  domainsFixture() {
    writeConfig(R"({"activeProfile":"ops","profiles":{"ops":{"baseUrl":")" + server.url() +
                R"(","cookieName":"ops-c","activeTenantId":"t-1"}}})");
    leadingArgs = {"--profile", "ops"};
    useToken("tok-1");
  }
};

TEST_F(domainsFixture, ListCreateVerifyBindAndUnbind) {
  // The body is kept in one variable because `--json` must print it byte for byte; reformatted or
  // reordered JSON would fail the comparison.
  const std::string list = R"({"meta":{"status":200},"data":{"items":[{"id":"d-1","domain":"shop.example.com"}]}})";
  server.on("GET", "/api/v1/tenant-domains", Response{200, "application/json", list});
  auto listed = run({"web", "domains", "list", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, list);

  server.on("POST", "/api/v1/tenant-domains", jsonResponse(201, R"({"id":"d-1"})"));
  auto created = run({"web", "domains", "create", "shop.example.com"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_THAT(created.out, HasSubstr("/api/v1/tenant-domains")) << "the request summary";
  // The command line gives just the domain, so `appSurface` with the value `cms_public` is filled
  // in by the command itself.
  EXPECT_EQ(server.requests("POST", "/api/v1/tenant-domains").at(0).body,
            R"({"appSurface":"cms_public","domainInput":"shop.example.com"})");

  server.on("POST", "/api/v1/tenant-domains/d-1/verify-dns", jsonResponse(200, R"({"status":"verified"})"));
  // The input ends in CRLF, and both characters must be gone before the token is put into the JSON
  // body checked below.
  auto verified = run({"web", "domains", "verify-dns", "d-1", "--token-stdin", "--json"}, "corvane-verify=abc123\r\n");
  ASSERT_EQ(verified.exitCode, 0) << verified.err;
  auto verify = server.requests("POST", "/api/v1/tenant-domains/d-1/verify-dns").at(0);
  EXPECT_EQ(verify.body, R"({"token":"corvane-verify=abc123"})");
  // The cookie name comes from the profile's `cookieName` and its value from `useToken`, so this
  // check ties both halves of the setup together.
  EXPECT_EQ(verify.cookie("ops-c"), "tok-1");
  EXPECT_EQ(verify.header("X-Corvane-CSRF"), "1");
  EXPECT_EQ(verify.header("Content-Type"), "application/json");

  server.on("POST", "/api/v1/cms/domains", jsonResponse(201, R"({"id":"b-1"})"));
  // An explicit false has to arrive as a JSON `false`; leaving the key out would not match the
  // expected body.
  auto bound = run({"cms", "domains", "bind", "site-1", "d-1", "--primary=false"});
  ASSERT_EQ(bound.exitCode, 0) << bound.err;
  EXPECT_EQ(server.requests("POST", "/api/v1/cms/domains").at(0).body,
            R"({"isPrimary":false,"siteId":"site-1","tenantDomainId":"d-1"})");

  server.on("DELETE", "/api/v1/cms/domains/b-1", jsonResponse(200, "null"));
  auto unbound = run({"cms", "domains", "unbind", "b-1"});
  ASSERT_EQ(unbound.exitCode, 0) << unbound.err;
  EXPECT_EQ(server.requests("DELETE", "/api/v1/cms/domains/b-1").size(), 1u);
}

TEST_F(domainsFixture, DeprecatedTokenFlagStillWorksWithANotice) {
  server.on("POST", "/api/v1/tenant-domains/d-1/verify-dns", jsonResponse(200, "{}"));
  // The spaces around the value are trimmed: ` legacy-tok ` is sent as `legacy-tok`.
  auto r = run({"cms", "domains", "verify-dns", "d-1", "--token", " legacy-tok "});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Flag --token has been deprecated, use --token-stdin"));
  EXPECT_EQ(server.requests().at(0).body, R"({"token":"legacy-tok"})");

  auto help = run({"cms", "domains", "verify-dns", "--help"});
  EXPECT_THAT(help.out, HasSubstr("--token-stdin"));
  // The search text is `--token string`, since a plain `--token` would also match inside
  // `--token-stdin`, which the help must show.
  EXPECT_THAT(help.out, Not(HasSubstr("--token string")));
}

TEST_F(domainsFixture, BadTokensAndConflictsFailWithoutARequest) {
  struct testCase {
    std::vector<std::string> args;
    std::string stdinData;
    std::string err;
  };
  // The 16385 characters contain no whitespace and so form a single token, which leaves size as
  // the one reason to refuse them.
  const testCase cases[] = {
      {{"web", "domains", "verify-dns", "d-1", "--token-stdin"}, "two tokens\n",
       "fatal: verification token from stdin must contain exactly one token\n"},
      {{"web", "domains", "verify-dns", "d-1", "--token-stdin"}, std::string(16385, 'x'),
       "fatal: verification token from stdin is too large\n"},
      {{"web", "domains", "verify-dns", "d-1"}, "",
       "fatal: --token-stdin is required for DNS verification\n"
       "hint: use `corvi web domains start-verification <domain-id>` first\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.stdinData);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The server's record spans the whole loop, so a single request from any case makes this count
  // fail.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(domainsFixture, ConflictIsPrintedThenFails) {
  server.on("POST", "/api/v1/tenant-domains/d-1/revoke", jsonResponse(409, "null", "domain is bound", "DOMAIN_BOUND"));
  auto r = run({"web", "domains", "revoke", "d-1"});
  EXPECT_EQ(r.exitCode, 1);
  // The summary with the status goes to standard output even though the command fails; the error
  // goes to standard error.
  EXPECT_THAT(r.out, HasSubstr("409"));
  EXPECT_THAT(r.err, HasSubstr("fatal:"));
  // The command has no fields to send, yet its body is an empty JSON object.
  EXPECT_EQ(server.requests().at(0).body, "{}");
}

}  // namespace
}  // namespace corvi::testsupport
