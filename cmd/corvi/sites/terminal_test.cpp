// Server text that the `sites` printers pass on to a terminal: no escape
// sequence of the server reaches it, in the reports and in --json alike;
// off the terminal --json keeps the server's bytes.
#include <gtest/gtest.h>

#include "cmd/corvi/sites/sites.h"
#include "tests/support/test_app.h"

namespace corvi::sites {
namespace {

using testsupport::stubResponse;

const std::string sitePrefix = "/api/v1/cms/sites/s1/";

// A window title, a screen clear, a clipboard write, DEL and a C1 CSI, as a
// JSON string's contents: C0 escaped, DEL and C1 sent as they are.
const std::string hostileJSON =
    R"(\u001b]0;pwned\u0007\u001b[2J\u001b[H\u001b]52;c;cHduZWQ=\u0007)" "\x7f\xc2\x9b" "31mx";
// What a terminal gets of it (no UTF-8 locale), printed and as JSON, where
// the C0 controls are escapes already.
const std::string hostileShown = "?]0;pwned??[2J?[H?]52;c;cHduZWQ=???31mx";
const std::string hostileJSONShown = R"(\u001b]0;pwned\u0007\u001b[2J\u001b[H\u001b]52;c;cHduZWQ=\u0007)" "??31mx";

struct sitesOnATerminal : ::testing::Test {
  sitesOnATerminal() {
    t.groups = {[](const core::commandEnv& e) { return newSitesCommand(e); }};
    t.env["CORVI_TOKEN"] = "tok";
    t.a->outIsTTY = [] { return true; };
  }
  base::Error run(std::vector<std::string> args) {
    args.insert(args.begin(), "sites");
    args.insert(args.end(), {"--host", "https://corvane.test"});
    t.out.clear();
    return t.run(args);
  }
  // The text output carries none of the server's control characters.
  void expectSafeText(const std::string& wantLine) {
    const std::string& text = t.out.str();
    EXPECT_EQ(text.find_first_of("\x1b\x07\x7f"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
    EXPECT_NE(text.find(wantLine), std::string::npos) << text;
  }

  testsupport::testApp t;
};

TEST_F(sitesOnATerminal, BuildStatus) {
  t.transport->on("GET", sitePrefix + "build/status",
                  stubResponse(200, R"({"data":{"lastStatus":")" + hostileJSON + R"(","errorCode":"E1"}})"));
  ASSERT_FALSE(run({"build-status", "s1"}));
  expectSafeText("build status: " + hostileShown + "\nerror code: E1\n");

  ASSERT_FALSE(run({"build-status", "s1", "--json"}));
  EXPECT_NE(t.out.str().find(R"("lastStatus": ")" + hostileJSONShown + "\""), std::string::npos) << t.out.str();
}

TEST_F(sitesOnATerminal, Inspect) {
  for (const char* document : {"tessary", "developer-readiness", "operations-readiness", "build/status"}) {
    t.transport->on("GET", sitePrefix + document, stubResponse(200, R"({"data":{"status":"ready"}})"));
  }
  t.transport->on("GET", sitePrefix + "maintenance",
                  stubResponse(200, R"({"data":{"status":{"state":")" + hostileJSON + R"("}}})"));
  ASSERT_FALSE(run({"inspect", "s1"}));
  expectSafeText("\nmaintenance: " + hostileShown + "\n");

  ASSERT_FALSE(run({"inspect", "s1", "--json"}));
  EXPECT_NE(t.out.str().find(R"("state": ")" + hostileJSONShown + "\""), std::string::npos) << t.out.str();
}

TEST_F(sitesOnATerminal, ReleasesList) {
  const std::string body = R"({"data":{"releases":["1.0",")" + hostileJSON + R"("]}})";
  t.transport->on("GET", sitePrefix + "releases", stubResponse(200, body));
  ASSERT_FALSE(run({"releases", "list", "s1"}));
  expectSafeText("1.0\n" + hostileShown + "\n");

  ASSERT_FALSE(run({"releases", "list", "s1", "--json"}));
  EXPECT_EQ(t.out.str(), R"({"data":{"releases":["1.0",")" + hostileJSONShown + R"("]}})");

  t.a->outIsTTY = [] { return false; };
  ASSERT_FALSE(run({"releases", "list", "s1", "--json"}));
  EXPECT_EQ(t.out.str(), body);
}

TEST_F(sitesOnATerminal, FilesDiff) {
  const std::string body =
      R"({"data":{"release":"7","changes":[{"status":"added","path":")" + hostileJSON + R"("}]}})";
  t.transport->on("GET", sitePrefix + "files/diff", stubResponse(200, body));
  ASSERT_FALSE(run({"files", "diff", "s1", "--release", "7"}));
  expectSafeText("release: 7\nadded | " + hostileShown + "\n");

  ASSERT_FALSE(run({"files", "diff", "s1", "--release", "7", "--json"}));
  EXPECT_EQ(t.out.str(),
            R"({"data":{"release":"7","changes":[{"status":"added","path":")" + hostileJSONShown + R"("}]}})");

  t.a->outIsTTY = [] { return false; };
  ASSERT_FALSE(run({"files", "diff", "s1", "--release", "7", "--json"}));
  EXPECT_EQ(t.out.str(), body);
}

}  // namespace
}  // namespace corvi::sites
