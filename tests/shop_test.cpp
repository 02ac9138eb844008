// The `shop` diagnostics against the fake server.
#include <gtest/gtest.h>

#include "tests/sites_fixture.h"

namespace corvi::testsupport {
namespace {

// Runs the `shop` catalog search and category inspect commands against the fake server. Each
// success test registers one enveloped answer, runs the command once for text and once with
// `--json`, then checks the recorded queries in the order of the runs. The refusal test registers
// no answer, since those runs must end before a request is sent.
struct shopProcess : sitesFixture {};

TEST_F(shopProcess, CatalogSearchTextAndRawJSON) {
  const std::string answer = jsonEnvelope(
      200, R"({"status":"ok","totalCount":2,"items":[{"sku":"A-1","name":"Red shoe","routePath":"/p/a-1"},
               {"sku":"B-2","name":"Boot"}]})");
  server.on("GET", "/api/v1/shop/catalog/search", Response{200, "application/json", answer});
  RunResult text = run({"shop", "catalog", "search", "--site", " s1 ", "--query", "red shoe", "--limit", "25",
                        "--locale", " "});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The second item has no `routePath`, so its line ends after the name with no trailing
  // separator.
  EXPECT_EQ(text.out, "status: ok\ntotal: 2\nA-1 | Red shoe | /p/a-1\nB-2 | Boot\n");
  RunResult raw = run({"shop", "catalog", "search", "--site", "s1", "--query", "x", "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  // With `--json` the body comes out byte for byte, envelope included.
  EXPECT_EQ(raw.out, answer);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Parameters appear sorted by name, not in flag order. " s1 " arrives trimmed, and the blank
  // `--locale` is left out altogether.
  EXPECT_EQ(reqs[0].rawQuery, "limit=25&query=red+shoe&siteId=s1");
  EXPECT_EQ(reqs[1].rawQuery, "query=x&siteId=s1");
  EXPECT_EQ(reqs[0].header("Cookie"), "corvane-token=tok-1");
}

TEST_F(shopProcess, CategoryInspectTextAndRawJSON) {
  const std::string answer = jsonEnvelope(
      200, R"({"status":"missing","reasonKey":"route_not_published","category":{"slug":"shoes","name":"Shoes"},
               "route":{"path":"/shoes","kind":"category","status":404},"totalCount":0,"products":[]})");
  server.on("GET", "/api/v1/shop/categories/inspect", Response{200, "application/json", answer});
  RunResult text = run({"shop", "category", "inspect", "--site", "s1", "--path", "/de/shoes", "--locale", "de",
                        "--release", " 12 "});
  // A "missing" category is still a successful inspection, so the exit code stays 0.
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out,
            "status: missing\nreason: route_not_published\ncategory: shoes | Shoes\nroute: /shoes | category | 404\n"
            "total: 0\nno products\n");
  RunResult raw = run({"shop", "category", "inspect", "--site", "s1", "--path", "/", "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, answer);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Slashes in the path are escaped as `%2F`, and " 12 " is trimmed to 12.
  EXPECT_EQ(reqs[0].rawQuery, "locale=de&path=%2Fde%2Fshoes&release=12&siteId=s1");
  EXPECT_EQ(reqs[1].rawQuery, "path=%2F&siteId=s1");
}

TEST_F(shopProcess, BlankFlagsAreRefusedBeforeAnyRequest) {
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case lacks one required flag; a `--query` of one blank is refused just like an absent
  // flag.
  for (const auto& c : std::vector<testCase>{
           {{"shop", "catalog", "search", "--query", "x"}, "fatal: --site is required\nhint: pass the site UUID\n"},
           {{"shop", "catalog", "search", "--site", "s", "--query", " "},
            "fatal: --query is required\nhint: pass the search text\n"},
           {{"shop", "category", "inspect", "--site", "s"},
            "fatal: --path is required\nhint: pass the public category or landingpage path\n"},
       }) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace corvi::testsupport
