/*
 * Runs composeComponents over small file sets and checks what it leaves behind: fragments appended
 * to their destination files and a catalog rewritten without the fragment lists, or an error and
 * an untouched set. The table tests parse one shared catalog afresh for each case, let the case
 * edit it and the files, and only then store the catalog in the set under its path. The other
 * tests store catalog text directly, or none.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "sitepackage/catalog.h"
#include "sitepackage/test_support.h"

namespace corvi::sitepackage {
namespace {

using base::json::Value;
using testing::invalidText;
using testing::tooLargeText;

const std::string kCatalogPathText(kCatalogPath);

// One document with two fragments, and one mail with a fragment for each of its two bodies. The
// labels stand out of order and hold an ampersand, and the subject has angle brackets, so that the
// rewriting test can see keys sorted and characters escaped.
const char* const kComposeCatalog = R"({
  "components": [
    {"key": "invoice", "kind": "document", "label": "Invoice",
     "document": {"isActive": true, "labels": {"z": "Z", "a": "A & B"},
                  "fragments": ["theme-components/b.html", "theme-components/c.html"],
                  "documentType": "invoice", "locale": "de", "htmlFile": "theme-components/a.html"}},
    {"key": "order", "kind": "mail", "label": "Order",
     "mail": {"isActive": true, "htmlFragments": ["theme-components/b.html"],
              "textFragments": ["theme-components/t2.txt"], "namespace": "shop", "templateId": "order",
              "locale": "de", "subject": "<Order>", "htmlFile": "theme-components/m.html",
              "textFile": "theme-components/m.txt"}}
  ]
})";

// The bodies are short, distinct and without a final line feed, so a joined text shows which files
// went in and in what order. No component uses s.html until addSummary names it.
FileSet sources() {
  return {{"theme-components/a.html", "A"},  {"theme-components/b.html", "B"}, {"theme-components/c.html", "C"},
          {"theme-components/m.html", "M"},  {"theme-components/m.txt", "T"},  {"theme-components/t2.txt", "T2"},
          {"theme-components/s.html", "S"}};
}

Value catalogValue() {
  auto v = base::json::parse(kComposeCatalog);
  EXPECT_TRUE(v.ok());
  return *v;
}

// The index follows the order in kComposeCatalog. The reference points into c, so fetch it anew
// after a push to components, which may move the elements.
Value& document(Value& c) { return c["components"][0]["document"]; }
Value& mail(Value& c) { return c["components"][1]["mail"]; }

// A document "summary" sorted after "order", without fragments.
void addSummary(Value& c, const std::string& htmlFile) {
  c["components"].push_back({{"key", "summary"},
                             {"kind", "document"},
                             {"label", "Summary"},
                             {"document", {{"documentType", "summary"}, {"locale", "de"}, {"htmlFile", htmlFile}}}});
}

TEST(Compose, Results) {
  struct Case {
    std::string name;
    // Edits the catalog value, not its entry in the files: that entry is written after this runs
    // and would replace the edit.
    std::function<void(Value&, FileSet&)> change;
    std::map<std::string, std::string> want;  // destination contents afterwards
  };
  // One line feed goes between two parts whatever the first ends with: a destination that already
  // ends in one gets a blank line before B, and an empty last fragment still leaves its separator
  // behind.
  const Case cases[] = {
      {"fragments joined", [](Value&, FileSet&) {},
       {{"theme-components/a.html", "A\nB\nC"},
        {"theme-components/m.html", "M\nB"},
        {"theme-components/m.txt", "T\nT2"},
        {"theme-components/b.html", "B"}}},
      {"destination ends with a line feed", [](Value&, FileSet& f) { f["theme-components/a.html"] = "A\n"; },
       {{"theme-components/a.html", "A\n\nB\nC"}}},
      {"empty fragment", [](Value&, FileSet& f) { f["theme-components/c.html"] = ""; },
       {{"theme-components/a.html", "A\nB\n"}}},
      {"document without fragments", [](Value& c, FileSet&) { document(c).erase("fragments"); },
       {{"theme-components/a.html", "A"}}},
      {"fragment that a plain document uses",
       [](Value& c, FileSet&) {
         // The summary has no fragments, so its s.html is not rewritten and may serve as a
         // fragment of the invoice. A file that receives fragments itself, such as m.txt in the
         // refusals, may not.
         addSummary(c, "theme-components/s.html");
         document(c)["fragments"].push_back("theme-components/s.html");
       },
       {{"theme-components/a.html", "A\nB\nC\nS"}, {"theme-components/s.html", "S"}}},
      {"destination of exactly 10 MiB",
       [](Value& c, FileSet& f) {
         // 10,485,759 bytes, one separator and an empty fragment make 10,485,760, which is
         // kMaxFileBytes: the limit itself is allowed.
         f["theme-components/a.html"] = std::string(10'485'759, 'a');
         f["theme-components/c.html"] = "";
         document(c)["fragments"] = {"theme-components/c.html"};
       },
       {{"theme-components/a.html", std::string(10'485'759, 'a') + "\n"}}},
  };
  for (const auto& c : cases) {
    Value catalog = catalogValue();
    FileSet files = sources();
    c.change(catalog, files);
    files[kCatalogPathText] = catalog.dump(2);
    // Taken once the catalog is in, so the check below shows that composing neither adds files nor
    // drops the fragments it has used.
    const std::size_t count = files.size();
    ASSERT_FALSE(composeComponents(files)) << c.name;
    EXPECT_EQ(files.size(), count) << c.name;
    for (const auto& [path, data] : c.want) EXPECT_EQ(files[path], data) << c.name << ": " << path;
    // What the build checks next: the rewritten catalog passes in full.
    auto components = componentsFromFiles("site-package-v3", files);
    EXPECT_TRUE(components.ok()) << c.name << ": " << components.err().message();
  }
}

TEST(Compose, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Value&, FileSet&)> change;
    std::string message;
  };
  const std::string destinations = invalidText("composition destinations must be unique");
  const std::string fragments = invalidText("composition fragments must be unique immutable source files");
  // In the first case the summary has no fragments, yet its file still counts as a destination:
  // sharing is refused even when only one side composes.
  const Case cases[] = {
      {"plain document shares the destination",
       [](Value& c, FileSet&) { addSummary(c, "theme-components/a.html"); }, destinations},
      {"mail bodies in one file", [](Value& c, FileSet&) { mail(c)["textFile"] = "theme-components/m.html"; },
       destinations},
      {"fragment is its destination",
       [](Value& c, FileSet&) { document(c)["fragments"] = {"theme-components/a.html"}; }, fragments},
      {"fragment twice",
       [](Value& c, FileSet&) { document(c)["fragments"] = {"theme-components/b.html", "theme-components/b.html"}; },
       fragments},
      {"fragment is another destination",
       [](Value& c, FileSet&) { document(c)["fragments"].push_back("theme-components/m.txt"); }, fragments},
      {"composed source over 10 MiB",
       [](Value& c, FileSet& f) {
         // One byte more than the case that passes in Results: 10,485,759, the separator and the C
         // of c.html make 10,485,761.
         f["theme-components/a.html"] = std::string(10'485'759, 'a');
         document(c)["fragments"] = {"theme-components/c.html"};
       },
       tooLargeText("composed source exceeds limit")},
      {"catalog checked first", [](Value& c, FileSet&) { mail(c)["subject"] = ""; },
       invalidText("unsupported or incomplete component definition")},
  };
  for (const auto& c : cases) {
    Value catalog = catalogValue();
    FileSet files = sources();
    c.change(catalog, files);
    files[kCatalogPathText] = catalog.dump();
    // Copied after the catalog goes in, so the comparison below covers the catalog text as well as
    // the destinations.
    const FileSet before = files;
    EXPECT_EQ(composeComponents(files).message(), c.message) << c.name;
    EXPECT_TRUE(files == before) << c.name << ": the set changed";
  }
}

TEST(Compose, PackageTotal) {
  FileSet files = sources();
  files[kCatalogPathText] = kComposeCatalog;
  // Counts contents, not paths. Composing adds 9 bytes: 4 to a.html, 2 to m.html and 3 to m.txt.
  // The rewritten catalog would shrink by more than that, so the refusal expected below means its
  // saving is not credited.
  std::int64_t total = 0;
  for (const auto& [p, d] : files) total += static_cast<std::int64_t>(d.size());
  // At the limit before; the separators push it over.
  files["public/pad.bin"] = std::string(static_cast<std::size_t>(kMaxUnpackedBytes - total), 'p');
  EXPECT_EQ(composeComponents(files).message(), tooLargeText("composed package exceeds limit"));
  // The composed a.html is within its own limit, but a refusal on the total must still leave it as
  // it was.
  EXPECT_EQ(files["theme-components/a.html"], "A");
}

TEST(Compose, RewritesCatalog) {
  FileSet files = sources();
  files[kCatalogPathText] = kComposeCatalog;
  ASSERT_FALSE(composeComponents(files));
  // With the fragment lists gone, a second run would have nothing left to append. The absent
  // profileSlots and bindings come out as null.
  EXPECT_EQ(files[kCatalogPathText],
            R"({"components":[{"key":"invoice","kind":"document","label":"Invoice","document":{"isActive":true,)"
            R"("labels":{"a":"A \u0026 B","z":"Z"},"documentType":"invoice","locale":"de",)"
            R"("htmlFile":"theme-components/a.html"}},{"key":"order","kind":"mail","label":"Order",)"
            R"("mail":{"isActive":true,"namespace":"shop","templateId":"order","locale":"de",)"
            R"("subject":"\u003cOrder\u003e","htmlFile":"theme-components/m.html",)"
            R"("textFile":"theme-components/m.txt"}}],"profileSlots":null,"bindings":null})");

  // The array form stays an array; members written even when empty stay.
  FileSet v2{{"theme-components/hero.html", "<p>hero</p>"}};
  v2[kCatalogPathText] =
      "[\n  {\"key\": \"hero\", \"kind\": \"snippet\", \"label\": \"Hero\", \"snippet\": "
      "{\"resourceType\": \"page\", \"name\": \"hero\", \"schemaVersion\": 2, "
      "\"htmlFile\": \"theme-components/hero.html\"}, \"requires\": []}\n]\n";
  ASSERT_FALSE(composeComponents(v2));
  // The absent isActive comes out as false and rebuildTriggerKeys as null, while the empty
  // requires list is dropped.
  EXPECT_EQ(v2[kCatalogPathText],
            R"([{"key":"hero","kind":"snippet","label":"Hero","snippet":{"isActive":false,"resourceType":"page",)"
            R"("name":"hero","schemaVersion":2,"htmlFile":"theme-components/hero.html","rebuildTriggerKeys":null}}])");
  EXPECT_EQ(v2["theme-components/hero.html"], "<p>hero</p>");
}

TEST(Compose, WithoutCatalog) {
  // sources() holds no catalog, so there is nothing to compose, which counts as success.
  FileSet files = sources();
  const FileSet before = files;
  EXPECT_FALSE(composeComponents(files));
  EXPECT_TRUE(files == before);
}

}  // namespace
}  // namespace corvi::sitepackage
