// PayPal checkout buttons against a stand-in for the provider's script.
import { eq, run, until } from "./harness.mjs";
import { PAYPAL_EVENTS, mountPayPalCheckouts, paypalSdkUrl } from "/runtime/scripts/checkout/paypal.mjs";
import { CART_TOKEN_STORAGE_KEY } from "/runtime/scripts/shop/standard-cart-client.mjs";
import { StandardCartController } from "/runtime/scripts/shop/standard-cart.mjs";

// The cart's own calls answered in the page: only the PayPal module talks to the server here.
const paypalCartClient = {
  getCart: async () => ({ items: [{ id: "l1", variantId: "v-shirt", name: "Shirt", quantity: 1 }] }),
  getEligibility: async () => ({ checkoutAllowed: true, quoteAllowed: false, reviewRequired: false, paymentMethodOptions: [{ method: "paypal", label: "" }], blockers: [] }),
  prepareCheckout: async () => ({}),
  setPaymentMethod: async () => ({}),
  placeOrder: async () => ({ orderId: "o-1001", orderNumber: "ORD-1001", status: "payment_pending" }),
};

run(async () => {
  localStorage.setItem(CART_TOKEN_STORAGE_KEY, "paypal-cart-token");
  eq("script address", paypalSdkUrl("AB c&debug=true#x", "EUR"),
     "https://www.paypal.com/sdk/js?client-id=AB%20c%26debug%3Dtrue%23x&currency=EUR&intent=capture&components=buttons");

  const events = [];
  for (const [name, type] of Object.entries(PAYPAL_EVENTS)) {
    document.addEventListener(type, (e) => events.push([name, e.target.id, e.detail]));
  }
  const loaded = [];
  let buttons = null;
  const sdk = {
    Buttons(options) {
      buttons = options;
      return { render: async (container) => container.append(document.createElement("button")) };
    },
  };
  const fixture = document.getElementById("fixture");
  fixture.innerHTML = `
    <div id="pay" data-corvane-paypal-checkout data-order-id="o-1001"></div>
    <div id="none" data-corvane-paypal-checkout></div>
    <div id="missing" data-corvane-paypal-checkout data-order-id="o-missing"></div>`;
  await mountPayPalCheckouts(fixture, { loadSdk: async (url) => (loaded.push(url), sdk) });
  eq("mounted twice adds nothing", (await mountPayPalCheckouts(fixture, { loadSdk: async () => sdk })).length, 0);
  eq("provider script for the answer's client id", loaded, [paypalSdkUrl("AB c&debug=true#x", "EUR")]);
  eq("buttons rendered", document.querySelectorAll("#pay button").length, 1);
  eq("setup outcomes", events.map(([name, id, d]) => [name, id, d.code ?? ""]).sort(), [
    ["ready", "pay", ""],
    ["requestFailed", "missing", "ORDER_NOT_FOUND"],
    ["requestFailed", "none", "ORDER_ID_REQUIRED"],
  ]);
  eq("order for the provider", await buttons.createOrder(), "PP-9");

  events.length = 0;
  await buttons.onApprove({ orderID: "PP-9" });
  buttons.onCancel({});
  buttons.onError(new Error("popup closed"));
  await until("outcome events", () => events.length === 3);
  eq("outcomes", events.map(([name, id, d]) => [name, id, d.status ?? d.code ?? ""]), [
    ["captured", "pay", "COMPLETED"],
    ["cancelled", "pay", ""],
    ["error", "pay", "PAYPAL_ERROR"],
  ]);

  // A cart order paid with PayPal mounts the buttons for that order.
  events.length = 0;
  const cartRoot = document.createElement("section");
  fixture.replaceChildren(cartRoot);
  const cart = new StandardCartController(cartRoot, { storefrontClient: paypalCartClient, locale: "en", loadPayPalSdk: async (url) => (loaded.push(url), sdk) });
  await cart.start();
  for (const [field, value] of [["customerEmail", "a@example.test"], ["name", "A"], ["street", "S 1"], ["postalCode", "1"], ["city", "C"], ["country", "DE"]]) {
    const input = cartRoot.querySelector(`[data-cart-role=field-${field}]`);
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }
  cartRoot.querySelector("[data-cart-role=payment-paypal]").click();
  cartRoot.querySelector("[data-cart-role=terms]").click();
  cartRoot.querySelector("[data-cart-role=place-order]").click();
  await until("buttons under the placed order", () => events.length === 1);
  eq("ready under the cart", [events[0][0], events[0][2].orderId, cartRoot.querySelectorAll("[data-corvane-paypal-checkout] button").length], ["ready", "o-1001", 1]);
});
