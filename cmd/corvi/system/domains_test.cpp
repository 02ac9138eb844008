/*
 * Tests the domain commands from the inside out. The path builder and the two token functions are
 * called directly with tables of inputs. Whole command lines then run through a test app whose
 * transport records requests and gives stubbed answers, so a test can compare method, target, body
 * and cookie. The refusal tests check the opposite as well: that nothing was recorded.
 */
#include "cmd/corvi/system/domains.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::system {
namespace {

using testsupport::headerOf;
using testsupport::hintsOf;
using testsupport::stubResponse;

// FlagRules passes this text in and expects it back unchanged as the single hint.
const std::string webHint = "use `corvi web domains start-verification <domain-id>` first";

TEST(TenantDomainPath, EscapesTheIdAsOneSegment) {
  struct testCase {
    std::string id, action, path;
  };
  // The third row drops both leading slashes of the action and escapes the space, ";" and "?". The
  // fourth shows that "@", ":" and "=" stay as they are in a path segment. The last shows that an
  // empty id is kept as an empty segment.
  const testCase cases[] = {
      {"d-1", "verify-dns", "/api/v1/tenant-domains/d-1/verify-dns"},
      {"a/b", "verify-dns", "/api/v1/tenant-domains/a%2Fb/verify-dns"},
      {"d 1;x?", "//start-verification", "/api/v1/tenant-domains/d%201%3Bx%3F/start-verification"},
      {"a@b:c=d", "revoke", "/api/v1/tenant-domains/a@b:c=d/revoke"},
      {"", "verify-dns", "/api/v1/tenant-domains//verify-dns"},
  };
  for (const auto& c : cases) EXPECT_EQ(tenantDomainPath(c.id, c.action), c.path) << c.id;
}

TEST(TenantDomainVerificationToken, ReadsExactlyOneToken) {
  const std::string oneToken = "verification token from stdin must contain exactly one token";
  const std::string required = "verification token is required on stdin";
  // Exactly at the limit, so it must pass. With a newline added it is one byte over and is
  // refused, although that newline would have been trimmed later.
  const std::string full(tenantDomainTokenLimit, 't');
  struct testCase {
    std::string input;
    std::string token;  // empty: refused with `message`
    std::string message;
  };
  // The rows follow the order of the checks. "tok-1\n\n" loses one line end and fails on the
  // other, and "   \n" is reported as missing, not as several tokens. The no-break space row
  // splits its literal before "1", because the compiler would otherwise read that digit as part of
  // the hex escape.
  const testCase cases[] = {
      {"tok-1\n", "tok-1", ""},
      {"tok-1\r\n", "tok-1", ""},
      {"tok-1", "tok-1", ""},
      {full, full, ""},
      {full + "\n", "", "verification token from stdin is too large"},
      {"tok-1\n\n", "", oneToken},
      {"tok 1\n", "", oneToken},
      {" tok-1\n", "", oneToken},
      {"tok-1 \n", "", oneToken},
      {"tok\t1", "", oneToken},
      {"tok\xc2\xa0" "1", "", oneToken},
      {"tok-1\xff", "", "verification token from stdin must be valid UTF-8"},
      {"   \n", "", required},
      {"", "", required},
  };
  for (const auto& c : cases) {
    // Reading uses up the input, so each case gets its own reader.
    base::StringReader in(c.input);
    auto token = readTenantDomainVerificationToken(&in);
    if (c.token.empty()) {
      // The cut to 20 bytes keeps the case of more than 16384 bytes from flooding a failure
      // message.
      ASSERT_FALSE(token.ok()) << c.input.substr(0, 20);
      EXPECT_EQ(token.err().message(), c.message) << c.input.substr(0, 20);
      // The reader itself gives no hints; they are added one level up, when no usable token was
      // named.
      EXPECT_TRUE(hintsOf(token.err()).empty());
    } else {
      ASSERT_TRUE(token.ok()) << token.err().message();
      EXPECT_EQ(*token, c.token);
    }
  }
  EXPECT_EQ(readTenantDomainVerificationToken(nullptr).err().message(), required);
}

TEST(TenantDomainVerificationToken, FlagRules) {
  struct testCase {
    std::string flagToken;
    bool given, stdinFlag;
    std::string token, message;
    std::vector<std::string> hints;
  };
  // `given` and the text vary separately: an empty --token that was given still conflicts with
  // --token-stdin, while a blank one on its own counts as missing and brings the hint.
  const testCase cases[] = {
      {"", false, true, "from-stdin", "", {}},
      {" legacy ", true, false, "legacy", "", {}},
      {"", true, true, "", "--token-stdin cannot be combined with deprecated --token", {}},
      {"legacy", true, true, "", "--token-stdin cannot be combined with deprecated --token", {}},
      {"  ", true, false, "", "--token-stdin is required for DNS verification", {webHint}},
      {"", false, false, "", "--token-stdin is required for DNS verification", {webHint}},
  };
  for (const auto& c : cases) {
    // Standard input holds a good token in each case, so the rows without the stdin flag also show
    // that it is not picked up unasked.
    base::StringReader in("from-stdin\n");
    auto token = resolveTenantDomainVerificationToken(&in, c.flagToken, c.given, c.stdinFlag, webHint);
    if (!c.token.empty()) {
      ASSERT_TRUE(token.ok()) << token.err().message();
      EXPECT_EQ(*token, c.token);
      continue;
    }
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.err().message(), c.message);
    EXPECT_EQ(hintsOf(token.err()), c.hints);
  }
}

// A plain struct and not a fixture, so that the table test can build a new one for each row;
// domainCommandTest adds the gtest base for the TEST_F cases.
struct domainBench {
  // The text is the app's standard input, which --token-stdin turns into the body
  // {"token":"dns-token"}.
  testsupport::testApp t{"dns-token\n"};
  domainBench() {
    t.groups = {newCMSCommand, newWebCommand};
    t.env["CORVI_TOKEN"] = "tok-1";
    // Answers requests that have no stub of their own; a test that needs another answer sets one
    // with on(), as the 409 case does.
    t.transport->setFallback(stubResponse(200, R"({"meta":{"status":200},"data":{}})"));
  }
  base::Error run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", "https://corvane.test"});
    return t.run(args);
  }
};

struct domainCommandTest : ::testing::Test, domainBench {};

TEST(DomainCommands, EachCommandSendsItsOneRequest) {
  struct testCase {
    std::vector<std::string> args;
    std::string method, target;
    std::optional<std::string> body;
  };
  // Shared by the `web bind-domain` and `cms domains bind` rows, which must send the same bytes.
  const std::string bind = R"({"isPrimary":true,"siteId":"s-1","tenantDomainId":"d-1"})";
  // std::nullopt means no body at all, which is not the same as "{}": the GET and DELETE rows have
  // none, while an action without a token sends the empty object. The targets are in escaped form,
  // query included.
  const testCase cases[] = {
      {{"web", "domains", "list"}, "GET", "/api/v1/tenant-domains", std::nullopt},
      {{"web", "domains", "create", "Shop.Example.com"}, "POST", "/api/v1/tenant-domains",
       R"({"appSurface":"cms_public","domainInput":"Shop.Example.com"})"},
      {{"web", "domains", "create", "admin.example.com", "--surface", " backend_admin "}, "POST",
       "/api/v1/tenant-domains", R"({"appSurface":"backend_admin","domainInput":"admin.example.com"})"},
      {{"web", "domains", "create", "x.example.com", "--surface", ""}, "POST", "/api/v1/tenant-domains",
       R"({"appSurface":"cms_public","domainInput":"x.example.com"})"},
      {{"web", "domains", "start-verification", "a/b"}, "POST", "/api/v1/tenant-domains/a%2Fb/start-verification", "{}"},
      {{"web", "domains", "verify-dns", "d-1", "--token-stdin"}, "POST", "/api/v1/tenant-domains/d-1/verify-dns",
       R"({"token":"dns-token"})"},
      {{"web", "domains", "verify-dns", "d-1", "--token", " legacy "}, "POST", "/api/v1/tenant-domains/d-1/verify-dns",
       R"({"token":"legacy"})"},
      {{"web", "domains", "revoke", "d-1"}, "POST", "/api/v1/tenant-domains/d-1/revoke", "{}"},
      {{"web", "domains", "delete", "d 1"}, "DELETE", "/api/v1/tenant-domains/d%201", std::nullopt},
      {{"web", "bind-domain", "s-1", "d-1"}, "POST", "/api/v1/cms/domains", bind},
      {{"web", "bind-domain", "s-1", "d-1", "--primary=false"}, "POST", "/api/v1/cms/domains",
       R"({"isPrimary":false,"siteId":"s-1","tenantDomainId":"d-1"})"},
      {{"cms", "domains", "list"}, "GET", "/api/v1/cms/domains", std::nullopt},
      {{"cms", "domains", "get", "b-1"}, "GET", "/api/v1/cms/domains/b-1", std::nullopt},
      {{"cms", "domains", "list-registered"}, "GET", "/api/v1/tenant-domains?q=appSurface%3Acms_public",
       std::nullopt},
      {{"cms", "domains", "register", "shop.example.com"}, "POST", "/api/v1/tenant-domains",
       R"({"appSurface":"cms_public","domainInput":"shop.example.com"})"},
      {{"cms", "domains", "start-verification", "d-1"}, "POST", "/api/v1/tenant-domains/d-1/start-verification", "{}"},
      {{"cms", "domains", "verify-dns", "d-1", "--token-stdin"}, "POST", "/api/v1/tenant-domains/d-1/verify-dns",
       R"({"token":"dns-token"})"},
      {{"cms", "domains", "bind", "s-1", "d-1"}, "POST", "/api/v1/cms/domains", bind},
      {{"cms", "domains", "unbind", "b-1"}, "DELETE", "/api/v1/cms/domains/b-1", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new bench for each row starts with no recorded requests and unread input. With a shared
    // one the count of 1 below would fail from the second row on.
    domainBench fresh;
    // Each row has at least three words, which the index 2 relies on; for bind-domain the third is
    // the site id.
    std::string name = c.args[0] + " " + c.args[1] + " " + c.args[2];
    base::Error err = fresh.run(c.args);
    ASSERT_FALSE(err) << name << ": " << err.message();
    // An ASSERT, so that last() is not reached when nothing was sent.
    ASSERT_EQ(fresh.t.transport->requests().size(), 1u) << name;
    const auto& req = fresh.t.transport->last();
    EXPECT_EQ(req.method, c.method) << name;
    EXPECT_EQ(req.url.requestURI(), c.target) << name;
    EXPECT_EQ(req.body, c.body) << name;
    // The cookie carries the CORVI_TOKEN value that the bench sets.
    EXPECT_EQ(headerOf(req.header, "Cookie"), "corvane-token=tok-1") << name;
    EXPECT_NE(fresh.t.out.str().find(c.method), std::string::npos) << name << ": the request summary by default";
  }
}

TEST_F(domainCommandTest, RawAnswerWithJSONAndFailureAfterPrinting) {
  // This stub takes the place of the fallback for the bind request. The 409 must still be printed
  // whole with --json, and the run must fail with exit code 1 all the same.
  t.transport->on("POST", "/api/v1/cms/domains", stubResponse(409, R"({"meta":{"status":409,"errorCode":"dup"}})"));
  base::Error err = run({"cms", "domains", "bind", "s-1", "d-1", "--json"});
  ASSERT_TRUE(err);
  EXPECT_EQ(core::exitCodeForError(err), 1);
  EXPECT_EQ(t.out.str(), R"({"meta":{"status":409,"errorCode":"dup"}})");
}

TEST_F(domainCommandTest, TokenAndIdFailuresSendNothing) {
  struct testCase {
    std::vector<std::string> args;
    std::string message;
  };
  // An empty message accepts any error. The two rows with dot ids use it, as their refusal comes
  // from the path check and not from the token rules.
  const testCase cases[] = {
      {{"web", "domains", "verify-dns", "d-1"}, "--token-stdin is required for DNS verification"},
      {{"web", "domains", "verify-dns", "d-1", "--token", ""}, "--token-stdin is required for DNS verification"},
      {{"cms", "domains", "verify-dns", "d-1", "--token-stdin", "--token="},
       "--token-stdin cannot be combined with deprecated --token"},
      {{"web", "domains", "revoke", ".."}, ""},
      {{"cms", "domains", "unbind", "."}, ""},
  };
  for (const auto& c : cases) {
    base::Error err = run(c.args);
    ASSERT_TRUE(err) << c.args[3];
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message);
    }
  }
  // The `cms` form must name its own start-verification command, not the one of `web`.
  EXPECT_EQ(hintsOf(run({"cms", "domains", "verify-dns", "d-1"})),
            std::vector<std::string>{"use `corvi cms domains start-verification <tenant-domain-id>` first"});
  // One app serves the whole table and the hint run above, so this single check covers them all.
  EXPECT_TRUE(t.transport->requests().empty());
}

// The domains group has no run of its own: any other word shows its help.
TEST_F(domainCommandTest, DomainsGroupPrintsItsHelpForAnyWord) {
  EXPECT_FALSE(run({"web", "domains", "bogus"}));
  EXPECT_NE(t.out.str().find("Manage tenant domains through the server API"), std::string::npos) << t.out.str();
  EXPECT_TRUE(t.transport->requests().empty());
}

// A failed token read needs no session at all.
TEST(TenantDomainVerifyDNS, TokenFailureComesBeforeTheSession) {
  // Sets no CORVI_TOKEN, unlike the bench. That the error is the one about the token, caused by
  // the space in "two words", shows that the input is judged first.
  testsupport::testApp t{"two words\n"};
  t.groups = {newWebCommand};
  base::Error err = t.run({"web", "domains", "verify-dns", "d-1", "--token-stdin"});
  EXPECT_EQ(err.message(), "verification token from stdin must contain exactly one token");
}

}  // namespace
}  // namespace corvi::system
