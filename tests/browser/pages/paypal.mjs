// PayPal checkout buttons against a stand-in for the provider's script.
import { eq, run, until } from "./harness.mjs";
import { PAYPAL_EVENTS, mountPayPalCheckouts, paypalSdkUrl } from "/runtime/scripts/checkout/paypal.mjs";
import { CART_TOKEN_STORAGE_KEY } from "/runtime/scripts/shop/standard-cart-client.mjs";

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
});
