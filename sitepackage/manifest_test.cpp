/*
 * Checks the manifest rules from outside: path and pattern tables, the whole manifest check, the
 * JSON form, and the key under which colliding names meet. The table tests compare complete error
 * texts, so they pin down which rule answers first as well as whether the input is refused. The
 * manifest cases each start from one valid manifest and change it, then look at the error's text
 * and its kind. The collision tests work out the expected relations with utf8proc alone, so that a
 * mistake in the key cannot hide in its own test.
 */
#include "sitepackage/manifest.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <functional>

#include "base/path.h"
#include "sitepackage/test_support.h"

namespace corvi::sitepackage {
namespace {

using testing::invalidText;
using testing::tooLargeText;

// The reason is the bare text of the broken rule; the loop passes it through invalidText before
// comparing.
struct PathCase {
  std::string path;
  std::string_view schema;
  std::string reason;  // empty: accepted
};

TEST(PathRules, Table) {
  // Several rows fix the order of the rules. "pages/../pages/a" is unsafe because cleaning
  // shortens it, while "../pages/a" survives cleaning unchanged and is refused only for its dotted
  // segment. "theme-components/" is checked under V2 as "public/", whose final slash makes it
  // unsafe.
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
      {"pages/D\u0130ST/x", kSchemaV2, "forbidden file path"},  // Unicode lower case of "İ" is "i"
  };
  for (const auto& c : cases) {
    const base::Error err = validatePackagePath(c.path, c.schema);
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << c.path << " " << c.schema << ": " << err.message();
    } else {
      // The text tells which rule answered, and the next check tells the kind that callers can
      // test for; a changed wording fails the first alone.
      EXPECT_EQ(err.message(), invalidText(c.reason)) << c.path << " " << c.schema;
      EXPECT_TRUE(base::is(err, ErrInvalidPackage)) << c.path;
    }
  }
}

// A path is unsafe where Go's path.Clean would change it: every path of
// up to six bytes from "a", "." and "/".
TEST(PathRules, UnsafeExactlyWhereCleaningChangesThePath) {
  // The empty path is the seed from which all longer ones grow; with six rounds the list holds 1 +
  // 3 + 9 + 27 + 81 + 243 + 729 = 1093 paths.
  std::vector<std::string> paths{""};
  for (std::size_t from = 0, length = 0; length < 6; ++length) {
    // The entries from `from` up to `to` are the paths of the current length. The end must be
    // taken before the inner loop, since that loop appends to the same vector and would otherwise
    // go on to extend its own additions.
    const std::size_t to = paths.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const char c : {'a', '.', '/'}) paths.push_back(paths[i] + c);
    }
    // What was just appended, one byte longer, becomes the range to extend in the next round.
    from = to;
  }
  for (const std::string& path : paths) {
    // A leading slash needs its own test, because cleaning leaves "/a" as it is and the comparison
    // alone would take it for a fitting path.
    const bool unsafe = path.empty() || path.front() == '/' || base::cleanPath(path) != path;
    // Both sides are truth values, so the test fails in either direction. A path refused for
    // another reason, such as "..", which cleaning does not change, has a different text and must
    // count as not unsafe.
    EXPECT_EQ(ValidateSourcePath(path).message() == invalidText("unsafe file path"), unsafe) << path;
  }
}

TEST(Patterns, CoordinatesAndVersions) {
  for (const char* ok : {"acme", "a", "a-b", "0x"}) EXPECT_TRUE(ValidateCoordinatePart(ok)) << ok;
  // "acme\n" guards against a pattern whose end also matches just before a final line feed; the
  // version table below repeats the trick with "1.0.0\n".
  for (std::string bad : {"Acme", "-acme", "acme-", "", "acme\n", "ac me"}) {
    EXPECT_FALSE(ValidateCoordinatePart(bad)) << bad;
  }
  // The longest accepted part has 64 characters; this pair holds the limit from both sides.
  EXPECT_TRUE(ValidateCoordinatePart(std::string(64, 'a')));
  EXPECT_FALSE(ValidateCoordinatePart(std::string(65, 'a')));

  for (const char* ok : {"1.0.0", "0.0.0", "1.0.0-rc.1", "1.0.0+build.5", "10.20.30-a-b.c+d"}) {
    EXPECT_TRUE(ValidateVersion(ok)) << ok;
  }
  // Each entry is one step away from a valid version: a "v" in front, a leading zero, a missing
  // number, a stray line feed or blank, or a "-" or "+" with nothing after it.
  for (const char* bad : {"v1.0.0", "01.0.0", "1.0", "1.0.0\n", "1.0.0-", "1.0.0+", " 1.0.0"}) {
    EXPECT_FALSE(ValidateVersion(bad)) << bad;
  }
  EXPECT_TRUE(validateDigest(std::string(64, 'a')));
  // Upper-case hexadecimal is refused, so a digest has one spelling and can be compared as plain
  // text.
  EXPECT_FALSE(validateDigest(std::string(64, 'A')));
  EXPECT_FALSE(validateDigest(std::string(63, 'a')));
  EXPECT_TRUE(validateKey("hero-banner"));
  // A key may not begin with a digit, whereas a coordinate part may, as "0x" above shows.
  EXPECT_FALSE(validateKey("1hero"));
}

// The baseline must itself pass Validate, or cases would fail for a reason they do not name. It
// has two files so that cases can swap, duplicate or collide entries 0 and 1, and uses V1, which
// asks for no capability.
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
  // The paths stand in ascending order because Validate demands it; the digests only need the
  // right shape, as no file content is read here.
  m.Files = {{"pages/a.html", 3, std::string(64, 'a')}, {"pages/b.html", 4, std::string(64, 'b')}};
  return m;
}

// A case edits the valid manifest in place. The flag tooLarge selects both the expected text and
// the expected error kind, which is how a size or count limit is told from a malformed manifest.
struct ManifestCase {
  std::string name;
  std::function<void(Manifest&)> change;
  std::string reason;  // empty: valid
  bool tooLarge = false;
};

TEST(ManifestValidate, Table) {
  // Where a change breaks more than one rule, the expected text fixes which is checked first: 5001
  // copies of one path are also not unique, yet the count must answer. A negative size is reported
  // with the same text and kind as one that is too big.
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
         // A custom licence file has to be listed among the files as well as named; the case
         // before this one leaves the entry out and is refused.
         m.License = {"LicenseRef-Custom", "LICENSE.txt"};
         // The entry goes to the front because "L" sorts before "p"; at the end it would break the
         // order of the files instead.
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
         // The V2 capability is present on purpose: it does not satisfy V3, which wants its own.
         m.SchemaVersion = "site-package-v3";
         m.RequiredCapabilities = {"sitepackage.components.v2"};
       },
       "V3 requires theme component capability"},
      {"files unsorted", [](Manifest& m) { std::swap(m.Files[0], m.Files[1]); }, "files must be sorted and unique"},
      {"files duplicate", [](Manifest& m) { m.Files[1].Path = m.Files[0].Path; }, "files must be sorted and unique"},
      {"bad path", [](Manifest& m) { m.Files[1].Path = "pages/z/.x"; }, "hidden or unsafe file path"},
      {"case collision",
       [](Manifest& m) {
         // "A" is a smaller byte than "a", so the two paths are sorted and distinct, and only the
         // collision rule is left to refuse them.
         m.Files[0].Path = "pages/A.html";
         m.Files[1].Path = "pages/a.html";
       },
       "case-colliding file paths"},
      {"case collision apart",
       [](Manifest& m) {
         // "pages/B.html" sorts between the colliding pair, so a check that compared only
         // neighbouring entries would miss it.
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
         // Eleven files of 10,000,000 bytes make 110,000,000 in total, while each stays below the
         // limit of 10,485,760 for one file, so only the sum can be at fault.
         for (int i = 0; i < 11; ++i) {
           // Numbering from 10 to 20 keeps every name at two digits and the list in byte order;
           // counting from 0 would put "f10" after "f9", although it sorts before "f2".
           m.Files.push_back({"pages/f" + std::to_string(10 + i), 10'000'000, std::string(64, 'a')});
         }
       },
       "unpacked content exceeds limit", true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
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
    // The error must match its own kind and not the other, so a caller that branches on the kind
    // takes exactly one way.
    EXPECT_FALSE(base::is(err, c.tooLarge ? ErrInvalidPackage : ErrPackageTooLarge)) << c.name;
  }
}

TEST(Manifest, Coordinate) {
  Manifest m;
  // U+00A0 is a no-break space outside ASCII, so this also requires trimming by Unicode white
  // space; the tab and the blank of the site cover the ordinary ones.
  m.Publisher = " acme\u00a0";
  m.Site = "\tshop ";
  EXPECT_EQ(m.Coordinate(), "acme/shop");
}

TEST(ManifestJSON, EncodesInOrderWithEscapes) {
  Manifest m = validManifest();
  m.Files.resize(1);
  m.Files[0].Path = "pages/a<b>&.html";
  const std::string text = encodeManifest(m);
  // The text is compared byte for byte, which fixes the member order, the indent and the final
  // line feed. Neither "requiredCapabilities" nor the licence's "file" appears, because both are
  // empty.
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
  // Equality covers the omitted members too: they come back empty, and the escaped path returns
  // with its original characters.
  EXPECT_EQ(*back, m);
}

TEST(ManifestJSON, DecodeRefusals) {
  const std::string good = encodeManifest(validManifest());
  // With the closing brace gone, a case can append more members, even a repeated one, and close
  // the object itself.
  const std::string body = good.substr(0, good.size() - 2);  // without "}\n"
  struct Case {
    std::string text;
    std::string reason;  // empty: decodes
  };
  // The two rows with a doubled licence differ only in order. The strict first pass refuses "url"
  // in both, then the tree pass keeps the last licence: with {"expression":"MIT"} last nothing
  // unknown remains and the manifest decodes, with {"url":"x"} last it is refused.
  const Case cases[] = {
      {good + " \t\r\n", ""},
      {good + "{}", "trailing manifest data"},
      {good + "x", "trailing manifest data"},
      {body + ",\"extra\":1}", "manifest is invalid"},
      {body + ",\"SCHEMAVERSION\":\"site-package-v1\"}", ""},  // keys match without regard to case
      {body + ",\"license\":{\"expression\":\"MIT\",\"url\":\"x\"}}", "manifest is invalid"},
      // A repeated key replaces the earlier value, unknown members and all.
      {body + ",\"license\":{\"url\":\"x\"},\"license\":{\"expression\":\"MIT\"}}", ""},
      {body + ",\"license\":{\"expression\":\"MIT\"},\"license\":{\"url\":\"x\"}}", "manifest is invalid"},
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

// ---- Names that collide ----

// The relations of colliding names, computed here with utf8proc alone, not
// with the key: lower-casing as written, and NFC followed by simple case
// folding, simple upper-casing or simple lower-casing, code point by code
// point.
std::string utf8Of(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    // Four bytes are the longest UTF-8 form of a code point; the encoder returns how many it
    // wrote, and just those are appended.
    utf8proc_uint8_t buf[4];
    out.append(reinterpret_cast<const char*>(buf),
               static_cast<std::size_t>(utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf)));
  }
  return out;
}

// True when the canonical decomposition differs from the code point itself: é gives two code
// points, while the Kelvin sign gives a single but different one, K. That second case is why the
// count alone does not decide.
bool hasDecomposition(char32_t c) {
  utf8proc_int32_t seq[4];
  int boundclass = 0;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  return utf8proc_decompose_char(cp, seq, 4, UTF8PROC_DECOMPOSE, &boundclass) != 1 || seq[0] != cp;
}

std::u32string nfcOf(const std::u32string& s) {
  const std::string in = utf8Of(s);
  // utf8proc_NFC reads up to a zero byte and returns a new zero-terminated buffer, so a name
  // holding U+0000 would be cut short there.
  utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
  std::u32string out;
  for (const utf8proc_uint8_t* at = composed; *at != 0;) {
    utf8proc_int32_t c = 0;
    at += utf8proc_iterate(at, -1, &c);
    out.push_back(static_cast<char32_t>(c));
  }
  // The buffer was allocated by utf8proc with malloc and belongs to the caller.
  std::free(composed);
  return out;
}

// The C and S lines of Unicode's case folding. utf8proc folds fully (C and
// F lines): where that gives more than one code point, the simple folding
// is the S line, or the code point itself (ß stays ß, ﬁ stays ﬁ).
char32_t simpleFold(char32_t c) {
  utf8proc_int32_t seq[4];
  int boundclass = 0;
  // A result of one code point is the same in full and simple folding; the lines after this handle
  // the longer ones.
  if (utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), seq, 4, UTF8PROC_CASEFOLD, &boundclass) == 1) {
    return static_cast<char32_t>(seq[0]);
  }
  if (c == 0x1E9E) return 0xDF;  // ẞ
  // These Greek capitals with iota fold fully to a vowel plus iota. Their simple folding is the
  // small letter eight places lower, U+1F88 to U+1F80 for one.
  if ((c >= 0x1F88 && c <= 0x1F8F) || (c >= 0x1F98 && c <= 0x1F9F) || (c >= 0x1FA8 && c <= 0x1FAF)) return c - 8;
  // The same kind of letter, but with its small form nine places lower: U+1FBC goes to U+1FB3.
  if (c == 0x1FBC || c == 0x1FCC || c == 0x1FFC) return c - 9;
  return c;
}
// İ goes to a plain i, without U+0307, and this is what lets İ and i meet under both lower-casing
// relations.
char32_t simpleLower(char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); }
// utf8proc upper-cases ß to ẞ; ß has no simple upper case.
char32_t simpleUpper(char32_t c) {
  return c == 0xDF ? c : static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

// Two names are related when their images are equal. The map takes one code point to one code
// point, so after the optional NFC step the length no longer changes. Under folding, E + U+0301
// first becomes É and then é, the image of é itself.
struct Relation {
  const char* name;
  bool nfcFirst;
  char32_t (*map)(char32_t);
  std::u32string image(std::u32string s) const {
    if (nfcFirst) s = nfcOf(s);
    for (char32_t& c : s) c = map(c);
    return s;
  }
};
// Skipping NFC makes a real difference: I + U+0307 becomes i + U+0307 here, while with NFC first
// it composes to İ and lower-cases to i.
const Relation kLowerAsWritten{"lower-casing as written", false, simpleLower};
const Relation kFold{"NFC, simple case folding", true, simpleFold};
const Relation kUpper{"NFC, simple upper-casing", true, simpleUpper};
const Relation kLower{"NFC, simple lower-casing", true, simpleLower};

// Each code point and its image under each relation, as one-character
// names, share a key.
TEST(PathCollisionKey, EveryCodePointBesideItsImages) {
  for (const Relation& r : {kLowerAsWritten, kFold, kUpper, kLower}) {
    std::size_t rows = 0;
    std::vector<std::string> apart;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      // Surrogates are not characters and have no UTF-8 form, so they cannot make a name.
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      // Most code points are their own NFC and map to themselves: no
      // strings for those (the loop runs unoptimised).
      const bool decomposes = r.nfcFirst && hasDecomposition(c);
      // A code point that decomposes has to go through the full image below, so its plain mapping
      // is not used; c merely fills the place.
      const char32_t mapped = decomposes ? c : r.map(c);
      if (!decomposes && mapped == c) continue;
      const std::u32string name(1, c);
      const std::u32string image = decomposes ? r.image(name) : std::u32string(1, mapped);
      // A code point may decompose and still come back unchanged, as é does under folding; it
      // would be compared with itself and prove nothing.
      if (image == name) continue;
      ++rows;
      // The list stops at 20 entries to keep a failure readable, since a broken key could separate
      // over a thousand pairs.
      if (pathCollisionKey(utf8Of(name)) != pathCollisionKey(utf8Of(image)) && apart.size() < 20) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
        apart.emplace_back(hex);
      }
    }
    EXPECT_GT(rows, 1000u) << r.name;  // the relation was computed at all
    // Comparing with an empty list makes a failure print the code points concerned.
    EXPECT_EQ(apart, std::vector<std::string>{}) << r.name;
  }
}

TEST(PathCollisionKey, Names) {
  struct Case {
    std::u32string a, b;
    bool collide;
    // Left null for pairs joined only through a third name and for pairs that must stay apart.
    const Relation* joins = nullptr;  // the relation that holds between them, if one does
  };
  const Case cases[] = {
      {U"pages/I\u0307.html", U"pages/i\u0307.html", true, &kLowerAsWritten},
      {U"pages/\u0130.html", U"pages/i.html", true, &kLowerAsWritten},  // İ
      {U"pages/\u0130.html", U"pages/I.html", true, &kLower},
      {U"pages/\u0131.html", U"pages/i.html", true, &kUpper},  // ı
      {U"pages/\u0130\u0323.html", U"pages/i\u0323.html", true, &kLowerAsWritten},
      {U"pages/\u00e9.html", U"pages/E\u0301.html", true, &kFold},  // é, composed or not
      {U"pages/\u03c2.html", U"pages/\u03a3.html", true, &kFold},   // ς, Σ
      {U"pages/\u01c5.html", U"pages/\u01c4.html", true, &kUpper},  // ǅ, Ǆ
      {U"pages/K.html", U"pages/\u212a.html", true, &kLowerAsWritten},  // Kelvin sign
      // Joined only through a third name, by one key:
      {U"pages/\u0130.html", U"pages/\u0131.html", true},  // İ, ı: through I
      {U"pages/i\u0307.html", U"pages/i.html", true},     // through I + U+0307 and İ
      {U"pages/\u1fb3.html", U"pages/\u03b1\u03b9.html", true},  // ᾳ, αι: the subscript is an iota
      {U"pages/\u00df.html", U"pages/SS.html", false},  // ß
      {U"pages/\u00df.html", U"pages/ss.html", false},
      {U"pages/\ufb01.html", U"pages/fi.html", false},  // ﬁ
      {U"pages/\u00e9.html", U"pages/e.html", false},
      {U"pages/\u017c.html", U"pages/z.html", false},  // ż
      {U"pages/\u00ed.html", U"pages/i.html", false},  // í
      {U"pages/i.html", U"pages/j.html", false},
  };
  for (const auto& c : cases) {
    const std::string a = utf8Of(c.a), b = utf8Of(c.b);
    if (c.joins != nullptr) {
      // This tests the table rather than the key: the named relation must really hold between the
      // two names, or the row would demand a collision for the wrong reason.
      EXPECT_EQ(c.joins->image(c.a), c.joins->image(c.b)) << a << " " << b << ": not related by " << c.joins->name;
    }
    // Comparing two truth values makes a missed collision and a false one fail alike.
    EXPECT_EQ(pathCollisionKey(a) == pathCollisionKey(b), c.collide) << a << " " << b;
  }
}

}  // namespace
}  // namespace corvi::sitepackage
