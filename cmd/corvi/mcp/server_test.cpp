/*
 * Drives the agent tool server from end to end: lines of JSON-RPC go in as the test app's input,
 * serve runs until that input ends or an error stops it, and what was written is compared with
 * expected replies, mostly byte for byte. Most tests go through serveInput, which builds a new app
 * and server per run, so no lifecycle state passes between cases. Tests that need another writer
 * or a terminal set up the app themselves before building the server. A session must send initLine
 * and then readyLine before its tools answer. The line reader is also tested alone, with a tiny
 * buffer.
 */
#include "cmd/corvi/mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "cmd/corvi/core/buildinfo.h"
#include "cmd/corvi/core/envelope.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;
using mcpcontract::Tool;
using mcpcontract::toolValue;

// Without a schema the tool takes an object with no properties at all, so any argument is refused:
// ToolResults sends {"x":1} to corvane_text and gets the inputSchema error. Title, description and
// output schema stay unset, which the listing test relies on.
Tool serverTestTool(std::string name, mcpcontract::Handler call, const char* schema = nullptr) {
  Tool t;
  t.Name = std::move(name);
  t.InputSchema = Value::parse(schema ? schema : R"({"type":"object","properties":{},"additionalProperties":false})");
  t.Call = std::move(call);
  return t;
}

// One tool per kind of result a handler can give.
std::vector<Tool> serverTestFamily(const corviMCPServer&) {
  // The tools are pushed out of name order (text, object, array, ...), so the listing test can
  // tell sorting from insertion order.
  std::vector<Tool> tools;
  tools.push_back(serverTestTool("corvane_text", [](const base::Context&, const Value&) -> base::Result<toolValue> {
    return toolValue::text("abc <&>");
  }));
  tools.push_back(serverTestTool("corvane_object", [](const base::Context&, const Value&) -> base::Result<toolValue> {
    return toolValue::raw(R"({"z":1.50,"a":"<"})");
  }));
  tools.push_back(serverTestTool("corvane_array", [](const base::Context&, const Value&) -> base::Result<toolValue> {
    return toolValue::raw(R"([1,2])");
  }));
  tools.push_back(serverTestTool("corvane_garbage", [](const base::Context&, const Value&) -> base::Result<toolValue> {
    // Raw text that does not parse is still a success: the text is passed on and the structured
    // content becomes {"raw":"not json"}.
    return toolValue::raw("not json");
  }));
  tools.push_back(serverTestTool("corvane_none", [](const base::Context&, const Value&) -> base::Result<toolValue> {
    return toolValue::none();
  }));
  tools.push_back(serverTestTool("corvane_http", [](const base::Context&, const Value&) -> base::Result<toolValue> {
    // The body holds a message that must not reach the client; the expected reply carries only the
    // status, 502.
    return core::newHTTPStatusError(502, {}, R"({"meta":{"message":"secret server detail"}})");
  }));
  // Echoes its arguments, so a successful reply shows what the handler received. With "approved"
  // sent as the string "yes" the expected refusal is the approval message, not the general schema
  // mismatch.
  Tool gated = serverTestTool(
      "corvane_gated", [](const base::Context&, const Value& args) -> base::Result<toolValue> { return toolValue::json(args); },
      R"({"type":"object","properties":{"approved":{"type":"boolean"}},"required":["approved"],"additionalProperties":false})");
  // The only tool here with an output schema; the listing must show it for this tool and leave the
  // member out for corvane_text.
  gated.OutputSchema = Value::parse(R"({"type":"object"})");
  tools.push_back(std::move(gated));
  return tools;
}

std::vector<Tool> serverDuplicateFamily(const corviMCPServer& s) {
  auto tools = serverTestFamily(s);
  // A second corvane_text, which makes registration fail. Pushing a reference to the vector's own
  // element is allowed: push_back must cope even when it reallocates.
  tools.push_back(tools.front());
  return tools;
}

// Asks for a known version that is not the newest, so a reply with 2025-06-18 cannot come from the
// fallback to the newest one.
constexpr const char* initLine =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// Has no id, so it is a notification: it moves the session to ready and gets no reply.
constexpr const char* readyLine = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Members are in sorted order, as the encoder writes them. The build version is trimmed first, and
// a blank one is reported as "unknown".
std::string serverInitReply(std::string_view version) {
  std::string v = base::trimSpace(core::buildVersion);
  return R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":")" +
         std::string(version) + R"(","serverInfo":{"name":"corvi","version":")" + (v.empty() ? "unknown" : v) + R"("}}})";
}

struct serveRun {
  base::Error err;
  std::string out;
};

// Runs one whole session over the given input. The check on the error stream applies to each
// caller, also where serve is expected to fail, and does not stop the test, so the run is still
// returned.
serveRun serveInput(std::string input, std::vector<mcpToolFamily> families = {serverTestFamily}) {
  testsupport::testApp t(std::move(input));
  auto server = newCorviMCPServer(t.commandEnv(), families);
  serveRun run;
  run.err = server->serve(base::Context::background());
  run.out = t.out.str();
  EXPECT_EQ(t.errOut.str(), "");  // nothing is logged
  return run;
}

// The id is pasted in as encoded JSON, so a string id needs its own quotes, as in R"("x")", and a
// request whose id is unknown uses null. The message is not escaped and must be plain text.
std::string err(std::string_view id, int code, std::string_view message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) + R"("},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})";
}

TEST(MCPServe, LifecycleAndProtocolErrors) {
  // Lines that must stay unanswered have no entry in replies. As the whole output is compared, an
  // unexpected reply fails the case just as a missing one does.
  struct testCase {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> replies;
  };
  // Reused to probe the state: before ready it gets -32002, afterwards an empty result.
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Some close distinctions: "null" is valid JSON but no request (-32600), while a batch or a
  // numeric method counts as a parse error (-32700). A refused initialize leaves the session
  // fresh, so initLine still succeeds after seven bad ones, and a second initLine is a sequence
  // error. An initialized notification with an id, even null, is refused and does not make the
  // session ready. For tools/call, missing params are invalid, but null params lead to "unknown
  // tool".
  for (const auto& c : std::vector<testCase>{
           {"not JSON, a batch, a numeric method",
            {"{nope", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", R"({"jsonrpc":"2.0","id":1,"method":5})"},
            {err("null", -32700, "parse error"), err("null", -32700, "parse error"), err("null", -32700, "parse error")}},
           {"wrong or missing version, also without id",
            {"null", R"({"jsonrpc":"1.0","method":"ping"})", R"({"jsonrpc":"2.0 ","id":"x","method":"ping"})"},
            {err("null", -32600, "invalid request"), err("null", -32600, "invalid request"),
             err(R"("x")", -32600, "invalid request")}},
           {"requests before ready",
            {ping1, initLine, ping1, R"({"jsonrpc":"2.0","id":2,"method":"nope"})"},
            {err("1", -32002, "server not initialized"), serverInitReply("2025-06-18"),
             err("1", -32002, "server not initialized"), err("2", -32002, "server not initialized")}},
           {"initialize params",
            {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"t","version":"1"}}})",
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":null,"clientInfo":{"name":"t","version":"1"}}})",
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":" ","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1","capabilities":{},"clientInfo":{"name":"t","version":" "}}})",
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1","capabilities":[],"clientInfo":{"name":"t","version":"1"}}})",
             R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
             R"({"jsonrpc":"2.0","method":"initialize","params":{}})", initLine, initLine},
            {err("1", -32602, "invalid initialize params"), err("1", -32602, "invalid initialize params"),
             err("1", -32602, "invalid initialize params"), err("1", -32602, "invalid initialize params"),
             err("1", -32602, "invalid initialize params"), err("1", -32602, "invalid initialize params"),
             err("null", -32600, "invalid initialize sequence"), serverInitReply("2025-06-18"),
             err("0", -32600, "invalid initialize sequence")}},
           {"initialized notification",
            {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ping1, initLine,
             R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})",
             R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})", ping1, readyLine, ping1, readyLine,
             ping1},
            {err("1", -32002, "server not initialized"), serverInitReply("2025-06-18"),
             err("3", -32600, "invalid initialized notification sequence"),
             err("null", -32600, "invalid initialized notification sequence"), err("1", -32002, "server not initialized"),
             R"({"id":1,"jsonrpc":"2.0","result":{}})", R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
           {"ready: methods, ids and silence",
            {initLine, readyLine, "", "   ", "\t\r", R"(  {"jsonrpc":"2.0","id":"<a>","method":"ping"}  )",
             R"({"jsonrpc":"2.0","id":[1, {"b": 2}],"method":"prompts/list"})",
             R"({"jsonrpc":"2.0","id":null,"method":"resources/list"})",
             R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"corvane_http"}})",
             R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", R"({"jsonrpc":"2.0","id":9,"method":"nope"})"},
            {serverInitReply("2025-06-18"), R"({"id":"\u003ca\u003e","jsonrpc":"2.0","result":{}})",
             R"({"id":[1,{"b":2}],"jsonrpc":"2.0","result":{"prompts":[]}})",
             R"({"id":null,"jsonrpc":"2.0","result":{"resources":[]}})", err("9", -32601, "method not found")}},
           {"tool call params",
            {initLine, readyLine, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"corvane_text "}})",
             R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"corvane_text","arguments":[]}})",
             R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})",
             R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":null})",
             R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":7}})"},
            {serverInitReply("2025-06-18"), err("1", -32602, "unknown tool"), err("2", -32602, "invalid tool call params"),
             err("3", -32602, "invalid tool call params"), err("4", -32602, "unknown tool"),
             err("5", -32602, "invalid tool call params")}},
       }) {
    std::string input;
    for (const auto& line : c.lines) input += line + "\n";
    auto run = serveInput(input);
    // Protocol errors are replies, not failures of serve, and the end of input is a normal finish.
    EXPECT_FALSE(run.err) << c.name << ": " << run.err.message();
    std::string want;
    for (const auto& reply : c.replies) want += reply + "\n";
    EXPECT_EQ(run.out, want) << c.name;
  }
}

TEST(MCPServe, AnswersTheProtocolVersionTheClientAskedForWhenKnown) {
  // The last two are unknown, one a date and one not, and both get the first entry of
  // mcpProtocolVersions.
  for (const auto& [asked, answered] : std::vector<std::pair<std::string, std::string>>{
           {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
           {"2024-11-05", "2025-11-25"}, {"next", "2025-11-25"}}) {
    // This input has no closing line feed, so it also shows that a last line without one is
    // answered.
    auto run = serveInput(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + asked +
                          R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(run.out, serverInitReply(answered) + "\n") << asked;
  }
}

TEST(MCPServe, ToolResults) {
  // call holds the members inside params, without the braces; result is the complete result member
  // of the reply.
  struct testCase {
    std::string call;
    std::string result;
  };
  for (const auto& c : std::vector<testCase>{
           {R"("name":"corvane_text")",
            R"({"content":[{"text":"abc \u003c\u0026\u003e","type":"text"}],"isError":false,"structuredContent":{"text":"abc \u003c\u0026\u003e"}})"},
           {R"("name":"corvane_object","arguments":null)",
            R"({"content":[{"text":"{\"a\":\"\\u003c\",\"z\":1.5}","type":"text"}],"isError":false,"structuredContent":{"a":"\u003c","z":1.5}})"},
           // Only objects are structured content.
           {R"("name":"corvane_array")", R"({"content":[{"text":"[1,2]","type":"text"}],"isError":false})"},
           {R"("name":"corvane_none")", R"({"content":[{"text":"null","type":"text"}],"isError":false})"},
           {R"("name":"corvane_garbage")",
            R"({"content":[{"text":"not json","type":"text"}],"isError":false,"structuredContent":{"raw":"not json"}})"},
           // Failures are results, with the safe text only and no structured content.
           {R"("name":"corvane_http")",
            R"({"content":[{"text":"{\"error\":\"Corvane request failed with HTTP 502\"}","type":"text"}],"isError":true})"},
           {R"("name":"corvane_text","arguments":{"x":1})",
            R"({"content":[{"text":"{\"error\":\"arguments do not match inputSchema\"}","type":"text"}],"isError":true})"},
           {R"("name":"corvane_gated","arguments":{"approved":"yes"})",
            R"({"content":[{"text":"{\"error\":\"approved must be true after explicit user approval\"}","type":"text"}],"isError":true})"},
           {R"("name":"corvane_gated","arguments":{"approved":true})",
            R"({"content":[{"text":"{\"approved\":true}","type":"text"}],"isError":false,"structuredContent":{"approved":true}})"},
       }) {
    auto run = serveInput(std::string(initLine) + "\n" + readyLine + "\n" +
                          R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{)" + c.call + "}}\n");
    EXPECT_EQ(run.out, serverInitReply("2025-06-18") + "\n" + R"({"id":7,"jsonrpc":"2.0","result":)" + c.result + "}\n")
        << c.call;
  }
}

TEST(MCPServe, ListsToolsInNameOrder) {
  auto run = serveInput(std::string(initLine) + "\n" + readyLine + "\n" +
                        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" + "\n");
  // The first output line answers initialize; the tool list starts after its line feed.
  auto reply = Value::parse(run.out.substr(run.out.find('\n') + 1));
  std::vector<std::string> names;
  for (const auto& tool : reply["result"]["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"corvane_array", "corvane_garbage", "corvane_gated", "corvane_http",
                                             "corvane_none", "corvane_object", "corvane_text"}));
  // Positions 2 and 6 follow from the name order checked above.
  const auto& gated = reply["result"]["tools"][2];
  // Nothing in this test sets the hint, so the server side derives it: false for this tool, true
  // for corvane_text.
  EXPECT_EQ(gated["annotations"], Value::parse(R"({"readOnlyHint":false})"));
  EXPECT_EQ(gated["outputSchema"], Value::parse(R"({"type":"object"})"));
  const auto& text = reply["result"]["tools"][6];
  // Comparing the whole object also proves that unset title and description are sent as empty
  // strings and that an unset output schema is left out.
  EXPECT_EQ(text, Value::parse(R"({"name":"corvane_text","title":"","description":"",
      "inputSchema":{"type":"object","properties":{},"additionalProperties":false},
      "annotations":{"readOnlyHint":true}})"));
}

TEST(MCPServe, RegistrationErrorFailsBeforeReading) {
  // The input is a valid initialize, so empty output shows that serve returned the stored startup
  // error before answering anything.
  auto run = serveInput(std::string(initLine) + "\n", {serverDuplicateFamily});
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err.message(), R"(duplicate MCP tool "corvane_text")");
  EXPECT_EQ(run.out, "");
}

TEST(MCPServe, LineLimitIsEightMiBWithItsLineFeed) {
  // A ping before initialize: its reply proves the line was read whole.
  auto pingOfLength = [](std::size_t total) {
    std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
    std::string tail = "\"}";
    // total counts the line feed, hence the extra 1. The head has 47 bytes and the tail 2, so for
    // 8388608 the padding is 8388558. A total below 50 would wrap around, as the sizes are
    // unsigned.
    return head + std::string(total - head.size() - tail.size() - 1, 'x') + tail + "\n";
  };
  auto exact = serveInput(pingOfLength(mcpMaxLineBuffer));
  EXPECT_FALSE(exact.err);
  EXPECT_EQ(exact.out, err("1", -32002, "server not initialized") + "\n");

  // One byte over the limit ends serve with an error and gets no reply of its own.
  auto over = serveInput(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + pingOfLength(mcpMaxLineBuffer + 1));
  ASSERT_TRUE(over.err);
  EXPECT_THAT(over.err.message(), ::testing::HasSubstr("8 MiB"));
  EXPECT_EQ(over.out, err("1", -32002, "server not initialized") + "\n");  // the earlier line still answered
}

TEST(MCPLineReader, SplitsGrowsAndStopsAtTheLimit) {
  struct testCase {
    std::string input;
    std::vector<std::string> lines;
    bool tooLong;
  };
  // The limit counts the line feed even when it is absent: 15 characters at the end of input pass,
  // 16 do not. Lines read before the overlong one are still returned.
  for (const auto& c : std::vector<testCase>{
           {"a\nb\r\n\nc", {"a", "b", "", "c"}, false},
           {"", {}, false},
           {"0123456789abcde\n", {"0123456789abcde"}, false},     // 15 + "\n" fills the 16-byte limit
           {"0123456789abcdef\nx\n", {}, true},                  // one over
           {"0123456789abcde", {"0123456789abcde"}, false},      // last line without line feed
           {"0123456789abcdef", {}, true},
           {"short\n0123456789abcdef", {"short"}, true},
       }) {
    base::StringReader in(c.input);
    // Starting at 4 bytes, the buffer has to grow to hold the 15-character lines, up to the limit
    // of 16.
    mcpLineReader reader(in, 4, 16);
    std::vector<std::string> got;
    bool tooLong = false;
    while (true) {
      auto line = reader.next();
      if (!line.ok()) {
        tooLong = true;
        break;
      }
      // An empty optional is the end of input; an empty string is a blank line and must be kept,
      // as in the first case.
      if (!*line) break;
      got.push_back(**line);
    }
    EXPECT_EQ(got, c.lines) << c.input;
    EXPECT_EQ(tooLong, c.tooLong) << c.input;
  }
}

class failingWriter final : public base::Writer {
 public:
  base::Error write(std::string_view) override { return base::newError("broken pipe"); }
};

// Keeps every write apart.
class writeRecorder final : public base::Writer {
 public:
  base::Error write(std::string_view data) override {
    // Copies the bytes, since the view need not stay valid after the call.
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;
};

TEST(MCPServe, EachReplyIsOneWriteWithItsLineFeed) {
  testsupport::testApp t(std::string(initLine) + "\n" + readyLine + "\n" +
                         R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n" +
                         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"corvane_object"}})" "\n" +
                         R"({"jsonrpc":"2.0","id":3,"method":"nope"})" "\n");
  writeRecorder recorder;
  // Set before the server is built. Only the address is stored, so the recorder must live until
  // serve returns.
  t.a->protocolOut = &recorder;
  auto server = newCorviMCPServer(t.commandEnv(), {serverTestFamily});
  ASSERT_FALSE(server->serve(base::Context::background()));
  // Five lines go in, but the initialized notification is silent.
  ASSERT_EQ(recorder.writes.size(), 4u);
  for (const auto& w : recorder.writes) {
    // The first line feed must be the last byte, so a reply split over two writes or two replies
    // joined in one both fail. An empty write would pass here, as both sides wrap to npos, but it
    // is not valid JSON and fails the next check.
    EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
    EXPECT_TRUE(base::json::valid(w)) << w;
  }
}

TEST(MCPServe, WriteFailureEndsServing) {
  // A second line is waiting, so serve has to stop because of the failed write, not because the
  // input ran out.
  testsupport::testApp t(std::string(initLine) + "\n" + initLine + "\n");
  failingWriter broken;
  t.a->protocolOut = &broken;
  auto server = newCorviMCPServer(t.commandEnv(), {serverTestFamily});
  auto err = server->serve(base::Context::background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "broken pipe");
}

// The protocol is for a program, not a person: also on a terminal a reply
// arrives byte for byte, C1 controls in a tool's text and all.
TEST(MCPServe, RepliesStayByteExactOnATerminal) {
  // The literal is split after \x9d because a hex escape takes all hex digits that follow, and
  // "52" would become part of it. Being static, the text can be used in the lambdas without a
  // capture.
  static constexpr std::string_view c1Text = "\xc2\x9d" "52;c;cHduZWQ=\xc2\x9c";
  testsupport::testApp t(std::string(initLine) + "\n" + readyLine + "\n" +
                         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"corvane_c1"}})" "\n");
  t.a->outIsTTY = [] { return true; };
  // Must capture nothing: only then does the lambda convert to the plain function pointer
  // mcpToolFamily.
  auto family = [](const corviMCPServer&) {
    return std::vector<Tool>{
        serverTestTool("corvane_c1", [](const base::Context&, const Value&) -> base::Result<toolValue> {
          return toolValue::text(std::string(c1Text));
        })};
  };
  auto server = newCorviMCPServer(t.commandEnv(), {family});
  ASSERT_FALSE(server->serve(base::Context::background()));
  // Looks for the raw bytes. JSON requires escapes only for controls below U+0020, so C1
  // characters may stand in a string as they are.
  EXPECT_NE(t.out.str().find(c1Text), std::string::npos) << t.out.str();
}

}  // namespace
}  // namespace corvi::mcp
