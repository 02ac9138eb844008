#include "cmd/corvi/session/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/io.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"
#include "tests/support/test_app.h"

namespace corvi::session {
namespace {

TEST(IsSensitiveFieldName, MatchesTheWordsInsideNormalisedKeys) {
  struct testCase {
    std::string name;
    bool want;
  };
  const testCase cases[] = {
      {"userEmail", true}, {"e-mail", true},     {"api_token", true}, {"ipAddress", true},
      {"cookieName", true}, {"bicycle", true},   {" PASS.WORD ", true}, {"clientSecret", true},
      {"IBAN", true},       {"phoneNumber", true}, {"session", false},  {"expiresAt", false},
      {"name", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSensitiveFieldName(c.name), c.want) << c.name;
}

TEST(RedactJSONBody, MasksByKeyAndReencodesCanonically) {
  struct testCase {
    std::string body;
    std::string want;
  };
  const testCase cases[] = {
      {R"({"session":{"token":"t","expiresAt":"x"},"addresses":[{"a":1}],"tags":["email"]})",
       "{\n  \"addresses\": \"[REDACTED]\",\n  \"session\": {\n    \"expiresAt\": \"x\",\n"
       "    \"token\": \"[REDACTED]\"\n  },\n  \"tags\": [\n    \"email\"\n  ]\n}\n"},
      {R"([{"b":1.50,"a":"<&>","password":null}])",
       "[\n  {\n    \"a\": \"\\u003c\\u0026\\u003e\",\n    \"b\": 1.5,\n    \"password\": \"[REDACTED]\"\n  }\n]\n"},
      {"12345678901234567890", "12345678901234567000\n"},
      // Exponent form only below 1e-6 and from 1e21 on.
      {"[1e20,1e21,0.000001,0.0000001,-2.50e0]",
       "[\n  100000000000000000000,\n  1e+21,\n  0.000001,\n  1e-7,\n  -2.5\n]\n"},
      {"  ", "  "},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = redactJSONBody(c.body);
    ASSERT_TRUE(got.ok()) << c.body;
    EXPECT_EQ(*got, c.want) << c.body;
  }
  auto notJSON = redactJSONBody("<html>oops</html>");
  ASSERT_FALSE(notJSON.ok());
  auto* cli = base::as<core::cliError>(notJSON.err());
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->message(), "--redact requires a JSON response body");
}

TEST(SummarizeURL, ReplacesSensitiveQueryValuesAndSortsTheQuery) {
  struct testCase {
    std::string url;
    std::string want;
  };
  const testCase cases[] = {
      {"https://h/api?token=abc&page=2", "https://h/api?page=2&token=%5BREDACTED%5D"},
      {"https://h/api?z=a b&a=1&a=2", "https://h/api?a=1&a=2&z=a+b"},
      {"https://h/api?access_token=1&access_token=2", "https://h/api?access_token=%5BREDACTED%5D"},
      {"https://h/api", "https://h/api"},
      {"://bad", "://bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeURL(c.url), c.want) << c.url;
}

TEST(ResponseRequestID, TakesTheFirstNonBlankInLookupOrder) {
  EXPECT_EQ(responseRequestID({{"X-Correlation-Id", {"c"}}, {"Traceparent", {"t"}}}), "c");
  EXPECT_EQ(responseRequestID({{"X-Request-Id", {"  "}}, {"Traceparent", {" t "}}}), "t");
  EXPECT_EQ(responseRequestID({{"X-Request-Id", {"r"}}, {"X-Correlation-Id", {"c"}}}), "r");
  EXPECT_EQ(responseRequestID({}), "");
}

TEST(ValidateAPIWebOptions, RefusesWhatABrowserCannotCarryInOrder) {
  struct testCase {
    apiRequestOptions options;
    std::string want;  // "" for no error
  };
  const testCase cases[] = {
      {{.method = "GET"}, ""},
      {{.method = "GET", .body = "ignored", .anonymous = true}, ""},
      {{.method = "get"}, "--web only supports GET API endpoints"},
      {{.method = "POST", .headers = {"A: b"}}, "--web only supports GET API endpoints"},
      {{.method = "GET", .headers = {"A: b"}, .input = "f"}, "--web cannot use an API request body"},
      {{.method = "GET", .headers = {"A: b"}, .save = "out"}, "--web cannot use custom API headers"},
      {{.method = "GET", .redact = true, .all = true}, "--web cannot be combined with API inspection output flags"},
      {{.method = "GET", .summary = true}, "--web cannot be combined with API inspection output flags"},
      {{.method = "GET", .all = true}, "--web cannot be combined with paginated API collection"},
  };
  for (const auto& c : cases) {
    auto err = validateAPIWebOptions(c.options);
    EXPECT_EQ(err.message(), c.want);
    if (err) {
      EXPECT_NE(base::as<core::cliError>(err), nullptr);
    }
  }
}

class WriteResponseBodyFileTest : public ::testing::Test {
 protected:
  static int mode(const std::string& path) { return testsupport::fileMode(path); }
  testsupport::TempDir scratch{"corvi-api-test"};
  const std::string dir = scratch.path();
};

TEST_F(WriteResponseBodyFileTest, CreatesPrivateDirectoriesAndFile) {
  std::string path = dir + "/a/b/body.json";
  ASSERT_FALSE(writeResponseBodyFile("  " + path + " ", "{}"));
  EXPECT_EQ(*base::readFile(path), "{}");
  EXPECT_EQ(mode(path), 0600);
  EXPECT_EQ(mode(dir + "/a"), 0700);
  EXPECT_EQ(mode(dir + "/a/b"), 0700);
  EXPECT_EQ(writeResponseBodyFile(" ", "x").message(), "save path required");
}

TEST_F(WriteResponseBodyFileTest, ReplacesAnExistingFileAndTightensItsMode) {
  std::string path = dir + "/body.json";
  ASSERT_FALSE(base::writeFileAtomic(path, "old and longer content", 0644));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(writeResponseBodyFile(path, "new"));
  EXPECT_EQ(*base::readFile(path), "new");
  EXPECT_EQ(mode(path), 0600);
}

TEST_F(WriteResponseBodyFileTest, ALinkAtThePathIsReplacedNotWrittenThrough) {
  std::string victim = dir + "/victim";
  ASSERT_FALSE(base::writeFileAtomic(victim, "keep", 0644));
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/body.json").c_str()), 0);
  ASSERT_FALSE(writeResponseBodyFile(dir + "/body.json", "answer"));
  EXPECT_EQ(*base::readFile(victim), "keep");
  EXPECT_EQ(*base::readFile(dir + "/body.json"), "answer");
}

// Per request sent: whether the runner offered a sink for the body.
std::vector<bool> offeredSink(const testsupport::testApp& t) {
  std::vector<bool> offered;
  for (const auto& req : t.transport->requests()) offered.push_back(static_cast<bool>(req.bodySink));
  return offered;
}

// One answer through `api` with some flags.
struct apiOutputCase {
  std::string name;
  std::vector<std::string> flags;
  int status;
  std::string body;
  std::size_t cutAfter;
  bool wantSink;           // the runner offered a sink
  std::string wantFile;    // with --save; "<old>": the earlier file is untouched
  std::string wantOut;
  std::string wantErr;
};

TEST_F(WriteResponseBodyFileTest, SaveStreamsTheBodyAndNeverLeavesHalfAFile) {
  const std::string body = R"({"data":{"email":"a@b","rows":[1,2,3]}})";
  const apiOutputCase cases[] = {
      {"streamed", {}, 200, body, std::string::npos, true, body, "", ""},
      {"streamed with a summary", {"--summary"}, 200, body, std::string::npos, true, body,
       "Method: GET\nURL: https://corvane.test/api/v1/export\nStatus: 200 OK\nBytes: 39\n", ""},
      {"an empty body", {}, 200, "", std::string::npos, true, "", "", ""},
      {"cut off", {}, 200, body, 12, true, "<old>", "", "unexpected EOF"},
      {"an error answer is saved and reported", {}, 404, R"({"meta":{"message":"gone"}})", std::string::npos,
       true, R"({"meta":{"message":"gone"}})", "", "api request returned HTTP 404"},
      {"redacted in memory", {"--redact"}, 200, body, std::string::npos, false,
       "{\n  \"data\": {\n    \"email\": \"[REDACTED]\",\n    \"rows\": [\n      1,\n      2,\n      3\n"
       "    ]\n  }\n}\n",
       "", ""},
  };
  for (const auto& c : cases) {
    const std::string saveDir = dir + "/" + std::to_string(&c - cases) + "/out";
    const std::string path = saveDir + "/export.json";
    ASSERT_FALSE(base::mkdirAll(saveDir, 0700));
    ASSERT_FALSE(base::writeFileAtomic(path, "<old>", 0644));

    testsupport::testApp t;
    t.env = {{"CORVI_TOKEN", "tok"}, {"CORVI_DISABLE_SECRET_TOOL", "1"}};
    t.transport->setFallback(testsupport::stubResponse(c.status, c.body));
    t.transport->cutBodiesAfter(c.cutAfter);
    std::vector<std::string> argv = {"api", "--host", "https://corvane.test", "/api/v1/export", "--save", path};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());

    base::Error err = t.run(argv);
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_EQ(offeredSink(t), std::vector<bool>{c.wantSink}) << c.name;
    EXPECT_EQ(*base::readFile(path), c.wantFile) << c.name;
    EXPECT_EQ(mode(path), c.wantFile == "<old>" ? 0644 : 0600) << c.name;
    EXPECT_EQ(*base::readDirNames(saveDir), std::vector<std::string>{"export.json"}) << c.name << ": no temporary file left";
    EXPECT_EQ(t.out.str(), c.wantOut) << c.name;
  }
}

TEST_F(WriteResponseBodyFileTest, StreamedSaveCreatesPrivateDirectories) {
  testsupport::testApp t;
  t.transport->setFallback(testsupport::stubResponse(200, "payload"));
  const std::string path = dir + "/a/b/body.bin";
  ASSERT_FALSE(t.run({"api", "--host", "https://corvane.test", "/api/v1/export", "--anonymous", "--save", " " + path + " "}));
  EXPECT_EQ(offeredSink(t), std::vector<bool>{true});
  EXPECT_EQ(*base::readFile(path), "payload");
  EXPECT_EQ(mode(path), 0600);
  EXPECT_EQ(mode(dir + "/a"), 0700);
  EXPECT_EQ(mode(dir + "/a/b"), 0700);
}

TEST(APIRawOutput, ASuccessfulAnswerPrintsAsItArrivesAndAnErrorAnswerWhole) {
  const std::string json = "{\"b\": 1,   \"a\":[ ]}\n\n  ";
  const std::string bytes("\x1f\x8b\0\xff raw\r\nno final line feed", 27);
  const std::string notFound = R"({"meta":{"status":404,"message":"gone"}})";
  const apiOutputCase cases[] = {
      {"JSON as sent", {}, 200, json, std::string::npos, true, "", json, ""},
      {"bytes that are not JSON", {}, 200, bytes, std::string::npos, true, "", bytes, ""},
      {"an empty body", {}, 200, "", std::string::npos, true, "", "", ""},
      {"what arrived before the answer broke off", {}, 200, json, 12, true, "", json.substr(0, 12), "unexpected EOF"},
      {"an error answer, then its error", {}, 404, notFound, std::string::npos, true, "", notFound,
       "api request returned HTTP 404"},
      {"redacted: read whole first", {"--redact"}, 200, R"({"token":"t"})", std::string::npos, false, "",
       "{\n  \"token\": \"[REDACTED]\"\n}\n", ""},
      {"summary: read whole first", {"--summary"}, 200, json, std::string::npos, false, "",
       "Method: GET\nURL: https://corvane.test/api/v1/x\nStatus: 200 OK\nBytes: 23\n", ""},
  };
  for (const auto& c : cases) {
    testsupport::testApp t;
    t.transport->setFallback(testsupport::stubResponse(c.status, c.body));
    t.transport->cutBodiesAfter(c.cutAfter);
    std::vector<std::string> argv = {"api", "--host", "https://corvane.test", "/api/v1/x", "--anonymous"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());

    base::Error err = t.run(argv);
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_EQ(offeredSink(t), std::vector<bool>{c.wantSink}) << c.name;
    EXPECT_EQ(t.out.str(), c.wantOut) << c.name;
  }
}

TEST(PrintAPISummary, PlainAndColourLayouts) {
  testsupport::testApp t;
  auto& a = t.a;
  auto& out = t.out;
  bool terminal = false;
  a->outIsTTY = [&terminal] { return terminal; };
  apiResponseSummary summary{.method = "GET",
                             .url = "https://h/x",
                             .status = "404 Not Found",
                             .contentType = "",
                             .bytes = 0,
                             .requestID = "rid",
                             .pages = 3,
                             .items = 0,
                             .truncated = true};
  printAPISummary(*a, summary);
  EXPECT_EQ(out.str(),
            "Method: GET\nURL: https://h/x\nStatus: 404 Not Found\nBytes: 0\nPages: 3\nTruncated: true\n"
            "Request ID: rid\n");

  out.clear();
  terminal = true;
  summary.status = "200 OK";
  printAPISummary(*a, summary);
  EXPECT_EQ(out.str(),
            "\x1b[1mcorvi api summary\x1b[0m\n"
            "  \x1b[2mMethod        \x1b[0m GET\n"
            "  \x1b[2mURL           \x1b[0m \x1b[36mhttps://h/x\x1b[0m\n"
            "  \x1b[2mStatus        \x1b[0m \x1b[32m200 OK\x1b[0m\n"
            "  \x1b[2mBytes         \x1b[0m 0\n"
            "  \x1b[2mPages         \x1b[0m 3\n"
            "  \x1b[2mTruncated     \x1b[0m true\n"
            "  \x1b[2mRequest ID    \x1b[0m rid\n");
}

}  // namespace
}  // namespace corvi::session
