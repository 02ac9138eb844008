/*
 * Checks the embedded runtime catalog and the manifest built from it. The catalog rules run on
 * small hand-written trees through runtimeCatalogFilesFrom, while other tests read the tree the
 * build really embedded. The manifest is checked twice, as raw text for layout and key order and
 * as parsed JSON for values, with the catalog and digestBytes giving the expected entries.
 */
#include "sitepackage/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sitepackage/archive.h"

namespace corvi::sitepackage {
namespace {

// Compared as a whole vector, so a file added, removed or renamed in the embedded tree must be
// matched here, at its place in byte order.
const std::vector<std::string> kRuntimePaths = {
    "LICENSE",
    "scripts/checkout/paypal.mjs",
    "scripts/shop/digital-purchases-client.mjs",
    "scripts/shop/standard-cart-client.mjs",
    "scripts/shop/standard-cart.mjs",
    "scripts/shop/variant-selection.mjs",
    "styles/shop/standard-cart.css",
};

TEST(RuntimeCatalog, EmbeddedTreeHoldsTheSevenFilesInByteOrder) {
  auto files = RuntimeCatalogFiles();
  ASSERT_TRUE(files.ok()) << files.err().message();
  std::vector<std::string> paths;
  for (const auto& f : *files) {
    paths.push_back(f.Path);
    EXPECT_FALSE(f.Content.empty()) << f.Path;
  }
  EXPECT_EQ(paths, kRuntimePaths);
  EXPECT_NE(files->front().Content.find("ISC License"), std::string::npos);
  // Every call hands out its own copy.
  (*files)[1].Content = "changed";
  // Fetched after the first result was changed: a catalog sharing its storage between calls would
  // show "changed" here.
  auto again = RuntimeCatalogFiles();
  ASSERT_TRUE(again.ok());
  EXPECT_NE((*again)[1].Content, "changed");
}

// Runs accepted and refused trees through one table. The last entry shows that a line feed in a
// name is accepted, because the path rule looks at the shape of the path and not at its
// characters.
TEST(RuntimeCatalog, TreeRules) {
  struct Case {
    std::vector<embeddedFile> tree;
    std::string err;  // empty: accepted
  };
  // The first entry must stay first and accepted: its tree is used again below to check the sorted
  // result.
  const Case cases[] = {
      {{{"runtime-assets/b.js", "b"}, {"runtime-assets/LICENSE", "l"}, {"runtime-assets/a/c.css", "c"}}, ""},
      {{}, "embedded runtime license is missing"},
      {{{"runtime-assets/a.js", "a"}}, "embedded runtime license is missing"},
      // Upper case sorts first: a file named "A" would come before LICENSE.
      {{{"runtime-assets/LICENSE", "l"}, {"runtime-assets/A", "a"}}, "embedded runtime license is missing"},
      {{{"runtime-assets/license", "l"}}, "embedded runtime license is missing"},
      {{{"other/LICENSE", "l"}}, "invalid embedded runtime path \"other/LICENSE\""},
      {{{"runtime-assetsLICENSE", "l"}}, "invalid embedded runtime path \"runtime-assetsLICENSE\""},
      {{{"runtime-assets/LICENSE", "l"}, {"runtime-assets/a//b", "x"}}, "invalid embedded runtime path \"runtime-assets/a//b\""},
      {{{"runtime-assets/LICENSE", "l"}, {"runtime-assets/../x", "x"}}, "invalid embedded runtime path \"runtime-assets/../x\""},
      {{{"runtime-assets/LICENSE", "l"}, {"runtime-assets/", "x"}}, "invalid embedded runtime path \"runtime-assets/\""},
      {{{"runtime-assets/LICENSE", "l"}, {"runtime-assets/a\n", "x"}}, ""},
  };
  for (const auto& c : cases) {
    auto files = runtimeCatalogFilesFrom(c.tree);
    // An accepted tree yields an empty message, so this one comparison covers both success and
    // failure.
    EXPECT_EQ(files.err().message(), c.err) << (c.tree.empty() ? "(empty)" : std::string(c.tree.back().path));
  }
  // Given as b.js, LICENSE, a/c.css, so the order below can only come from the sort; the content
  // check shows that bytes move together with their path.
  auto sorted = runtimeCatalogFilesFrom(cases[0].tree);
  ASSERT_TRUE(sorted.ok());
  ASSERT_EQ(sorted->size(), 3u);
  EXPECT_EQ((*sorted)[0].Path, "LICENSE");
  EXPECT_EQ((*sorted)[1].Path, "a/c.css");
  EXPECT_EQ((*sorted)[2].Path, "b.js");
  EXPECT_EQ((*sorted)[2].Content, "b");
}

TEST(RuntimeCatalog, ValidPath) {
  // Dots count only as a whole segment: "a/..b" passes, "a/.." does not. The refused relative
  // forms, such as "a//b" and "a/./b", differ from their cleaned spelling.
  const std::pair<std::string_view, bool> cases[] = {
      {"LICENSE", true}, {"scripts/shop/a.mjs", true}, {"..a/b", true},   {"a/..b", true},
      {"", false},       {".", false},                {"..", false},    {"../a", false},
      {"/a", false},     {"a/", false},               {"a//b", false},  {"./a", false},
      {"a/./b", false},  {"a/../b", false},           {"a/..", false},  {"a/.", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(validPath(path), ok) << path;
}

TEST(RuntimeManifest, VersionAndSourceRef) {
  struct Case {
    std::string_view version;
    std::string corvaneVersion;
    std::string sourceRef;
  };
  // Surrounding white space goes before the version is compared with "dev", so " dev " counts as a
  // development build too.
  const Case cases[] = {
      {"8.8.0", "8.8.0", "release-verified/8.8.0"},
      {" \t8.8.0\n", "8.8.0", "release-verified/8.8.0"},
      {"dev", "dev", "development"},
      {" dev ", "dev", "development"},
      {"development", "development", "release-verified/development"},
  };
  for (const auto& c : cases) {
    auto built = BuildRuntimeManifest(c.version);
    ASSERT_TRUE(built.ok()) << built.err().message();
    EXPECT_EQ(built->Manifest.CorvaneVersion, c.corvaneVersion);
    EXPECT_EQ(built->Manifest.SourceRef, c.sourceRef);
    auto json = nlohmann::json::parse(built->JSON);
    EXPECT_EQ(json["corvaneVersion"], c.corvaneVersion);
    EXPECT_EQ(json["sourceRef"], c.sourceRef);
  }
  // The last entry is a no-break space, so trimming has to know Unicode white space and not just
  // the ASCII kind.
  for (std::string_view blank : {"", "  ", "\t\n", "\u00a0"}) {
    EXPECT_EQ(BuildRuntimeManifest(blank).err().message(), "runtime version is required");
  }
}

// Pins the manifest's text form first, then compares each parsed entry with the catalog file at
// the same index.
TEST(RuntimeManifest, JSONDescribesEveryFileInOrder) {
  auto built = BuildRuntimeManifest("8.8.0");
  ASSERT_TRUE(built.ok()) << built.err().message();
  const std::string& text = built->JSON;
  // Compared as text because a parsed object would not show key order or indentation. The expected
  // part stops before the first byte count, which depends on the license text.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"corvaneVersion\": \"8.8.0\",\n"
                               "  \"sourceRef\": \"release-verified/8.8.0\",\n  \"license\": {\n"
                               "    \"expression\": \"ISC\",\n    \"file\": \"LICENSE\"\n  },\n  \"files\": [\n"
                               "    {\n      \"path\": \"LICENSE\",\n      \"bytes\": "))
      << text;
  ASSERT_TRUE(text.ends_with("\n  ]\n}\n")) << text;
  EXPECT_FALSE(text.ends_with("\n\n"));

  auto files = RuntimeCatalogFiles();
  ASSERT_TRUE(files.ok());
  auto json = nlohmann::json::parse(text);
  // Must stop the test on a mismatch, as the loop indexes both lists with the same i.
  ASSERT_EQ(json["files"].size(), files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    const auto& entry = json["files"][i];
    const auto& file = (*files)[i];
    EXPECT_EQ(entry["path"], file.Path);
    EXPECT_EQ(entry["bytes"], file.Content.size()) << file.Path;
    const std::string digest = entry["sha256"];
    EXPECT_EQ(digest, digestBytes(file.Content).value()) << file.Path;
    // A SHA-256 digest is 32 bytes, so 64 hex digits; the next check allows lower case only.
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Path, bytes and sha256 and nothing else: a field added to the file record fails here.
    EXPECT_EQ(entry.size(), 3u);
  }
  EXPECT_EQ(text.find(kRuntimeManifestName), std::string::npos) << "the manifest does not list itself";
}

}  // namespace
}  // namespace corvi::sitepackage
