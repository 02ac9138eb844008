/*
 * Pins the request body of `sites init` and the listing of named items, each through a table of
 * exact texts. The listing rows run against the in-memory application context and cover missing
 * lists, unusable items, the live mark and the fallback for releases.
 */
#include "cmd/corvi/sites/state.h"

#include <gtest/gtest.h>

#include "cmd/corvi/sites/sites_testing.h"

namespace corvi::sites {
namespace {

TEST(SiteInitBody, Table) {
  EXPECT_EQ(siteInitBody("", false), "{}");
  EXPECT_EQ(siteInitBody(" \t ", false), "{}");
  EXPECT_EQ(siteInitBody("  shop ", true), R"({"kit":"shop","release":true})");
  EXPECT_EQ(siteInitBody("", true), R"({"release":true})");
  EXPECT_EQ(siteInitBody("a<b", false), R"({"kit":"a\u003cb"})");
}

struct namedItemsTest : ::testing::Test, testing::appFixture {};

// In the row with mixed items only the object with a directoryName has a label, so "d" is the
// whole output. Fallback to availableVersions is tied to the key "releases"; the last row shows
// that "kits" ignores it.
TEST_F(namedItemsTest, Table) {
  struct testCase {
    std::string data;
    std::string key;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {R"({"kits":[]})", "kits", "no kits\n"},
           {R"(null)", "kits", "no kits\n"},
           {R"({"kits":"a"})", "kits", "no kits\n"},
           {R"({"kits":["a"," b ",""]})", "kits", "a\nb\n"},
           {R"({"kits":[{"name":"Shop","isLive":true,"sourceType":"git"}]})", "kits", "Shop | live | git\n"},
           {R"({"kits":[{"name":" ","id":" k1 ","isLive":"true","sourceType":" "}]})", "kits", "k1\n"},
           {R"({"kits":[{"title":"x"},7,true,null,[],"  ",{"directoryName":"d"}]})", "kits", "d\n"},
           {R"({"kits":[{"version":"1","name":"n"}]})", "kits", "1\n"},
           // The live version marks strings only, and only a JSON string counts.
           {R"({"releases":[],"availableVersions":["2","3"],"liveVersion":" 3 "})", "releases", "2\n3 | live\n"},
           {R"({"availableVersions":["3",{"version":"3"}],"liveVersion":"3"})", "releases", "3 | live\n3\n"},
           {R"({"releases":["3"],"liveVersion":3})", "releases", "3\n"},
           {R"({"releases":[],"availableVersions":[]})", "releases", "no releases\n"},
           {R"({"kits":[],"availableVersions":["x"]})", "kits", "no kits\n"},
       }) {
    // The rows share one stream, so each must start with it empty.
    out.clear();
    auto data = base::json::parse(c.data);
    ASSERT_TRUE(data.ok()) << c.data;
    printSiteNamedItems(*a, *data, c.key);
    EXPECT_EQ(out.str(), c.want) << c.data;
  }
}

}  // namespace
}  // namespace corvi::sites
