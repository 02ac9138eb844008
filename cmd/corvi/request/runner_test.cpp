/*
 * Checks the helpers behind one API request: masking of JSON fields and query values, the choice
 * of a request ID, the refusal of options a browser cannot carry, saving a body to disk, and the
 * metadata summary. The pure functions run through tables of input and expected result, while
 * saving goes through a fixture with a scratch directory and a test app. Texts are compared
 * exactly, so a change of key order, number form or error wording fails here.
 */
#include "cmd/corvi/request/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/io.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"
#include "tests/support/test_app.h"

namespace corvi::request {
namespace {

// Case, blanks and punctuation do not count, so ` PASS.WORD ` and `e-mail` match. The search looks
// inside the name rather than at whole words: `bicycle` is expected to match, so a harmless name
// can be masked too.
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

// The body is parsed and written again, which sorts the keys, indents by two spaces and adds a
// final line feed. A sensitive key loses its whole value, as the `addresses` array does, while the
// string `email` inside `tags` stays because values are not examined. Numbers are rewritten with
// limited precision: `1.50` becomes `1.5`, and the last digits of 12345678901234567890 turn into
// 000.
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
  // Text that cannot be parsed cannot be masked, so it has to end in an error instead of passing
  // through. Blank and empty bodies are the exception and come back unchanged.
  auto notJSON = redactJSONBody("<html>oops</html>");
  ASSERT_FALSE(notJSON.ok());
  auto* cli = base::as<core::cliError>(notJSON.err());
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->message(), "--redact requires a JSON response body");
}

// Masking works on the decoded query, which is then encoded again: keys are sorted, a blank
// becomes `+` and the brackets of the mask become `%5B` and `%5D`. Repeated plain keys keep their
// values in order, but a repeated sensitive key shrinks to a single mask. A URL that does not
// parse is returned as it came.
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

// The order is X-Request-Id, X-Correlation-Id, Traceparent. A blank value counts as absent, so the
// search moves on to the next header, and the value found is trimmed.
TEST(ResponseRequestID, TakesTheFirstNonBlankInLookupOrder) {
  EXPECT_EQ(responseRequestID({{"X-Correlation-Id", {"c"}}, {"Traceparent", {"t"}}}), "c");
  EXPECT_EQ(responseRequestID({{"X-Request-Id", {"  "}}, {"Traceparent", {" t "}}}), "t");
  EXPECT_EQ(responseRequestID({{"X-Request-Id", {"r"}}, {"X-Correlation-Id", {"c"}}}), "r");
  EXPECT_EQ(responseRequestID({}), "");
}

// Several cases break two rules at once to fix which message wins: method, then body input, then
// headers, then output flags, then `--all`. The method is compared exactly, so `get` is refused
// here; the `api` command upper-cases a typed method beforehand.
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

class SaveFileTest : public ::testing::Test {
 protected:
  static int mode(const std::string& path) { return testsupport::fileMode(path); }
  // Runs the two steps of a save in their required order, opening the destination and then writing
  // the body, with a file object that lives for this one call. An error from opening ends the save
  // before anything is written.
  base::Error save(const std::string& path, std::string_view body) {
    core::saveFile file(a);
    if (auto err = openSaveFile(file, path, base::ExistingFileMode::Keep)) return err;
    return writeSaveFile(file, body);
  }
  testsupport::TempDir scratch{"corvi-api-test"};
  // Members are initialised in the order they are declared, so `dir` must follow `scratch`, and
  // `a` must follow `t`.
  const std::string dir = scratch.path();
  testsupport::testApp t;
  core::app& a = *t.a;
};

TEST_F(SaveFileTest, CreatesPrivateDirectoriesAndFile) {
  std::string path = dir + "/a/b/body.json";
  // Blanks around the path are trimmed before use; a path of nothing but blanks is refused below.
  ASSERT_FALSE(save("  " + path + " ", "{}"));
  EXPECT_EQ(*base::readFile(path), "{}");
  EXPECT_EQ(mode(path), 0600);
  EXPECT_EQ(mode(dir + "/a"), 0700);
  EXPECT_EQ(mode(dir + "/a/b"), 0700);
  EXPECT_EQ(save(" ", "x").message(), "save path required");
}

TEST_F(SaveFileTest, ReplacesAnExistingFileAndKeepsItsMode) {
  std::string path = dir + "/body.json";
  ASSERT_FALSE(base::writeFileAtomic(path, "old and longer content", 0644));
  // A mode given at creation can be narrowed by the umask, so chmod sets exactly 0644. That
  // differs from the 0600 of a new file, which makes a kept mode distinguishable from a fresh one.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(save(path, "new"));
  EXPECT_EQ(*base::readFile(path), "new");
  EXPECT_EQ(mode(path), 0644);
}

TEST_F(SaveFileTest, ALinkAtThePathKeepsNamingItsReplacedTarget) {
  std::string target = dir + "/target";
  ASSERT_FALSE(base::writeFileAtomic(target, "earlier", 0644));
  // The link text is relative, so it resolves against the directory that holds the link.
  ASSERT_EQ(symlink("target", (dir + "/body.json").c_str()), 0);
  ASSERT_FALSE(save(dir + "/body.json", "answer"));
  EXPECT_EQ(*base::readFile(target), "answer");
  EXPECT_EQ(mode(target), 0644) << "the target's mode, not the link's";
  // Needs lstat, since a plain stat would follow the link and report the target even if the link
  // had been replaced by a regular file.
  auto link = base::lstatPath(dir + "/body.json");
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(S_ISLNK(link->st_mode));
}

TEST(PrintAPISummary, PlainAndColourLayouts) {
  testsupport::testApp t;
  auto& a = t.a;
  auto& out = t.out;
  bool terminal = false;
  // Captures by reference, so flipping `terminal` later switches the layout without a new app.
  a->outIsTTY = [&terminal] { return terminal; };
  // The empty content type and the zero item count are left out of the output, while a zero byte
  // count is still printed.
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

  // Without this, the second comparison would also see the plain layout printed before.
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
}  // namespace corvi::request
