/*
 * Exercises the rotation command at two levels: its helpers for root options, targets, password
 * input, transport and errors are called directly, and the whole command is run against a stubbed
 * server. For the latter, smtpRotationBench writes two profiles, stores their tokens and registers
 * the routes of a passing run, and a test then replaces a route, a profile or a token to make one
 * step fail. The transport's call log and the watched input show what was sent and whether the
 * password was read, so the order of preflight, password and changes can be asserted. Routes
 * registered later must win over the bench's own for the same method and path.
 */
#include "cmd/corvi/system/smtp.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/root.h"
#include "tests/support/test_app.h"

namespace corvi::system {
namespace {

using testsupport::headerOf;
using testsupport::hintsOf;
using testsupport::stubResponse;

const std::string mailA = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string mailB = "7f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string tenantA = "0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10";
const std::string tenantB = "1b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10";
const std::string generalHint =
    "profile, session, server discovery, permissions, and MailConfig existence must all be valid before rotation";
const std::string nothingChanged = "no SMTP password was read and no MailConfig was changed";

TEST(SMTPRotationRootOptions, OnlyTheDefaultProfileAndConfigDirPass) {
  struct testCase {
    std::string profile, tenant, tenantID, host, configDir;
    bool ok;
  };
  // The profile name is compared after trimming, so " default " and an empty name pass, while a
  // config directory is accepted because it is not one of the refused selectors.
  const testCase cases[] = {
      {"default", "", "", "", "", true},        {" default ", "", "", "", "", true},
      {"", "", "", "", "", true},               {"default", "", "", "", "/tmp/x", true},
      {"ops", "", "", "", "", false},           {"default", "a", "", "", "", false},
      {"default", "", tenantA, "", "", false},  {"default", "", "", "https://corvane.test", "", false},
  };
  for (const auto& c : cases) {
    core::rootOptions root;
    root.profile = c.profile;
    root.tenantProfile = c.tenant;
    root.tenantID = c.tenantID;
    root.host = c.host;
    root.configDir = c.configDir;
    base::Error err = validateSMTPRotationRootOptions(root);
    EXPECT_EQ(err.ok(), c.ok) << c.profile << c.tenant << c.tenantID << c.host;
    if (err) {
      EXPECT_EQ(err.message(), "SMTP multi-tenant rotation cannot use `--profile`, `--host`, `--tenant`, or `--tenant-id`");
      EXPECT_EQ(hintsOf(err).size(), 1u);
    }
  }
}

TEST(SMTPRotationTargets, ParsesTrimsAndCanonicalises) {
  // The first value has spaces around both halves and upper-case hex, the second has braces. Both
  // must come out in the lower-case form without braces, and in the order given.
  auto parsed = parseSMTPRotationTargets({" a = 6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B ", "b={" + mailB + "}"});
  ASSERT_TRUE(parsed.ok()) << parsed.err().message();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].profile, "a");
  EXPECT_EQ((*parsed)[0].mailConfigID, mailA);
  EXPECT_EQ((*parsed)[1].profile, "b");
  EXPECT_EQ((*parsed)[1].mailConfigID, mailB);
}

TEST(SMTPRotationTargets, RefusesMalformedAndDuplicateTargets) {
  const std::string invalid = "invalid SMTP rotation target";
  struct testCase {
    std::vector<std::string> values;
    std::string message;
  };
  // A well-formed id of all zeros is refused like a malformed one. The last row names two
  // different configurations, yet " a" trims to "a", so uniqueness is judged by the trimmed alias
  // and not by the whole target.
  const testCase cases[] = {
      {{}, "at least one SMTP rotation target is required"},
      {{"a"}, invalid},
      {{"=" + mailA}, invalid},
      {{"a="}, invalid},
      {{"a=not-a-uuid"}, invalid},
      {{"a=00000000-0000-0000-0000-000000000000"}, invalid},
      {{"a=" + mailA + "=x"}, invalid},
      {{"a=" + mailA, " a=" + mailB}, "duplicate SMTP rotation tenant alias `a`"},
  };
  for (const auto& c : cases) {
    auto parsed = parseSMTPRotationTargets(c.values);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.err().message(), c.message);
  }
  // Only the empty list earns a hint about the flag's form; the duplicate message already names
  // the alias and carries none.
  EXPECT_EQ(hintsOf(parseSMTPRotationTargets({}).err()),
            std::vector<std::string>{"repeat `--target tenant-alias=mail-config-id` for every tenant"});
  EXPECT_TRUE(hintsOf(parseSMTPRotationTargets({"a=" + mailA, "a=" + mailB}).err()).empty());
}

TEST(SMTPPasswordInput, OneLineKeptExactly) {
  struct testCase {
    std::string input;
    std::string password;  // empty: refused with `message`
    std::string message;
  };
  // Exactly the limit, 65536 bytes. Alone it is accepted, but with "\n" the input is 65537 bytes
  // and refused, so the limit counts the raw input, line ending included.
  const std::string big(smtpPasswordLimit, 'p');
  // One final "\n" or "\r\n" is taken off and nothing else: spaces and tabs around a password
  // survive. A lone "\r" is not a line ending and is refused. Input made only of spaces counts as
  // empty, although spaces are kept when other characters are present.
  const testCase cases[] = {
      {"s3cret\n", "s3cret", ""},
      {"s3cret\r\n", "s3cret", ""},
      {"  s3 cret \t", "  s3 cret \t", ""},
      {big, big, ""},
      {big + "\n", "", "SMTP password input exceeds the supported size"},
      {"s3cret\n\n", "", "SMTP password input must contain exactly one line"},
      {"s3cret\r", "", "SMTP password input must contain exactly one line"},
      {"s3\ncret", "", "SMTP password input must contain exactly one line"},
      {"s3cret\xff\n", "", "SMTP password input must be valid UTF-8"},
      {"   \n", "", "SMTP password input must not be empty"},
      {"", "", "SMTP password input must not be empty"},
  };
  for (const auto& c : cases) {
    base::StringReader in(c.input);
    auto password = readSMTPPassword(&in);
    if (c.password.empty()) {
      // Only the first 20 bytes go into the failure text, which keeps the row of more than 65536
      // bytes from flooding the log.
      ASSERT_FALSE(password.ok()) << c.input.substr(0, 20);
      EXPECT_EQ(password.err().message(), c.message);
      EXPECT_TRUE(hintsOf(password.err()).empty());
    } else {
      ASSERT_TRUE(password.ok()) << password.err().message();
      EXPECT_EQ(*password, c.password);
    }
  }
  // A null reader must give an error instead of being dereferenced.
  EXPECT_EQ(readSMTPPassword(nullptr).err().message(), "SMTP password input is unavailable");
}

TEST(SMTPRotationTransport, PlainHTTPOnlyToLoopback) {
  struct testCase {
    std::string baseURL;
    bool ok;
  };
  const testCase cases[] = {
      {"https://mail.corvane.test", true},      {"http://127.0.0.1:8080", true},
      {"http://127.9.9.9", true},               {"http://LOCALHOST:3000", true},
      {"http://[::1]:8080", true},              {"http://corvane.test", false},
      {"http://10.0.0.1", false},               {"http://localhost.corvane.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(requireSMTPRotationTransport(c.baseURL).ok(), c.ok) << c.baseURL;
}

TEST(SMTPRotationErrors, PreflightHintsAndErrorCodes) {
  const base::Error status = core::newHTTPStatusError(500, {}, "");
  struct testCase {
    base::Error err;
    std::string firstHint;
  };
  // The first hint is the message of a command error or of an HTTP status error, even one wrapped
  // inside another error. The error's own hints are dropped, as "own hint" shows. A missing
  // profile or a blank message falls back to the general hint.
  const testCase cases[] = {
      {core::newCLIError("resource `mail-configs` declared invalid method for `test_connection`", {"own hint"}),
       "resource `mail-configs` declared invalid method for `test_connection`"},
      {base::wrapError("wrapped: api request returned HTTP 500", status), "server returned HTTP 500"},
      {core::errProfileNotFound(), generalHint},
      {core::newCLIError(" ", {}), generalHint},
  };
  for (const auto& c : cases) {
    base::Error err = smtpRotationPreflightError("a", mailA, c.err);
    EXPECT_EQ(err.message(), "SMTP rotation preflight failed for `a=" + mailA + "`");
    EXPECT_EQ(hintsOf(err), (std::vector<std::string>{c.firstHint, nothingChanged}));
  }
  // An HTTP status error yields its number, 409 becoming "HTTP_409"; an error without a status,
  // such as a refused redirect, gets the generic code.
  EXPECT_EQ(smtpRotationErrorCode(core::newHTTPStatusError(409, {}, "")), "HTTP_409");
  EXPECT_EQ(smtpRotationErrorCode(base::newError("SMTP rotation redirects are not allowed")), "ERR_REQUEST_FAILED");
}

// Standard input that records whether anyone read it.
class watchedInput final : public base::Reader {
 public:
  explicit watchedInput(std::string text) : under_(std::move(text)) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    // Set before delegating, so even a read that fails or returns no bytes counts as touching the
    // input.
    touched = true;
    return under_.read(buf, n);
  }
  bool touched = false;

 private:
  base::StringReader under_;
};

// Two tenant profiles on one stub server with persistent (encrypted-file) tokens.
struct smtpRotationBench {
  testsupport::testApp t;
  watchedInput input{"n3w-Pa55\n"};
  // This member does not hide the namespace of the same name: a name in front of `::` is looked up
  // only among namespaces and types, so `base::mkdirAll` still resolves.
  const std::string base = "https://mail.corvane.test";

  smtpRotationBench() {
    t.groups = {newCredentialsCommand};
    t.a->in = &input;
    t.env["CORVI_STORE_KEY"] = "store-key";
    // An error object converts to true when it holds an error, so EXPECT_FALSE here means that the
    // call succeeded.
    EXPECT_FALSE(base::mkdirAll(t.configDir(), 0700));
    // Both profiles use one server but different tenants, because preflight refuses two aliases
    // that lead to the same active tenant.
    writeProfiles(base, tenantA, base, tenantB);
    // Directory and key must agree with the configuration directory and CORVI_STORE_KEY set above,
    // or the command could not find and decrypt these tokens.
    core::encryptedFileStore store(t.configDir() + "/tokens", "store-key");
    EXPECT_FALSE(store.Set(base::Context::background(), "a", "tok-a"));
    EXPECT_FALSE(store.Set(base::Context::background(), "b", "tok-b"));

    // The server of the passing case; a failing row stops before some of it.
    auto& tr = *t.transport;
    // A 404 from the policy probe is what lets legacy rotation go ahead. `optional` keeps a route
    // that is not called from failing the test.
    tr.on("GET", "/api/v1/mail-delivery-policy", stubResponse(404)).optional();
    tr.on("GET", "/api/v1/profile/entrypoints",
          stubResponse(200, R"({"data":{"apiMajor":"v1","entrypoints":[{"id":"mail-configs","kind":"crud",
            "method":"GET","href":"/api/v1/mail-configs","metaHref":"/api/v1/mail-configs/meta"}]}})")).optional();
    tr.on("GET", "/api/v1/mail-configs/meta", stubResponse(200, metaWith("POST"))).optional();
    // Reads and changes have a route for each configuration, so a test can fail one target and
    // leave the other working.
    for (const auto& id : {mailA, mailB}) {
      tr.on("GET", "/api/v1/mail-configs/" + id, stubResponse(200, "{}")).optional();
      tr.on("PATCH", "/api/v1/mail-configs/" + id, stubResponse(200, "{}")).optional();
    }
    // Both targets share this one path; the configuration under test is named in the request body
    // instead.
    tr.on("POST", "/api/v1/mail-configs/test-connection", stubResponse(200, "{}")).optional();
  }

  // Only profile `a` gets a cookie name, so `b` shows the default one. The whole config.json is
  // rewritten, which lets a test call this again to replace the profiles from the constructor.
  void writeProfiles(const std::string& baseA, const std::string& tenantOfA, const std::string& baseB,
                     const std::string& tenantOfB) {
    std::string config = R"({"profiles":{"a":{"baseUrl":")" + baseA + R"(","cookieName":"ca","activeTenantId":")" +
                         tenantOfA + R"("},"b":{"baseUrl":")" + baseB + R"(","activeTenantId":")" + tenantOfB +
                         R"("}}})";
    EXPECT_FALSE(base::writeFileAtomic(t.configDir() + "/config.json", config, 0600));
  }

  // The patch method is deliberately lower-case while the expected calls say PATCH, so the
  // declared method has to be accepted regardless of case. The test method is a parameter so that
  // a row can publish a wrong one.
  static std::string metaWith(const std::string& testMethod) {
    return R"({"data":{"primaryKey":"id","endpoints":{"read":{"url":"/api/v1/mail-configs/:id","method":"GET"},
      "patch":{"url":"/api/v1/mail-configs/:id","method":"patch"},
      "test_connection":{"url":"/api/v1/mail-configs/test-connection","method":")" +
           testMethod + R"("}}}})";
  }

  base::Error rotate(std::vector<std::string> extra = {}) {
    // `b` is named before `a`, so that command-line order and alphabetical order differ and the
    // tests can tell which one an output follows.
    std::vector<std::string> args = {"credentials", "smtp",         "rotate",   "--password-stdin",
                                     "--target",    "b=" + mailB, "--target", "a=" + mailA};
    args.insert(args.end(), extra.begin(), extra.end());
    return t.run(args);
  }
  // Every request that is not a read.
  std::vector<std::string> writes() const {
    std::vector<std::string> calls;
    for (const auto& c : t.transport->calls()) {
      // `rfind` with position 0 matches only at the start of the entry, so this is a prefix test
      // on the method.
      if (c.rfind("GET ", 0) != 0) calls.push_back(c);
    }
    return calls;
  }
};

// GoogleTest builds a new fixture object for each test, so every TEST_F starts with its own
// profiles, input and call log.
struct smtpRotateTest : ::testing::Test, smtpRotationBench {};

TEST_F(smtpRotateTest, PreflightsEveryTargetThenChangesAndTestsEach) {
  base::Error err = rotate();
  ASSERT_FALSE(err) << err.message();
  // The text report is sorted by alias, `a` first, although `b` was rotated first.
  EXPECT_EQ(t.out.str(), "SMTP password rotation: success\n"
                         "OK a tenant=" + tenantA + " mailConfig=" + mailA + " rotation=succeeded verification=succeeded\n"
                         "OK b tenant=" + tenantB + " mailConfig=" + mailB + " rotation=succeeded verification=succeeded\n");
  // Each target takes four reads, and all eight come before the first PATCH. Discovery is repeated
  // because each target has its own session. After that a target is changed and tested before the
  // next one is touched.
  const std::vector<std::string> expected = {
      "GET /api/v1/mail-delivery-policy",    "GET /api/v1/profile/entrypoints",
      "GET /api/v1/mail-configs/meta",       "GET /api/v1/mail-configs/" + mailB,
      "GET /api/v1/mail-delivery-policy",    "GET /api/v1/profile/entrypoints",
      "GET /api/v1/mail-configs/meta",       "GET /api/v1/mail-configs/" + mailA,
      "PATCH /api/v1/mail-configs/" + mailB, "POST /api/v1/mail-configs/test-connection",
      "PATCH /api/v1/mail-configs/" + mailA, "POST /api/v1/mail-configs/test-connection",
  };
  EXPECT_EQ(t.transport->calls(), expected);
  auto requests = t.transport->requests();
  // Index 8 is the first request after the eight preflight reads, numbered 0 to 7.
  const auto& patchB = requests.at(8);
  EXPECT_EQ(patchB.body.value_or(""), R"({"password":"n3w-Pa55"})");
  EXPECT_EQ(headerOf(patchB.header, "Cookie"), "corvane-token=tok-b");
  EXPECT_EQ(headerOf(patchB.header, "X-Corvane-Csrf"), "1");
  EXPECT_EQ(headerOf(patchB.header, "Content-Type"), "application/json");
  // The connection test sends only the configuration's id; the new password appears in the PATCH
  // alone.
  EXPECT_EQ(requests.at(9).body.value_or(""), R"({"id":")" + mailB + R"("})");
  EXPECT_EQ(headerOf(requests.at(10).header, "Cookie"), "ca=tok-a");
  EXPECT_EQ(headerOf(requests.at(0).header, "Accept"), "application/json");
}

TEST_F(smtpRotateTest, PolicyProbeDecidesWhetherRotationIsAllowed) {
  struct testCase {
    int status;
    std::string firstHint;  // empty: preflight passes
  };
  const std::string immutable =
      "the server uses immutable mail transport revisions; legacy SMTP credential rotation is disabled";
  // Only 404 and 405 mean that the server has no such policy. An answer of 200, 401, 403 or 410 is
  // taken as a sign that the policy exists and blocks rotation, while a 500 decides nothing and is
  // reported as a server failure.
  const testCase cases[] = {{404, ""},        {405, ""},        {200, immutable}, {401, immutable},
                            {403, immutable}, {410, immutable}, {500, "server returned HTTP 500"}};
  for (const auto& c : cases) {
    // Each row gets a bench of its own instead of the fixture's, so the call log asserted below
    // holds this row's requests only.
    smtpRotationBench b;
    b.t.transport->on("GET", "/api/v1/mail-delivery-policy", stubResponse(c.status, "{}"));
    base::Error err = b.rotate();
    if (c.firstHint.empty()) {
      EXPECT_FALSE(err) << c.status << ": " << err.message();
      continue;
    }
    EXPECT_EQ(err.message(), "SMTP rotation preflight failed for `b=" + mailB + "`") << c.status;
    EXPECT_EQ(hintsOf(err), (std::vector<std::string>{c.firstHint, nothingChanged})) << c.status;
    // The probe is the first request, and a refusal there stops the run before discovery and
    // before target `a`.
    EXPECT_EQ(b.t.transport->calls(), std::vector<std::string>{"GET /api/v1/mail-delivery-policy"}) << c.status;
  }
}

TEST(SMTPRotatePreflight, AnyFailureReadsNoPasswordAndChangesNothing) {
  struct testCase {
    std::string name;
    std::function<void(smtpRotationBench&)> arrange;
    std::string firstHint;
    std::string failing = "a=" + mailA;  // a server-wide defect stops the first target, b
  };
  const std::string https = "https://mail.corvane.test";
  // Rows that fail at `a` do so after `b` has passed, which proves that one good target is not
  // changed early. In the tenant row the ids differ only in case, so they have to be compared in
  // canonical form.
  const testCase cases[] = {
      {"missing mail configuration",
       [](smtpRotationBench& b) { b.t.transport->on("GET", "/api/v1/mail-configs/" + mailA, stubResponse(404)); },
       "server returned HTTP 404"},
      {"wrong test method",
       [](smtpRotationBench& b) {
         b.t.transport->on("GET", "/api/v1/mail-configs/meta", stubResponse(200, smtpRotationBench::metaWith("GET")));
       },
       "resource `mail-configs` declared invalid method for `test_connection`", "b=" + mailB},
      {"no entrypoint",
       [](smtpRotationBench& b) {
         b.t.transport->on("GET", "/api/v1/profile/entrypoints",
                           stubResponse(200, R"({"data":{"apiMajor":"v1","entrypoints":[]}})"));
       },
       "discoverable resource entrypoint `mail-configs` is not available for the selected session", "b=" + mailB},
      {"redirect",
       [](smtpRotationBench& b) {
         // The redirect stays on the same host and is still refused, so the check does not depend
         // on where the Location header points.
         b.t.transport->on("GET", "/api/v1/mail-configs/" + mailA,
                           stubResponse(302, "", {{"Location", {"https://mail.corvane.test/elsewhere"}}}));
       },
       generalHint},
      {"same tenant in another case",
       [&](smtpRotationBench& b) { b.writeProfiles(https, base::toUpper(tenantB), https, tenantB); },
       "tenant aliases `b` and `a` resolve to the same active tenant"},
      {"plain http off this machine",
       [&](smtpRotationBench& b) { b.writeProfiles("http://mail.corvane.test", tenantA, https, tenantB); },
       "SMTP password rotation requires an https host unless the server is on this machine"},
      {"token only in the environment",
       [](smtpRotationBench& b) {
         // A token from the environment must not stand in for the stored one: `b` still has its
         // token and passes, while `a` has lost its own and fails.
         b.t.env["CORVI_TOKEN"] = "env-token";
         EXPECT_FALSE(core::encryptedFileStore(b.t.configDir() + "/tokens", "store-key")
                          .Delete(base::Context::background(), "a"));
       },
       generalHint},
      {"all-zero tenant",
       [&](smtpRotationBench& b) {
         b.writeProfiles(https, "00000000-0000-0000-0000-000000000000", https, tenantB);
       },
       generalHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smtpRotationBench b;
    // The change has to come after the bench is built, since it overrides what the constructor set
    // up.
    c.arrange(b);
    base::Error err = b.rotate();
    EXPECT_EQ(err.message(), "SMTP rotation preflight failed for `" + c.failing + "`");
    EXPECT_EQ(hintsOf(err), (std::vector<std::string>{c.firstHint, nothingChanged}));
    // Checked apart from the writes below, because a password could be consumed without any change
    // being sent.
    EXPECT_FALSE(b.input.touched) << "the password is read only after every target passed";
    EXPECT_TRUE(b.writes().empty());
    EXPECT_EQ(b.t.out.str(), "");
  }
}

TEST_F(smtpRotateTest, FailedTargetsAreReportedAndTheRestStillRotate) {
  // The body's own error code, "boom", must not reach the report; the code shown is derived from
  // the status, HTTP_500.
  t.transport->on("PATCH", "/api/v1/mail-configs/" + mailB, stubResponse(500, R"({"meta":{"errorCode":"boom"}})"));
  // One answer is enough: `b` fails at its PATCH and is never tested, so the only POST belongs to
  // `a`. Its redirect counts as a failed verification, while the rotation itself stays succeeded.
  t.transport->onSequence("POST", "/api/v1/mail-configs/test-connection",
                          {stubResponse(302, "", {{"Location", {"https://mail.corvane.test/x"}}})});
  base::Error err = rotate({"--json"});
  ASSERT_TRUE(err);
  EXPECT_EQ(core::exitCodeForError(err), 1);
  EXPECT_EQ(err.message(), "SMTP password rotation completed with failed targets");
  EXPECT_EQ(writes(), (std::vector<std::string>{"PATCH /api/v1/mail-configs/" + mailB,
                                                "PATCH /api/v1/mail-configs/" + mailA,
                                                "POST /api/v1/mail-configs/test-connection"}));
  // Command-line order in JSON; no errorCode member without an error.
  EXPECT_EQ(t.out.str(), R"({
  "status": "partial_failure",
  "targets": [
    {
      "tenantAlias": "b",
      "activeTenantId": ")" + tenantB + R"(",
      "mailConfigId": ")" + mailB + R"(",
      "rotationStatus": "failed",
      "verificationStatus": "not_run",
      "errorCode": "HTTP_500"
    },
    {
      "tenantAlias": "a",
      "activeTenantId": ")" + tenantA + R"(",
      "mailConfigId": ")" + mailA + R"(",
      "rotationStatus": "succeeded",
      "verificationStatus": "failed",
      "errorCode": "ERR_REQUEST_FAILED"
    }
  ]
}
)");
  EXPECT_EQ(t.out.str().find("n3w-Pa55"), std::string::npos);
}

TEST_F(smtpRotateTest, LocalChecksComeFirstAndSendNothing) {
  struct testCase {
    std::vector<std::string> args;
    std::string message;
  };
  // The last row shows that a comma does not separate targets: everything after the first "=" is
  // read as one id and refused.
  const testCase cases[] = {
      {{"credentials", "smtp", "rotate", "--target", "a=" + mailA}, "SMTP password input requires `--password-stdin`"},
      {{"--profile", "ops", "credentials", "smtp", "rotate", "--password-stdin", "--target", "a=" + mailA},
       "SMTP multi-tenant rotation cannot use `--profile`, `--host`, `--tenant`, or `--tenant-id`"},
      {{"credentials", "smtp", "rotate", "--password-stdin"}, "at least one SMTP rotation target is required"},
      {{"credentials", "smtp", "rotate", "--password-stdin", "--target", "a=" + mailA + ",b=" + mailB},
       "invalid SMTP rotation target"},
  };
  for (const auto& c : cases) {
    base::Error err = t.run(c.args);
    EXPECT_EQ(err.message(), c.message);
  }
  // All rows share one app, so these two checks after the loop cover every row at once.
  EXPECT_TRUE(t.transport->calls().empty());
  EXPECT_FALSE(input.touched);
}

}  // namespace
}  // namespace corvi::system
