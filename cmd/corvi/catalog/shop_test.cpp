/*
 * Checks the shop request paths and text reports without a server: the path functions get filled
 * options, and the printers run on parsed JSON against a testApp whose output is captured. Texts
 * are compared whole, so they pin the query order, the escaping and the order of the report lines.
 */
#include "cmd/corvi/catalog/shop.h"

#include <gtest/gtest.h>

#include "tests/support/test_app.h"

namespace corvi::catalog {
namespace {

using base::json::Value;
using testsupport::hintsOf;
using testsupport::testApp;

TEST(ShopPaths, QueriesAreSortedTrimmedAndOptional) {
  struct searchCase {
    std::string query, locale;
    int limit;
    std::string want;
  };
  // Keys must come out alphabetically, not in the order they were added: limit, locale, query,
  // siteId. Limits of 0 and -3 and a blank locale are left out. Inner spaces survive the trimming
  // and become "+", as in red+shoes and s+1.
  for (const auto& c : std::vector<searchCase>{
           {" red shoes ", " ", 0, "/api/v1/shop/catalog/search?query=red+shoes&siteId=s+1"},
           {"a/b&c", " de-DE ", 25, "/api/v1/shop/catalog/search?limit=25&locale=de-DE&query=a%2Fb%26c&siteId=s+1"},
           {"x", "", -3, "/api/v1/shop/catalog/search?query=x&siteId=s+1"},
       }) {
    shopCatalogSearchOptions o;
    o.site = " s 1 ";
    o.query = c.query;
    o.locale = c.locale;
    o.limit = c.limit;
    auto path = shopCatalogSearchPath(o);
    ASSERT_TRUE(path.ok()) << c.want;
    EXPECT_EQ(*path, c.want);
  }
  shopCategoryInspectOptions o;
  o.site = "s1";
  o.path = " /shoes/red ";
  // The blank locale must vanish from the query, while " live " below is trimmed and kept.
  o.locale = "  ";
  o.release = " live ";
  auto path = shopCategoryInspectPath(o);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, "/api/v1/shop/categories/inspect?path=%2Fshoes%2Fred&release=live&siteId=s1");
}

TEST(ShopPaths, BlankFlagsAreRefusedInOrder) {
  // The site stays unset and the query is blank, so both checks would fail; this shows that the
  // site is reported first. Setting the site later on the same object uncovers the query check.
  shopCatalogSearchOptions search;
  search.query = " ";
  auto noSite = shopCatalogSearchPath(search);
  ASSERT_FALSE(noSite.ok());
  EXPECT_EQ(noSite.err().message(), "--site is required");
  EXPECT_EQ(hintsOf(noSite.err()), std::vector<std::string>{"pass the site UUID"});
  search.site = "s1";
  auto noQuery = shopCatalogSearchPath(search);
  ASSERT_FALSE(noQuery.ok());
  EXPECT_EQ(noQuery.err().message(), "--query is required");
  EXPECT_EQ(hintsOf(noQuery.err()), std::vector<std::string>{"pass the search text"});

  shopCategoryInspectOptions inspect;
  inspect.site = "s1";
  // A tab shows that trimming covers more than the space character.
  inspect.path = "\t";
  auto noPath = shopCategoryInspectPath(inspect);
  ASSERT_FALSE(noPath.ok());
  EXPECT_EQ(noPath.err().message(), "--path is required");
  EXPECT_EQ(hintsOf(noPath.err()), std::vector<std::string>{"pass the public category or landingpage path"});
}

TEST(ShopPrinters, ReportsFromLooselyTypedAnswers) {
  struct testCase {
    bool category;
    std::string data;
    std::string want;
  };
  // The total "3" reads as 0 because text is not taken as a number. [1,"x",null] is not empty, so
  // neither rows nor "no products" appear. The first category case carries an "items" entry that
  // must not show up, and the second drops a string category but keeps a route that has only a
  // status.
  for (const auto& c : std::vector<testCase>{
           {false, R"({"status":"ok","reasonKey":"r","totalCount":2,
               "items":[{"sku":"A","name":"Shoe","routePath":"/p/a"},{"sku":"B","name":"Boot"}]})",
            "status: ok\nreason: r\ntotal: 2\nA | Shoe | /p/a\nB | Boot\n"},
           {false, R"({})", "status: \ntotal: 0\nno products\n"},
           {false, R"({"status":"ok","totalCount":"3","items":[]})", "status: ok\ntotal: 0\nno products\n"},
           {false, R"({"status":"ok","items":[1,"x",null]})", "status: ok\ntotal: 0\n"},
           {true, R"({"status":"ok","category":{"slug":"shoes","name":"Shoes"},
               "route":{"path":"/shoes","kind":"category","status":"200"},"totalCount":1,
               "products":[{"sku":"A","name":"Shoe"}],"items":[{"sku":"no"}]})",
            "status: ok\ncategory: shoes | Shoes\nroute: /shoes | category | 0\ntotal: 1\nA | Shoe\n"},
           {true, R"({"status":"missing","reasonKey":"no_route","category":"shoes","route":{"status":404.4}})",
            "status: missing\nreason: no_route\nroute:  |  | 404\ntotal: 0\nno products\n"},
       }) {
    // A fresh app for each case keeps the captured output of one case out of the next.
    testApp t;
    Value data = base::json::parse(c.data).value();
    if (c.category) {
      printShopCategoryInspect(*t.a, data);
    } else {
      printShopCatalogSearch(*t.a, data);
    }
    EXPECT_EQ(t.out.str(), c.want) << c.data;
  }
}

}  // namespace
}  // namespace corvi::catalog
