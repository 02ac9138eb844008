// The `commerce` diagnostics against the fake server.
#include <gtest/gtest.h>

#include "tests/sites_fixture.h"

namespace corvi::testsupport {
namespace {

// Pins the output, exit codes and HTTP requests of `commerce order diagnose` and `commerce
// checkout smoke`. A test registers a canned answer for a method and path where it needs one, runs
// the command, then compares the result and what the server recorded. Recorded requests add up
// over the runs of a test, so counts and indexes depend on the order of the runs.
const std::string orderPath = "/api/v1/commerce/orders/0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/lifecycle";
const std::string smokePath = "/api/v1/commerce/checkout/smoke";

// An empty subclass is enough to give these tests a suite name of their own; `server` and `run`
// come from the base, and GoogleTest builds a new fixture object for each test.
struct commerceProcess : sitesFixture {};

TEST_F(commerceProcess, OrderDiagnosisAcceptsEveryIdFormAndPrintsThePlacement) {
  server.on("GET", orderPath,
            jsonResponse(200, R"({"orderId":"0a1b2c3d","status":"placed","placement":{"status":"committed",
                "retrySafe":false,"authority":"ledger","compatibilityMode":"none",
                "workflow":{"state":"settled","health":"ok","lastAction":"","lastCode":"W1"},
                "reasonCodes":["PAYMENT_CAPTURED"],
                "items":[{"orderItemId":"i-1","snapshotStrategy":"copy","currentStrategy":"copy",
                          "strategyMismatch":false,"promotionState":"none","followUp":{"mode":"auto","targetType":"shipment"}}],
                "boundaries":{"invoiceCount":1,"paymentTransactionCount":2,"shipmentCount":0}}})"));
  // The first line shows the orderId of the answer, not the longer id typed. Fields such as
  // compatibilityMode, lastAction and lastCode "W1" are in the answer but must stay out of the
  // report.
  const std::string report =
      "order: 0a1b2c3d | placed\n"
      "placement: committed | retry-safe=false | authority=ledger\n"
      "workflow: settled | ok\n"
      "reason: PAYMENT_CAPTURED\n"
      "item: i-1 | snapshot=copy | current=copy | mismatch=false | promotion=none\n"
      "follow-up: i-1 | mode=auto | target=shipment\n"
      "boundaries: invoices=1 payment-transactions=2 shipments=0\n";
  // Upper case, missing hyphens, braces with blanks around them and a mixed-case URN prefix must
  // all end up as the lower-case hyphenated id in orderPath.
  for (const char* id : {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "0A1B2C3D4E5F60718293A4B5C6D7E8F9",
                         " {0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9} ", "Urn:Uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}) {
    // Without this the second id would find two recorded requests and fail the count of one below.
    server.clearRequests();
    RunResult r = run({"commerce", "order", "diagnose", id});
    ASSERT_EQ(r.exitCode, 0) << id << ": " << r.err;
    EXPECT_EQ(r.out, report) << id;
    auto reqs = server.requests();
    // Stops the test here on a wrong count, since reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u) << id;
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, orderPath);
    EXPECT_EQ(reqs[0].header("Cookie"), "corvane-token=tok-1");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  }
}

TEST_F(commerceProcess, OrderDiagnosisRefusalsSendNothing) {
  struct testCase {
    std::vector<std::string> args;
    std::string err;
  };
  // The all-zero id is well formed and still refused. In the last row "a" is no UUID either, so
  // its message shows that the argument count is checked first.
  for (const auto& c : std::vector<testCase>{
           {{"commerce", "order", "diagnose", "00000000-0000-0000-0000-000000000000"},
            "fatal: ORDER_ID must be a valid UUID\n"},
           {{"commerce", "order", "diagnose", "order-42"}, "fatal: ORDER_ID must be a valid UUID\n"},
           {{"commerce", "order", "diagnose", "a", "b"}, "fatal: accepts 1 arg(s), received 2\n"},
       }) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[3];
    EXPECT_EQ(r.err, c.err);
  }
  // Has to come before the run below, which does reach the server.
  EXPECT_EQ(server.requestCount(), 0u);

  // A 200 answer without `placement` counts as a failure: nothing goes to standard output, not
  // even the order id and status that did arrive.
  server.on("GET", orderPath, jsonResponse(200, R"({"orderId":"o","status":"placed"})"));
  RunResult old = run({"commerce", "order", "diagnose", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"});
  EXPECT_EQ(old.exitCode, 1);
  EXPECT_EQ(old.out, "");
  EXPECT_EQ(old.err,
            "fatal: server does not expose placement diagnostics\n"
            "hint: use a Corvane version with the order lifecycle placement projection\n");
}

// Each run leaves out just one required flag, so the test does not fix which is reported first
// when both are missing.
TEST_F(commerceProcess, SmokeIsRefusedWithoutDryRun) {
  RunResult r = run({"commerce", "checkout", "smoke", "--site", "s1", "--sku", "SKU-1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "fatal: --dry-run is required\nhint: checkout smoke is intentionally non-mutating\n");
  RunResult noSku = run({"commerce", "checkout", "smoke", "--site", "s1", "--dry-run"});
  EXPECT_EQ(noSku.err, "fatal: --sku is required\nhint: pass an exact product variant SKU\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(commerceProcess, SmokeSendsItsDryRunBodyAndPrintsTheChecks) {
  // The empty primaryReasonKey adds no line to the text output, and a check gets a third column
  // only if it has a reasonKey.
  const std::string answer = jsonEnvelope(
      200, R"({"status":"ready","primaryReasonKey":"","checks":[{"key":"price","status":"ok"},
               {"key":"stock","status":"warn","reasonKey":"stock.low"}]})");
  server.on("POST", smokePath, Response{200, "application/json", answer});
  RunResult text = run({"commerce", "checkout", "smoke", "--site", " s1 ", "--sku", " A<1> ", "--quantity", " 2 ",
                        "--dry-run"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "status: ready\nprice | ok\nstock | warn | stock.low\n");

  // The quantity is passed on unparsed: "many" reaches the server as it is.
  RunResult raw = run({"commerce", "checkout", "smoke", "--site", "s1", "--sku", "A", "--quantity", "many",
                       "--dry-run", "--json"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, answer);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"dryRun":true,"quantity":"2","siteId":"s1","sku":"A\u003c1\u003e"})");
  EXPECT_EQ(reqs[1].body, R"({"dryRun":true,"quantity":"many","siteId":"s1","sku":"A"})");
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("X-Corvane-CSRF"), "1");
  }
}

TEST_F(commerceProcess, FailedAnswersExitOneAndJSONShowsTheBody) {
  const std::string body = jsonEnvelope(500, "null", "down", "smoke_failed");
  server.on("POST", smokePath, Response{500, "application/json", body});
  RunResult text = run({"commerce", "checkout", "smoke", "--site", "s", "--sku", "k", "--dry-run"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.out, "");
  // Only the hint is searched for, so the rest of the error text may change without breaking this
  // test.
  EXPECT_NE(text.err.find("hint: server returned HTTP status 500\n"), std::string::npos) << text.err;
  RunResult raw = run({"commerce", "checkout", "smoke", "--site", "s", "--sku", "k", "--dry-run", "--json"});
  EXPECT_EQ(raw.exitCode, 1);
  // With --json the body goes to standard output even though the exit code is 1, whereas the text
  // run leaves standard output empty.
  EXPECT_EQ(raw.out, body);
}

}  // namespace
}  // namespace corvi::testsupport
