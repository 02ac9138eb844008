// `sites catalog` and `sites install ...` against the fake server.
#include <gtest/gtest.h>

#include "tests/sites_fixture.h"

namespace corvi::testsupport {
namespace {

// Runs `sites catalog` and the `sites install` commands against the fake server. Planning and
// applying build a JSON body from flags, an optional selection file and, for a purchased package,
// a token read from standard input. The tests compare that body exactly, check that the server's
// answer is printed unchanged, and use the request count to show that bad input is refused before
// anything is sent. Status, resume and abort share one table at the end.
const std::string planPath = "/api/v1/cms/sites/s1/site-package-installations/plan";
const std::string applyPath = "/api/v1/cms/sites/s1/site-package-installations";
// In upper case so that the body check shows the ID is sent as typed; only the blanks around it
// are trimmed.
const std::string purchase = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

struct sitesInstall : sitesFixture {
  // Builds a command line for a Store package: `head` with the command and its arguments, then the
  // three flags that name the package, then `extra`. Both vectors are taken by value, so callers
  // can pass temporary lists and `head` can grow in place.
  std::vector<std::string> store(std::vector<std::string> head, std::vector<std::string> extra = {}) {
    head.insert(head.end(), {"--publisher", "acme", "--site", "shop", "--version", "1.0.0"});
    head.insert(head.end(), extra.begin(), extra.end());
    return head;
  }
};

TEST_F(sitesInstall, CatalogPrintsTheSummaryOrTheRawAnswer) {
  const std::string catalog = jsonEnvelope(200, R"({"sites":[{"publisher":"acme"}]})");
  server.on("GET", "/api/v1/cms/site-packages/catalog", Response{200, "application/json", catalog});
  RunResult summary = run({"sites", "catalog"});
  ASSERT_EQ(summary.exitCode, 0) << summary.err;
  EXPECT_NE(summary.out.find("Status: 200 OK\n"), std::string::npos) << summary.out;
  // The default output is a summary, so the publisher named in the answer must not show up.
  EXPECT_EQ(summary.out.find("acme"), std::string::npos) << summary.out;
  RunResult raw = run({"sites", "catalog", "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, catalog);
  RunResult both = run({"sites", "catalog", "--json", "--summary"});
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_EQ(both.err, "fatal: --json cannot be combined with --summary\n");
  // Two runs reached the server; the one that combined both flags was refused first.
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(sitesInstall, PlanSendsTheSelectionFileCompacted) {
  // The blank after each colon and the final newline would be lost if the answer were parsed and
  // written again.
  const std::string answer = "{\"data\": {\"planDigest\": \"sha256:1\"}}\n";
  server.on("POST", planPath, Response{200, "application/json", answer});
  const std::string components = sandbox.path("components.json");
  writeFile(components, "[\n  {\"target\": \"footer\", \"decision\": \"keep\", \"note\": \"<b>\"}\n]\n");
  const std::string themeOptions = sandbox.path("theme-options.json");
  // At just over 100 KiB this file is above the 64 KiB limit for components, yet it is accepted as
  // theme options. The two flags therefore have different limits, and the same file is passed
  // through both below.
  writeFile(themeOptions, "{\"options\": \"" + std::string(100 * 1024, 'x') + "\"}");

  RunResult r = run(store({"sites", "install", "plan", "s1"}, {"--components-file", components}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, answer);
  RunResult large = run(store({"sites", "install", "plan", "s1"}, {"--theme-options-file", themeOptions}));
  ASSERT_EQ(large.exitCode, 0) << large.err;
  RunResult refused = run(store({"sites", "install", "plan", "s1"}, {"--components-file", themeOptions}));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "fatal: component selection must be a regular JSON file of at most 64 KiB\n");
  // Both files are acceptable on their own; it is the combination that is refused.
  RunResult both = run(
      store({"sites", "install", "plan", "s1"}, {"--components-file", components, "--theme-options-file", themeOptions}));
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_NE(both.err.find("components-file"), std::string::npos) << both.err;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The file's line breaks and blanks are gone and its angle brackets are escaped, but its keys
  // keep their order: target, decision, note.
  EXPECT_EQ(reqs[0].body,
            R"({"components":[{"target":"footer","decision":"keep","note":"\u003cb\u003e"}],)"
            R"("source":{"publisher":"acme","site":"shop","type":"store","version":"1.0.0"}})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Corvane-CSRF"), "1");
  // Theme options travel under the same "components" key. The 27 characters compared end with the
  // first "x" of the long value.
  EXPECT_EQ(reqs[1].body.substr(0, 27), R"({"components":{"options":"x)");
}

TEST_F(sitesInstall, DeliveryTokenComesFromStandardInputOnly) {
  const std::string token = "tessary-install-secret-7f3a";
  const std::string rejected = jsonEnvelope(422, "null", "plan digest mismatch", "PLAN_DIGEST_MISMATCH");
  server.on("POST", applyPath, Response{422, "application/json", rejected});
  // A complete and valid command line. It is reused for the refused inputs below, so only standard
  // input differs between the runs.
  std::vector<std::string> args =
      store({"sites", "install", "apply", "s1", "--plan-digest", "sha256:9"},
            {"--purchase-id", " " + purchase + " ", "--delivery-token-stdin"});
  RunResult r = run(args, token + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, rejected);  // the error answer is printed before the failure
  EXPECT_NE(r.err.find("fatal:"), std::string::npos) << r.err;
  // Even when the server rejects the request, the token must not appear in the error output.
  EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The newline that ended the input is not part of the token in the body.
  EXPECT_EQ(reqs[0].body, R"({"delivery":{"purchaseId":")" + purchase + R"(","token":")" + token +
                              R"("},"planDigest":"sha256:9",)"
                              R"("source":{"publisher":"acme","site":"shop","type":"store","version":"1.0.0"}})");

  // Refused token input: the failure describes it without showing it.
  struct testCase {
    std::string input;
    std::string err;
  };
  // Two lines and a blank line break the rule of one non-empty line. The 4,096 characters plus a
  // newline, 4,097 bytes in all, fail earlier, as input that could not be read.
  for (const auto& c : std::vector<testCase>{
           {token + "\n" + token + "\n", "Tessary installation token must contain exactly one non-empty line"},
           {std::string(4096, 'k') + "\n", "Tessary installation token could not be read from stdin"},
           {"  \n", "Tessary installation token must contain exactly one non-empty line"},
       }) {
    RunResult bad = run(args, c.input);
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "fatal: " + c.err + "\n");
  }
  // Without the token switch nothing is read and nothing is sent.
  RunResult partial = run(store({"sites", "install", "plan", "s1"}, {"--purchase-id", purchase}), token + "\n");
  EXPECT_EQ(partial.err, "fatal: commercial Store installation requires --purchase-id and --delivery-token-stdin\n");
  // Only the first apply was sent; the three bad tokens and the incomplete plan added nothing.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(sitesInstall, StatusAndRecoveryRequests) {
  // Answers any route, so a wrong method or path would still succeed; the checks in the loop are
  // what catch it.
  server.setFallback([](const Request&) { return Response{200, "application/json", "{\"run\":{}}"}; });
  struct testCase {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string body;
  };
  // --run selects a different route, not a query value. The slash in "a/b" is encoded to keep the
  // site ID one path segment. The run ID is sent with its blanks, unlike the purchase ID, which is
  // trimmed.
  for (const auto& c : std::vector<testCase>{
           {{"status", "s1"}, "GET", "/api/v1/cms/sites/s1/site-package-installation", ""},
           {{"status", "s1", "--run"}, "GET", "/api/v1/cms/sites/s1/site-package-run", ""},
           {{"resume", "a/b", " run 1 "}, "POST", "/api/v1/cms/sites/a%2Fb/site-package-run/resume",
            R"({"runId":" run 1 "})"},
           {{"abort", "s1", "r-9"}, "POST", "/api/v1/cms/sites/s1/site-package-run/abort", R"({"runId":"r-9"})"},
       }) {
    server.clearRequests();
    std::vector<std::string> args = {"sites", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"run\":{}}");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].body, c.body);
  }
  // Resume needs a run ID after the site ID.
  RunResult missing = run({"sites", "install", "resume", "s1"});
  EXPECT_EQ(missing.exitCode, 1);
  RunResult help = run({"sites", "install"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* name : {"abort", "apply", "plan", "resume", "status"}) {
    // The line break and two blanks before the name, and the blank after it, match an entry in the
    // command list and not a mention inside a sentence.
    EXPECT_NE(help.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
  RunResult sites = run({"sites"});
  for (const char* name : {"catalog", "install"}) {
    EXPECT_NE(sites.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace corvi::testsupport
