// `pim variants export` against the fake server: pages in the three forms,
// CSV cells that need quoting and the exit-3 failure mapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

using ::testing::HasSubstr;

constexpr const char* kExportPath = "/api/v1/pim/product-variants/export";
// Twelve columns, so a variant without contents or prices is its three own cells and nine empty
// ones.
constexpr const char* kCSVHeader =
    "variantId,sku,name,purposeKey,localeCode,contentStatus,priceListId,priceListName,currency,amount,minQuantity,"
    "unitId\n";

// Two pages of two variants and one, chosen by the offset query.
std::string exportPage(const Request& r) {
  // An offset other than 2, or none, gets the first page, so a default Request{} stands for that
  // page too. Count and includePrices are not looked at: the first page holds prices either way.
  if (r.query("offset") == "2") {
    return R"({"items":[{"variant":{"id":"V3","sku":"  S3","name":" lead","businessType":"goods"},"contents":[],"prices":[]}]})";
  }
  // The second price has a null priceList and neither minQuantity nor unitId, and V2 has no
  // contents or prices member at all. The expected outputs below show what each form prints for
  // these gaps.
  return R"({"items":[
    {"variant":{"id":"V1","sku":"S1","name":"Shirt, \"red\""},
     "contents":[{"id":"c1","purposeKey":"seo","localeCode":"de","status":"draft","data":{"title":"x"}},
                 {"purposeKey":"card","localeCode":"en","status":"released"}],
     "prices":[{"id":"p1","priceListId":"P1","amount":"12.50","minQuantity":"1","unitId":"pc",
                "priceList":{"id":"P1","name":"Retail","currency":"EUR"},"validFrom":"2026-01-01T00:00:00+01:00",
                "validUntil":null,"priceBaseQuantity":"1"},
               {"priceListId":"P2","amount":"10.00","priceList":null}]},
    {"variant":{"id":"V2","sku":"S2","name":"two\nlines"}}]})";
}

struct pimExportFixture : corviProcessTest {
  pimExportFixture() {
    // The profile sets no cookieName, so the token goes out under the name corvane-token, which
    // PagesInEachForm checks.
    writeConfig(R"({"activeProfile":"ops","profiles":{"ops":{"baseUrl":")" + server.url() +
                R"(","activeTenantId":"t-1"}}})");
    leadingArgs = {"--profile", "ops"};
    useToken("tok-1");
    server.on("GET", kExportPath, [](const Request& r) { return jsonResponse(200, exportPage(r)); });
  }
  RunResult runExport(std::vector<std::string> args) {
    args.insert(args.begin(), {"pim", "variants", "export"});
    return run(std::move(args));
  }
};

TEST_F(pimExportFixture, PagesInEachForm) {
  auto table1 = runExport({"--count", "2", "--include-prices"});
  ASSERT_EQ(table1.exitCode, 0) << table1.err;
  // A price shows the name and currency of its list. With a null priceList the priceListId stands
  // in and the currency drops out, which gives "P2 10.00". Missing contents or prices become a
  // dash.
  EXPECT_EQ(table1.out, "sku | name | contents | prices\n"
                        "S1 | Shirt, \"red\" | seo de draft; card en released | Retail 12.50 EUR; P2 10.00\n"
                        "S2 | two\nlines | - | -\n");
  // The format may be in upper case, as here, or have blanks around it, as " CSV " below.
  auto table2 = runExport({"--count", "2", "--offset", "2", "--format", "TABLE"});
  ASSERT_EQ(table2.exitCode, 0) << table2.err;
  EXPECT_EQ(table2.out, "sku | name | contents | prices\nS3 | lead | - | -\n");

  auto csv1 = runExport({"--count", "2", "--format", " CSV ", "--include-prices"});
  ASSERT_EQ(csv1.exitCode, 0) << csv1.err;
  // Rows are contents times prices: V1 has two of each and gives four rows, with the contents as
  // the outer loop. V2 has neither and still gets one row. The names with a comma, quotes or a
  // newline are quoted, and inner quotes are doubled.
  EXPECT_EQ(csv1.out, std::string(kCSVHeader) +
                          "V1,S1,\"Shirt, \"\"red\"\"\",seo,de,draft,P1,Retail,EUR,12.50,1,pc\n"
                          "V1,S1,\"Shirt, \"\"red\"\"\",seo,de,draft,P2,,,10.00,,\n"
                          "V1,S1,\"Shirt, \"\"red\"\"\",card,en,released,P1,Retail,EUR,12.50,1,pc\n"
                          "V1,S1,\"Shirt, \"\"red\"\"\",card,en,released,P2,,,10.00,,\n"
                          "V2,S2,\"two\nlines\",,,,,,,,,\n");
  auto csv2 = runExport({"--count", "2", "--offset", "2", "--format", "csv"});
  ASSERT_EQ(csv2.exitCode, 0) << csv2.err;
  // CSV keeps the leading blanks that the table trimmed, and quotes the cells that have them.
  EXPECT_EQ(csv2.out, std::string(kCSVHeader) + "V3,\"  S3\",\" lead\",,,,,,,,,\n");

  auto json1 = runExport({"--count", "2", "--format", "json"});
  ASSERT_EQ(json1.exitCode, 0) << json1.err;
  EXPECT_EQ(json1.out, jsonEnvelope(200, exportPage(Request{})));
  auto json2 = runExport({"--count", "2", "--offset", "2", "--format", "json"});
  // The last recorded request has offset=2, so the page function yields the second page again as
  // the expected text.
  EXPECT_EQ(json2.out, jsonEnvelope(200, exportPage(server.requests().back())));

  // The requests were not cleared between runs, so this list holds all six in order. It also shows
  // that the format stays local: it is not in the query, and table and CSV send the same one for
  // the same flags.
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         std::string(kExportPath) + "?count=2&includePrices=true",
                         std::string(kExportPath) + "?count=2&offset=2",
                         std::string(kExportPath) + "?count=2&includePrices=true",
                         std::string(kExportPath) + "?count=2&offset=2",
                         std::string(kExportPath) + "?count=2",
                         std::string(kExportPath) + "?count=2&offset=2",
                     }));
  EXPECT_EQ(server.requests().at(0).header("Cookie"), "corvane-token=tok-1");
}

TEST_F(pimExportFixture, FiltersAndDefaultsMakeTheQuery) {
  // Without flags a count of 50 is sent. An explicit 0, or the negative count further down, leaves
  // the parameter out.
  ASSERT_EQ(runExport({}).exitCode, 0);
  ASSERT_EQ(runExport({"--count", "0", "--offset", "0"}).exitCode, 0);
  ASSERT_EQ(runExport({"--q", " red shirt ", "--kind", "service", "--locale", "de-DE", "--content-purposes", "seo,card",
                       "--content-status", " released ", "--price-lists", "all", "--count", "-1"})
                .exitCode,
            0);
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  // Parameters come in alphabetical order, not in the order of the flags. Values are trimmed, a
  // comma becomes %2C and an inner blank becomes +.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         std::string(kExportPath) + "?count=50",
                         kExportPath,
                         std::string(kExportPath) +
                             "?contentPurposes=seo%2Ccard&contentStatus=released&kind=service&locale=de-DE&"
                             "priceLists=all&q=red+shirt",
                     }));
}

TEST_F(pimExportFixture, EmptyPages) {
  server.on("GET", kExportPath, jsonResponse(200, R"({"items":[]})"));
  EXPECT_EQ(runExport({}).out, "no variants\n");
  // The CSV form prints its header even without rows, and no message that a parser would take for
  // data.
  EXPECT_EQ(runExport({"--format", "csv"}).out, kCSVHeader);
}

TEST_F(pimExportFixture, RequestFailuresExitThreeInTheDecodedForms) {
  struct failCase {
    Response answer;
    std::string err;
  };
  const std::string hostHints =
      "hint: verify that the selected `--host` and `--tenant` point to the expected Corvane server\n"
      "hint: the server may be older than this corvi command; deploy a server build that exposes the endpoint\n";
  // The detail texts "expired" and "secret detail" are absent from the expected errors, while the
  // error code of the 500 is shown. The last case answers 200 with a number where a string is
  // required; that decoding failure ends with the same exit code 3.
  const failCase cases[] = {
      {jsonResponse(401, "null", "expired"),
       "fatal: PIM variants export session was rejected\nhint: run `corvi login` for the selected profile or provide a "
       "valid `CORVI_TOKEN`\n"},
      {jsonResponse(403),
       "fatal: PIM variants export is not allowed for the selected session\nhint: use a profile with the required "
       "permissions for this operation\n"},
      {jsonResponse(404), "fatal: PIM variants export endpoint is not available on this Corvane server\n" + hostHints},
      {jsonResponse(500, "null", "secret detail", "PIM_EXPORT_FAILED"),
       "fatal: PIM variants export request did not complete\nhint: server returned HTTP status 500\nhint: server error "
       "code: PIM_EXPORT_FAILED\n"},
      {jsonResponse(200, R"({"items":[{"prices":[{"amount":12.5}]}]})"),
       "fatal: json: cannot unmarshal number into Go struct field pimVariantExportPriceRow.data.items.prices.amount of "
       "type string\n"},
  };
  for (const auto& c : cases) {
    server.on("GET", kExportPath, c.answer);
    for (const char* format : {"table", "csv"}) {
      auto r = runExport({"--format", format});
      EXPECT_EQ(r.exitCode, 3) << c.answer.status << " " << format;
      // The CSV form must not print its header before the answer has been accepted.
      EXPECT_EQ(r.out, "") << c.answer.status;
      EXPECT_EQ(r.err, c.err) << c.answer.status << " " << format;
    }
  }
  // The raw form prints the answer and exits with 1.
  server.on("GET", kExportPath, jsonResponse(500, "null", "", "PIM_EXPORT_FAILED"));
  auto raw = runExport({"--format", "json"});
  EXPECT_EQ(raw.exitCode, 1);
  EXPECT_EQ(raw.out, jsonEnvelope(500, "null", "", "PIM_EXPORT_FAILED"));

  // A session failure is no request failure: exit 1.
  useToken(std::nullopt);
  // This run stays last, since the token is gone for any run after it.
  auto noToken = runExport({});
  EXPECT_EQ(noToken.exitCode, 1);
  EXPECT_THAT(noToken.err, HasSubstr("fatal: session token not available for resource discovery"));
}

}  // namespace
}  // namespace corvi::testsupport
