/*
 * Plays the storefront backend for pages running in a real browser, and serves those pages and the
 * embedded runtime as well. The constructor registers handlers on a FakeServer; those that touch
 * the cart or the verdict share one mutex. A cart must be created before its token opens the cart
 * routes, and an order needs a prepare call and a payment method first. The page ends its run by
 * posting a verdict, which releases both the held load event and the test waiting for it. Several
 * answers carry markup or odd URLs on purpose, so that a page's handling of them can be checked.
 */
#include "tests/browser/storefront_fake.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <vector>

#include "sitepackage/runtime.h"
#include "tests/support/temp_dir.h"

namespace corvi::testsupport {
namespace {

using json = nlohmann::json;



// Browsers refuse module scripts that lack a JavaScript type, so .mjs has to be mapped. Unknown
// endings fall back to plain text.
std::string contentTypeOf(const std::string& path) {
  if (path.ends_with(".mjs") || path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  return "text/plain; charset=utf-8";
}

// Successful API answers share this envelope: the payload under data, the status repeated under
// meta.
Response ok(const json& data) { return Response{200, "application/json", json{{"meta", {{"status", 200}}}, {"data", data}}.dump()}; }

// The same envelope for errors: data is null and the code sits in meta.errorCode, while the HTTP
// status is set to match.
Response refused(int status, const std::string& code, const std::string& message = "") {
  return Response{status, "application/json",
                  json{{"meta", {{"status", status}, {"errorCode", code}, {"message", message}}}, {"data", nullptr}}.dump()};
}

// Amounts are whole cents, which avoids floating-point rounding. 1999 gives amount "19.99" and
// display "EUR 19.99"; the two-digit padding turns 1205 into "12.05".
json money(long cents) {
  char amount[32];
  std::snprintf(amount, sizeof amount, "%ld.%02ld", cents / 100, cents % 100);
  return {{"amount", amount}, {"currency", "EUR"}, {"display", std::string("EUR ") + amount}};
}

// A body that does not parse becomes an empty object, so handlers see missing fields and their
// defaults instead of an exception.
json bodyOf(const Request& r) {
  auto parsed = json::parse(r.body, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

// One sellable variant, keyed by variant id in the map below. The price includes tax, as the
// totals calculation shows.
struct product {
  std::string sku;
  std::string name;
  long cents;
  std::string availability;
};

// Names with markup: the page must show them as text.
const std::map<std::string, product> kProducts = {
    {"v-shirt", {"SHIRT-1", "Shirt <b>organic</b>", 1999, "in_stock"}},
    {"v-mug", {"MUG-1", "<img src=x onerror=\"window.__injected=true\">Mug", 1250, "low_stock"}},
};

}  // namespace

// The whole state of the single live cart. It is read and changed with mu_ held, and creating a
// cart replaces all of it except the counter.
struct storefrontFake::cartState {
  struct line {
    std::string id;
    std::string variantId;
    int quantity = 0;
  };
  // Carts created so far. It survives the reset, which keeps tokens and cart ids distinct.
  int carts = 0;
  std::string token;  // of the live cart; empty when none
  std::vector<line> lines;
  // Raised before use, so the first line is line-1. Removing a line does not lower it, so an id is
  // not reused within a cart.
  int nextLine = 0;
  bool coupon = false;
  // A shipping method id: "express" costs 990 cents, any other value 490.
  std::string shipping = "standard";
  // Set by checkout/prepare and required by place-order.
  bool prepared = false;
  // The last method sent to checkout/payment-method; place-order has to name the same one.
  std::string paymentMethod;

  // Works out the totals anew on each call, so a change only has to edit the fields. One shirt and
  // one mug make 3249; the coupon takes 324, standard shipping adds 490, and grand is 3415 with
  // 545 tax and 2870 net.
  json toJSON() const {
    json items = json::array();
    long subtotal = 0;
    for (const auto& l : lines) {
      // at() throws for an unknown variant; the add route refuses those before they reach the
      // list.
      const product& p = kProducts.at(l.variantId);
      subtotal += p.cents * l.quantity;
      items.push_back({{"id", l.id},
                       {"variantId", l.variantId},
                       {"sku", p.sku},
                       {"name", p.name},
                       {"quantity", l.quantity},
                       {"unitOfMeasure", "PCE"},
                       {"unitPrice", money(p.cents)},
                       {"lineTotal", money(p.cents * l.quantity)},
                       {"availability", {{"state", p.availability}}}});
    }
    // Ten per cent, with the fraction of a cent dropped: 3249 gives 324.
    const long discount = coupon ? subtotal / 10 : 0;
    // An empty cart pays no shipping, so its grand total is zero.
    const long shippingCents = lines.empty() ? 0 : (shipping == "express" ? 990 : 490);
    const long grand = subtotal - discount + shippingCents;
    // Takes the 19 per cent tax out of a gross amount, which is 19/119 of it. Adding 59, just
    // under half of 119, rounds to the nearest cent: for 3415, 64944 / 119 gives 545.
    const long tax = (grand * 19 + 59) / 119;
    // Net is the remainder after tax, so the two add up to grand exactly. Shipping is already
    // inside all three.
    json totals = {{"net", money(grand - tax)}, {"tax", money(tax)}, {"shipping", money(shippingCents)}, {"grand", money(grand)}};
    // The key is left out when nothing is taken off, even if a coupon is applied to an empty cart.
    if (discount > 0) totals["discount"] = money(discount);
    json coupons = json::array();
    if (coupon) coupons.push_back({{"code", "SAVE10"}, {"state", "applied"}});
    // The revision is constant; quotes/from-cart accepts only this number. The selected flags
    // follow the stored shipping id.
    return {{"id", "cart-" + std::to_string(carts)},
            {"cartToken", token},
            {"items", items},
            {"coupons", coupons},
            {"totals", totals},
            {"pricingRevision", 7},
            {"shippingOptions",
             json::array({{{"id", "standard"}, {"label", "Standard"}, {"price", money(490)}, {"selected", shipping == "standard"}},
                          {{"id", "express"}, {"label", "Express <u>24h</u>"}, {"price", money(990)}, {"selected", shipping == "express"}}})}};
  }
};

// The cart exists before any route is registered. Many handlers keep this pointer, so the object
// has to stay at one address.
storefrontFake::storefrontFake(FakeServer& server) : cart_(std::make_unique<cartState>()) {
  installPages(server);
  installCart(server);
  installCatalog(server);
  installAccount(server);
}

// Wakes a /hold request that is still waiting for a verdict, which would otherwise sit out its
// full time. Defined here because destroying the cart pointer needs the complete cartState.
storefrontFake::~storefrontFake() {
  std::lock_guard lock(mu_);
  closing_ = true;
  cv_.notify_all();
}

// Returns at once if the verdict is already in, and an empty optional on timeout. The predicate
// also covers spurious wake-ups and a verdict posted before the wait began.
std::optional<std::string> storefrontFake::waitForVerdict(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return verdict_.has_value(); });
  return verdict_;
}

void storefrontFake::installPages(FakeServer& server) {
  server.onPrefix("GET", "/runtime/", [](const Request& r) {
    // The bytes the program embeds, not the source tree: what a site gets.
    auto files = sitepackage::RuntimeCatalogFiles();
    // A catalog that cannot be read answers 500 with its message, which tells it apart from a
    // wrong path.
    if (!files.ok()) return Response{500, "text/plain", files.err().message()};
    const std::string rel = r.path.substr(std::string("/runtime/").size());
    for (const auto& f : *files) {
      // The match is exact on the path after the prefix, such as styles/shop/standard-cart.css.
      if (f.Path == rel) return Response{200, contentTypeOf(rel), f.Content};
    }
    return Response{404, "text/plain", "no such runtime file"};
  });
  server.onPrefix("GET", "/pages/", [](const Request& r) {
    const std::string name = r.path.substr(std::string("/pages/").size());
    // Only a bare file name is taken: a slash or a leading dot gets 404 before the disk is read.
    if (name.find('/') != std::string::npos || name.starts_with(".")) return Response{404, "text/plain", ""};
    auto text = readFile(std::string(CORVI_BROWSER_PAGES) + "/" + name);
    if (!text) return Response{404, "text/plain", "no such page"};
    return Response{200, contentTypeOf(name), *text};
  });
  // The document: its load event waits for /hold, which is answered once
  // the verdict is in, so `--dump-dom` shows the finished page.
  server.onPrefix("GET", "/page/", [](const Request& r) {
    const std::string name = r.path.substr(std::string("/page/").size());
    // The name picks the script, so /page/cart loads /pages/cart.mjs. The script finds an empty
    // fixture element to build in and an empty verdict element to fill.
    return Response{200, "text/html; charset=utf-8",
                    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>" + name +
                        "</title><link rel=\"stylesheet\" href=\"/runtime/styles/shop/standard-cart.css\"></head>"
                        "<body><main id=\"fixture\"></main><pre id=\"verdict\"></pre>"
                        "<script type=\"module\" src=\"/pages/" + name + ".mjs\"></script>"
                        "<img alt=\"\" src=\"/hold\"></body></html>"};
  });
  server.on("GET", "/hold", [this](const Request&) {
    std::unique_lock lock(mu_);
    // The wait gives up the mutex, which lets the verdict post take it. Twenty seconds is the
    // limit for a page that never posts.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return verdict_.has_value() || closing_; });
    // There is no image in a 204, but a failed image also ends its loading, so the document's load
    // event can fire.
    return Response{204, "", ""};
  });
  server.on("POST", "/verdict", [this](const Request& r) {
    std::lock_guard lock(mu_);
    // Kept as raw text; the test parses it. A second post would replace the first.
    verdict_ = r.body;
    // Both the held image request and waitForVerdict may be waiting, hence all.
    cv_.notify_all();
    return Response{204, "", ""};
  });
  server.on("GET", "/favicon.ico", Response{204, "", ""});
}

void storefrontFake::installCart(FakeServer& server) {
  // Every cart route but creation needs the live cart's token.
  auto withCart = [this](auto change) {
    return [this, change](const Request& r) {
      std::lock_guard lock(mu_);
      cartState& c = *cart_;
      // The empty check comes first because a placed order clears the token; without it a request
      // with no token would match the cleared one.
      if (c.token.empty() || r.header("X-Corvane-Cart-Token") != c.token) return refused(404, "CART_NOT_FOUND");
      if (auto failed = change(c, r)) return *failed;
      return ok(c.toJSON());
    };
  };
  using maybe = std::optional<Response>;

  server.on("POST", kStorefrontApi + "/cart", [this](const Request&) {
    std::lock_guard lock(mu_);
    cartState& c = *cart_;
    // Read before the reset below, which sets the counter back to zero with everything else.
    const int carts = c.carts + 1;
    c = cartState();
    c.carts = carts;
    c.token = "cart-token-" + std::to_string(carts);
    return ok(c.toJSON());
  });
  // An empty change: a plain read still goes through the token check.
  server.on("GET", kStorefrontApi + "/cart", withCart([](cartState&, const Request&) { return maybe(); }));
  server.on("POST", kStorefrontApi + "/cart/items", withCart([](cartState& c, const Request& r) {
              json b = bodyOf(r);
              const std::string variant = b.value("variantId", "");
              // Refusing unknown variants here keeps the product lookup in toJSON from throwing.
              if (!kProducts.contains(variant) || b.value("unitOfMeasure", "") != "PCE") return maybe(refused(422, "INVALID_ITEM"));
              // Adding the same variant again makes a second line instead of raising the quantity.
              // A missing quantity counts as one.
              c.lines.push_back({"line-" + std::to_string(++c.nextLine), variant, b.value("quantity", 1)});
              return maybe();
            }));
  server.onPrefix("PATCH", kStorefrontApi + "/cart/items/", withCart([](cartState& c, const Request& r) {
                    const std::string id = r.path.substr((kStorefrontApi + "/cart/items/").size());
                    for (auto& l : c.lines) {
                      if (l.id == id) {
                        // Without a quantity in the body the line keeps its old one.
                        l.quantity = bodyOf(r).value("quantity", l.quantity);
                        return maybe();
                      }
                    }
                    return maybe(refused(404, "ITEM_NOT_FOUND"));
                  }));
  server.onPrefix("DELETE", kStorefrontApi + "/cart/items/", withCart([](cartState& c, const Request& r) {
                    const std::string id = r.path.substr((kStorefrontApi + "/cart/items/").size());
                    // erase_if returns how many lines went; zero means the id was unknown.
                    if (std::erase_if(c.lines, [&](const auto& l) { return l.id == id; }) == 0) {
                      return maybe(refused(404, "ITEM_NOT_FOUND"));
                    }
                    return maybe();
                  }));
  server.on("POST", kStorefrontApi + "/cart/coupons", withCart([](cartState& c, const Request& r) {
              // The refusal message carries markup, to be shown as text like the product names.
              if (bodyOf(r).value("code", "") != "SAVE10") return maybe(refused(422, "COUPON_INVALID", "<b>no</b>"));
              c.coupon = true;
              return maybe();
            }));
  server.on("POST", kStorefrontApi + "/cart/shipping/select", withCart([](cartState& c, const Request& r) {
              // The id is stored unchecked. One that matches neither option is priced as standard
              // and leaves both unselected.
              c.shipping = bodyOf(r).value("shippingMethodId", c.shipping);
              return maybe();
            }));

  server.on("GET", kStorefrontApi + "/checkout/eligibility", [this](const Request& r) {
    std::lock_guard lock(mu_);
    // The same token check as in withCart, repeated because this route answers with its own data
    // instead of the cart.
    if (cart_->token.empty() || r.header("X-Corvane-Cart-Token") != cart_->token) return refused(404, "CART_NOT_FOUND");
    // Only the invoice option has a label, with markup in it, so a page meets options with and
    // without one. The blocker is listed although checkout is allowed.
    return ok({{"checkoutAllowed", true},
               {"quoteAllowed", true},
               {"reviewRequired", false},
               {"paymentMethodOptions",
                json::array({{{"method", "prepayment"}},
                             {{"method", "invoice"}, {"label", "Rechnung <i>30 Tage</i>"}},
                             {{"method", "mollie_card"}}})},
               {"blockerDetails", json::array({{{"code", "VAT_ID_MISSING"}, {"message", "<em>USt-IdNr.</em> fehlt"}}})}});
  });
  server.on("POST", kStorefrontApi + "/checkout/prepare", [this](const Request& r) {
    std::lock_guard lock(mu_);
    json b = bodyOf(r);
    // Only the presence of email and billing address is tested; a shipping address may be absent.
    if (!b.contains("customerEmail") || !b.contains("billingAddress")) return refused(422, "ADDRESS_REQUIRED");
    cart_->prepared = true;
    return ok({{"ready", true}});
  });
  server.on("POST", kStorefrontApi + "/checkout/payment-method", [this](const Request& r) {
    std::lock_guard lock(mu_);
    cart_->paymentMethod = bodyOf(r).value("paymentMethod", "");
    return ok({{"paymentMethod", cart_->paymentMethod}});
  });
  server.on("POST", kStorefrontApi + "/checkout/place-order", [this](const Request& r) {
    std::lock_guard lock(mu_);
    cartState& c = *cart_;
    json b = bodyOf(r);
    // Needs an earlier prepare, the same payment method as the one stored, and accepted terms. Any
    // miss gives the same 409.
    if (!c.prepared || b.value("paymentMethod", "") != c.paymentMethod || !b.value("acceptTerms", false)) {
      return refused(409, "CHECKOUT_NOT_PREPARED");
    }
    // Ends the cart: its token gets CART_NOT_FOUND from now on, until POST /cart makes a new one.
    c.token.clear();
    return ok({{"orderId", "o-1001"}, {"orderNumber", "ORD-1001"}, {"status", "placed"}});
  });
  server.on("POST", kStorefrontApi + "/quotes/from-cart", [](const Request& r) {
    // A missing revision reads as 0 and is refused just like a different one.
    if (bodyOf(r).value("pricingRevision", 0) != 7) return refused(409, "PRICE_REVIEW_REQUIRED");
    return ok({{"quoteNumber", "Q-77"}});
  });
  server.on("POST", kStorefrontApi + "/orders/status", [](const Request& r) {
    json b = bodyOf(r);
    // Any order number is accepted and echoed. The label holds a script element that names the
    // same window flag as the mug's name.
    return ok({{"orderNumber", b.value("orderNumber", "")},
               {"status", "shipped"},
               {"statusLabel", "<script>window.__injected=true</script>Versandt"}});
  });
  server.on("POST", kStorefrontApi + "/checkout/paypal/setup", [](const Request& r) {
    if (bodyOf(r).value("orderId", "") != "o-1001") return refused(404, "ORDER_NOT_FOUND");
    // The client id holds a space, "&", "=" and "#". Put into a URL unencoded, it would add a
    // debug parameter and cut off the rest as a fragment.
    return ok({{"clientId", "AB c&debug=true#x"}, {"currency", "EUR"}, {"paypalOrderId", "PP-9"}});
  });
  server.on("POST", kStorefrontApi + "/checkout/paypal/capture", [](const Request& r) {
    json b = bodyOf(r);
    // Only the id given out by setup can be captured.
    if (b.value("paypalOrderId", "") != "PP-9") return refused(422, "CAPTURE_FAILED");
    return ok({{"status", "COMPLETED"}});
  });
}

void storefrontFake::installCatalog(FakeServer& server) {
  server.on("GET", kStorefrontApi + "/catalog/products/by-route", [](const Request& r) {
    // The value is compared in decoded form, though the client sends it as
    // %2Fproducts%2Fshirt-blue.
    const std::string path = r.query("path");
    if (path == "/products/shirt-blue") {
      // The two snippets come in different shapes, a plain string and an object with an html
      // field, so the page has to accept both.
      return ok({{"variantId", "v-blue"},
                 {"sku", "SHIRT-BLUE"},
                 {"unitOfMeasure", "PCE"},
                 {"route", {{"path", "/products/shirt-blue"}}},
                 {"snippets",
                  {{"detail-hero", "<h1 class=\"hero\">Blue shirt</h1>"},
                   {"detail-summary", {{"html", "<p>Blue <em>cotton</em></p>"}}}}}});
    }
    if (path == "/products/shirt-red") {
      // A required fragment is missing: the page must stay as it was.
      return ok({{"variantId", "v-red"},
                 {"unitOfMeasure", "PCE"},
                 {"route", {{"path", "/products/shirt-red"}}},
                 {"snippets", {{"detail-hero", "<h1>Red shirt</h1>"}}}});
    }
    return refused(404, "PRODUCT_NOT_FOUND");
  });
  server.on("POST", kStorefrontApi + "/pricing/resolve", [](const Request& r) {
    json b = bodyOf(r);
    // A missing quantity reads as 0, so both fields must be sent.
    if (b.value("unitOfMeasure", "") != "PCE" || b.value("quantity", 0) != 1) return refused(422, "INVALID_PRICING_REQUEST");
    // The variant id is echoed, so the page can match the price to its request; the price is 24.90
    // for any variant.
    return ok({{"variantId", b.value("variantId", "")}, {"priceState", "visible"}, {"price", money(2490)}});
  });
}

void storefrontFake::installAccount(FakeServer& server) {
  const std::string base = kStorefrontApi + "/account/digital-purchases";
  server.on("GET", base, [](const Request&) {
    // The second id contains a slash, so it has to be encoded before it goes into a path.
    return ok({{"items",
                json::array({{{"id", "p1"}, {"productName", "<b>Theme</b> Pro"}, {"version", "2.0.0"}, {"installable", true}},
                             {{"id", "p/2"}, {"productName", "Icons"}, {"downloadable", true}}})}});
  });
  server.on("POST", base + "/p1/download-sessions", [](const Request&) {
    // The file name mixes a control character, both kinds of slash and "..", none of which belong
    // in a plain download name.
    return ok({{"downloadUrl", "/downloads/d1?sig=abc"}, {"fileName", "Theme\u0007Pro/../v2\\x.zip"}, {"expiresAt", "2026-12-15T00:00:00Z"}});
  });
  // Registered in encoded form. An id put in raw would give /p/2/download-sessions, a different
  // path.
  server.on("POST", base + "/p%2F2/download-sessions", [](const Request&) {
    // Following this URL would run script instead of fetching a file.
    return ok({{"downloadUrl", "javascript:alert(1)"}, {"fileName", "icons.zip"}});
  });
  server.on("GET", "/downloads/d1", Response{200, "application/zip", "PK-test-bytes"});
  server.on("POST", base + "/p1/install-handoffs", [](const Request& r) {
    const std::string target = bodyOf(r).value("targetSiteUrl", "");
    // A target containing "evil" gets a script URL back, so one route serves both the good and the
    // bad case.
    if (target.find("evil") != std::string::npos) return ok({{"handoffUrl", "javascript:alert(1)"}});
    // The .invalid domain is reserved and does not resolve, so following the link reaches no real
    // site.
    return ok({{"handoffUrl", "https://site.invalid/install?h=1"}, {"expiresAt", "2026-12-15T00:00:00Z"}});
  });
}

}  // namespace corvi::testsupport
