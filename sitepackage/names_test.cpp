// Names that `unzip` rewrites as it extracts: what validate and the build
// make of them.
#include <gtest/gtest.h>

#include "sitepackage/archive.h"
#include "sitepackage/test_support.h"
#include "sitepackage/zipio.h"

namespace corvi::sitepackage {
namespace {

using testing::invalidText;
using testing::TempDir;

// `unzip` drops control characters from a name and strips a trailing ";N"
// or ";" from its last segment: each refused name would land on another.
// The build's walk drops such a file as it drops any unpackageable path,
// and validate refuses an archive that holds one, even one whose manifest
// declares it.
TEST(RewrittenNames, RefusedByValidateDroppedByBuild) {
  struct Case {
    std::string path;
    bool refused;
  };
  const Case cases[] = {
      {"pages/a\tb.html", true},
      {"pages/Icon\r", true},  // macOS's folder-icon file
      {"pages/a\nb.html", true},
      {"pages/a\x1b[1mb.html", true},
      {"pages/a\x7f.html", true},
      {"pages/dir\x01/b.html", true},
      {"pages/b.html;1", true},
      {"pages/b.html;0042", true},
      {"pages/b.html;", true},
      {"pages/b.html;;1", true},
      {"LICENSE;1", true},
      // Kept by unzip as they are:
      {"pages/b;1/c.html", false},
      {"pages/b.html;1a", false},
      {"pages/b.html; 1", false},
      {"pages/b.html;-1", false},
      {"pages/a\u0085b.html", false},  // a C1 control
  };
  BuildOptions options;
  options.ID = testing::kTestID, options.Publisher = "acme", options.Site = "shop", options.Version = "1.0.0";
  options.License = {"MIT", ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    TempDir dir;
    dir.write("pages/index.html", "<h1>Shop</h1>");
    dir.write(c.path, "checked under this name");
    auto built = Build(dir.path(), options);
    ASSERT_TRUE(built.ok()) << built.err().message();
    EXPECT_EQ(built->Files.count(c.path), c.refused ? 0u : 1u);

    // The same files in an archive whose manifest declares them all.
    FileSet files = built->Files;
    files[c.path] = "checked under this name";
    Manifest m = built->Manifest;
    m.Files.clear();
    for (const auto& [path, bytes] : files) {
      m.Files.push_back({path, static_cast<std::int64_t>(bytes.size()), digestBytes(bytes).value()});
    }
    zipArchiveWriter writer(1);
    writer.addOwned(std::string(kManifestName), encodeManifest(m));
    for (const auto& [path, bytes] : files) writer.add(path, bytes);
    auto archive = writer.finish();
    ASSERT_TRUE(archive.ok()) << archive.err().message();
    auto parsed = Parse(*archive);
    if (c.refused) {
      EXPECT_EQ(parsed.err().message(), invalidText("unsafe file path"));
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.err().message();
      EXPECT_EQ(parsed->Files, files);
    }

    // As the custom licence file, the licence's own message.
    const base::Error licence = validateLicense("LicenseRef-Own", c.path);
    EXPECT_EQ(licence.message(), c.refused ? invalidText("invalid custom license file") : "");
  }
}

}  // namespace
}  // namespace corvi::sitepackage
