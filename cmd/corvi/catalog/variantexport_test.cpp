/*
 * Pins the exact text of the variant export, from the request path to the printed table and CSV.
 * JSON literals are decoded into the export records by a shared helper, and the records then go to
 * the summary and print functions, so these tests depend on the decoder as well. Printed output is
 * captured by a test app and compared as a whole, with a new app for each print so that no earlier
 * output is mixed in. Decoding has its own test, which shows that one value of the wrong type
 * fails the entire answer.
 */
#include "cmd/corvi/catalog/variantexport.h"

#include <gtest/gtest.h>

#include "tests/support/test_app.h"

namespace corvi::catalog {
namespace {

// Decodes the answer's data and hands back its items. A decode error is reported with the JSON
// text but does not stop the caller, because gtest's fatal checks cannot be used in a function
// that returns a value; the caller would go on with whatever was decoded.
std::vector<pimVariantExportItem> exportItems(std::string_view data) {
  pimVariantExportData decoded;
  EXPECT_FALSE(base::json::unmarshal(data, decoded)) << data;
  return decoded.Items;
}

TEST(PIMVariantsExportPath, Table) {
  struct pathCase {
    // Changes options that start from their defaults, so the first case, which changes nothing,
    // shows that only `count=50` is sent by default.
    std::function<void(pimVariantsExportOptions&)> set;
    std::string want;
  };
  for (const auto& c : std::vector<pathCase>{
           {[](auto&) {}, "/api/v1/pim/product-variants/export?count=50"},
           {[](auto& o) { o.count = 0; }, "/api/v1/pim/product-variants/export"},
           {[](auto& o) { o.count = -3, o.offset = -1; }, "/api/v1/pim/product-variants/export"},
           {[](auto& o) {
              // Sets every filter at once to fix the order of the query: the parameters come
              // sorted by name, not in the order set here. A space inside a value turns into `+`
              // and a comma into `%2C`.
              o.q = " red shirt ", o.kind = "service", o.locale = "de-DE", o.contentPurposes = " seo, card ",
              o.contentStatus = "released", o.includePrices = true, o.priceLists = "all", o.count = 10,
              o.offset = 20;
            },
            "/api/v1/pim/product-variants/export?contentPurposes=seo%2C+card&contentStatus=released&count=10&"
            "includePrices=true&kind=service&locale=de-DE&offset=20&priceLists=all&q=red+shirt"},
           {[](auto& o) { o.q = "  ", o.kind = "a&b=c/d"; }, "/api/v1/pim/product-variants/export?count=50&kind=a%26b%3Dc%2Fd"},
       }) {
    pimVariantsExportOptions o;
    c.set(o);
    EXPECT_EQ(pimVariantsExportPath(o), c.want);
  }
}

TEST(PIMVariantExportSummaries, Table) {
  auto items = exportItems(R"({"items":[
      {"variant":{"sku":"S"},"contents":[{"purposeKey":"seo","localeCode":"de","status":"draft"},{"status":"released"},
                                         {"purposeKey":"card"}],
       "prices":[{"priceListId":"P1","amount":"12.50","priceList":{"name":"Retail","currency":"EUR"}},
                 {"priceListId":" P2 ","amount":"9","priceList":{"name":"  ","currency":""}},
                 {"priceListId":"P3","amount":"1.00"},
                 {"priceListId":"","amount":""}]},
      {"variant":{}}]})");
  // Stops the test before the indexing below could read past the end.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(pimVariantExportContentSummary(items[0].Contents), "seo de draft; released; card");
  // Four rows joined by three separators. The second list has a blank name and no currency, which
  // leaves the trimmed id and the amount, "P2 9"; the third has no list at all; the fourth has no
  // text whatsoever and adds an empty entry after the last "; ".
  EXPECT_EQ(pimVariantExportPriceSummary(items[0].Prices), "Retail 12.50 EUR; P2 9; P3 1.00; ");
  EXPECT_EQ(pimVariantExportContentSummary(items[1].Contents), "-");
  EXPECT_EQ(pimVariantExportPriceSummary(items[1].Prices), "-");
  EXPECT_EQ(emptyDash(""), "-");
  EXPECT_EQ(emptyDash(" "), " ");
}

TEST(PIMVariantExportDecode, WrongTypesFailTheWholeAnswer) {
  for (const char* bad : {
           R"({"items":[{"prices":[{"amount":12.5}]}]})",
           R"({"items":[{"prices":[{"validFrom":"yesterday"}]}]})",
           R"({"items":[{"variant":{"sku":1}}]})",
           R"({"items":{}})",
       }) {
    // A new record for each bad answer, so nothing decoded from the one before can affect the
    // result.
    pimVariantExportData decoded;
    EXPECT_TRUE(base::json::unmarshal(bad, decoded)) << bad;
  }
  pimVariantExportData decoded;
  EXPECT_FALSE(base::json::unmarshal(
      R"({"items":[{"prices":[{"validFrom":"2026-01-02T03:04:05+02:00","validUntil":null,"priceList":null}],
                    "contents":[{"data":{"any":[1,"x"]}}]}]})",
      decoded));
  // Null and a missing member both leave an optional empty, so this proves that a valid timestamp
  // with an offset really is stored.
  ASSERT_TRUE(decoded.Items.at(0).Prices.at(0).ValidFrom.has_value());
  EXPECT_FALSE(decoded.Items.at(0).Prices.at(0).PriceList.has_value());
}

TEST(PIMVariantsExportTable, PrintsTrimmedOrDashes) {
  testsupport::testApp t;
  // Without items the table is a single sentence, with no header line.
  printPIMVariantsExportTable(*t.a, {});
  EXPECT_EQ(t.out.str(), "no variants\n");

  testsupport::testApp u;
  printPIMVariantsExportTable(*u.a, exportItems(R"({"items":[
      {"variant":{"sku":"  S-1 ","name":" Shirt "},"contents":[{"purposeKey":"seo","localeCode":"de","status":"draft"}],
       "prices":[{"priceListId":"P1","amount":"12.50","priceList":{"name":"Retail","currency":"EUR"}}]},
      {"variant":{"sku":" ","name":""}}]})"));
  // Cells are trimmed before the dash is chosen, so a SKU of one space and an empty name both
  // print as "-".
  EXPECT_EQ(u.out.str(), "sku | name | contents | prices\nS-1 | Shirt | seo de draft | Retail 12.50 EUR\n- | - | - | -\n");
}

TEST(PIMVariantsExportCSV, OneRowPerContentAndPrice) {
  testsupport::testApp t;
  auto items = exportItems(R"({"items":[
      {"variant":{"id":"V1","sku":" S1 ","name":"Shirt, red"},
       "contents":[{"purposeKey":"seo","localeCode":"de","status":"draft"},{"purposeKey":"card","localeCode":"en","status":"released"}],
       "prices":[{"priceListId":"P1","amount":"12.50","minQuantity":"1","unitId":"U","priceList":{"name":"Retail","currency":"EUR"}},
                 {"priceListId":"P2","amount":"10"},
                 {"priceListId":"P3","amount":"9","priceList":{"name":"Say \"hi\"","currency":"USD"}}]},
      {"variant":{"id":"V2","sku":"S2","name":"line\nbreak"}},
      {"variant":{"id":"V3","sku":"\tS3","name":"cr\rname"},"contents":[{"status":"draft"}]}]})");
  ASSERT_FALSE(printPIMVariantsExportCSV(*t.a, items));
  // V1 has 2 contents and 3 prices, hence 6 rows with the prices running fastest. V2 has neither
  // and still gets one row, its last nine fields empty; V3 has a content but no price, so its six
  // price fields are empty. Unlike the table, the CSV keeps outer spaces: " S1 " is quoted as it
  // stands. Quotes also surround fields with a comma, a line break, a carriage return or a leading
  // tab, and a quote inside a field is doubled.
  EXPECT_EQ(t.out.str(),
            "variantId,sku,name,purposeKey,localeCode,contentStatus,priceListId,priceListName,currency,amount,"
            "minQuantity,unitId\n"
            "V1,\" S1 \",\"Shirt, red\",seo,de,draft,P1,Retail,EUR,12.50,1,U\n"
            "V1,\" S1 \",\"Shirt, red\",seo,de,draft,P2,,,10,,\n"
            "V1,\" S1 \",\"Shirt, red\",seo,de,draft,P3,\"Say \"\"hi\"\"\",USD,9,,\n"
            "V1,\" S1 \",\"Shirt, red\",card,en,released,P1,Retail,EUR,12.50,1,U\n"
            "V1,\" S1 \",\"Shirt, red\",card,en,released,P2,,,10,,\n"
            "V1,\" S1 \",\"Shirt, red\",card,en,released,P3,\"Say \"\"hi\"\"\",USD,9,,\n"
            "V2,S2,\"line\nbreak\",,,,,,,,,\n"
            "V3,\"\tS3\",\"cr\rname\",,,draft,,,,,,\n");

  testsupport::testApp empty;
  // A reader of the CSV finds the column names even when there are no variants.
  ASSERT_FALSE(printPIMVariantsExportCSV(*empty.a, {}));
  EXPECT_EQ(empty.out.str(),
            "variantId,sku,name,purposeKey,localeCode,contentStatus,priceListId,priceListName,currency,amount,"
            "minQuantity,unitId\n");
}

}  // namespace
}  // namespace corvi::catalog
