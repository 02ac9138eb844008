/*
 * Tests the catalog reader, the component and profile checks, the size limits, the footer
 * presentation and the list of source files. Most checks start from one valid catalog and its
 * matching sources: a case edits fresh copies of both, and runCases writes the catalog into the
 * file set and passes it to componentsFromFiles. The expected text is compared in full, so a case
 * has to break one rule while satisfying those checked before it. The limit tests use made-up size
 * functions in place of files, so large sizes cost no memory.
 */
#include "sitepackage/catalog.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "base/text.h"
#include "sitepackage/test_support.h"

namespace corvi::sitepackage {
namespace {

using base::json::Value;
using testing::invalidText;
using testing::tooLargeText;

// Typed as a 64-bit integer so that products such as 10 * MiB match what a sizeFunc returns.
constexpr std::int64_t MiB = 1'048'576;

// One valid component of every kind (keys named after the kinds, which
// happen to sort) and a small profile graph.
const char* const kCatalog = R"({
  "components": [
    {"key": "asset", "kind": "asset", "label": "Hero image", "targetSlot": "web",
     "asset": {"status": "active", "file": "theme-components/hero.png", "role": "hero",
               "appearance": "light", "target": "web"}},
    {"key": "document", "kind": "document", "label": "Invoice",
     "document": {"isActive": true, "documentType": "invoice", "locale": "de",
                  "htmlFile": "theme-components/invoice.html"}},
    {"key": "font", "kind": "font", "label": "Body font", "targetSlot": "mail",
     "font": {"status": "active", "family": "Inter", "file": "theme-components/inter.woff2"}},
    {"key": "footer", "kind": "footer", "label": "Footer",
     "footer": {"templates": [{"target": "document", "locale": "",
                               "htmlFile": "theme-components/footer.html"}]}},
    {"key": "logo", "kind": "logo", "label": "Logo", "targetSlot": "web",
     "logo": {"file": "theme-components/logo.svg", "usageType": "header", "status": "draft"}},
    {"key": "mail", "kind": "mail", "label": "Order mail",
     "mail": {"isActive": true, "namespace": "shop", "templateId": "order", "locale": "de",
              "subject": "Order", "htmlFile": "theme-components/order.html",
              "textFile": "theme-components/order.txt",
              "attachments": [{"file": "theme-components/terms.pdf", "filename": "terms.pdf",
                               "contentType": "application/pdf"}]}},
    {"key": "snippet", "kind": "snippet", "label": "Hero",
     "snippet": {"isActive": true, "resourceType": "page", "name": "hero", "schemaVersion": 1,
                 "htmlFile": "theme-components/hero.html"}},
    {"key": "theme", "kind": "theme", "label": "Theme", "targetSlot": "mail",
     "theme": {"status": "active", "name": "Light", "colorPrimary": "#000", "colorAccent": "#111",
               "colorText": "#222", "colorBackground": "#fff"}}
  ],
  "profileSlots": [{"key": "invoice", "kind": "document", "label": "Invoice"},
                   {"key": "mail", "kind": "notification", "label": "Mail"}],
  "bindings": [{"key": "invoice-footer", "profileSlot": "invoice", "field": "footer", "component": "footer"},
               {"key": "mail-font", "profileSlot": "mail", "field": "font", "component": "font"}]
})";

// Holds every path that kCatalog names, so removing one entry is enough to provoke a missing
// source. The catalog file itself is left out because runCases adds it.
const FileSet kSources{
    {"theme-components/hero.png", "png"},
    {"theme-components/invoice.html", "<h1>Invoice</h1>"},
    {"theme-components/inter.woff2", "woff"},
    {"theme-components/footer.html", "<p>{{field \"Brand.Label\"}}</p>"},
    {"theme-components/logo.svg", "<svg/>"},
    {"theme-components/order.html", "<p>Thanks</p>"},
    {"theme-components/order.txt", "Thanks"},
    {"theme-components/terms.pdf", "%PDF"},
    {"theme-components/hero.html", "<section>hero</section>"},
};

Value parseJSON(std::string_view text) {
  auto v = base::json::parse(text);
  // Records the failure without stopping; the null value returned below lets the caller carry on.
  EXPECT_TRUE(v.ok()) << v.err().message();
  return v.ok() ? *v : Value();
}

// Returns a reference into the catalog so that cases can edit in place. It must not be used after
// the list has been replaced or components were added or removed.
Value& component(Value& catalog, std::string_view key) {
  Value& list = catalog.is_array() ? catalog : catalog["components"];
  for (Value& c : list) {
    if (c["key"] == key) return c;
  }
  // A misspelled key in a case shows up as a test failure here. The first component is returned
  // only because a reference has to refer to something, so the list must not be empty.
  ADD_FAILURE() << "no component " << key;
  return list[0];
}

void erase(Value& catalog, std::string_view key) {
  Value& list = catalog.is_array() ? catalog : catalog["components"];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)["key"] == key) {
      // Erasing invalidates the iterator, so the loop has to end here. A key that is not found
      // leaves the list as it was.
      list.erase(it);
      return;
    }
  }
}

// The array form: the components a V2 catalog may hold.
void toV2(Value& catalog) {
  // A copy, because the list lives inside the catalog that the next line overwrites.
  Value list = catalog["components"];
  // Replacing the whole object also drops the profile slots and bindings, which the array form
  // cannot hold.
  catalog = list;
  // Both kinds require V3. Six components stay, in order: asset, document, font, mail, snippet,
  // theme.
  erase(catalog, "footer");
  erase(catalog, "logo");
}

// One edit of the valid catalog and the outcome expected from it.
struct CatalogCase {
  std::string name;
  // May change the catalog, the sources or both; both are private to the case.
  std::function<void(Value& catalog, FileSet& files)> change;
  std::string message;  // empty: accepted
  // Cases that leave this out run as V3, which expects the object form.
  std::string schema = "site-package-v3";
};

void runCases(const std::vector<CatalogCase>& cases) {
  for (const auto& c : cases) {
    // Parsed anew for each case so that no edit leaks into the next one.
    Value catalog = parseJSON(kCatalog);
    FileSet files = kSources;
    c.change(catalog, files);
    // Written after the edit so that the file holds the changed catalog. Whatever a case stored
    // under this path would be overwritten.
    files["theme-components/components.json"] = catalog.dump();
    auto got = componentsFromFiles(c.schema, files);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.err().message();
    } else {
      EXPECT_EQ(got.err().message(), c.message) << c.name;
      // The message alone would not show that callers can recognize the error by its category.
      EXPECT_TRUE(base::is(got.err(), ErrInvalidPackage)) << c.name;
    }
  }
}

// Covers the shape of the JSON only. Rules on keys, labels and definitions belong to the
// componentsFromFiles tests.
TEST(ReadCatalog, FormsAndStrictness) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
    // Read for accepted texts only, like the component count; failing cases leave both at their
    // defaults.
    bool v3 = false;
    std::size_t components = 0;
  };
  // Has no theme definition, which the reader accepts and the component checks would refuse.
  const std::string one = R"({"key":"t","kind":"theme","label":"T"})";
  // Member names match whatever their case, as "KIND" shows, but "keys" is unknown and fails. The
  // schema version 9223372036854775808 is one more than a signed 64-bit integer can hold. The last
  // three texts begin with a complete value, so the rest is reported as trailing data instead of
  // an invalid catalog.
  const Case cases[] = {
      {"  \n[" + one + "]", "", false, 1},
      {"{\"components\":[" + one + "]}\n\t ", "", true, 1},
      {"null", "", false, 0},
      {"{}", "", true, 0},
      {R"([{"Key":"t","KIND":"theme"}])", "", false, 1},
      {"", invalidText("invalid component catalog")},
      {"  \n", invalidText("invalid component catalog")},
      {"{\"components\":", invalidText("invalid component catalog")},
      {R"([{"keys":"t"}])", invalidText("invalid component catalog")},
      {R"({"components":[],"signature":"x"})", invalidText("invalid component catalog")},
      {R"([{"key":"t","theme":{"name":"x","shade":1}}])", invalidText("invalid component catalog")},
      {R"([{"key":"m","mail":{"attachments":[{"file":"x","inline":true}]}}])",
       invalidText("invalid component catalog")},
      {R"({"components":[],"bindings":[{"slot":"x"}]})", invalidText("invalid component catalog")},
      {R"([{"key":5}])", invalidText("invalid component catalog")},
      {R"([{"snippet":{"schemaVersion":1.5}}])", invalidText("invalid component catalog")},
      {R"([{"snippet":{"schemaVersion":9223372036854775808}}])", invalidText("invalid component catalog")},
      {R"({"components":{}})", invalidText("invalid component catalog")},
      {"\"text\"", invalidText("invalid component catalog")},
      {"[] []", invalidText("trailing component catalog data")},
      {"[" + one + "]]", invalidText("trailing component catalog data")},
      {"{}x", invalidText("trailing component catalog data")},
  };
  for (const auto& c : cases) {
    auto got = ReadCatalog(c.text);
    if (!c.message.empty()) {
      EXPECT_EQ(got.err().message(), c.message) << c.text;
      continue;
    }
    // Stops the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.err().message();
    EXPECT_EQ(got->V3, c.v3) << c.text;
    EXPECT_EQ(got->Catalog.Components.size(), c.components) << c.text;
  }
}

TEST(ComponentsFromFiles, Components) {
  // Several rules share one message, so the name of a case tells which rule it is aimed at.
  const std::string count = invalidText("component count must be between 1 and 500");
  const std::string keys = invalidText("components require sorted unique keys and labels");
  const std::string definitions = invalidText("component must contain exactly one definition");
  const std::string incomplete = invalidText("unsupported or incomplete component definition");
  const std::string sourcePath = invalidText("invalid component source path");
  // Limits are tested in pairs where possible: a label of 120 bytes passes and one of 121 fails. A
  // case with an empty message proves that a rule does not reach too far.
  runCases({
      {"valid", [](Value&, FileSet&) {}, ""},
      {"no components", [](Value& c, FileSet&) { c["components"] = Value::array(); }, count},
      {"501 components",
       [](Value& c, FileSet&) {
         // Copied before the list is emptied, since a reference would be left dangling.
         Value theme = component(c, "theme");
         c["components"] = Value::array();
         // One more than the 500 components allowed.
         for (int i = 0; i < 501; ++i) {
           // Starting at 1000 gives every number four digits, so t1000 to t1500 sort as text the
           // way they do as numbers and the key rule is not broken.
           theme["key"] = "t" + std::to_string(1000 + i);
           c["components"].push_back(theme);
         }
       },
       count},
      {"duplicate key", [](Value& c, FileSet&) { component(c, "font")["key"] = "document"; }, keys},
      {"unsorted keys", [](Value& c, FileSet&) { std::swap(c["components"][0], c["components"][1]); }, keys},
      {"capital in key", [](Value& c, FileSet&) { component(c, "theme")["key"] = "tHeme"; }, keys},
      {"leading digit", [](Value& c, FileSet&) { component(c, "theme")["key"] = "7theme"; }, keys},
      {"blank label", [](Value& c, FileSet&) { component(c, "theme")["label"] = " \t"; }, keys},
      {"label of 120 bytes", [](Value& c, FileSet&) { component(c, "theme")["label"] = std::string(120, 'x'); }, ""},
      {"label of 121 bytes", [](Value& c, FileSet&) { component(c, "theme")["label"] = std::string(121, 'x'); },
       keys},
      {"font with a theme definition",
       [](Value& c, FileSet&) {
         // Swaps the definition instead of adding one. The component still has exactly one, so the
         // failure comes from its not fitting the kind.
         Value& f = component(c, "font");
         f["theme"] = component(c, "theme")["theme"];
         f.erase("font");
       },
       incomplete},
      {"font and theme definitions",
       [](Value& c, FileSet&) { component(c, "font")["theme"] = component(c, "theme")["theme"]; }, definitions},
      {"no definition", [](Value& c, FileSet&) { component(c, "theme").erase("theme"); }, definitions},
      {"null definition", [](Value& c, FileSet&) { component(c, "theme")["theme"] = nullptr; }, definitions},
      {"unknown kind", [](Value& c, FileSet&) { component(c, "theme")["kind"] = "palette"; }, incomplete},
      {"font file and embedded name",
       [](Value& c, FileSet&) { component(c, "font")["font"]["embeddedFilename"] = "inter.woff2"; }, incomplete},
      {"font without file", [](Value& c, FileSet&) { component(c, "font")["font"].erase("file"); }, incomplete},
      {"font embedded only",
       [](Value& c, FileSet& f) {
         // An embedded file name takes the place of a package file; giving both fails in a case
         // above.
         Value& font = component(c, "font")["font"];
         font.erase("file");
         font["embeddedFilename"] = "inter.woff2";
         // Removes the source to prove that the embedded name is not looked up in the package.
         f.erase("theme-components/inter.woff2");
       },
       ""},
      {"status Active", [](Value& c, FileSet&) { component(c, "asset")["asset"]["status"] = "Active"; }, incomplete},
      {"asset without target slot", [](Value& c, FileSet&) { component(c, "asset").erase("targetSlot"); },
       incomplete},
      {"target slot not a key", [](Value& c, FileSet&) { component(c, "logo")["targetSlot"] = "Web"; }, incomplete},
      {"snippet with target slot", [](Value& c, FileSet&) { component(c, "snippet")["targetSlot"] = "web"; },
       incomplete},
      {"snippet schema version 0", [](Value& c, FileSet&) { component(c, "snippet")["snippet"]["schemaVersion"] = 0; },
       incomplete},
      {"snippet name of 101 bytes",
       [](Value& c, FileSet&) { component(c, "snippet")["snippet"]["name"] = std::string(101, 'n'); }, incomplete},
      {"document locale of 11 bytes",
       [](Value& c, FileSet&) { component(c, "document")["document"]["locale"] = "de-DE-1996x"; }, incomplete},
      {"mail without subject", [](Value& c, FileSet&) { component(c, "mail")["mail"]["subject"] = ""; }, incomplete},
      {"footer without templates",
       [](Value& c, FileSet&) { component(c, "footer")["footer"]["templates"] = Value::array(); }, incomplete},
      {"alt text of 255 two-byte characters",
       [](Value& c, FileSet&) {
         // The character takes two bytes in UTF-8, so the text is 510 bytes long plus two blanks.
         // Its passing shows that the limit counts characters, not bytes, and ignores blanks at
         // the ends: with them there are 257 characters, yet 256 without blanks fail in the next
         // case.
         component(c, "asset")["asset"]["altText"] = " " + base::repeat("\u00e9", 255) + " ";
       },
       ""},
      {"alt text of 256 two-byte characters",
       [](Value& c, FileSet&) { component(c, "asset")["asset"]["altText"] = base::repeat("\u00e9", 256); },
       incomplete},
      {"bindNotificationProfile on an asset",
       [](Value& c, FileSet&) { component(c, "asset")["bindNotificationProfile"] = true; }, incomplete},
      {"attachment name with slash",
       [](Value& c, FileSet&) { component(c, "mail")["mail"]["attachments"][0]["filename"] = "a/terms.pdf"; },
       incomplete},
      {"content type with line feed",
       [](Value& c, FileSet&) {
         // Serializing escapes the line feed and reading restores it, so the check sees the real
         // character inside the value.
         component(c, "mail")["mail"]["attachments"][0]["contentType"] = "application/pdf\nX: y";
       },
       incomplete},
      {"disposition Inline",
       [](Value& c, FileSet&) { component(c, "mail")["mail"]["attachments"][0]["disposition"] = "Inline"; },
       incomplete},
      {"disposition inline",
       [](Value& c, FileSet&) { component(c, "mail")["mail"]["attachments"][0]["disposition"] = "inline"; }, ""},
      {"requires unsorted",
       [](Value& c, FileSet&) { component(c, "theme")["requires"] = {"font", "asset"}; },
       invalidText("component dependencies must be sorted and unique")},
      {"requires twice", [](Value& c, FileSet&) { component(c, "theme")["requires"] = {"font", "font"}; },
       invalidText("component dependencies must be sorted and unique")},
      {"requires", [](Value& c, FileSet&) { component(c, "theme")["requires"] = {"asset", "font"}; }, ""},
      {"source under public",
       [](Value& c, FileSet& f) {
         // The file is added as well, so the path is refused for its place and not because its
         // source is missing.
         component(c, "snippet")["snippet"]["htmlFile"] = "public/hero.html";
         f["public/hero.html"] = "x";
       },
       sourcePath},
      {"catalog as source",
       [](Value& c, FileSet&) {
         // This path has the right prefix and exists, as runCases writes it, yet the catalog may
         // not serve as its own source.
         component(c, "snippet")["snippet"]["htmlFile"] = "theme-components/components.json";
       },
       sourcePath},
      {"hidden source directory",
       [](Value& c, FileSet& f) {
         // The directory name starts with a dot, which is refused below the allowed prefix too.
         // The file exists, so nothing else is wrong.
         component(c, "logo")["logo"]["file"] = "theme-components/.cache/logo.svg";
         f["theme-components/.cache/logo.svg"] = "x";
       },
       sourcePath},
      {"bare prefix",
       [](Value& c, FileSet&) { component(c, "logo")["logo"]["file"] = "theme-components/"; }, sourcePath},
      {"source missing", [](Value&, FileSet& f) { f.erase("theme-components/order.txt"); },
       invalidText("component source is missing")},
      {"attachment missing", [](Value&, FileSet& f) { f.erase("theme-components/terms.pdf"); },
       invalidText("component source is missing")},
      {"requires itself", [](Value& c, FileSet&) { component(c, "theme")["requires"] = {"theme"}; },
       invalidText("cyclic component dependency")},
      {"requires unknown", [](Value& c, FileSet&) { component(c, "theme")["requires"] = {"palette"}; },
       invalidText("missing component dependency")},
      {"requires each other",
       [](Value& c, FileSet&) {
         // Both keys exist and each list is sorted, which leaves the cycle as the only fault.
         // Asset leads to logo and logo back to asset.
         component(c, "asset")["requires"] = {"logo"};
         component(c, "logo")["requires"] = {"asset"};
       },
       invalidText("cyclic component dependency")},
      {"shared dependency",
       [](Value& c, FileSet&) {
         // Two components need the same third one. A search that took every second visit for a
         // cycle would wrongly refuse this.
         component(c, "asset")["requires"] = {"logo"};
         component(c, "font")["requires"] = {"logo"};
       },
       ""},
  });
}

// Pairs each schema with the catalog form it takes, and shows which error wins when a V2 catalog
// breaks more than one rule.
TEST(ComponentsFromFiles, SchemaAndCatalog) {
  runCases({
      {"v2 array", [](Value& c, FileSet&) { toV2(c); }, "", "site-package-v2"},
      {"v2 with bindNotificationProfile",
       [](Value& c, FileSet&) {
         // Has to come first, as it replaces the catalog; the lookup after it then works on the
         // array form.
         toV2(c);
         component(c, "font")["bindNotificationProfile"] = true;
       },
       "", "site-package-v2"},
      {"v1 with catalog", [](Value&, FileSet&) {}, invalidText("components require V2"), "site-package-v1"},
      {"v3 with array", [](Value& c, FileSet&) { toV2(c); }, invalidText("component catalog version mismatch")},
      {"v2 with object", [](Value&, FileSet&) {}, invalidText("component catalog version mismatch"),
       "site-package-v2"},
      {"v2 logo",
       [](Value& c, FileSet&) {
         // Copied first because toV2 removes it from the catalog.
         Value logo = component(c, "logo");
         toV2(c);
         // Index 3 lies between font and mail, where the key logo keeps the list sorted. Otherwise
         // the key rule would fail before the version rule.
         c.insert(c.begin() + 3, logo);
       },
       invalidText("component requires V3"), "site-package-v2"},
      {"v2 footer source missing",
       [](Value& c, FileSet& f) {
         // Put back at the same index, as footer also sorts between font and mail.
         Value footer = component(c, "footer");
         toV2(c);
         c.insert(c.begin() + 3, footer);
         // The V3 rule is broken here too, but the missing source is found first because the
         // components are checked before the version.
         f.erase("theme-components/footer.html");
       },
       invalidText("component source is missing"), "site-package-v2"},
      {"v2 footer invalid",
       [](Value& c, FileSet& f) {
         Value footer = component(c, "footer");
         toV2(c);
         c.insert(c.begin() + 3, footer);
         // A body element is not accepted in a footer source. The presentation is checked ahead of
         // the V3 rule, so its message is the one expected.
         f["theme-components/footer.html"] = "<body>{{field \"Brand.Label\"}}</body>";
       },
       invalidText("invalid footer presentation"), "site-package-v2"},
      {"v3 bindNotificationProfile", [](Value& c, FileSet&) { component(c, "theme")["bindNotificationProfile"] = true; },
       invalidText("V3 requires explicit profile bindings")},
      {"footer target Mail",
       [](Value& c, FileSet&) { component(c, "footer")["footer"]["templates"][0]["target"] = "Mail"; },
       invalidText("invalid footer presentation")},
      {"document fragments",
       [](Value& c, FileSet&) { component(c, "document")["document"]["fragments"] = {"theme-components/hero.html"}; },
       invalidText("archive contains unresolved authoring fragments")},
      {"mail text fragments",
       [](Value& c, FileSet&) { component(c, "mail")["mail"]["textFragments"] = {"theme-components/hero.html"}; },
       invalidText("archive contains unresolved authoring fragments")},
      {"fragment source missing",
       [](Value& c, FileSet&) { component(c, "document")["document"]["fragments"] = {"theme-components/nope.html"}; },
       invalidText("component source is missing")},
  });
  // A file set without a catalog: V1 gives an empty list and no error, while V2 insists on the
  // catalog.
  FileSet none{{"pages/a.html", "x"}};
  auto v1 = componentsFromFiles("site-package-v1", none);
  ASSERT_TRUE(v1.ok());
  EXPECT_TRUE(v1->empty());
  EXPECT_EQ(componentsFromFiles("site-package-v2", none).err().message(),
            invalidText("V2 component catalog is missing"));
}

// Starts from two slots, invoice for documents and mail for notifications, with a footer bound to
// the first and a font to the second.
TEST(ComponentsFromFiles, ProfileGraph) {
  const std::string slot = invalidText("invalid profile slot");
  const std::string binding = invalidText("invalid profile binding");
  const std::string incompatible = invalidText("incompatible profile binding");
  runCases({
      {"no graph",
       [](Value& c, FileSet&) {
         // Slots and bindings are optional even in the object form.
         c.erase("profileSlots");
         c.erase("bindings");
       },
       ""},
      {"slots unsorted", [](Value& c, FileSet&) { std::swap(c["profileSlots"][0], c["profileSlots"][1]); }, slot},
      {"slot twice", [](Value& c, FileSet&) { c["profileSlots"][1]["key"] = "invoice"; }, slot},
      {"slot kind", [](Value& c, FileSet&) { c["profileSlots"][1]["kind"] = "mail"; }, slot},
      {"slot label of 121 bytes", [](Value& c, FileSet&) { c["profileSlots"][1]["label"] = std::string(121, 'l'); },
       slot},
      {"slot label empty", [](Value& c, FileSet&) { c["profileSlots"][1]["label"] = ""; }, slot},
      {"slot label of one blank", [](Value& c, FileSet&) { c["profileSlots"][1]["label"] = " "; }, ""},
      {"501 slots",
       [](Value& c, FileSet&) {
         // The new keys s1000 to s1499 sort after mail and the bindings stay valid, so only the
         // number of slots is at fault.
         Value s = c["profileSlots"][1];
         for (int i = 0; i < 500; ++i) {
           s["key"] = "s" + std::to_string(1000 + i);
           c["profileSlots"].push_back(s);
         }
       },
       invalidText("profile graph exceeds limits")},
      {"binding to unknown slot", [](Value& c, FileSet&) { c["bindings"][1]["profileSlot"] = "sms"; }, binding},
      {"binding to unknown component", [](Value& c, FileSet&) { c["bindings"][1]["component"] = "serif"; }, binding},
      {"bindings unsorted", [](Value& c, FileSet&) { std::swap(c["bindings"][0], c["bindings"][1]); }, binding},
      {"same slot and field twice",
       [](Value& c, FileSet&) {
         Value b = c["bindings"][1];
         // Sorts after mail-font, which it extends, so the order rule holds and the repeated pair
         // of mail and font is what fails.
         b["key"] = "mail-font-2";
         c["bindings"].push_back(b);
       },
       binding},
      {"theme field on a font",
       [](Value& c, FileSet&) { c["bindings"][1]["field"] = "theme"; }, incompatible},
      {"theme on a document slot",
       [](Value& c, FileSet&) {
         // Field and component kind agree after both edits, which leaves the document slot as the
         // reason for refusal.
         c["bindings"][0]["field"] = "theme";
         c["bindings"][0]["component"] = "theme";
       },
       incompatible},
      {"logo field", [](Value& c, FileSet&) {
         // Field and kind agree here as well, but logo is not among the fields that a profile can
         // bind.
         c["bindings"][1]["field"] = "logo";
         c["bindings"][1]["component"] = "logo";
       }, incompatible},
      {"theme on a notification slot",
       [](Value& c, FileSet&) {
         // A second field on the same slot is fine, because uniqueness applies to slot and field
         // together.
         c["bindings"].push_back({{"key", "mail-theme"}, {"profileSlot", "mail"}, {"field", "theme"},
                                  {"component", "theme"}});
       },
       ""},
  });
}

TEST(Limits, Attachments) {
  // Builds a mail whose file names double as keys into the size table below. No kind is set, as
  // the limit check looks only at the mail definition.
  auto mail = [](std::vector<std::string> files) {
    Component c;
    c.Mail.emplace();
    for (auto& f : files) c.Mail->Attachments.push_back({f, "a.pdf", "application/pdf", "", false});
    return c;
  };
  const std::map<std::string, std::int64_t> sizes{
      {"10", 10 * MiB}, {"5", 5 * MiB}, {"10+1", 10 * MiB + 1}, {"1", 1}, {"0", 0}, {"-1", -1}};
  // Throws on a name that is not in the table, so a typing error in a case cannot pass as an empty
  // file.
  const sizeFunc size = [&sizes](std::string_view p) { return sizes.at(std::string(p)); };
  const std::string tooMany = invalidText("too many mail attachments");
  const std::string exceeded = invalidText("mail attachment size limit exceeded");
  const Component fullMail = mail({"10", "10", "5"});  // exactly 25 MiB
  struct Case {
    std::string name;
    std::vector<Component> components;
    std::string message;
  };
  // Four full mails come to exactly 100 MiB, the total for a catalog. A fifth with empty files
  // still fits, and one byte more does not. The case of 33 empty files shows that the count
  // matters without any bytes, and a third 10 MiB file would bring its mail to 30 MiB where 25 are
  // allowed.
  const Case cases[] = {
      {"32 attachments", {mail(std::vector<std::string>(32, "0"))}, ""},
      {"33 attachments", {mail(std::vector<std::string>(33, "0"))}, tooMany},
      {"third 10 MiB file", {mail(std::vector<std::string>(32, "10"))}, exceeded},
      {"file over 10 MiB", {mail({"10+1"})}, exceeded},
      {"negative size", {mail({"-1"})}, exceeded},
      {"four full mails", {fullMail, fullMail, fullMail, fullMail}, ""},
      {"fifth mail, empty first", {fullMail, fullMail, fullMail, fullMail, mail({"0", "0"})}, ""},
      {"fifth mail", {fullMail, fullMail, fullMail, fullMail, mail({"0", "1"})}, exceeded},
  };
  for (const auto& c : cases) {
    // An accepted list gives an error value with an empty message, so one comparison serves both
    // outcomes.
    EXPECT_EQ(ValidateAttachmentLimits(c.components, size).message(), c.message) << c.name;
  }
}

TEST(Limits, FooterSources) {
  auto footer = [](int templates) {
    Component c;
    c.Footer.emplace();
    // Fills the list with equal templates that all name the file "f".
    c.Footer->Templates.emplace(static_cast<std::size_t>(templates), FooterTemplate{"document", "", "f"});
    return c;
  };
  const std::string exceeded = invalidText("footer source size limit exceeded");
  // Counted per template, so ten templates naming one 10 MiB file use it all.
  const sizeFunc tenMiB = [](std::string_view) { return 10 * MiB; };
  // Six and four templates add up to 100 MiB, which is exactly the limit and passes.
  EXPECT_EQ(ValidateFooterSourceLimits({footer(6), footer(4)}, tenMiB).message(), "");
  // The eleventh template is over. Neither footer exceeds the limit alone, so this proves that the
  // budget runs across components.
  EXPECT_EQ(ValidateFooterSourceLimits({footer(6), footer(5)}, tenMiB).message(), exceeded);
  // A negative size is below any remainder and needs its own test; accepting it would enlarge the
  // budget.
  EXPECT_EQ(ValidateFooterSourceLimits({footer(1)}, [](std::string_view) { return std::int64_t{-1}; }).message(),
            exceeded);
}

TEST(Presentation, Templates) {
  FooterDefinition footer;
  // Two templates may share a source file as long as they differ in locale.
  footer.Templates = {{"document", "", "theme-components/f.html"}, {"document", "de", "theme-components/f.html"}};
  const FileSet files{{"theme-components/f.html", "<p>{{field \"Brand.Label\"}}</p>"}};
  auto got = footer.Presentation(files);
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(got->ContractVersion, 1);
  // Stops the test before the second element is read from a shorter list.
  ASSERT_EQ(got->Templates.size(), 2u);
  EXPECT_EQ(got->Templates[1].Locale, "de");
  EXPECT_EQ(got->Templates[1].HTMLSource, files.begin()->second);
  // An empty file set fails at the lookup, before the templates are validated.
  EXPECT_EQ(footer.Presentation({}).err().message(), invalidText("footer source missing"));
  // The source of both additions exists, so the error expected below comes from validating the set
  // and not from the lookup.
  footer.Templates->push_back({"document", "de_DE", "theme-components/f.html"});
  footer.Templates->push_back({"document", "DE-de", "theme-components/f.html"});
  EXPECT_EQ(footer.Presentation(files).err().message(), invalidText("invalid footer presentation"));
}

// Pins the exact order: HTML file, text file, HTML fragments, text fragments, attachments.
TEST(SourceFiles, Order) {
  Component mail;
  mail.Mail.emplace();
  mail.Mail->HTMLFile = "h";
  mail.Mail->TextFile = "t";
  // Repeats "h" on purpose: the list keeps duplicates.
  mail.Mail->HTMLFragments = {"hf", "h"};
  mail.Mail->TextFragments = {"tf"};
  // The second attachment has no file and must not appear in the list.
  mail.Mail->Attachments = {{"a", "a", "x", "", false}, {"", "b", "x", "", false}};
  EXPECT_EQ(mail.SourceFiles(), (std::vector<std::string>{"h", "t", "hf", "h", "tf", "a"}));
  // Two definitions at once would fail the component checks, but the list is built without them.
  // The theme adds nothing because it names no file.
  Component both;
  both.Theme.emplace();
  both.Logo = LogoDefinition{"logo.svg", "header", "draft"};
  EXPECT_EQ(both.SourceFiles(), (std::vector<std::string>{"logo.svg"}));
  Component font;
  // Only the embedded name is set, and since it is not a package file the list stays empty.
  font.Font = FontDefinition{"active", "Inter", "", "inter.woff2"};
  EXPECT_TRUE(font.SourceFiles().empty());
}

}  // namespace
}  // namespace corvi::sitepackage
