/*
 * Checks the login from flag parsing to the finished session, with canned HTTP answers and a clock
 * the tests set. The table tests call the validators directly; the fixture tests register answers
 * per path, run a whole flow and then compare the result, the request bodies and the text on the
 * error stream. A fixture's answers must be registered before the flow runs, since the flow itself
 * fetches discovery and entrypoints first. The handoff tests add a fake wait that advances the
 * same clock the login reads, so expiry is reached without sleeping.
 */
#include "cmd/corvi/session/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::session {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Lists no `auth.upstream_oidc_login`, so the default mode under this answer is local. The
// document sits in a `data` envelope here, while some tests below send it bare; both forms must be
// read.
const char* const kDiscovery =
    R"({"data":{"apiMajor":"v1","capabilities":["auth.headless.login","auth.headless.second_factor",
        "auth.headless.bootstrap","auth.headless.handoff"]}})";
// The two handoff methods are written `post` and ` POST ` on purpose: the resolver has to accept
// either spelling. The short hrefs are the paths the tests register their answers under.
const char* const kEntrypoints = R"({"data":{"apiMajor":"v1","entrypoints":[
    {"id":"auth.headless.login","href":"/login-op"},
    {"id":"auth.headless.second_factor","href":"/mfa-op"},
    {"id":"auth.headless.bootstrap.select_tenant","href":"/tenant-op"},
    {"id":"auth.headless.handoff.start","method":"post","href":"/start","capability":"auth.headless.handoff"},
    {"id":"auth.headless.handoff.poll","method":" POST ","href":"/poll","capability":"auth.headless.handoff"}]}})";

// Wraps a payload in the envelope the server's answers use. The argument is pasted in as raw JSON,
// so it must be valid JSON itself; `data("null")` gives an envelope without a payload.
std::string data(const std::string& json) { return R"({"meta":{},"data":)" + json + "}"; }

// One canned answer: status and body.
struct answer {
  int status = 0;
  std::string body;
};

// `a`, `out` and `errOut` point into `t`, so `t` has to stay declared before them: members are
// initialized in declaration order.
struct loginFixture : ::testing::Test {
  testsupport::testApp t;
  core::app* a = t.a.get();
  base::StringWriter& out = t.out;
  base::StringWriter& errOut = t.errOut;
  const std::string base = "https://corvane.test";
  // The time the app sees. It stands still unless a test or the fake wait changes it, which makes
  // the expiry checks exact.
  base::TimePoint clock = base::parseRFC3339("2030-01-01T00:00:00Z").value();

  loginFixture() {
    a->now = [this] { return clock; };
    // Opening a browser fails by default, so no test starts a real one, and a flow that reaches
    // this call has to carry on regardless.
    a->openURL = [](const base::Context&, const std::string&) { return base::newError("no browser here"); };
    // Defaults a test may not reach or may replace.
    answers("/api/v1/meta/discovery", {{200, kDiscovery}}).optional();
    // Marked optional because flows that stop early, or tests that call a helper directly, do not
    // fetch it.
    answers("/api/v1/meta/entrypoints", {{200, kEntrypoints}}).optional();
  }
  // Each call to `path` gets the next answer; the last one repeats.
  testsupport::stubTransport::route answers(const std::string& path, const std::vector<answer>& list) {
    // Registering a path a second time replaces its earlier answers, which lets a test or a table
    // row override the defaults from the constructor.
    std::vector<core::httpResponse> responses;
    for (const auto& one : list) responses.push_back(testsupport::stubResponse(one.status, one.body));
    return t.transport->onSequence("*", path, std::move(responses));
  }
  // The bodies POSTed to `path`, in order.
  std::vector<std::string> seenOn(const std::string& path) const {
    std::vector<std::string> bodies;
    // Filters by method because discovery requests are recorded in the same list. A POST without a
    // body shows up as an empty string, so the number of entries still equals the number of calls.
    for (const auto& req : t.transport->requests()) {
      if (req.method == "POST" && req.url.path == path) bodies.push_back(req.body.value_or(""));
    }
    return bodies;
  }
  base::Result<headlessAuthResponse> passwordLogin(const std::string& tenant, const std::string& otp) {
    // Discovery runs anew on each call, so answers changed between two logins take effect in the
    // second.
    request::endpointResolver r = request::discoverEndpoints(base::Context::background(), a->httpClient, base);
    return runLoginFlow(base::Context::background(), *a, r, base, "a@b.c", "pw", tenant, otp);
  }
};

TEST(LoginModeOptions, ValidationAndFlagSettledMode) {
  // A null `mode` marks a row that must fail. The row with `--browser` and a blank email breaks
  // two rules at once and pins which is reported: the conflict, not the empty value.
  struct {
    const char* name;
    loginModeOptions opts;
    const char* err;   // empty: valid
    const char* mode;  // the mode chosen without asking the server
  } cases[] = {
      {"browser", {.browser = true}, "", "browser"},
      {"local", {.local = true}, "", "local"},
      {"email", {.email = "a@b.c", .emailChanged = true}, "", "local"},
      {"otp", {.otp = "123456", .otpChanged = true}, "", "local"},
      {"password-stdin=false", {.passwordStdinChanged = true}, "", "local"},
      {"browser+local", {.local = true, .browser = true},
       "--browser cannot be combined with --local, --email, --otp, or --password-stdin", nullptr},
      {"browser+password-stdin=false", {.browser = true, .passwordStdinChanged = true},
       "--browser cannot be combined with --local, --email, --otp, or --password-stdin", nullptr},
      {"browser+blank email", {.browser = true, .emailChanged = true},
       "--browser cannot be combined with --local, --email, --otp, or --password-stdin", nullptr},
      {"blank email", {.email = "   ", .emailChanged = true}, "--email requires a non-empty value", nullptr},
      {"empty otp", {.otpChanged = true}, "--otp requires a non-empty value", nullptr},
  };
  testsupport::testApp t;
  auto& a = t.a;
  for (const auto& c : cases) {
    EXPECT_EQ(validateCorviLoginModeOptions(c.opts).message(), c.err) << c.name;
    // Selection must apply the validation itself: in the failing rows it is expected to return the
    // very message the validator gave.
    auto mode = selectCorviLoginMode(base::Context::background(), *a, "http://127.0.0.1:1", c.opts);
    if (c.mode) {
      EXPECT_EQ(mode.value(), c.mode) << c.name;
    } else {
      EXPECT_EQ(mode.err().message(), c.err) << c.name;
    }
  }
}

// On the command line a flag counts once it is given, even empty or false.
TEST(LoginCommand, GivenFlagsCountEvenEmpty) {
  const std::string withBrowser = "--browser cannot be combined with --local, --email, --otp, or --password-stdin";
  const struct {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--browser", "--email", ""}, withBrowser},
      {{"--browser", "--otp="}, withBrowser},
      {{"--browser", "--password-stdin=false"}, withBrowser},
      {{"--email", ""}, "--email requires a non-empty value"},
      {{"--otp", ""}, "--otp requires a non-empty value"},
  };
  // Each row has at least two entries, which the `flags.at(1)` in the failure messages relies on.
  for (const auto& c : cases) {
    testsupport::testApp t;
    // Registers the login command alone; the run then goes through the real flag parser, which is
    // what sets the `...Changed` fields that the table above fills in by hand.
    t.groups = {newLoginCommand};
    std::vector<std::string> args{"login", "--host", "https://corvane.test"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(t.run(args).message(), c.err) << c.flags.at(1);
    // Bad flags must be refused before anything is sent to the host.
    EXPECT_TRUE(t.transport->requests().empty()) << c.flags.at(1);
  }
}

TEST_F(loginFixture, DefaultModeFollowsTheServer) {
  auto ctx = base::Context::background();
  // Empty options leave the choice to the server, and the fixture's discovery answer does not
  // offer the upstream login.
  EXPECT_EQ(selectCorviLoginMode(ctx, *a, base, {}).value(), "local");
  answers("/api/v1/meta/discovery", {{200, R"({"apiMajor":"v1","capabilities":["auth.upstream_oidc_login"]})"}});
  EXPECT_EQ(selectCorviLoginMode(ctx, *a, base, {}).value(), "browser");
  // The server still advertises the browser login at this point, so this shows that the flag wins
  // over discovery.
  EXPECT_EQ(selectCorviLoginMode(ctx, *a, base, {.local = true}).value(), "local");

  // A server error during discovery must surface as an error with hints; quietly picking a mode
  // could ask for a password on a server meant for browser login.
  answers("/api/v1/meta/discovery", {{500, ""}});
  base::Error err = selectCorviLoginMode(ctx, *a, base, {}).err();
  EXPECT_EQ(err.message(), "could not determine the default Corvane login mode");
  EXPECT_THAT(base::as<core::cliError>(err)->hints(),
              ElementsAre("`corvi` checks `/api/v1/meta/discovery` before selecting the default login mode",
                          "verify that the configured Corvane host is reachable"));
  // A certificate failure gets one hint more than the two listed above.
  EXPECT_EQ(base::as<core::cliError>(upstreamOIDCDiscoveryCLIError(base::newError("x509: unknown authority")))
                ->hints()
                .size(),
            3u);
}

TEST(ReadLoginPassword, StdinKeepsInnerBlanksAndDropsTrailingLineEnds) {
  // In the first row the four trailing characters CR, LF, LF, CR go, while the blank before them
  // stays. In the last row the LF between `x` and `y` survives and just the final one is dropped.
  struct {
    const char* input;
    const char* want;
  } cases[] = {{"  pa ss \r\n\n\r", "  pa ss "}, {"", ""}, {"\n", ""}, {"x\ny\n", "x\ny"}};
  for (const auto& c : cases) {
    testsupport::testApp t(c.input);
    EXPECT_EQ(readLoginPassword(*t.a, true).value(), c.want);
  }
}

// A 401 from the login path is not a failure when its body carries a challenge. The token `ch-1`
// from that answer must turn up in the second factor request, and `bs-1` from the next answer in
// the tenant request.
TEST_F(loginFixture, SecondFactorAfterA401ChallengeThenTenantSelection) {
  answers("/login-op",
          {{401, data(R"({"state":"challenge_required","challenge":{"token":"ch-1","type":"totp"}})")}});
  answers("/mfa-op", {{200, data(R"({"state":"selection_required","bootstrap":{"token":"bs-1"}})")}});
  answers("/tenant-op", {{200, data(R"({"state":"ready_session","identityId":"id-1","activeTenantId":"t-1",
                                       "session":{"token":"tok","cookieName":"c"}})")}});
  // Both arguments are padded with blanks; the bodies compared below hold `t-1` and `123456`, so
  // the flow has to trim them.
  auto result = passwordLogin(" t-1 ", " 123456 ");
  ASSERT_TRUE(result.ok()) << result.err().message();
  EXPECT_EQ(result->Session->Token, "tok");
  // The first request carries credentials alone: the tenant and the code wait until the server
  // asks for them.
  EXPECT_THAT(seenOn("/login-op"), ElementsAre(R"({"email":"a@b.c","password":"pw"})"));
  EXPECT_THAT(seenOn("/mfa-op"), ElementsAre(R"({"challengeToken":"ch-1","digits":"123456"})"));
  EXPECT_THAT(seenOn("/tenant-op"), ElementsAre(R"({"bootstrapToken":"bs-1","tenantId":"t-1"})"));
}

TEST_F(loginFixture, FlowFailures) {
  // `mfa` is left blank in rows that end at the first answer. Two rows are easy to misread: a
  // repeated challenge is not retried but reported as an unsupported state, and a 401 from the
  // second factor is an HTTP error even though its body says `challenge_required`, unlike a 401
  // from the login path that brings a challenge token.
  struct {
    const char* name;
    answer login;
    answer mfa;
    const char* err;
  } cases[] = {
      {"401 without challenge", {401, data(R"({"state":"blocked"})")}, {}, "api request returned HTTP 401"},
      {"challenge again",
       {200, data(R"({"state":"challenge_required","challenge":{"token":"c"}})")},
       {200, data(R"({"state":"challenge_required","challenge":{"token":"c"}})")},
       "unsupported auth state: challenge_required"},
      {"no challenge token", {200, data(R"({"state":"challenge_required","challenge":{"token":" "}})")}, {},
       "second factor challenge token missing"},
      {"second factor refused", {200, data(R"({"state":"challenge_required","challenge":{"token":"c"}})")},
       {401, data(R"({"state":"challenge_required"})")}, "api request returned HTTP 401"},
      {"blocked with reason", {200, data(R"({"state":"blocked","reasonCode":"locked"})")}, {},
       "login blocked: locked"},
      {"blocked", {200, data(R"({"state":"blocked"})")}, {}, "login blocked"},
      {"selection without token", {200, data(R"({"state":"selection_required"})")}, {},
       "bootstrap token missing for tenant selection"},
      {"selection without a terminal", {200, data(R"({"state":"selection_required","bootstrap":{"token":"b"}})")},
       {}, "tenant selection required; pass --tenant-id"},
      {"odd state", {200, data(R"({"state":"Ready_Session"})")}, {}, "unsupported auth state: Ready_Session"},
  };
  for (const auto& c : cases) {
    answers("/login-op", {c.login});
    // Rows that stop before the second factor leave it unused.
    answers("/mfa-op", {c.mfa}).optional();
    // The empty tenant forces the selection rows to need a choice, which the test app cannot offer
    // because it is not a terminal.
    EXPECT_EQ(passwordLogin("", "1").err().message(), c.err) << c.name;
  }
  // Checked once after the loop, so it covers each row: no failure may leave a prompt or a tenant
  // list behind.
  EXPECT_TRUE(errOut.str().empty()) << errOut.str();
}

TEST_F(loginFixture, MissingCapabilityStopsBeforeTheSecondFactor) {
  // Takes away the second factor capability while the entrypoint list still names its path. The
  // capability decides, so the code must not be sent although an address for it is known.
  answers("/api/v1/meta/discovery", {{200, R"({"apiMajor":"v1","capabilities":["auth.headless.login"]})"}});
  answers("/login-op", {{401, data(R"({"state":"challenge_required","challenge":{"token":"c"}})")}});
  EXPECT_EQ(passwordLogin("", "1").err().message(),
            "this Corvane server does not advertise headless second factor support");
  EXPECT_TRUE(seenOn("/mfa-op").empty());
}

TEST_F(loginFixture, InteractiveTenantChoice) {
  // The first candidate's ID is `2`, which is also the list position of the second. Typing `2`
  // must give the tenant with that ID, while `1` matches no ID and so counts as a position, again
  // giving `2`.
  std::vector<tenantInfo> candidates = {{"2", "", "Two", ""}, {"x", "x-name", "", ""}};
  struct {
    const char* typed;
    const char* want;
  } cases[] = {{"2\n", "2"}, {"1\n", "2"}, {"x\n", "x"}, {" other \n", "other"}, {"", ""}};
  for (const auto& c : cases) {
    testsupport::testApp tty(c.typed);
    tty.a->isTTY = [] { return true; };
    EXPECT_EQ(chooseTenantInteractively(*tty.a, candidates), c.want) << c.typed;
    // The list and the prompt go to the error stream, and they appear even when the input ends at
    // once. Each line shows whichever name the candidate has, followed by its ID in brackets.
    EXPECT_EQ(tty.errOut.str(), "1) Two [2]\n2) x-name [x]\nTenant: ");
  }
  // The fixture's app is not a terminal, so there is no question and nothing printed.
  EXPECT_EQ(chooseTenantInteractively(*a, candidates), "");
  EXPECT_TRUE(errOut.str().empty());
}

TEST(HandoffPairingCode, Table) {
  // The format is three ASCII digits, a hyphen and three more. Digits of another script are
  // refused, and so is a leading blank: the code is not trimmed first.
  struct {
    const char* code;
    bool ok;
  } cases[] = {{"123-456", true}, {"123456", false}, {"12-3456", false}, {"12a-456", false},
               {"123-4567", false}, {"١٢٣-456", false}, {" 123-456", false}};
  for (const auto& c : cases) EXPECT_EQ(validHeadlessHandoffPairingCode(c.code), c.ok) << c.code;
}

TEST(HandoffPollInterval, ClampedToOneAndThirtySeconds) {
  // Zero and negative values rise to one second, which keeps a server from causing a busy loop;
  // the upper bound keeps approval from going unnoticed for long.
  EXPECT_EQ(boundedHeadlessHandoffPollInterval(-3), 1s);
  EXPECT_EQ(boundedHeadlessHandoffPollInterval(0), 1s);
  EXPECT_EQ(boundedHeadlessHandoffPollInterval(5), 5s);
  EXPECT_EQ(boundedHeadlessHandoffPollInterval(120), 30s);
}

TEST(HandoffStartRequest, LongVersionIsLeftOut) {
  EXPECT_EQ(base::json::marshal(newHeadlessHandoffStartRequest(" 8.8.0 ")).value(),
            R"({"deviceName":"corvi","devicePlatform":"linux","appVersion":"8.8.0"})");
  // At 41 characters the version is dropped whole and its key disappears from the JSON; the check
  // below shows that 40 still fits.
  EXPECT_EQ(base::json::marshal(newHeadlessHandoffStartRequest(std::string(41, '1'))).value(),
            R"({"deviceName":"corvi","devicePlatform":"linux"})");
  EXPECT_EQ(newHeadlessHandoffStartRequest(std::string(40, '1')).AppVersion.size(), 40u);
}

TEST(HandoffVerificationURL, MustStayOnTheLoginOriginAndBeBound) {
  const std::string base = "https://corvane.test:8443";
  // The value has 16 characters, the shortest length this table accepts; the third row uses 15 and
  // is refused as unbound.
  const std::string secret = "handoffVerificationSecret=0123456789abcdef";
  const std::string invalid = "browser handoff returned an invalid verification URL";
  const std::string origin = "browser handoff verification URL must stay on the configured Corvane login origin";
  const std::string unbound = "browser handoff verification URL is not bound to the issued challenge";
  // The rows separate three failures. Unusable URLs and ones with user information are invalid. A
  // different scheme, host, port, path or a query leaves the origin; `/%6Cogin` is refused
  // although it decodes to `/login`, so the path is compared in its escaped form. A fragment with
  // a wrong ID, a repeated or extra parameter, or `;` as separator is unbound. The scheme's case,
  // outer blanks and the order of the two parameters do not matter.
  struct {
    std::string url;
    std::string err;  // empty: accepted
  } cases[] = {
      {" https://corvane.test:8443/login#handoffChallengeId=ch&" + secret + " ", ""},
      {"HTTPS://corvane.test:8443/login#" + secret + "&handoffChallengeId=ch", ""},
      {"https://corvane.test:8443/login#handoffChallengeId=ch&handoffVerificationSecret=0123456789abcde", unbound},
      {"javascript:alert(1)", invalid},
      {"https://user@corvane.test:8443/login#handoffChallengeId=ch&" + secret, invalid},
      {"https://corvane.test:8444/login#handoffChallengeId=ch&" + secret, origin},
      {"https://evil.test:8443/login#handoffChallengeId=ch&" + secret, origin},
      {"http://corvane.test:8443/login#handoffChallengeId=ch&" + secret, origin},
      {"https://corvane.test:8443/login/#handoffChallengeId=ch&" + secret, origin},
      {"https://corvane.test:8443/%6Cogin#handoffChallengeId=ch&" + secret, origin},
      {"https://corvane.test:8443/login?x=1#handoffChallengeId=ch&" + secret, origin},
      {"https://corvane.test:8443/login#handoffChallengeId=other&" + secret, unbound},
      {"https://corvane.test:8443/login#handoffChallengeId=ch&handoffChallengeId=ch&" + secret, unbound},
      {"https://corvane.test:8443/login#handoffChallengeId=ch&" + secret + "&x=1", unbound},
      {"https://corvane.test:8443/login#handoffChallengeId=ch;" + secret, unbound},
      {"https://corvane.test:8443/login", unbound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateHeadlessHandoffVerificationURL(base, "ch", c.url).message(), c.err) << c.url;
  }
}

TEST(HandoffStart, ChallengeAndExpiryChecks) {
  const std::string base = "https://corvane.test";
  base::TimePoint now = base::parseRFC3339("2030-01-01T00:00:00Z").value();
  // Builds a start answer that is valid except perhaps for its expiry, so each check below fails
  // for a single reason.
  auto start = [](std::string expires) {
    headlessHandoffResponse r;
    r.State = "pending";
    r.ChallengeID = "ch";
    r.PollSecret = "ps";
    r.PairingCode = "123-456";
    r.VerificationURL = "https://corvane.test/login#handoffChallengeId=ch&handoffVerificationSecret=0123456789abcdef";
    r.ExpiresAt = std::move(expires);
    return r;
  };
  const std::string incomplete = "browser handoff start returned an incomplete challenge";
  const std::string badExpiry = "browser handoff start returned an invalid expiry";
  // Exactly 16 minutes after `now` is still allowed, and blanks around the time are ignored.
  EXPECT_TRUE(validateHeadlessHandoffStart(base, now, start(" 2030-01-01T00:16:00Z ")).ok());
  // With its offset applied this is 00:00:00.5 UTC, half a second after `now`. Ignoring the offset
  // would put it an hour ahead, and dropping the fraction would make it equal to `now` and fail.
  EXPECT_TRUE(validateHeadlessHandoffStart(base, now, start("2030-01-01T01:00:00.5+01:00")).ok());
  EXPECT_EQ(validateHeadlessHandoffStart(base, now, start("2030-01-01T00:16:01Z")).err().message(), badExpiry);
  // An expiry equal to `now` has already passed.
  EXPECT_EQ(validateHeadlessHandoffStart(base, now, start("2030-01-01T00:00:00Z")).err().message(), badExpiry);
  EXPECT_EQ(validateHeadlessHandoffStart(base, now, start("soon")).err().message(), badExpiry);

  auto changed = [&](auto edit) {
    // Five minutes lies well inside the allowed range, so the edit alone decides the outcome.
    auto r = start("2030-01-01T00:05:00Z");
    edit(r);
    return validateHeadlessHandoffStart(base, now, r).err().message();
  };
  EXPECT_EQ(changed([](auto& r) { r.State = "approved"; }), incomplete);
  EXPECT_EQ(changed([](auto& r) { r.ChallengeID = " "; }), incomplete);
  EXPECT_EQ(changed([](auto& r) { r.PollSecret = ""; }), incomplete);
  EXPECT_EQ(changed([](auto& r) { r.PairingCode = "123456"; }), incomplete);
  // A bad verification URL keeps its own message and is not folded into the "incomplete challenge"
  // error.
  EXPECT_EQ(changed([](auto& r) { r.VerificationURL = "https://other.test/login"; }),
            "browser handoff verification URL must stay on the configured Corvane login origin");
}

// The handoff, with the clock moved by the wait instead of sleeping.
struct handoffFixture : loginFixture {
  std::vector<base::Duration> waits;
  // Moving `clock` here is what lets the login see time pass, as the app's `now` reads the same
  // field. The lambda holds `this`, so the copy handed to the login still records into this
  // fixture.
  federationLoginWait wait = [this](const base::Context&, base::Duration interval) {
    waits.push_back(interval);
    clock += interval;
    return base::Error();
  };
  // By default the challenge lasts 10 seconds from the fixture's start time, with polls 2 seconds
  // apart. `expires` must fit the clock a test sets, or the start answer itself is refused.
  std::string startAnswer(std::int64_t pollAfter = 2, const char* expires = "2030-01-01T00:00:10Z") {
    return data(std::string(R"({"state":"pending","challengeId":"ch","pollSecret":"ps","pairingCode":"123-456",
        "verificationUrl":"https://corvane.test/login#handoffChallengeId=ch&handoffVerificationSecret=0123456789abcdef",
        "expiresAt":")") + expires + R"(","pollAfterSeconds":)" + std::to_string(pollAfter) + "}");
  }
  base::Result<headlessAuthResponse> run() {
    return runFederationLoginWithRuntime(base::Context::background(), *a, base, wait);
  }
};

TEST_F(handoffFixture, PollsUntilApproved) {
  // A poll delay of 0 is raised to one second, hence the two waits of `1s` expected below.
  answers("/start", {{200, startAnswer(0)}});
  answers("/poll", {{200, data(R"({"state":"pending","challengeId":"ch"})")},
                    {200, data(R"({"state":"approved","challengeId":"ch","identityId":"id","activeTenantId":"t",
                                  "session":{"token":"tok","expiresAt":"later"}})")}});
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.err().message();
  // The server's `approved` is translated into the state the password flow ends with. The
  // session's `expiresAt` of `later` is no date, and it must not fail the login.
  EXPECT_EQ(result->State, "ready_session");
  EXPECT_EQ(result->Session->Token, "tok");
  // Two waits for two polls: the login pauses before the first poll as well as between polls.
  EXPECT_THAT(waits, ElementsAre(1s, 1s));
  EXPECT_THAT(seenOn("/poll"), ElementsAre(R"({"challengeId":"ch","pollSecret":"ps"})",
                                           R"({"challengeId":"ch","pollSecret":"ps"})"));
  // No terminal: the URL is shown, never opened.
  EXPECT_EQ(errOut.str(),
            "Complete the Corvane login in a browser using this short-lived URL:\n"
            "https://corvane.test/login#handoffChallengeId=ch&handoffVerificationSecret=0123456789abcdef\n"
            "Confirm pairing code: 123-456\nWaiting for browser confirmation...\n");
}

TEST_F(loginFixture, HandoffInstructionsShowTheURLAsSentAndOpenItTrimmed) {
  headlessHandoffResponse start;
  // Padded with blanks and a tab to tell the two uses apart: the text shows the URL unchanged,
  // while the browser gets it trimmed.
  start.VerificationURL = "  https://corvane.test/login#handoffChallengeId=ch&handoffVerificationSecret=0123456789abcdef\t";
  start.PairingCode = "123-456";
  std::vector<std::string> opened;
  bool terminal = false;
  // Captured by reference, so each row can switch the terminal on or off without a new app.
  a->isTTY = [&] { return terminal; };
  a->openURL = [&](const base::Context&, const std::string& url) {
    opened.push_back(url);
    // The failure must not alter the output: both rows expect the same text, because the user can
    // still open the URL by hand.
    return base::newError("no browser here");
  };
  const std::string shown = "Complete the Corvane login in a browser using this short-lived URL:\n" +
                            start.VerificationURL + "\nConfirm pairing code: 123-456\nWaiting for browser confirmation...\n";
  struct {
    bool terminal;
    std::size_t opens;
  } cases[] = {{false, 0}, {true, 1}};
  for (const auto& c : cases) {
    errOut.clear();
    opened.clear();
    terminal = c.terminal;
    showHeadlessHandoffInstructions(base::Context::background(), *a, start);
    EXPECT_EQ(errOut.str(), shown) << c.terminal;
    // Stops the test on a wrong count, since the check after the loop reads `opened[0]`. That
    // entry comes from the last row, the one with a terminal.
    ASSERT_EQ(opened.size(), c.opens);
  }
  EXPECT_EQ(opened[0], base::trimSpace(start.VerificationURL));
}

TEST_F(handoffFixture, PollOutcomes) {
  // An answer for another challenge is refused even though its state is a normal `pending`.
  // Approval needs an identity, a tenant and a session together, and a tenant of two blanks counts
  // as missing.
  struct {
    const char* name;
    std::string poll;
    const char* err;
  } cases[] = {
      {"other challenge", data(R"({"state":"pending","challengeId":"ch2"})"),
       "browser handoff poll returned a different challenge"},
      {"expired", data(R"({"state":"expired","challengeId":"ch"})"),
       "browser handoff expired before it was approved; run `corvi login` again"},
      {"consumed", data(R"({"state":"consumed","challengeId":"ch"})"),
       "browser handoff was already consumed; run `corvi login` again"},
      {"odd", data(R"({"state":"APPROVED","challengeId":"ch"})"), "browser handoff returned an unsupported state"},
      {"blank tenant",
       data(R"({"state":"approved","challengeId":"ch","identityId":"i","activeTenantId":"  ","session":{"token":"t"}})"),
       "browser handoff approval did not issue a complete session"},
      {"no session", data(R"({"state":"approved","challengeId":"ch","identityId":"i","activeTenantId":"t"})"),
       "browser handoff approval did not issue a complete session"},
  };
  for (const auto& c : cases) {
    // Each run moves the clock by 2 seconds. Without the reset it would stand at the 10-second
    // expiry after five rows, and the sixth would fail on its start answer instead of its poll.
    clock = base::parseRFC3339("2030-01-01T00:00:00Z").value();
    answers("/start", {{200, startAnswer()}});
    answers("/poll", {{200, c.poll}});
    EXPECT_EQ(run().err().message(), c.err) << c.name;
  }
}

TEST_F(handoffFixture, ExpiryEndsTheWaiting) {
  // The clock passing the expiry during a wait ends the login before a poll.
  answers("/start", {{200, startAnswer(30, "2030-01-01T00:00:20Z")}});
  // The start answer asks for a 30-second wait but expires after 20, so the fake wait carries the
  // clock to the end of the challenge and this answer stays unused.
  answers("/poll", {{200, data(R"({"state":"pending","challengeId":"ch"})")}}).optional();
  EXPECT_EQ(run().err().message(), "browser handoff expired before it was approved; run `corvi login` again");
  EXPECT_TRUE(seenOn("/poll").empty());

  // The real wait reports the poll context's deadline.
  base::Context ctx = base::Context::background().withTimeout(10ms);
  // The context ends after 10 ms, long before the one-second interval, and the wait must return
  // that error instead of sleeping on.
  EXPECT_EQ(waitForFederationLoginPoll(ctx, 1s), base::errDeadlineExceeded());
  // An interval that runs out normally gives an empty error, which tells the login to poll.
  EXPECT_FALSE(waitForFederationLoginPoll(base::Context::background(), 1ms));
}

TEST_F(handoffFixture, StartFailures) {
  // A redirect without a body is not reported as an HTTP error; it fails because no challenge can
  // be read from it.
  answers("/start", {{302, ""}});
  EXPECT_EQ(run().err().message(), "browser handoff start returned an incomplete challenge");

  // A 403 gets its own message and hint even though the payload is null.
  answers("/start", {{403, data("null")}});
  base::Error refused = run().err();
  EXPECT_EQ(refused.message(), "browser handoff was rejected");
  EXPECT_THAT(base::as<core::cliError>(refused)->hints(),
              ElementsAre("complete the browser login and confirm the displayed pairing code"));

  // The start entry is present with the right capability but with the method GET, so it must be
  // treated as not exposed. The poll entry is missing too, yet the error names the start entry.
  answers("/api/v1/meta/entrypoints",
          {{200, data(R"({"apiMajor":"v1","entrypoints":[{"id":"auth.headless.handoff.start","method":"GET",
                          "href":"/start","capability":"auth.headless.handoff"}]})")}});
  EXPECT_EQ(run().err().message(),
            "this Corvane server does not expose the required browser handoff entrypoint "
            "\"auth.headless.handoff.start\"");
  // None of the three failures may have shown a URL or a pairing code.
  EXPECT_TRUE(errOut.str().empty());
}

}  // namespace
}  // namespace corvi::session
