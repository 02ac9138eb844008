/*
 * Pins what crosses between agent tools and the Corvane API: the error text an agent gets, the way
 * arguments are read, and the requests that go out. The first two tests call the error filter and
 * the argument readers directly. The fixture tests register a stub route, make a call, then look
 * at both the answer and the last recorded request. Failures are compared after safeMCPError, so
 * the wanted text is the agent's and not the raw error's.
 */
#include "cmd/corvi/mcp/transport.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "cmd/corvi/core/config.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/root.h"
#include "mcpcontract/registry.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;
using testsupport::headerOf;
using testsupport::stubResponse;

TEST(SafeMCPError, KeepsServerDetailAway) {
  // The row text sits in both the decoded message and the raw body, so a leak through either would
  // break the comparison.
  auto status = core::newHTTPStatusError(409, {.Message = "row 7 of tenant_secrets", .ErrorCode = "CONFLICT", .ValidationErrors = {}},
                                         R"({"meta":{"message":"row 7 of tenant_secrets"}})");
  struct testCase {
    base::Error err;
    std::string want;
  };
  // The wrapped cases show that a typed error is found through the wrapping and the outer text is
  // dropped: "tenant call: " disappears and HTTP 409 stays. A CLI error gives its message without
  // the hints. Plain errors and the empty error collapse into one fixed text.
  for (const auto& c : std::vector<testCase>{
           {mcpcontract::NewArgumentError("siteId is required"), "siteId is required"},
           {base::errorf("reading: %w", mcpcontract::NewArgumentError("routeParams must be an object")),
            "routeParams must be an object"},
           {status, "Corvane request failed with HTTP 409"},
           {base::errorf("tenant call: %w", status), "Corvane request failed with HTTP 409"},
           {core::newCLIError("active tenant is not configured for this profile", {"run `corvi login`"}),
            "active tenant is not configured for this profile"},
           {base::newError("profile active tenant mismatch: expected a, got b"), "tool execution failed"},
           {base::newError(R"(Get "https://corvane.test/x": connection refused)"), "tool execution failed"},
           {base::Error(), "tool execution failed"},
       }) {
    EXPECT_EQ(safeMCPError(c.err), c.want) << c.err.message();
  }
}

TEST(ArgumentReaders, Table) {
  const Value args = Value::parse(R"({"blank":"   ","number":3,"null":null,"padded":"  a  ","empty":""})");
  struct testCase {
    std::string key;
    std::string required;  // value, or the argument error
    std::string optional;  // with the default "/"
  };
  // A key that is present but unusable gets a different text from an absent one, and null counts
  // as present. optionalString makes no such distinction: blank, wrong type, null and absent all
  // give the default.
  for (const auto& c : std::vector<testCase>{
           {"padded", "a", "a"},
           {"blank", "blank must be a non-empty string", "/"},
           {"number", "number must be a non-empty string", "/"},
           {"null", "null must be a non-empty string", "/"},
           {"empty", "empty must be a non-empty string", "/"},
           {"siteId", "siteId is required", "/"},
       }) {
    auto got = requiredString(args, c.key);
    EXPECT_EQ(got.ok() ? *got : got.err().message(), c.required) << c.key;
    if (!got.ok()) {
      // The type matters as much as the text: a plain error would reach the agent as "tool
      // execution failed" and hide which argument was wrong.
      EXPECT_NE(base::as<mcpcontract::ArgumentError>(got.err()), nullptr);
    }
    EXPECT_EQ(optionalString(args, c.key, "/"), c.optional) << c.key;
  }
  EXPECT_EQ(optionalString(args, "missing", " keep "), " keep ");  // the default is not trimmed
  // Trimming comes before the dot check, so " .. " is refused as "..". The check compares the
  // whole segment, which is why "a..b" passes below.
  auto dots = requiredPathSegment(Value{{"siteId", " .. "}}, "siteId");
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.err().message(), R"(siteId must not be "." or "..")");
  EXPECT_EQ(*requiredPathSegment(Value{{"siteId", "a..b"}}, "siteId"), "a..b");
}

struct toolTransportTest : ::testing::Test {
  testsupport::testApp t;
  void SetUp() override {
    t.root.host = "https://corvane.test";
    t.env["CORVI_TOKEN"] = "tok";
  }
  // Built anew for each call, so a test can change t.root between two requests.
  core::commandEnv env() { return t.commandEnv("serve"); }
  std::string failure(const base::Error& err) { return safeMCPError(err); }
};

TEST_F(toolTransportTest, JSONRequests) {
  t.transport->on("POST", "/api/v1/x", stubResponse(200, R"({"data":{"n":1}})", {{"Etag", {"\"v1\""}}}));
  auto answer = callCorvaneWithHeaders(env(), "POST", "/api/v1/x", Value{{"b", "<"}, {"a", 1}});
  ASSERT_TRUE(answer.ok()) << answer.err().message();
  EXPECT_EQ(answer->value, Value::parse(R"({"data":{"n":1}})"));  // the whole envelope
  EXPECT_EQ(headerOf(answer->header, "Etag"), "\"v1\"");
  const auto& sent = t.transport->last();
  // Keys go out sorted and "<" is escaped, whatever order the Value was written in.
  EXPECT_EQ(sent.body.value_or(""), R"({"a":1,"b":"\u003c"})");
  EXPECT_EQ(headerOf(sent.header, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(sent.header, "Accept"), "application/json");
  // With no profile chosen the token travels under the default cookie name.
  EXPECT_EQ(headerOf(sent.header, "Cookie"), "corvane-token=tok");

  struct answerCase {
    int status;
    std::string body;
    std::string want;  // encoded value, or "error: " and the agent's text
  };
  // An empty or whitespace-only success becomes an empty object, so a tool still gets a value. The
  // 404 with a JSON envelope keeps its status, while the 502 with an HTML body ends in the fixed
  // text.
  for (const auto& c : std::vector<answerCase>{
           {204, "", "{}"},
           {200, " \n", "{}"},
           {200, "[1,2.50]", "[1,2.5]"},
           {404, R"({"meta":{"status":404,"message":"no such site in tenant 9"}})", "error: Corvane request failed with HTTP 404"},
           {502, "<html>bad gateway</html>", "error: tool execution failed"},
       }) {
    t.transport->on("GET", "/api/v1/y", stubResponse(c.status, c.body));
    auto got = callCorvane(env(), "GET", "/api/v1/y");
    EXPECT_EQ(got.ok() ? base::json::encode(*got) : "error: " + failure(got.err()), c.want) << c.body;
    EXPECT_EQ(headerOf(t.transport->last().header, "Content-Type"), "");
  }

  // An unchanged request count proves that the foreign host is refused before anything is sent.
  auto sentBefore = t.transport->requests().size();
  auto offHost = callCorvane(env(), "GET", "https://elsewhere.test/api/v1/y");
  ASSERT_FALSE(offHost.ok());
  EXPECT_EQ(failure(offHost.err()), "tool execution failed");
  EXPECT_EQ(t.transport->requests().size(), sentBefore);
}

TEST_F(toolTransportTest, BinaryRequests) {
  // The explicit length 6 keeps the bytes after the embedded NUL; without it the string would end
  // after 4.
  t.transport->on("POST", "/api/v1/restore", stubResponse(200, std::string("PK\x03\x04\0z", 6)));
  auto bytes = callCorvaneBinary(env(), "POST", "/api/v1/restore", std::string());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, std::string("PK\x03\x04\0z", 6));
  EXPECT_EQ(headerOf(t.transport->last().header, "Content-Type"), "application/zip");  // even for an empty body
  EXPECT_EQ(headerOf(t.transport->last().header, "Accept"), "application/json, application/zip");

  // The same HTML 502 as in the JSON test, but a binary call reports its status.
  t.transport->on("GET", "/api/v1/backup", stubResponse(502, "<html>bad gateway</html>"));
  auto failed = callCorvaneBinary(env(), "GET", "/api/v1/backup");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failure(failed.err()), "Corvane request failed with HTTP 502");
  EXPECT_EQ(headerOf(t.transport->last().header, "Content-Type"), "");
}

TEST_F(toolTransportTest, SessionComesFromTheProfileOnEveryCall) {
  t.transport->on("GET", "/api/v1/z", stubResponse(200, "{}"));
  core::configFile cfg;
  cfg.Profiles["shop"] = {.BaseURL = "https://corvane.test", .CookieName = "shop-session", .ActiveTenantID = "t-1"};
  cfg.Profiles["bare"] = {.BaseURL = "https://corvane.test"};
  // saveConfig returns an error value, so false means the file was written.
  ASSERT_FALSE(core::saveConfig(t.configDir(), cfg));
  t.root.tenantProfile = "shop";
  ASSERT_TRUE(callCorvane(env(), "GET", "/api/v1/z").ok());
  EXPECT_EQ(headerOf(t.transport->last().header, "Cookie"), "shop-session=tok");

  t.root.tenantProfile = "bare";
  auto noTenant = callCorvane(env(), "GET", "/api/v1/z");
  ASSERT_FALSE(noTenant.ok());
  EXPECT_EQ(failure(noTenant.err()), "active tenant is not configured for this profile");

  t.root.tenantProfile = "shop";
  // The explicit t-2 contradicts the profile's t-1. The call is refused, and the agent's text
  // names neither tenant.
  t.root.tenantID = "t-2";
  auto mismatch = callCorvane(env(), "GET", "/api/v1/z");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(failure(mismatch.err()), "tool execution failed");
}

}  // namespace
}  // namespace corvi::mcp
