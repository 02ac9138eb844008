// The storefront runtime modules in headless Chromium. Each test serves a
// page from 127.0.0.1 that imports the embedded modules, drives them
// against the fake storefront API and posts its verdict; the test then
// checks the verdict and the requests the API saw.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <set>

#include "tests/browser/storefront_fake.h"
#include "tests/support/run_corvi.h"
#include "tests/support/temp_dir.h"

namespace corvi::testsupport {
namespace {

using json = nlohmann::json;



// Debian's chromium, or a browser named by CORVI_CHROMIUM.
std::string findChromium() {
  // A set, non-empty CORVI_CHROMIUM is final: if it is not executable the result is empty, with no
  // fallback to the fixed paths, so a mistyped override shows up instead of another browser
  // running.
  if (const char* named = std::getenv("CORVI_CHROMIUM"); named && *named) {
    return ::access(named, X_OK) == 0 ? named : "";
  }
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  // Empty means no browser; open() turns that into a test failure.
  return "";
}

// What one browser run left behind. The verdict can also be a discarded JSON value when the posted
// text does not parse, so callers test is_object() rather than null.
struct pageRun {
  json verdict;  // {"checks": N, "failures": [...]}, null when none came
  RunResult browser;
};

class storefrontPage : public ::testing::Test {
 protected:
  // Opens /page/<name> and waits for its verdict.
  pageRun open(const std::string& name) {
    // Returned as it stands when there is no browser: null verdict and a failure already recorded.
    pageRun out;
    const std::string chromium = findChromium();
    if (chromium.empty()) {
      ADD_FAILURE() << "chromium not found: install Debian's chromium package (scripts/install-deps) "
                       "or name a browser in CORVI_CHROMIUM";
      return out;
    }
    // Profile, HOME and the XDG directories below all lie under this path, so a run does not touch
    // the user's own browser data. It has to outlive runProgram.
    TempDir profile("corvi-chromium");
    ProcessSpec spec;
    spec.argv = {chromium,
                 "--headless",
                 "--no-sandbox",
                 "--disable-gpu",
                 "--disable-quic",
                 "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--disable-dev-shm-usage",
                 "--disable-extensions",
                 "--disable-breakpad",
                 "--password-store=basic",
                 "--use-mock-keychain",
                 "--user-data-dir=" + profile.path() + "/profile",
                 "--dump-dom",
                 server.url("/page/" + name)};
    spec.env = {"HOME=" + profile.path(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + profile.path() + "/config",
                "XDG_CACHE_HOME=" + profile.path() + "/cache", "LANG=C.UTF-8"};
    // Longer than the 20 seconds /hold waits at most, so a page that never posts still finishes
    // loading and its DOM is dumped for the failure message.
    spec.timeout = std::chrono::seconds(40);
    out.browser = runProgram(spec);
    // The browser has ended by now, so one second is enough for a verdict still on its way.
    // Parsing without exceptions turns malformed text into a discarded value.
    if (auto text = store.waitForVerdict(std::chrono::seconds(1))) out.verdict = json::parse(*text, nullptr, false);
    return out;
  }

  // Runs the page and expects every check of it to pass.
  void expectPagePasses(const std::string& name, int minChecks) {
    // Checks go from coarse to fine: a browser, a verdict object, the page's own failures, the
    // number of checks, then the dumped DOM.
    pageRun run = open(name);
    // A missing browser is already reported; going on would add a misleading "no verdict".
    if (HasFailure()) return;
    // A fatal assertion leaves just this function, so the calling test still goes on to its
    // request checks.
    ASSERT_TRUE(run.verdict.is_object()) << "no verdict from the page; exit " << run.browser.exitCode
                                         << (run.browser.timedOut ? " (timed out)" : "") << "\nDOM:\n"
                                         << run.browser.out << "\nstderr:\n" << run.browser.err;
    for (const auto& failure : run.verdict["failures"]) ADD_FAILURE() << name << ": " << failure.get<std::string>();
    // A page that ends after a few checks can post an empty failure list; the minimum catches
    // that.
    EXPECT_GE(run.verdict["checks"].get<int>(), minChecks) << "the page stopped early";
    // The served document has an empty verdict element, so this text can only come from the page's
    // script.
    EXPECT_NE(run.browser.out.find("id=\"verdict\">pass"), std::string::npos) << run.browser.out;
  }

  // Requests below the storefront API prefix, so tests can write the short path.
  std::vector<Request> api(const std::string& method, const std::string& path) const {
    return server.requests(method, kStorefrontApi + path);
  }

  // Members are built in declaration order: server must come first because store registers its
  // routes on it while being constructed.
  FakeServer server;
  storefrontFake store{server};
};

TEST_F(storefrontPage, CartFlowFromEmptyCartToPlacedOrder) {
  expectPagePasses("cart", 30);

  // Every change carries a fresh idempotency key, and every cart request the
  // token of the cart it belongs to (a stale token starts a second cart).
  std::set<std::string> keys;
  // Counts API requests other than GET. The verdict post lies outside the API prefix and is
  // skipped.
  std::size_t unsafe = 0;
  // The token expected next; it moves to the second cart once the stale one has been sent.
  std::string token = "cart-token-1";
  for (const Request& r : server.requests()) {
    if (!r.path.starts_with(kStorefrontApi)) continue;
    if (r.method != "GET") {
      ++unsafe;
      EXPECT_FALSE(r.header("Idempotency-Key").empty()) << r.method << " " << r.path;
      // The set drops repeats, so a reused key leaves it smaller than the count of changes.
      keys.insert(r.header("Idempotency-Key"));
    }
    if (r.header("X-Corvane-Cart-Token") == "stale-token") token = "cart-token-2";
    // POST /cart is left out because it creates the cart and has no token to send yet.
    const bool cartRequest = r.path.starts_with(kStorefrontApi + "/cart/") || (r.path == kStorefrontApi + "/cart" && r.method == "GET");
    if (cartRequest && r.header("X-Corvane-Cart-Token") != "stale-token") {
      EXPECT_EQ(r.header("X-Corvane-Cart-Token"), token) << r.method << " " << r.path;
    }
    EXPECT_EQ(r.target.find("token"), std::string::npos) << "the token never goes into a URL";
  }
  // Without this floor the next comparison would also hold for zero requests and zero keys.
  EXPECT_GT(unsafe, 8u);
  EXPECT_EQ(keys.size(), unsafe);
  EXPECT_EQ(token, "cart-token-2");
  // One creation for each of the two tokens.
  EXPECT_EQ(api("POST", "/cart").size(), 2u);

  // The client sends identities and quantities, never prices.
  auto adds = api("POST", "/cart/items");
  ASSERT_EQ(adds.size(), 4u) << "two adds, then one refused for a stale token and repeated";
  EXPECT_EQ(json::parse(adds[0].body), json::parse(R"({"variantId":"v-shirt","quantity":1,"unitOfMeasure":"PCE"})"));
  // The fake numbers lines in the order they were added, so line-1 is the first add of the cart.
  auto patches = server.requests("PATCH", kStorefrontApi + "/cart/items/line-1");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0].body), json::parse(R"({"quantity":3})"));
  ASSERT_EQ(server.requests("DELETE", kStorefrontApi + "/cart/items/line-2").size(), 1u);

  auto prepare = api("POST", "/checkout/prepare");
  ASSERT_EQ(prepare.size(), 1u);
  // Parsed values are compared, so key order and spacing do not matter, but an extra field such as
  // a price fails. Revision 7 is the one the fake puts in its cart answers.
  EXPECT_EQ(json::parse(prepare[0].body), json::parse(R"({
    "purchaseContext": "company",
    "billingAddress": {"name": "Erika Muster", "company": "Muster GmbH", "street": "Hauptstr. 1",
                       "postalCode": "10115", "city": "Berlin", "country": "DE"},
    "shippingAddress": {"name": "Erika Muster", "company": "Muster GmbH", "street": "Hauptstr. 1",
                        "postalCode": "10115", "city": "Berlin", "country": "DE"},
    "customerEmail": "erika@example.test",
    "shippingMethodId": "express",
    "pricingRevision": 7})"));
  auto order = api("POST", "/checkout/place-order");
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(json::parse(order[0].body), json::parse(R"({"paymentMethod":"prepayment","acceptTerms":true,"pricingRevision":7})"));
  EXPECT_EQ(api("POST", "/quotes/from-cart").size(), 1u);
  EXPECT_EQ(api("POST", "/orders/status").size(), 1u);
}

TEST_F(storefrontPage, VariantSelectionReplacesTheMarkedFragments) {
  expectPagePasses("variant", 12);
  auto routes = api("GET", "/catalog/products/by-route");
  // Fatal, because the next line reads the first element.
  ASSERT_GE(routes.size(), 3u);
  // The route travels encoded in the query.
  EXPECT_EQ(routes[0].rawQuery, "path=%2Fproducts%2Fshirt-blue");
  // The body names variant, quantity and unit; the amount comes back from the fake.
  auto prices = api("POST", "/pricing/resolve");
  ASSERT_GE(prices.size(), 1u);
  EXPECT_EQ(json::parse(prices[0].body), json::parse(R"({"variantId":"v-blue","quantity":1,"unitOfMeasure":"PCE"})"));
}

TEST_F(storefrontPage, DigitalPurchasesListDownloadAndHandoff) {
  expectPagePasses("digital", 12);
  // The session for p1 hands out /downloads/d1?sig=abc. The other purchase's session returns a
  // javascript: URL, which leads to no request here.
  EXPECT_EQ(server.requests("GET", "/downloads/d1").size(), 1u);
  auto handoffs = api("POST", "/account/digital-purchases/p1/install-handoffs");
  ASSERT_EQ(handoffs.size(), 2u);
  // Only the target is compared, so other fields in the body would not fail this.
  EXPECT_EQ(json::parse(handoffs[0].body)["targetSiteUrl"], "https://shop.example.test/");
}

TEST_F(storefrontPage, PayPalButtonsSetUpCaptureAndReport) {
  expectPagePasses("paypal", 8);
  auto setups = api("POST", "/checkout/paypal/setup");
  ASSERT_EQ(setups.size(), 3u) << "two containers with an order id, then the one under a placed cart order";
  // The fake's PayPal routes do not look at the token, so it is checked here.
  for (const auto& s : setups) EXPECT_EQ(s.header("X-Corvane-Cart-Token"), "paypal-cart-token");
  auto captures = api("POST", "/checkout/paypal/capture");
  ASSERT_EQ(captures.size(), 1u);
  // Setup and capture are separate changes; sharing a key would make one look like a repeat of the
  // other.
  EXPECT_NE(captures[0].header("Idempotency-Key"), setups[0].header("Idempotency-Key"));
  // PP-9 is the id the setup answer handed out, so this shows the page passing it on.
  EXPECT_EQ(json::parse(captures[0].body), json::parse(R"({"orderId":"o-1001","paypalOrderId":"PP-9"})"));
}

}  // namespace
}  // namespace corvi::testsupport
