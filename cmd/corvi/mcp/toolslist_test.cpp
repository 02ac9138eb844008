// The whole tool catalogue as an agent sees it: the `tools/list` reply of the
// server with every family, compared byte for byte with a reviewed file.
// CORVI_UPDATE_GOLDEN=1 rewrites the file; the change is then read in the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "cmd/corvi/mcp/server.h"
#include "tests/support/test_app.h"

namespace corvi::mcp {
namespace {

using base::json::Value;

const std::string goldenPath = std::string(CORVI_MCP_TESTDATA_DIR) + "/tools-list.json";

// The file holds the reply with a line break before each tool, so that a
// diff shows one tool per line; the reply itself has no raw line breaks.
std::string withoutLineBreaks(std::string text) {
  std::erase(text, '\n');
  return text;
}

std::string oneToolPerLine(const std::string& reply) {
  Value parsed = Value::parse(reply);
  std::string prefix = R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)";
  std::string out = prefix;
  bool first = true;
  for (const auto& tool : parsed["result"]["tools"]) {
    out += first ? "\n" : ",\n";
    out += base::json::encode(tool);
    first = false;
  }
  out += "\n]}}\n";
  return out;
}

TEST(ToolsList, ReplyIsTheReviewedCatalogue) {
  testsupport::testApp t;
  auto server = newCorviMCPServer(t.commandEnv());
  ASSERT_FALSE(server->startupErr) << server->startupErr.message();
  auto ctx = base::Context::background();
  ASSERT_TRUE(server->handle(ctx, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{
      "protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"golden","version":"1"}}})"));
  ASSERT_FALSE(server->handle(ctx, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  auto reply = server->handle(ctx, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(reply);

  if (const char* update = std::getenv("CORVI_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::string text = oneToolPerLine(*reply);
    ASSERT_EQ(withoutLineBreaks(text), *reply) << "the per-line form must keep every byte";
    ASSERT_FALSE(base::writeFileAtomic(goldenPath, text, 0644));
  }
  auto golden = base::readFile(goldenPath);
  ASSERT_TRUE(golden.ok()) << golden.err().message() << " (CORVI_UPDATE_GOLDEN=1 writes it)";
  EXPECT_EQ(*reply, withoutLineBreaks(*golden));
  EXPECT_EQ(Value::parse(*reply)["result"]["tools"].size(), 85u);
}

}  // namespace
}  // namespace corvi::mcp
