// The standard cart from an empty cart to a placed order.
import { check, checkNoInjection, choose, eq, run, type, until } from "./harness.mjs";
import { CART_EVENTS, mountStandardCarts } from "/runtime/scripts/shop/standard-cart.mjs";
import { CART_TOKEN_STORAGE_KEY } from "/runtime/scripts/shop/standard-cart-client.mjs";

const text = (root, selector) => root.querySelector(selector)?.textContent ?? null;

run(async () => {
  localStorage.clear();
  const fixture = document.getElementById("fixture");
  fixture.innerHTML = '<section id="de" data-corvane-cart></section><section id="en" data-corvane-cart data-locale="en-GB"></section>';
  const carts = mountStandardCarts(document);
  eq("every container mounted", carts.length, 2);
  eq("mounting twice adds nothing", mountStandardCarts(document).length, 0);
  const root = document.getElementById("de");
  const cart = root.corvaneCart;
  const idle = (what) => until(what, () => !root.hasAttribute("aria-busy"));
  await until("empty carts", () => text(root, "[data-cart-role=empty]") && text(document.getElementById("en"), "[data-cart-role=empty]"));
  eq("German empty text", text(root, "[data-cart-role=empty]"), "Ihr Warenkorb ist leer.");
  eq("English empty text", text(document.getElementById("en"), "[data-cart-role=empty]"), "Your cart is empty.");
  const ids = [...document.querySelectorAll("[id^=corvane-cart-]")].map((e) => e.id);
  check("ids are per cart", ids.length === 4 && new Set(ids).size === 4, ids);
  document.getElementById("en").remove();

  const changes = [];
  root.addEventListener(CART_EVENTS.change, (e) => changes.push(e.detail.itemCount));
  check("add shirt", await cart.addItem({ variantId: "v-shirt", quantity: 1, unitOfMeasure: "PCE" }));
  check("add mug", await cart.addItem({ variantId: "v-mug", quantity: 1, unitOfMeasure: "PCE" }));
  eq("cart token kept in storage", localStorage.getItem(CART_TOKEN_STORAGE_KEY), "cart-token-1");
  const names = [...root.querySelectorAll("[data-cart-role=name]")].map((n) => n.textContent);
  eq("names shown as text", names, ["Shirt <b>organic</b>", '<img src=x onerror="window.__injected=true">Mug']);
  eq("availability labels", [...root.querySelectorAll("[data-cart-role=availability]")].map((n) => n.textContent), ["Auf Lager", "Nur noch wenige verfügbar"]);
  checkNoInjection(root);

  const qty = root.querySelector('[data-item-id="line-1"] [data-cart-role=quantity]');
  qty.value = "3";
  qty.dispatchEvent(new Event("change", { bubbles: true }));
  await until("new line total", () => text(root, '[data-item-id="line-1"] [data-cart-role=line-total]') === "EUR 59.97");
  await idle("quantity change");

  root.querySelector('[data-item-id="line-2"] [data-cart-role=remove]').click();
  await until("mug removed", () => root.querySelectorAll("[data-cart-role=line]").length === 1);
  await idle("removal");

  type(root.querySelector("[data-cart-role=coupon-input]"), "BOGUS");
  root.querySelector("[data-cart-role=coupon-form]").requestSubmit();
  await until("coupon refused", () => text(root, "[data-cart-role=message]") !== null);
  eq("coupon error in German, not the server's markup", text(root, "[data-cart-role=message]"), "Dieser Gutscheincode ist ungültig.");
  type(root.querySelector("[data-cart-role=coupon-input]"), " SAVE10 ");
  root.querySelector("[data-cart-role=coupon-form]").requestSubmit();
  await until("coupon applied", () => text(root, "[data-cart-role=coupon]") !== null);
  await idle("coupon");
  eq("coupon listed", text(root, "[data-cart-role=coupon]"), "SAVE10 eingelöst");
  eq("message cleared", text(root, "[data-cart-role=message]"), null);
  const total = (key) => text(root, `[data-total=${key}]`);
  eq("totals from the server", [total("net"), total("discount"), total("tax"), total("shipping"), total("grand")], ["EUR 49.48", "EUR 5.99", "EUR 9.40", "EUR 4.90", "EUR 58.88"]);

  const shipping = root.querySelector("[data-cart-role=shipping]");
  eq("shipping labels as text", [...shipping.options].map((o) => o.textContent), ["Standard (EUR 4.90)", "Express <u>24h</u> (EUR 9.90)"]);
  shipping.value = "express";
  shipping.dispatchEvent(new Event("change", { bubbles: true }));
  await until("express shipping total", () => total("grand") === "EUR 63.88");
  await idle("shipping");

  const payments = [...root.querySelectorAll("[data-cart-role=payment] label")].map((l) => l.textContent);
  eq("known payment methods only, labels as text", payments, ["Vorkasse", "Rechnung <i>30 Tage</i>"]);
  eq("blockers as text", text(root, "[data-cart-role=blockers]"), "<em>USt-IdNr.</em> fehlt");
  checkNoInjection(root);

  root.querySelector("[data-cart-role=place-order]").click();
  await until("terms refusal", () => text(root, "[data-cart-role=message]") !== null);
  eq("terms are required first", text(root, "[data-cart-role=message]"), "Bitte akzeptieren Sie die AGB.");

  root.querySelector("[data-cart-role=request-quote]").click();
  await until("quote", () => (text(root, "[data-cart-role=message]") || "").includes("Q-77"));
  await idle("quote");
  eq("quote confirmation", text(root, "[data-cart-role=message]"), "Ihre Angebotsanfrage Q-77 ist eingegangen.");

  choose(root.querySelector("[data-cart-role=context-company]"));
  type(root.querySelector("[data-cart-role=field-companyName]"), "Muster GmbH");
  type(root.querySelector("[data-cart-role=field-customerEmail]"), "erika@example.test");
  type(root.querySelector("[data-cart-role=field-name]"), "Erika Muster");
  type(root.querySelector("[data-cart-role=field-street]"), "Hauptstr. 1");
  type(root.querySelector("[data-cart-role=field-postalCode]"), "10115");
  type(root.querySelector("[data-cart-role=field-city]"), "Berlin");
  type(root.querySelector("[data-cart-role=field-country]"), "DE");
  choose(root.querySelector("[data-cart-role=payment-prepayment]"));
  choose(root.querySelector("[data-cart-role=terms]"));
  const placed = new Promise((resolve) => root.addEventListener(CART_EVENTS.orderPlaced, (e) => resolve(e.detail), { once: true }));
  root.querySelector("[data-cart-role=place-order]").click();
  const order = await placed;
  await idle("order");
  eq("order event", [order.id, order.number], ["o-1001", "ORD-1001"]);
  eq("order confirmation", text(root, "[data-cart-role=message]"), "Vielen Dank! Ihre Bestellung ORD-1001 ist eingegangen.");
  eq("spent cart token dropped", localStorage.getItem(CART_TOKEN_STORAGE_KEY), null);
  check("no PayPal buttons for prepayment", root.querySelector("[data-corvane-paypal-checkout]") === null);
  check("cart change events", changes.length >= 6 && changes.at(-1) === 0, changes);

  type(root.querySelector("[data-cart-role=lookup-number]"), "ORD-1001");
  type(root.querySelector("[data-cart-role=lookup-email]"), "erika@example.test");
  root.querySelector("[data-cart-role=lookup]").requestSubmit();
  await until("order status", () => text(root, "[data-cart-role=lookup-result]") !== null);
  eq("order status as text", text(root, "[data-cart-role=lookup-result]"), "ORD-1001 – Status: <script>window.__injected=true</script>Versandt");
  checkNoInjection(root);

  // A stored token the server no longer knows is dropped and a new cart started.
  localStorage.setItem(CART_TOKEN_STORAGE_KEY, "stale-token");
  check("add to a stale cart", await cart.addItem({ variantId: "v-mug", quantity: 2, unitOfMeasure: "PCE" }));
  eq("new cart token", localStorage.getItem(CART_TOKEN_STORAGE_KEY), "cart-token-2");
  eq("new cart holds the item", [...root.querySelectorAll("[data-cart-role=quantity]")].map((q) => q.value), ["2"]);
  eq("removing an unknown line is refused, the cart kept", await cart.removeItem("line-9").then(() => text(root, "[data-cart-role=message]")), "Das hat nicht geklappt (ITEM_NOT_FOUND).");
});
