/*
 * Checks the routing helpers of a site against tables of input and expected result: URL file
 * lines, the place of --host on a command line, the query of a route inspection, string lists, and
 * the text printed for server answers. The helper tests call one function per row and compare the
 * value. The printer tests share a fixture that parses JSON, runs a printer into a memory stream
 * and compares the whole output, so a changed space or separator fails a row.
 */
#include "cmd/corvi/sites/routes.h"

#include <gtest/gtest.h>

#include "cmd/corvi/sites/sites_testing.h"

namespace corvi::sites {
namespace {

using Strings = std::vector<std::string>;

// File order and duplicates are kept, so "/a" listed twice comes back twice. A "#" makes a comment
// only as the first character after trimming; the fragment in "p?q=1#frag" and the tail of "/a #
// not a comment" stay in the line. CRLF endings leave no stray "\r", and the last line needs no
// newline.
TEST(LinesFromBytes, KeepsTrimmedURLLinesInFileOrder) {
  struct testCase {
    std::string bytes;
    Strings want;
  };
  for (const auto& c : std::vector<testCase>{
           {"", {}},
           {"\n\r\n  \n", {}},
           {"# only\n  # comments\r\n", {}},
           {"/a\r\n\r\n# skip\r\n  /b  \r\n/a", {"/a", "/b", "/a"}},
           {"https://x.test/p?q=1#frag\n", {"https://x.test/p?q=1#frag"}},
           {"/a # not a comment\n", {"/a # not a comment"}},
           {"\t/tabbed\t\n/last-without-newline", {"/tabbed", "/last-without-newline"}},
       }) {
    EXPECT_EQ(linesFromBytes(c.bytes), c.want) << c.bytes;
  }
}

// Both "--host h" and "--host=h" count, even with an empty value, while "--hostname" and "-host"
// do not, so the whole flag name must match. The flag may also stand between the command words, as
// in "sites --host h route inspect", because only its place after `sites` matters.
TEST(SiteRouteInspectUsesCommandLocalHost, OnlyAfterTheWordSites) {
  struct testCase {
    Strings args;
    bool want;
  };
  for (const auto& c : std::vector<testCase>{
           {{"--host", "h", "sites", "route", "inspect", "s", "/p"}, false},
           {{"--host=h", "sites", "route", "inspect", "s", "/p"}, false},
           {{"sites", "route", "inspect", "s", "/p", "--host", "h"}, true},
           {{"sites", "route", "inspect", "s", "/p", "--host=h"}, true},
           {{"sites", "--host", "h", "route", "inspect", "s", "/p"}, true},
           {{"sites", "route", "--host=", "inspect", "s", "/p"}, true},
           {{"sites", "route", "inspect", "s", "/p", "--hostname"}, false},
           {{"sites", "route", "inspect", "s", "/p", "-host"}, false},
           // Without the three command words in order nothing counts.
           {{"route", "inspect", "s", "/p", "--host", "h"}, false},
           {{"sites", "inspect", "route", "--host", "h"}, false},
           {{}, false},
           // The words are found from the end: the global --host stays before them.
           {{"--host", "h", "sites", "route", "inspect", "sites", "inspect"}, false},
           {{"sites", "route", "inspect", "s", "--host", "h", "inspect"}, true},
       }) {
    EXPECT_EQ(siteRouteInspectUsesCommandLocalHost(c.args), c.want) << base::join(c.args, " ");
  }
}

// The limit is exclusive: in a, b, a, c a limit of 2 hides the second "a" and gives index 0, and a
// limit of 0 gives -1. A limit beyond the end, such as 99, must act like the length. Matching is
// case-sensitive.
TEST(LastArgumentIndexBefore, StaysBelowLimitAndLength) {
  const Strings args{"a", "b", "a", "c"};
  EXPECT_EQ(lastArgumentIndexBefore(args, "a", 4), 2);
  EXPECT_EQ(lastArgumentIndexBefore(args, "a", 2), 0);
  EXPECT_EQ(lastArgumentIndexBefore(args, "a", 0), -1);
  EXPECT_EQ(lastArgumentIndexBefore(args, "c", 99), 3);
  EXPECT_EQ(lastArgumentIndexBefore(args, "A", 4), -1);
}

// The path is sent exactly as given, since blanks may belong to it: " /a b " becomes "+%2Fa+b+",
// whereas " de-CH " is trimmed to "de-CH". An empty path still sends "path=". A slash in the site
// id is escaped to "%2F", so that the id stays one segment of the URL.
TEST(SiteRouteInspectRequestPath, SortedScopeWithBlankScopesLeftOut) {
  struct testCase {
    Strings in;  // site, path, locale, jurisdiction, release
    std::string want;
  };
  const std::string base = "/api/v1/cms/sites/s1/routes/inspect?";
  for (const auto& c : std::vector<testCase>{
           {{"s1", "/p", "", "", ""}, base + "path=%2Fp"},
           {{"s1", "", " ", "\t", ""}, base + "path="},
           {{"s1", " /a b ", " de-CH ", " CH ", " 7 "}, base + "jurisdiction=CH&locale=de-CH&path=+%2Fa+b+&release=7"},
           {{"s1", "/p?x=1&y", "en", "", "live"}, base + "locale=en&path=%2Fp%3Fx%3D1%26y&release=live"},
           {{"a/b", "/", "", "EU", ""}, "/api/v1/cms/sites/a%2Fb/routes/inspect?jurisdiction=EU&path=%2F"},
       }) {
    EXPECT_EQ(siteRouteInspectRequestPath(c.in[0], c.in[1], c.in[2], c.in[3], c.in[4]), c.want) << c.want;
  }
}

// A lone string is not promoted to a list of one. Inside a list the number, the null, the nested
// list and the empty text are dropped without an error, which leaves "a" and "b".
TEST(SiteStringListValue, NonEmptyTextsOfAList) {
  auto parse = [](const char* text) { return *base::json::parse(text); };
  EXPECT_EQ(siteStringListValue(parse(R"(["a","",1,null,"b",["c"]])")), (Strings{"a", "b"}));
  EXPECT_EQ(siteStringListValue(parse(R"("a")")), Strings{});
  EXPECT_EQ(siteStringListValue(parse("null")), Strings{});
}

// Each case: an answer's data and what the printer writes for it.
struct printerCase {
  std::string data;
  std::string want;
};

// GoogleTest builds a new fixture for each TEST_F, but the rows of one table share its application
// context and output stream.
struct routePrintersTest : ::testing::Test, testing::appFixture {
  void check(void (*printer)(core::app&, const base::json::Value&), const std::vector<printerCase>& cases) {
    for (const auto& c : cases) {
      // Without this, the output of earlier rows would still be in the shared stream and the
      // comparison below would fail.
      out.clear();
      auto value = base::json::parse(c.data);
      // ASSERT_TRUE leaves check() at once, so a row with broken JSON never reaches the
      // dereference below; the rows after it are not run either.
      ASSERT_TRUE(value.ok()) << c.data;
      printer(*a, *value);
      EXPECT_EQ(out.str(), c.want) << c.data;
    }
  }
};

// "no redirects" depends on the array being missing, empty or of another type, not on what could
// be printed: [1,"x",null] prints nothing. Type and code are left out when empty or zero. A code
// must be a JSON number, so "302" is ignored, and 307.6 is printed rounded as 308. A missing
// "from" or "to" leaves its place blank.
TEST_F(routePrintersTest, Redirects) {
  check(printSiteRedirects, {
                                {R"({})", "no redirects\n"},
                                {R"({"redirects":[]})", "no redirects\n"},
                                {R"({"redirects":{"from":"/a"}})", "no redirects\n"},
                                {R"({"redirects":[1,"x",null]})", ""},
                                {R"({"redirects":[{"from":"/a","to":"/b","type":"permanent","code":301},
                             {"from":"/c","to":"/d","code":0},
                             {"from":"/e","to":"/f","code":"302"},
                             {"from":"/g","type":"", "code":307.6},
                             "skip",
                             {"to":"/h"}]})",
                                 "/a -> /b | permanent | 301\n/c -> /d\n/e -> /f\n/g ->  | 308\n -> /h\n"},
                            });
}

// Missing numbers print as 0 and a missing final path leaves its blank behind, hence the two
// spaces in "final 0  | hops 0". The loop mark needs a JSON true; the text "true" does not set it.
TEST_F(routePrintersTest, RedirectTest) {
  check(printSiteRedirectTest,
        {
            {R"({"results":null})", "no redirect test results\n"},
            {R"({"results":[{"input":"/old","status":301,"finalStatus":200,"finalPath":"/new","chainLength":2,
                            "loop":false},
                           {"input":"/loop","status":302,"finalStatus":302,"finalPath":"/loop","chainLength":10,
                            "loop":true},
                           {"input":"/bare","loop":"true"},
                           7]})",
             "/old | status 301 | final 200 /new | hops 2\n"
             "/loop | status 302 | final 302 /loop | hops 10 | loop\n"
             "/bare | status 0 | final 0  | hops 0\n"},
        });
}

// The heading hangs on the mode: a release without a mode prints no heading, while both give
// "mode: release | release 7". The sitemap column is printed for each route object, and a value
// such as "yes" counts as false.
TEST_F(routePrintersTest, Routes) {
  check(printSiteRoutes,
        {
            {R"({})", "no routes\n"},
            {R"({"mode":"live","routes":[]})", "mode: live\nno routes\n"},
            {R"({"release":"7","routes":[]})", "no routes\n"},
            {R"({"mode":"release","release":"7","routes":[
                 {"path":"/","kind":"static","locale":"en","sitemap":true},
                 {"path":"/p/:slug","kind":"dynamic","sitemap":"yes"},
                 "x"]})",
             "mode: release | release 7\n/ | static | en | sitemap true\n/p/:slug | dynamic |  | sitemap false\n"},
        });
}

// The product route shows the variant id in preference to the catalog product id, and drops that
// column when both are missing. Warnings are numbered by the objects printed, not by array index:
// the object at index 3 becomes "warning 2" because the text and the null before it are skipped.
// Only the details line of a warning disappears when it has nothing to show.
TEST_F(routePrintersTest, RouteInspect) {
  // Path, kind and status are printed even when the answer lacks them, so other expectations build
  // on this text. A status of "404" as text still reads as 0.
  const std::string bare = "primary:\n  path: \n  kind: \n  status: 0\n";
  check(printSiteRouteInspect,
        {
            {R"({})", bare},
            {R"({"status":"404","productRoute":"x","warnings":{"reasonKey":"r"}})", bare},
            {R"({"path":"/p/shoe","kind":"product","status":200,"mode":"live","release":"7","reasonKey":"route.ok",
                "location":"/q","publicFile":"p.html","errorPageLocale":"de",
                "productRoute":{"targetType":"variant","path":"/p/shoe","variantId":"v1","catalogProductId":"c1"}})",
             "primary:\n  path: /p/shoe\n  kind: product\n  status: 200\n  mode: live\n  release: 7\n"
             "  reason: route.ok\n  location: /q\n  public file: p.html\n"
             "  product route: variant | /p/shoe | v1\n  error page locale: de\n"},
            {R"({"productRoute":{"targetType":"product","catalogProductId":"c1"}})",
             bare + "  product route: product |  | c1\n"},
            {R"({"productRoute":{}})", bare + "  product route:  | \n"},
            {R"({"warnings":["skip",{"reasonKey":"route.conflict","detailKeys":["a","",2,"b"],"ownerArea":"cms",
                 "winningKind":"static","conflictingKind":"dynamic","conflictingRoute":"/x"},
                 null,{"detailKeys":[]}]})",
             bare + "warning 1:\n  reason: route.conflict\n  details: a, b\n  owner area: cms\n  winning kind: static\n"
                    "  conflicting kind: dynamic\n  conflicting route: /x\n"
                    "warning 2:\n  reason: \n  owner area: \n  winning kind: \n  conflicting kind: \n"
                    "  conflicting route: \n"},
        });
}

}  // namespace
}  // namespace corvi::sites
