// `corvi mcp serve` as an agent host runs it: the built binary as a child
// process, messages on stdin, replies on stdout, a fake server behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Checks the serve command itself rather than single tool families: a whole session, the command
// line, an overlong message and ids that are not valid UTF-8. The sessions are written out by
// hand, since framing and raw bytes are what is tested. The fixture adds only a splitter that
// turns standard output into parsed replies and, unlike a helper that returns tool results, keeps
// the initialize reply at index 0.
struct mcpServeTest : corviProcessTest {
  std::vector<json> replies(const std::string& out) {
    std::vector<json> parsed;
    std::size_t at = 0;
    while (at < out.size()) {
      auto end = out.find('\n', at);
      EXPECT_NE(end, std::string::npos) << "every reply ends with a line feed";
      // Without this break, npos + 1 would wrap to 0 and the loop would start again from the
      // beginning for ever.
      if (end == std::string::npos) break;
      parsed.push_back(json::parse(out.substr(at, end - at)));
      at = end + 1;
    }
    return parsed;
  }
};

// The messages end in three ways that must all work: a line feed, a carriage return with line
// feed, and the end of input. The last call also leaves out its arguments.
constexpr const char* mcpSession =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"host","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
    "\n"
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"corvane_guides_list","arguments":{}}})"
    "\r\n"
    R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"corvane_context"}})";  // no final line feed

TEST_F(mcpServeTest, ServesOneSessionUntilInputEnds) {
  useToken("secret-session-token");
  server.on("GET", "/api/v1/operations/guides",
            jsonResponse(200, R"([{"id":"g1","title":"Rotate","mutating":false}])"));
  auto r = run({"--host", server.url(), "mcp", "serve"}, mcpSession);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("secret-session-token")));
  auto got = replies(r.out);
  // Five messages give four replies, because a notification is not answered.
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_EQ(got[0]["result"]["serverInfo"]["name"], "corvi");
  // Every tool of every family, each name once, in name order.
  const auto& tools = got[1]["result"]["tools"];
  // An exact count, to be changed whenever a tool is added or removed.
  EXPECT_EQ(tools.size(), 85u);
  std::vector<std::string> names;
  std::map<std::string, int> byFamily;
  for (const auto& tool : tools) {
    std::string name = tool["name"];
    names.push_back(name);
    for (const char* family : {"site", "sales", "marketing", "system", "pim", "deployment", "emergency"}) {
      // rfind with position 0 tests for a prefix only. "site" therefore also takes in names such
      // as corvane_sites_skill.
      if (name.rfind(std::string("corvane_") + family, 0) == 0) {
        ++byFamily[family];
        break;
      }
    }
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find sees only neighbours, so it finds every duplicate just because the names are
  // sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name twice";
  EXPECT_EQ(byFamily["deployment"], 2);
  EXPECT_EQ(byFamily["emergency"], 2);
  EXPECT_EQ(got[2]["result"]["structuredContent"]["guides"][0]["id"], "g1");
  EXPECT_EQ(got[3]["result"]["structuredContent"]["host"], server.url());

  auto reqs = server.requests();
  // Two tools are called but only the guide list asks the server; the context is answered without
  // a request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].cookie("corvane-token").value_or(""), "secret-session-token");
}

TEST_F(mcpServeTest, CommandShape) {
  auto extra = run({"mcp", "serve", "now"});
  EXPECT_EQ(extra.exitCode, 1);
  EXPECT_EQ(extra.out, "");
  EXPECT_THAT(extra.err, HasSubstr("fatal: unknown command \"now\" for \"corvi mcp serve\""));

  auto group = run({"mcp"});
  EXPECT_EQ(group.exitCode, 0) << group.err;
  EXPECT_THAT(group.out, HasSubstr("Run local MCP adapters for corvi workflows"));
  EXPECT_THAT(group.out, HasSubstr("serve"));

  auto help = run({"mcp", "serve", "--help"});
  EXPECT_THAT(help.out, HasSubstr("It uses the selected corvi profile or tenant alias and never exposes session "
                                  "tokens as tool output."));
}

TEST_F(mcpServeTest, OverlongLineEndsWithAFatalError) {
  // The second line is 9 << 20 blanks, 9,437,184 bytes, and an x. The short message before it
  // shows that replies already due are still written before the command fails.
  auto r = run({"mcp", "serve"}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + std::string(9u << 20, ' ') + "x\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, R"({"error":{"code":-32002,"message":"server not initialized"},"id":1,"jsonrpc":"2.0"})" "\n");
  EXPECT_THAT(r.err, HasSubstr("fatal: "));
}

// Go's encoder writes each byte that is not UTF-8 as \ufffd; an id echoed
// byte for byte would make the reply itself invalid UTF-8.
TEST_F(mcpServeTest, RepliesToAnIdWithInvalidUTF8AreValidUTF8) {
  const struct {
    std::string id;  // as sent
    std::string method;
    std::string wantID;
  } cases[] = {
      {"\"a\xc3(b\"", "ping", R"("a\ufffd(b")"},
      {"\"\xe2\x82\xf0\x9f\x98\"", "tools/call", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"{\"k\xfe\":[\"\xed\xa0\x80\xc3\xa9\"]}", "no/such", "{\"k\\ufffd\":[\"\\ufffd\\ufffd\\ufffd\xc3\xa9\"]}"},
      {"\"<\x80>\"", "ping", R"("\u003c\ufffd\u003e")"},
  };
  std::string input =
      R"({"jsonrpc":"2.0","id":"\xff","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"host","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  // The raw string above holds the escape \xff, not the byte: swap it in.
  input.replace(input.find("\\xff"), 4, "\xff");
  for (const auto& c : cases) {
    // The name "nope" is no tool and "no/such" no method, so the id is checked in failing replies
    // as well as in those to ping.
    input += R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":")" + c.method + R"(","params":{"name":"nope"}})" "\n";
  }
  auto r = run({"mcp", "serve"}, input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Guards the size() - 1 below, which would wrap on empty output. That cut removes the final line
  // feed, so that split yields no empty last line.
  ASSERT_FALSE(r.out.empty());
  auto lines = base::split(std::string_view(r.out).substr(0, r.out.size() - 1), "\n");
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << r.out;
  EXPECT_TRUE(base::isValidUTF8(lines[0])) << lines[0];
  // The id comes first only in a reply with a result; an error reply begins with "error", which is
  // why the cases below search for the id anywhere in the line.
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"id":"\ufffd",)"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(base::isValidUTF8(lines[i + 1])) << lines[i + 1];
    // The comma after the id fixes its end, so extra characters behind the expected text would
    // fail.
    EXPECT_THAT(lines[i + 1], HasSubstr(R"("id":)" + cases[i].wantID + ",")) << lines[i + 1];
  }
}

}  // namespace
}  // namespace corvi::testsupport
