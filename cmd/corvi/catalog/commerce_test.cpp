/*
 * Checks the commerce commands at three levels: the path and body builders alone, the printers on
 * parsed JSON, and whole command lines run against a stubbed transport. The printer tables compare
 * complete output, so the order of lines, the separators and the fallbacks for missing or mistyped
 * members are all fixed here. The fixture at the end covers what the direct calls cannot: how an
 * answer's envelope is opened, refused or passed through raw.
 */
#include "cmd/corvi/catalog/commerce.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::catalog {
namespace {

using base::json::Value;
using testsupport::hintsOf;
using testsupport::stubResponse;
using testsupport::testApp;

// The result is unwrapped without a check, so the text has to be valid JSON.
Value parsed(const std::string& text) { return base::json::parse(text).value(); }

// Hyphenated, bare, braced and URN spellings, in either case and with outer blanks, have to lead
// to the same path.
TEST(CommerceOrderLifecyclePath, AcceptsEveryUUIDFormInCanonicalForm) {
  const std::string want = "/api/v1/commerce/orders/0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/lifecycle";
  for (const char* id : {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", " 0A1B2C3D4E5F60718293A4B5C6D7E8F9 ",
                         "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", "URN:UUID:0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}) {
    auto path = commerceOrderLifecyclePath(id);
    ASSERT_TRUE(path.ok()) << id;
    EXPECT_EQ(*path, want) << id;
  }
  // The refused ids include the nil UUID, a path fragment, and a UUID whose last group has 11
  // digits instead of 12.
  for (const char* id : {"", "  ", "00000000-0000-0000-0000-000000000000", "order-1", "../x",
                         "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f"}) {
    auto path = commerceOrderLifecyclePath(id);
    ASSERT_FALSE(path.ok()) << id;
    EXPECT_EQ(path.err().message(), "ORDER_ID must be a valid UUID") << id;
    EXPECT_TRUE(hintsOf(path.err()).empty()) << id;
  }
}

// Each row mends just the flag the row before complained about, so the table proves the order of
// the checks. In the first row everything is wrong, yet only --site is reported.
TEST(CommerceCheckoutSmokeBody, ChecksInOrderThenEncodesTrimmedText) {
  struct testCase {
    std::string site, sku, quantity;
    bool dryRun;
    std::string message, hint;
  };
  for (const auto& c : std::vector<testCase>{
           {" ", " ", " ", false, "--site is required", "pass the site UUID for the public storefront scope"},
           {"s", "\t", " ", false, "--sku is required", "pass an exact product variant SKU"},
           {"s", "k", " ", false, "--quantity is required", "pass a positive quantity"},
           {"s", "k", "1", false, "--dry-run is required", "checkout smoke is intentionally non-mutating"},
       }) {
    commerceCheckoutSmokeOptions o;
    o.site = c.site;
    o.sku = c.sku;
    o.quantity = c.quantity;
    o.dryRun = c.dryRun;
    auto body = commerceCheckoutSmokeBody(o);
    ASSERT_FALSE(body.ok()) << c.message;
    EXPECT_EQ(body.err().message(), c.message);
    EXPECT_EQ(hintsOf(body.err()), std::vector<std::string>{c.hint});
  }
  commerceCheckoutSmokeOptions o;
  o.site = " site<1> ";
  o.sku = " A&B ";
  o.quantity = " two ";
  o.dryRun = true;
  auto body = commerceCheckoutSmokeBody(o);
  ASSERT_TRUE(body.ok()) << body.err().message();
  EXPECT_EQ(*body, R"({"dryRun":true,"quantity":"two","siteId":"site\u003c1\u003e","sku":"A\u0026B"})");
}

// The first row fills every section and mixes in wrong types: the 7 among the effects gives an
// empty line, the text item is skipped, and a strategyMismatch of "yes" reads as false. The second
// row has a lastCode without a lastAction and mistyped sections, which all vanish. The third shows
// that "None" differs from "none".
TEST(PrintCommerceOrderDiagnosis, FullAndSparsePlacements) {
  struct testCase {
    std::string data;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {R"({"orderId":"o-1","status":"placed","placement":{"status":"ok","retrySafe":true,"authority":"server",
               "compatibilityMode":"legacy",
               "workflow":{"state":"done","health":"green","lastAction":"place","lastCode":"",
                           "contract":{"transition":"placed","action":"none","supported":true}},
               "plannedEffects":["reserve",7,"capture"],"reasonCodes":["R1"],
               "items":[{"orderItemId":"i-1","snapshotStrategy":"copy","currentStrategy":"ref",
                         "strategyMismatch":true,"promotionState":"applied",
                         "followUp":{"mode":"manual","targetType":"invoice","orderItemId":"other"}},
                        "skipped",
                        {"orderItemId":"i-2","strategyMismatch":"yes"}],
               "boundaries":{"invoiceCount":2.6,"paymentTransactionCount":"3"}}})",
            "order: o-1 | placed\n"
            "placement: ok | retry-safe=true | authority=server\n"
            "compatibility: legacy\n"
            "workflow: done | green | place | \n"
            "contract: placed | none | supported=true\n"
            "effect: reserve\neffect: \neffect: capture\n"
            "reason: R1\n"
            "item: i-1 | snapshot=copy | current=ref | mismatch=true | promotion=applied\n"
            "follow-up: i-1 | mode=manual | target=invoice\n"
            "item: i-2 | snapshot= | current= | mismatch=false | promotion=\n"
            "boundaries: invoices=3 payment-transactions=0 shipments=0\n"},
           {R"({"orderId":7,"placement":{"compatibilityMode":"none","workflow":{"state":"s","health":"h",
               "lastCode":"X","contract":"c"},"items":{},"boundaries":[]}})",
            "order:  | \nplacement:  | retry-safe=false | authority=\nworkflow: s | h\n"},
           {R"({"placement":{"compatibilityMode":"None"}})",
            "order:  | \nplacement:  | retry-safe=false | authority=\ncompatibility: None\n"},
       }) {
    // A new app for each row keeps the output of one row out of the next comparison.
    testApp t;
    Value data = parsed(c.data);
    printCommerceOrderDiagnosis(*t.a, data, data["placement"]);
    EXPECT_EQ(t.out.str(), c.want) << c.data;
  }
}

// A check that is a bare number is skipped, a numeric status reads as empty, and a checks member
// that is no list prints no check lines.
TEST(PrintCommerceCheckoutSmoke, StatusReasonAndObjectChecks) {
  struct testCase {
    std::string data;
    std::string want;
  };
  for (const auto& c : std::vector<testCase>{
           {R"({"status":"blocked","primaryReasonKey":"stock","checks":[{"key":"price","status":"ok"},1,
               {"key":"stock","status":"fail","reasonKey":"stock.empty"}]})",
            "status: blocked\nreason: stock\nprice | ok\nstock | fail | stock.empty\n"},
           {R"({})", "status: \n"},
           {R"({"status":3,"checks":"none"})", "status: \n"},
       }) {
    testApp t;
    printCommerceCheckoutSmoke(*t.a, parsed(c.data));
    EXPECT_EQ(t.out.str(), c.want) << c.data;
  }
}

// Runs real command lines with only the commerce group registered; the token comes from the
// environment and the host from a flag.
struct commerceRun : ::testing::Test {
  testApp t;
  const std::string host = "https://corvane.test";
  const std::string orderPath = "/api/v1/commerce/orders/0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/lifecycle";
  commerceRun() {
    t.groups = {newCommerceCommand};
    t.env["CORVI_TOKEN"] = "tok";
  }
  // Stubs the lifecycle request with the given answer and runs the command. The stub is registered
  // under the canonical path, so the request must match it.
  base::Error diagnose(const std::string& answer, bool json = false) {
    t.transport->on("GET", orderPath, stubResponse(200, answer));
    std::vector<std::string> args{"commerce", "order", "diagnose", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                                  "--host", host};
    if (json) args.push_back("--json");
    return t.run(args);
  }
};

// An empty body, null data, a placement of the wrong type and an absent one all end in the same
// error.
TEST_F(commerceRun, AnswersWithoutAPlacementObjectAreRefused) {
  for (const char* answer : {"", R"({"data":null})", R"({"data":{"placement":[1]}})", R"({"data":{}})"}) {
    // The fixture's app is reused by every pass of the loop, so the output is cleared for the
    // final check to concern this answer alone.
    t.out.clear();
    base::Error err = diagnose(answer);
    ASSERT_TRUE(err) << answer;
    EXPECT_EQ(err.message(), "server does not expose placement diagnostics") << answer;
    EXPECT_EQ(hintsOf(err), std::vector<std::string>{"use a Corvane version with the order lifecycle placement projection"});
    EXPECT_EQ(t.out.str(), "") << answer;
  }
}

// The list does hold an object with a placement, but data itself is an array, so the decoder's
// error comes before the placement check.
TEST_F(commerceRun, DataThatIsNoObjectFailsAsTheDecoderDoes) {
  base::Error err = diagnose(R"({"data":[{"placement":{}}]})");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("cannot unmarshal array"), std::string::npos) << err.message();
  EXPECT_EQ(t.out.str(), "");
}

// In text mode this answer would be refused for its missing placement object; with --json it is
// printed unchanged.
TEST_F(commerceRun, JSONPrintsTheAnswerUnchecked) {
  const std::string answer = R"({"data":{"no":"placement"}})";
  ASSERT_FALSE(diagnose(answer, true));
  EXPECT_EQ(t.out.str(), answer);
}

}  // namespace
}  // namespace corvi::catalog
