#include "sitepackage/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "sitepackage/test_support.h"

namespace corvi::sitepackage {
namespace {

using testing::invalidText;
using testing::tooLargeText;

struct PathCase {
  std::string path;
  std::string_view schema;
  std::string reason;  // empty: accepted
};

TEST(PathRules, Table) {
  const PathCase cases[] = {
      {"pages/index.html", kSchemaV2, ""},
      {"package.json", kSchemaV2, ""},
      {"corvane-site-dependencies.lock.json", kSchemaV2, ""},
      {"LICENSE", kSchemaV2, ""},
      {"license.md", kSchemaV2, ""},
      {"licenſe", kSchemaV2, ""},  // Unicode upper case of "ſ" is "S"
      {"snippets/a/b/c.txt", kSchemaV1, ""},
      {"theme-components/logo.svg", kSchemaV2, ""},
      {"theme-components/logo.svg", kSchemaV3, ""},
      {"theme-components/logo.svg", kSchemaV1, "unsupported source directory"},
      {"theme-components/", kSchemaV2, "unsafe file path"},
      {"theme-components/.x", kSchemaV2, "hidden or unsafe file path"},
      {"", kSchemaV2, "unsafe file path"},
      {"/pages/a", kSchemaV2, "unsafe file path"},
      {"pages\\a", kSchemaV2, "unsafe file path"},
      {"pages//a", kSchemaV2, "unsafe file path"},
      {"pages/a/", kSchemaV2, "unsafe file path"},
      {"./pages/a", kSchemaV2, "unsafe file path"},
      {"pages/./a", kSchemaV2, "unsafe file path"},
      {"pages/../pages/a", kSchemaV2, "unsafe file path"},
      {"pages/\xff.html", kSchemaV2, "unsafe file path"},
      {"../pages/a", kSchemaV2, "hidden or unsafe file path"},
      {"..", kSchemaV2, "hidden or unsafe file path"},
      {".", kSchemaV2, "hidden or unsafe file path"},
      {"pages/.cache/a", kSchemaV2, "hidden or unsafe file path"},
      {".env", kSchemaV2, "hidden or unsafe file path"},
      {"pages/Dist/x", kSchemaV2, "forbidden file path"},
      {"pages/NODE_MODULES/x", kSchemaV2, "forbidden file path"},
      {"tmp/.x", kSchemaV2, "forbidden file path"},  // first failing segment decides
      {"Pages/x", kSchemaV2, "unsupported source directory"},
      {"docs/x", kSchemaV2, "unsupported source directory"},
      {"Package.json", kSchemaV2, "unsupported root file"},
      {"README.md", kSchemaV2, "unsupported root file"},
  };
  for (const auto& c : cases) {
    const base::Error err = validatePackagePath(c.path, c.schema);
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << c.path << " " << c.schema << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), invalidText(c.reason)) << c.path << " " << c.schema;
      EXPECT_TRUE(base::is(err, ErrInvalidPackage)) << c.path;
    }
  }
}

TEST(Patterns, CoordinatesAndVersions) {
  for (const char* ok : {"acme", "a", "a-b", "0x"}) EXPECT_TRUE(ValidateCoordinatePart(ok)) << ok;
  for (std::string bad : {"Acme", "-acme", "acme-", "", "acme\n", "ac me"}) {
    EXPECT_FALSE(ValidateCoordinatePart(bad)) << bad;
  }
  EXPECT_TRUE(ValidateCoordinatePart(std::string(64, 'a')));
  EXPECT_FALSE(ValidateCoordinatePart(std::string(65, 'a')));

  for (const char* ok : {"1.0.0", "0.0.0", "1.0.0-rc.1", "1.0.0+build.5", "10.20.30-a-b.c+d"}) {
    EXPECT_TRUE(ValidateVersion(ok)) << ok;
  }
  for (const char* bad : {"v1.0.0", "01.0.0", "1.0", "1.0.0\n", "1.0.0-", "1.0.0+", " 1.0.0"}) {
    EXPECT_FALSE(ValidateVersion(bad)) << bad;
  }
  EXPECT_TRUE(validateDigest(std::string(64, 'a')));
  EXPECT_FALSE(validateDigest(std::string(64, 'A')));
  EXPECT_FALSE(validateDigest(std::string(63, 'a')));
  EXPECT_TRUE(validateKey("hero-banner"));
  EXPECT_FALSE(validateKey("1hero"));
}

Manifest validManifest() {
  Manifest m;
  m.SchemaVersion = "site-package-v1";
  m.Type = "sitePackage";
  m.ID = testing::kTestID;
  m.Publisher = "acme";
  m.Site = "shop";
  m.Version = "1.2.0";
  m.APIMajor = "v1";
  m.VaruvavavavivContractVersion = 2;
  m.License = {"MIT", ""};
  m.Files = {{"pages/a.html", 3, std::string(64, 'a')}, {"pages/b.html", 4, std::string(64, 'b')}};
  return m;
}

struct ManifestCase {
  std::string name;
  std::function<void(Manifest&)> change;
  std::string reason;  // empty: valid
  bool tooLarge = false;
};

TEST(ManifestValidate, Table) {
  const ManifestCase cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"schema v4", [](Manifest& m) { m.SchemaVersion = "site-package-v4"; }, "unsupported manifest contract"},
      {"type", [](Manifest& m) { m.Type = "site"; }, "unsupported manifest contract"},
      {"nil uuid", [](Manifest& m) { m.ID = "00000000-0000-0000-0000-000000000000"; }, "id must be a UUID"},
      {"upper uuid", [](Manifest& m) { m.ID = "0F8E6A4C-3B2D-4E1F-9A7B-5C6D7E8F9A0B"; }, ""},
      {"urn uuid", [](Manifest& m) { m.ID = "URN:uuid:"; m.ID += testing::kTestID; }, ""},
      {"bad uuid", [](Manifest& m) { m.ID = "not-a-uuid"; }, "id must be a UUID"},
      {"publisher", [](Manifest& m) { m.Publisher = "Acme"; }, "publisher and site must be lowercase coordinates"},
      {"site", [](Manifest& m) { m.Site = " shop"; }, "publisher and site must be lowercase coordinates"},
      {"version", [](Manifest& m) { m.Version = "v1.0.0"; }, "version must be semantic versioning"},
      {"apiMajor", [](Manifest& m) { m.APIMajor = "v2"; }, "unsupported apiMajor"},
      {"contract", [](Manifest& m) { m.VaruvavavavivContractVersion = 3; },
       "unsupported varuvavavavivContractVersion"},
      {"license OR", [](Manifest& m) { m.License = {"MIT OR Apache-2.0", ""}; }, "invalid license expression"},
      {"license blank", [](Manifest& m) { m.License = {"  ", ""}; }, "invalid license expression"},
      {"license padded", [](Manifest& m) { m.License = {" MIT ", ""}; }, ""},
      {"licenseref no file", [](Manifest& m) { m.License = {"LicenseRef-Custom", " "}; },
       "custom license requires a file"},
      {"licenseref bad file", [](Manifest& m) { m.License = {"LicenseRef-Custom", "docs/x"}; },
       "invalid custom license file"},
      {"licenseref missing file", [](Manifest& m) { m.License = {"LicenseRef-Custom", "LICENSE.txt"}; },
       "custom license file is missing"},
      {"licenseref present file",
       [](Manifest& m) {
         m.License = {"LicenseRef-Custom", "LICENSE.txt"};
         m.Files.insert(m.Files.begin(), {"LICENSE.txt", 1, std::string(64, 'c')});
       },
       ""},
      {"file with MIT", [](Manifest& m) { m.License = {"MIT", "LICENSE"}; }, "license file is only valid for LicenseRef"},
      {"no files", [](Manifest& m) { m.Files.clear(); }, "files must not be empty"},
      {"too many files",
       [](Manifest& m) { m.Files.assign(5001, {"pages/a.html", 0, std::string(64, 'a')}); }, "too many files", true},
      {"caps unsorted", [](Manifest& m) { m.RequiredCapabilities = {"b", "a"}; },
       "requiredCapabilities must be sorted and unique"},
      {"caps duplicate", [](Manifest& m) { m.RequiredCapabilities = {"a", "a"}; },
       "requiredCapabilities must be sorted and unique"},
      {"cap blank inside", [](Manifest& m) { m.RequiredCapabilities = {"a b"}; }, "invalid required capability"},
      {"cap empty", [](Manifest& m) { m.RequiredCapabilities = {""}; }, "invalid required capability"},
      {"v1 with v2 cap", [](Manifest& m) { m.RequiredCapabilities = {"sitepackage.components.v2"}; }, ""},
      {"v2 without cap", [](Manifest& m) { m.SchemaVersion = "site-package-v2"; },
       "V2 requires component installation capability"},
      {"v3 without cap",
       [](Manifest& m) {
         m.SchemaVersion = "site-package-v3";
         m.RequiredCapabilities = {"sitepackage.components.v2"};
       },
       "V3 requires theme component capability"},
      {"files unsorted", [](Manifest& m) { std::swap(m.Files[0], m.Files[1]); }, "files must be sorted and unique"},
      {"files duplicate", [](Manifest& m) { m.Files[1].Path = m.Files[0].Path; }, "files must be sorted and unique"},
      {"bad path", [](Manifest& m) { m.Files[1].Path = "pages/z/.x"; }, "hidden or unsafe file path"},
      {"case collision",
       [](Manifest& m) {
         m.Files[0].Path = "pages/A.html";
         m.Files[1].Path = "pages/a.html";
       },
       "case-colliding file paths"},
      {"case collision apart",
       [](Manifest& m) {
         m.Files = {{"pages/A.html", 0, std::string(64, 'a')},
                    {"pages/B.html", 0, std::string(64, 'a')},
                    {"pages/a.html", 0, std::string(64, 'a')}};
       },
       "case-colliding file paths"},
      {"max size", [](Manifest& m) { m.Files[0].Size = 10'485'760; }, ""},
      {"size over", [](Manifest& m) { m.Files[0].Size = 10'485'761; }, "invalid file size", true},
      {"size negative", [](Manifest& m) { m.Files[0].Size = -1; }, "invalid file size", true},
      {"digest upper", [](Manifest& m) { m.Files[0].SHA256 = std::string(64, 'A'); }, "invalid file digest"},
      {"unpacked total",
       [](Manifest& m) {
         m.Files.clear();
         for (int i = 0; i < 11; ++i) {
           m.Files.push_back({"pages/f" + std::to_string(10 + i), 10'000'000, std::string(64, 'a')});
         }
       },
       "unpacked content exceeds limit", true},
  };
  for (const auto& c : cases) {
    Manifest m = validManifest();
    c.change(m);
    const base::Error err = m.Validate();
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      continue;
    }
    const auto want = c.tooLarge ? tooLargeText(c.reason) : invalidText(c.reason);
    EXPECT_EQ(err.message(), want) << c.name;
    EXPECT_TRUE(base::is(err, c.tooLarge ? ErrPackageTooLarge : ErrInvalidPackage)) << c.name;
    EXPECT_FALSE(base::is(err, c.tooLarge ? ErrInvalidPackage : ErrPackageTooLarge)) << c.name;
  }
}

TEST(Manifest, Coordinate) {
  Manifest m;
  m.Publisher = " acme\u00a0";
  m.Site = "\tshop ";
  EXPECT_EQ(m.Coordinate(), "acme/shop");
}

TEST(ManifestJSON, EncodesInOrderWithEscapes) {
  Manifest m = validManifest();
  m.Files.resize(1);
  m.Files[0].Path = "pages/a<b>&.html";
  const std::string text = encodeManifest(m);
  EXPECT_EQ(text,
            "{\n"
            "  \"schemaVersion\": \"site-package-v1\",\n"
            "  \"type\": \"sitePackage\",\n"
            "  \"id\": \"0f8e6a4c-3b2d-4e1f-9a7b-5c6d7e8f9a0b\",\n"
            "  \"publisher\": \"acme\",\n"
            "  \"site\": \"shop\",\n"
            "  \"version\": \"1.2.0\",\n"
            "  \"apiMajor\": \"v1\",\n"
            "  \"varuvavavavivContractVersion\": 2,\n"
            "  \"license\": {\n"
            "    \"expression\": \"MIT\"\n"
            "  },\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"pages/a\\u003cb\\u003e\\u0026.html\",\n"
            "      \"size\": 3,\n"
            "      \"sha256\": \"" +
                std::string(64, 'a') +
                "\"\n"
                "    }\n"
                "  ]\n"
                "}\n");
  auto back = decodeManifest(text);
  ASSERT_TRUE(back.ok()) << back.err().message();
  EXPECT_EQ(*back, m);
}

TEST(ManifestJSON, DecodeRefusals) {
  const std::string good = encodeManifest(validManifest());
  const std::string body = good.substr(0, good.size() - 2);  // without "}\n"
  struct Case {
    std::string text;
    std::string reason;  // empty: decodes
  };
  const Case cases[] = {
      {good + " \t\r\n", ""},
      {good + "{}", "trailing manifest data"},
      {good + "x", "trailing manifest data"},
      {body + ",\"extra\":1}", "manifest is invalid"},
      {body + ",\"SCHEMAVERSION\":\"site-package-v1\"}", ""},  // keys match without regard to case
      {body + ",\"license\":{\"expression\":\"MIT\",\"url\":\"x\"}}", "manifest is invalid"},
      {body + ",\"files\":[{\"path\":\"pages/a\",\"size\":1,\"sha256\":\"\",\"mode\":1}]}", "manifest is invalid"},
      {body + ",\"varuvavavavivContractVersion\":2.5}", "manifest is invalid"},
      {body + ",\"files\":\"x\"}", "manifest is invalid"},
      {"[]", "manifest is invalid"},
      {"", "manifest is invalid"},
      {good.substr(0, good.size() / 2), "manifest is invalid"},
  };
  for (const auto& c : cases) {
    auto got = decodeManifest(c.text);
    if (c.reason.empty()) {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.err().message();
    } else {
      EXPECT_EQ(got.err().message(), invalidText(c.reason)) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvi::sitepackage
