/*
 * Checks the request values of the sites family, then the commands that send them. One table of
 * labelled builders feeds two tests: the first compares method, path and body with a map of
 * expected values under the same labels, the second gives each builder the ids it must refuse. The
 * command tests run the real sites command in a test app and look at the calls its transport has
 * seen, so they can show that a run ended without sending one. A new call that names a site needs
 * a row in both the table and the map.
 */
#include "cmd/corvi/sites/calls.h"

#include <gtest/gtest.h>

#include "cmd/corvi/sites/preview.h"
#include "cmd/corvi/sites/sites.h"
#include "tests/support/test_app.h"

namespace corvi::sites {
namespace {

using callBuilder = std::function<base::Result<request::apiCall>(std::string_view siteID)>;

// The name is both the key of the expected values and the text shown when a check fails, so it has
// to be unique.
struct namedCall {
  const char* name;
  callBuilder build;
};

// Every call of the family that names a site, with arguments of its own.
std::vector<namedCall> siteCalls() {
  std::vector<namedCall> calls;
  for (auto [name, what] : std::initializer_list<std::pair<const char*, siteDocument>>{
           {"developer-readiness", siteDocument::developerReadiness},
           {"tessary", siteDocument::tessary},
           {"structure-guide", siteDocument::structureGuide},
           {"operations-readiness", siteDocument::operationsReadiness},
           {"build/status", siteDocument::buildStatus},
           {"maintenance", siteDocument::maintenance},
           {"validate", siteDocument::validate},
       }) {
    // Captures `what` by value: the builder runs after this loop has ended, when a reference to
    // the loop variable would dangle.
    calls.push_back({name, [what](std::string_view id) { return siteStateCall(id, what); }});
  }
  calls.push_back({"files/tree", [](std::string_view id) { return siteFilesTreeCall(id); }});
  // The space and the slash show the query escaping: `a b/c.html` has to arrive as `a+b%2Fc.html`.
  calls.push_back({"files/content", [](std::string_view id) { return siteFileContentCall("PUT", id, "a b/c.html"); }});
  calls.push_back({"files/batch", [](std::string_view id) { return siteFilesBatchCall(id, R"({"changes":[]})"); }});
  calls.push_back({"files/backup", [](std::string_view id) { return siteBackupCall(id); }});
  calls.push_back({"files/restore-plan", [](std::string_view id) { return siteRestoreCall(id, false); }});
  calls.push_back({"files/restore", [](std::string_view id) { return siteRestoreCall(id, true); }});
  calls.push_back({"dev-session", [](std::string_view id) { return siteDevStartCall(id, "21d"); }});
  calls.push_back({"dependencies", [](std::string_view id) { return siteDependencyStatusCall(id); }});
  calls.push_back(
      {"dependencies/add", [](std::string_view id) { return siteDependencyAddCall(id, "@scope/x", "^1.2"); }});
  calls.push_back({"dependencies/remove", [](std::string_view id) { return siteDependencyRemoveCall(id, "lit"); }});
  calls.push_back({"dependencies/sync", [](std::string_view id) { return siteDependencySyncCall(id); }});
  calls.push_back({"build", [](std::string_view id) { return siteBuildCall(id); }});
  // The leading space has to survive: the body is expected to hold the release as given.
  calls.push_back({"releases/publish", [](std::string_view id) { return sitePublishCall(id, " 1.2.0"); }});
  // Sets just the consumer and a padded host; the expected body has the host trimmed to
  // `shop.test` and the defaults mode `dev`, path `/` and window `7d`.
  calls.push_back({"preview-handoff", [](std::string_view id) {
                     return sitePreviewLinkCall(id, {.consumer = "anonymous", .host = " shop.test "});
                   }});
  return calls;
}

TEST(SiteCalls, MethodPathAndBodyAsSent) {
  struct want {
    std::string method;
    std::string path;  // below the site
    // nullopt means that the call carries no body at all, which is not the same as the empty
    // object `{}`.
    std::optional<std::string> body;
  };
  const std::map<std::string, want> wants{
      {"developer-readiness", {"GET", "developer-readiness", std::nullopt}},
      {"tessary", {"GET", "tessary", std::nullopt}},
      {"structure-guide", {"GET", "structure-guide", std::nullopt}},
      {"operations-readiness", {"GET", "operations-readiness", std::nullopt}},
      {"build/status", {"GET", "build/status", std::nullopt}},
      {"maintenance", {"GET", "maintenance", std::nullopt}},
      {"validate", {"POST", "validate", "{}"}},
      {"files/tree", {"GET", "files/tree", std::nullopt}},
      {"files/content", {"PUT", "files/content?path=a+b%2Fc.html", std::nullopt}},
      {"files/batch", {"POST", "files/batch", R"({"changes":[]})"}},
      {"files/backup", {"GET", "files/backup", std::nullopt}},
      {"files/restore-plan", {"POST", "files/restore-plan", std::nullopt}},
      {"files/restore", {"POST", "files/restore", std::nullopt}},
      {"dev-session", {"POST", "dev-session", R"({"action":"start","reviewWindow":"21d"})"}},
      {"dependencies", {"GET", "dependencies", std::nullopt}},
      {"dependencies/add", {"POST", "dependencies/add", R"({"name":"@scope/x","version":"^1.2"})"}},
      {"dependencies/remove", {"POST", "dependencies/remove", R"({"name":"lit"})"}},
      {"dependencies/sync", {"POST", "dependencies/sync", "{}"}},
      {"build", {"POST", "build", "{}"}},
      {"releases/publish", {"POST", "releases/publish", R"({"version":" 1.2.0"})"}},
      {"preview-handoff",
       {"POST", "preview-handoff",
        R"({"consumer":"anonymous","host":"shop.test","mode":"dev","redirectPath":"/","reviewWindow":"7d"})"}},
  };
  const auto calls = siteCalls();
  // With distinct labels, equal sizes plus the lookup below mean that no expected entry goes
  // unchecked.
  ASSERT_EQ(calls.size(), wants.size());
  for (const auto& c : calls) {
    // The space must become `%20`, which shows that the id is escaped as a path segment.
    auto call = c.build("site 1");
    ASSERT_TRUE(call.ok()) << c.name;
    // `at` throws when a label has no expected entry, so a mistyped label can't pass unnoticed.
    const want& w = wants.at(c.name);
    EXPECT_EQ(call->method, w.method) << c.name;
    EXPECT_EQ(call->path, "/api/v1/cms/sites/site%201/" + w.path) << c.name;
    EXPECT_EQ(call->body, w.body) << c.name;
  }
  // Takes no site id, so there is nothing to refuse and it comes back as a plain value rather than
  // a result.
  const request::apiCall list = sitesListCall();
  EXPECT_EQ(list.method, "GET");
  EXPECT_EQ(list.path, "/api/v1/cms/sites");
  EXPECT_EQ(list.body, std::nullopt);
}

TEST(SiteCalls, DotSiteIDsAreRefused) {
  for (const auto& c : siteCalls()) {
    // Percent-escaping leaves dots alone, so it would not change these two ids; the builders have
    // to fail instead.
    for (const char* id : {".", ".."}) EXPECT_FALSE(c.build(id).ok()) << c.name << " " << id;
  }
}

struct siteCommandTest : ::testing::Test {
  siteCommandTest() {
    t.groups = {[](const core::commandEnv& env) { return newSitesCommand(env); }};
    t.env["CORVI_TOKEN"] = "tok";
  }
  // Wraps the words of one case: {"build", ".."} runs as `sites build ..` with the host flag added
  // at the end.
  base::Error run(std::vector<std::string> args) {
    args.insert(args.begin(), "sites");
    args.insert(args.end(), {"--host", "https://corvane.test"});
    return t.run(args);
  }
  testsupport::testApp t;
};

// A resolved "." or ".." would send the session to another endpoint.
TEST_F(siteCommandTest, DotSiteIDsSendNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"build", ".."}, {"deps", "sync", "."}, {"inspect", ".."}, {"build-status", ".."}}) {
    EXPECT_TRUE(run(args)) << args[0];
    EXPECT_TRUE(t.transport->calls().empty()) << args[0];
  }
}

// Groups without a run of their own answer any other word with their help.
TEST_F(siteCommandTest, HelpOnlyGroupsPrintTheirHelpForAnyWord) {
  struct testCase {
    std::vector<std::string> args;
    std::string help;
  };
  for (const auto& c : std::vector<testCase>{
           {{"deps", "bogus"}, "Manage site ESM dependencies"},
           {{"routes", "bogus"}, "Inspect site routes"},
           {{"route", "bogus"}, "Inspect one site route"},
       }) {
    // The cases share one app, so the help printed by the case before has to go first.
    t.out.clear();
    EXPECT_FALSE(run(c.args)) << c.args[0];
    EXPECT_NE(t.out.str().find(c.help), std::string::npos) << t.out.str();
    EXPECT_TRUE(t.transport->calls().empty());
  }
}

}  // namespace
}  // namespace corvi::sites
