/*
 * Pins down the two input helpers and four text reports of the PIM diagnostics with literal inputs
 * and exact expected output, without issuing a request. The first two tests cover path file
 * splitting and the building of a variant path from a user-supplied id. The table test feeds JSON
 * to the printers and compares whole strings, so a changed separator, line order or fallback value
 * shows up as a failure. Many inputs carry wrongly typed fields on purpose, because the printers
 * must degrade to defaults and not fail.
 */
#include "cmd/corvi/catalog/pimdiagnostics.h"

#include <gtest/gtest.h>

#include "cmd/corvi/catalog/report_testing.h"
#include "cmd/corvi/core/errors.h"

namespace corvi::catalog {
namespace {

// The indented "# comment" line is dropped while "  /b  " keeps its spaces: surrounding blanks are
// ignored for deciding whether to skip, not removed from what is kept.
TEST(PIMRoutePathsFromBytes, KeepsLinesAsTheyStand) {
  // The second "/a" stays because repeats are not merged, "/c\r\r" loses a single carriage return,
  // and "/d" counts although no line feed ends it.
  EXPECT_EQ(pimRoutePathsFromBytes("/a\r\n  /b  \n\n   \t\n  # comment\n#x\n/a\n/c\r\r\n/d"),
            (std::vector<std::string>{"/a", "  /b  ", "/a", "/c\r", "/d"}));
  EXPECT_TRUE(pimRoutePathsFromBytes("").empty());
  // The "\r" line becomes empty once its carriage return is removed, so it is skipped like a bare
  // line feed.
  EXPECT_TRUE(pimRoutePathsFromBytes("\n\r\n# only comments\n").empty());
}

TEST(PIMVariantPath, EscapesOneSegmentAndRefusesWhatWouldLeaveIt) {
  // Outer blanks are trimmed first; the inner slash must become %2F, or "A/B x" would turn into
  // two path segments.
  EXPECT_EQ(*pimVariantPath(" A/B x ", "/inspect"), "/api/v1/pim/variants/A%2FB%20x/inspect");
  // These characters are legal inside a path segment and stay unescaped, including "+", which has
  // no space meaning there.
  EXPECT_EQ(*pimVariantPath("sku@1:2=$&+", "/inspect"), "/api/v1/pim/variants/sku@1:2=$&+/inspect");
  // " .. " shows that the dot check runs on the trimmed id.
  for (const char* bad : {"", "  ", ".", " .. "}) {
    auto path = pimVariantPath(bad, "/inspect");
    EXPECT_FALSE(path.ok()) << bad;
  }
  EXPECT_NE(base::as<core::cliError>(pimVariantPath(" ", "/x").err()), nullptr) << "blank: a user-facing error";
  EXPECT_EQ(*pimVariantPath("...", "/x"), "/api/v1/pim/variants/.../x") << "only exact dot segments move";
}

TEST(PIMDiagnosticPrinters, Table) {
  // Kept without outer braces so that it can be wrapped alone or spliced into the larger inspect
  // answer. The odd types are deliberate: 2.5 prints as 2, the string "1" counts as 0, "yes" reads
  // as false, and 7 and "" vanish from the purposes.
  const std::string media =
      R"("media":{"status":"ready","primaryReasonKey":"ok","primaryImageUrl":"https://cdn/x.png",
          "productAssetCount":3,"releasedImageAssetCount":2.5,"releasedPublicImageAssetCount":"1",
          "primaryPurposeAssigned":true,"publicMediaProjected":"yes","purposeKeys":["primary",7,"","gallery"]})";
  const std::string mediaLines =
      "media: ready | ok\nmedia assets: total=3 releasedImages=2 releasedPublicImages=0 primary=true projected=false\n"
      "primaryImageUrl: https://cdn/x.png\npurposes: primary,gallery\n";
  // In the inspect cases the status line appears twice, once in the header and once ahead of the
  // checks, even for a null answer. For routes, an empty or non-list "results" prints the fallback
  // line, but a list holding just non-objects prints nothing; a matched product route lacking a
  // canonical path shows "-", and a "productRoute" that is a string is left out.
  testing::expectPIMPrinterCases({
           {"media only when an object", appendPIMVariantMediaReport, R"({"media":"x"})", ""},
           {"bare media", appendPIMVariantMediaReport, R"({"media":{"purposeKeys":[""]}})",
            "media: \nmedia assets: total=0 releasedImages=0 releasedPublicImages=0 primary=false projected=false\n"},
           {"full media", appendPIMVariantMediaReport, "{" + media + "}", mediaLines},
           {"inspect", appendPIMVariantInspect,
            R"({"status":"blocked","primaryReasonKey":"no_route","variant":{"sku":"S1","id":"V1"},
                "productRoute":{"path":"/de/p/s","routeId":"R1","catalogProductId":"C1","canonicalPath":"/de/p/s"},
                "variants":{"available":true,"combinationCount":4,"routedCount":3,"routeLessCount":1,"reasonKey":"partial"},)" +
                media + R"(,"checks":[{"key":"route","status":"fail"}],
                "snippets":{"items":[{"name":"card","status":"stale","artifactState":"missing","reasonKey":"r"},
                                     "x",{"name":"seo","status":"ok","artifactState":"ready"}]}})",
            "status: blocked\nreason: no_route\nvariant: S1 | V1\n"
            "route: /de/p/s | route=R1 | catalogProductId=C1 | canonical=/de/p/s\n"
            "variants: available=true combinations=4 routed=3 routeLess=1 | partial\n" +
                mediaLines +
                "status: blocked\nreason: no_route\nroute | fail\n"
                "snippet: card | stale | missing | r\nsnippet: seo | ok | ready\n"},
           {"inspect of an empty answer", appendPIMVariantInspect, "null", "status: \nstatus: \n"},
           {"snippets status", appendPIMSnippetsStatus,
            R"({"status":"ready","items":[{"name":"card","status":"ok","artifactState":"ready","publicUrl":"/s/card"},
                {"name":"seo","status":"stale","artifactState":"old","reasonKey":"r"}]})",
            "status: ready\ncard | ok | ready | /s/card\nseo | stale | old | r\n"},
           {"snippets status without items", appendPIMSnippetsStatus, R"({"status":"none","items":[]})",
            "status: none\n"},
           {"routes", appendPIMRoutesTest,
            R"({"results":[{"path":"/de/p/shirt","kind":"product","status":"matched",
                            "productRoute":{"routeId":"R1","variantId":"V1"}},
                           {"path":"/x","kind":"unknown","status":"missing","reasonKey":"no_route"},
                           {"path":"/y","kind":"product","status":"matched","productRoute":"R2"}]})",
            "/de/p/shirt | product | matched | route=R1 | variantId=V1 | canonical=-\n"
            "/x | unknown | missing | no_route\n/y | product | matched\n"},
           {"routes without results", appendPIMRoutesTest, R"({"results":{}})", "no route test results\n"},
           {"routes with an empty list", appendPIMRoutesTest, R"({"results":[]})", "no route test results\n"},
           {"routes of non-objects", appendPIMRoutesTest, R"({"results":[1,"a"]})", ""},
  });
}

}  // namespace
}  // namespace corvi::catalog
