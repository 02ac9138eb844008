// The standard cart of a storefront: lines, quantities, coupons, totals,
// purchase context, addresses, shipping and payment method, order
// placement, quote requests, order status lookup and digital purchases,
// in German or English. Every text from the server is set as text.
//
//   import { mountStandardCarts } from "/runtime/scripts/shop/standard-cart.mjs";
//   mountStandardCarts(document);   // every [data-corvane-cart] container

import {
  StorefrontApiError,
  createStorefrontClient,
  deriveCartState,
  formatMoney,
} from "./standard-cart-client.mjs";
import { createDigitalPurchasesClient } from "./digital-purchases-client.mjs";

export const CART_CONTAINER_SELECTOR = "[data-corvane-cart]";
export const CART_EVENTS = Object.freeze({
  change: "corvane:cart-change",
  error: "corvane:cart-error",
  orderPlaced: "corvane:order-placed",
  quoteRequested: "corvane:quote-requested",
});

const PAYMENT_METHODS = ["prepayment", "invoice", "paypal"];

export const TEXTS = Object.freeze({
  de: {
    title: "Warenkorb",
    empty: "Ihr Warenkorb ist leer.",
    loading: "Warenkorb wird geladen …",
    quantity: "Menge",
    remove: "Entfernen",
    unitPrice: "Stückpreis",
    lineTotal: "Summe",
    coupon: "Gutscheincode",
    applyCoupon: "Einlösen",
    couponApplied: "eingelöst",
    couponReview: "wird geprüft",
    net: "Netto",
    discount: "Rabatt",
    tax: "MwSt.",
    shipping: "Versand",
    total: "Gesamt",
    review: "Ihr Warenkorb wird vom Händler geprüft. Die Bestellung ist danach möglich.",
    availability: { in_stock: "Auf Lager", low_stock: "Nur noch wenige verfügbar", out_of_stock: "Nicht verfügbar", backorder: "Lieferbar auf Nachbestellung", preorder: "Vorbestellbar" },
    purchaseContext: "Ich kaufe als",
    private: "Privatperson",
    company: "Unternehmen",
    companyName: "Firma",
    email: "E-Mail",
    address: "Rechnungsadresse",
    name: "Name",
    street: "Straße und Hausnummer",
    postalCode: "PLZ",
    city: "Ort",
    country: "Land (ISO-Code)",
    shippingMethod: "Versandart",
    paymentMethod: "Zahlungsart",
    payment: { prepayment: "Vorkasse", invoice: "Rechnung", paypal: "PayPal" },
    acceptTerms: "Ich akzeptiere die AGB.",
    placeOrder: "Zahlungspflichtig bestellen",
    requestQuote: "Angebot anfordern",
    orderPlaced: "Vielen Dank! Ihre Bestellung {number} ist eingegangen.",
    quoteRequested: "Ihre Angebotsanfrage {number} ist eingegangen.",
    orderLookup: "Bestellstatus abfragen",
    orderNumber: "Bestellnummer",
    lookup: "Abfragen",
    orderStatus: "Status: {status}",
    digitalPurchases: "Digitale Käufe",
    noDigitalPurchases: "Keine digitalen Käufe vorhanden.",
    download: "Herunterladen",
    install: "Auf Website installieren",
    targetSite: "Adresse der Ziel-Website",
    checkoutBlocked: "Die Bestellung ist derzeit nicht möglich.",
    errors: {
      CUSTOMER_EMAIL_REQUIRED: "Bitte geben Sie Ihre E-Mail-Adresse an.",
      BILLING_ADDRESS_REQUIRED: "Bitte geben Sie Ihre Rechnungsadresse an.",
      PAYMENT_METHOD_REQUIRED: "Bitte wählen Sie eine Zahlungsart.",
      TERMS_REQUIRED: "Bitte akzeptieren Sie die AGB.",
      PRICE_REVIEW_REQUIRED: "Die Preise haben sich geändert. Bitte prüfen Sie den Warenkorb.",
      COUPON_INVALID: "Dieser Gutscheincode ist ungültig.",
      NETWORK_ERROR: "Der Shop ist gerade nicht erreichbar.",
      default: "Das hat nicht geklappt ({code}).",
    },
  },
  en: {
    title: "Cart",
    empty: "Your cart is empty.",
    loading: "Loading cart …",
    quantity: "Quantity",
    remove: "Remove",
    unitPrice: "Unit price",
    lineTotal: "Total",
    coupon: "Coupon code",
    applyCoupon: "Apply",
    couponApplied: "applied",
    couponReview: "under review",
    net: "Net",
    discount: "Discount",
    tax: "VAT",
    shipping: "Shipping",
    total: "Total",
    review: "The merchant reviews your cart. You can order once the review is done.",
    availability: { in_stock: "In stock", low_stock: "Only a few left", out_of_stock: "Out of stock", backorder: "Available on backorder", preorder: "Available for preorder" },
    purchaseContext: "I am buying as",
    private: "Private person",
    company: "Company",
    companyName: "Company name",
    email: "Email",
    address: "Billing address",
    name: "Name",
    street: "Street and number",
    postalCode: "Postal code",
    city: "City",
    country: "Country (ISO code)",
    shippingMethod: "Shipping method",
    paymentMethod: "Payment method",
    payment: { prepayment: "Prepayment", invoice: "Invoice", paypal: "PayPal" },
    acceptTerms: "I accept the terms and conditions.",
    placeOrder: "Place order",
    requestQuote: "Request a quote",
    orderPlaced: "Thank you! Your order {number} has been received.",
    quoteRequested: "Your quote request {number} has been received.",
    orderLookup: "Look up an order",
    orderNumber: "Order number",
    lookup: "Look up",
    orderStatus: "Status: {status}",
    digitalPurchases: "Digital purchases",
    noDigitalPurchases: "No digital purchases yet.",
    download: "Download",
    install: "Install on a site",
    targetSite: "Target site address",
    checkoutBlocked: "Ordering is not possible at the moment.",
    errors: {
      CUSTOMER_EMAIL_REQUIRED: "Please enter your email address.",
      BILLING_ADDRESS_REQUIRED: "Please enter your billing address.",
      PAYMENT_METHOD_REQUIRED: "Please choose a payment method.",
      TERMS_REQUIRED: "Please accept the terms and conditions.",
      PRICE_REVIEW_REQUIRED: "Prices have changed. Please review your cart.",
      COUPON_INVALID: "This coupon code is not valid.",
      NETWORK_ERROR: "The shop cannot be reached right now.",
      default: "That did not work ({code}).",
    },
  },
});

// German for a "de" locale, else English.
export function textsFor(locale) {
  return String(locale || "").toLowerCase().startsWith("de") ? TEXTS.de : TEXTS.en;
}

function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (_, key) => (key in values ? String(values[key]) : ""));
}

// Builds an element; strings become text nodes, never markup.
function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") el.className = value;
    else if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.slice(2), value);
    else if (key === "value") el.value = value;
    else if (key === "checked") el.checked = Boolean(value);
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// Element.append would write a left-out part as the text "null".
function appendAll(el, ...children) {
  el.append(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
}

// Labels point at their inputs by id; every input here has one.
function field(label, input) {
  return h("div", { class: "corvane-cart__field" }, h("label", { for: input.id }, label), input);
}

// Ids and radio group names are per cart, so two carts on a page never share one.
let cartCounter = 0;

export class StandardCartController {
  // options: baseUrl, fetch, tokenStore, locale, companyId, digitalPurchases,
  // mountPayPal (root -> Promise) or loadPayPalSdk (url -> Promise of the
  // provider's global), storefrontClient, digitalPurchasesClient.
  constructor(container, options = {}) {
    this.container = container;
    this.options = options;
    this.idPrefix = `corvane-cart-${++cartCounter}`;
    this.locale = options.locale || container.getAttribute("data-locale") || document.documentElement.lang || "en";
    this.texts = textsFor(this.locale);
    this.client =
      options.storefrontClient ||
      createStorefrontClient({
        baseUrl: options.baseUrl,
        fetch: options.fetch,
        tokenStore: options.tokenStore,
        companyId: options.companyId || container.getAttribute("data-company-id") || "",
      });
    const showDigital = options.digitalPurchases ?? container.hasAttribute("data-digital-purchases");
    this.digital = showDigital
      ? options.digitalPurchasesClient || createDigitalPurchasesClient({ baseUrl: options.baseUrl, fetch: options.fetch })
      : null;
    this.state = deriveCartState(null);
    this.eligibility = null;
    this.purchases = null;
    this.order = null;
    this.message = null; // {kind: "error" | "info", text}
    this.busy = false;
    this.form = {
      purchaseContext: "private",
      companyName: "",
      customerEmail: "",
      name: "",
      street: "",
      postalCode: "",
      city: "",
      country: "",
      paymentMethod: "",
      acceptTerms: false,
      coupon: "",
      lookupNumber: "",
      lookupEmail: "",
      targetSite: "",
    };
    this.lookupResult = null;
  }

  id(name) {
    return `${this.idPrefix}-${name}`;
  }

  async start() {
    this.container.classList.add("corvane-cart");
    this.render(true);
    await this.run(async () => {
      const cart = await this.client.getCart();
      this.setCart(cart);
      await this.refreshEligibility();
    });
    if (this.digital) await this.loadPurchases();
    this.render();
  }

  setCart(cart) {
    this.state = deriveCartState(cart);
    this.container.dispatchEvent(new CustomEvent(CART_EVENTS.change, { bubbles: true, detail: this.state }));
  }

  async refreshEligibility() {
    if (this.state.empty) {
      this.eligibility = null;
      return;
    }
    this.eligibility = await this.client.getEligibility();
    const methods = this.paymentMethods();
    if (!methods.some((m) => m.method === this.form.paymentMethod)) this.form.paymentMethod = "";
  }

  paymentMethods() {
    if (!this.eligibility) return [];
    return this.eligibility.paymentMethodOptions.filter((o) => PAYMENT_METHODS.includes(o.method));
  }

  errorText(err) {
    const code = err instanceof StorefrontApiError ? err.code : "UNKNOWN_ERROR";
    const known = this.texts.errors[code];
    return known || fill(this.texts.errors.default, { code });
  }

  // Runs one step with the controls locked; a failure becomes a message.
  async run(step) {
    this.busy = true;
    this.message = null;
    this.render();
    try {
      await step();
      return true;
    } catch (err) {
      this.message = { kind: "error", text: this.errorText(err) };
      this.container.dispatchEvent(
        new CustomEvent(CART_EVENTS.error, { bubbles: true, detail: { code: err instanceof StorefrontApiError ? err.code : "UNKNOWN_ERROR" } }),
      );
      return false;
    } finally {
      this.busy = false;
      this.render();
    }
  }

  cartStep(call) {
    return this.run(async () => {
      this.setCart(await call());
      this.order = null; // a placed order's confirmation gives way to the next cart
      await this.refreshEligibility();
    });
  }

  addItem(item) {
    return this.cartStep(() => this.client.addItem(item));
  }

  changeQuantity(itemId, quantity) {
    const q = Math.floor(Number(quantity));
    if (!Number.isFinite(q) || q < 0) return Promise.resolve(false);
    if (q === 0) return this.removeItem(itemId);
    return this.cartStep(() => this.client.updateItemQuantity(itemId, q));
  }

  removeItem(itemId) {
    return this.cartStep(() => this.client.removeItem(itemId));
  }

  applyCoupon(code) {
    const c = String(code || "").trim();
    if (c === "") return Promise.resolve(false);
    return this.cartStep(async () => {
      const cart = await this.client.applyCoupon(c);
      this.form.coupon = "";
      return cart;
    });
  }

  selectShipping(id) {
    return this.cartStep(() => this.client.selectShipping(id));
  }

  checkoutInput() {
    const f = this.form;
    const billingAddress = { name: f.name, street: f.street, postalCode: f.postalCode, city: f.city, country: f.country };
    if (f.purchaseContext === "company") billingAddress.company = f.companyName;
    const complete = ["name", "street", "postalCode", "city", "country"].every((k) => String(billingAddress[k]).trim() !== "");
    return {
      purchaseContext: f.purchaseContext,
      customerEmail: f.customerEmail,
      billingAddress: complete ? billingAddress : undefined,
      shippingAddress: complete ? { ...billingAddress } : undefined,
      shippingMethodId: this.state.selectedShipping || undefined,
      pricingRevision: this.state.pricingRevision,
    };
  }

  placeOrder() {
    return this.run(async () => {
      if (!this.form.acceptTerms) throw new StorefrontApiError("TERMS_REQUIRED");
      if (!this.form.paymentMethod) throw new StorefrontApiError("PAYMENT_METHOD_REQUIRED");
      const input = this.checkoutInput();
      await this.client.prepareCheckout(input);
      await this.client.setPaymentMethod(this.form.paymentMethod);
      let order;
      try {
        order = await this.client.placeOrder({
          paymentMethod: this.form.paymentMethod,
          acceptTerms: true,
          pricingRevision: this.state.pricingRevision,
        });
      } catch (err) {
        if (err instanceof StorefrontApiError && err.code === "PRICE_REVIEW_REQUIRED") await this.reload();
        throw err;
      }
      this.order = {
        id: String(order?.orderId ?? order?.id ?? ""),
        number: String(order?.orderNumber ?? ""),
        status: String(order?.status ?? ""),
        paymentMethod: this.form.paymentMethod,
      };
      this.setCart(null);
      this.eligibility = null;
      this.message = { kind: "info", text: fill(this.texts.orderPlaced, { number: this.order.number }) };
      this.container.dispatchEvent(new CustomEvent(CART_EVENTS.orderPlaced, { bubbles: true, detail: { ...this.order } }));
    }).then(async (ok) => {
      if (ok && this.order && this.order.paymentMethod === "paypal") await this.mountPayPal();
      return ok;
    });
  }

  async mountPayPal() {
    const o = this.options;
    const mount =
      o.mountPayPal ||
      (async (root) =>
        (await import("../checkout/paypal.mjs")).mountPayPalCheckouts(root, {
          baseUrl: o.baseUrl,
          fetch: o.fetch,
          tokenStore: o.tokenStore,
          loadSdk: o.loadPayPalSdk,
        }));
    try {
      await mount(this.container);
    } catch (err) {
      this.message = { kind: "error", text: this.errorText(err) };
      this.render();
    }
  }

  requestQuote() {
    return this.run(async () => {
      let quote;
      try {
        quote = await this.client.requestQuote(this.state.pricingRevision);
      } catch (err) {
        if (err instanceof StorefrontApiError && err.code === "PRICE_REVIEW_REQUIRED") await this.reload();
        throw err;
      }
      const number = String(quote?.quoteNumber ?? "");
      this.message = { kind: "info", text: fill(this.texts.quoteRequested, { number }) };
      this.container.dispatchEvent(new CustomEvent(CART_EVENTS.quoteRequested, { bubbles: true, detail: { quoteNumber: number } }));
    });
  }

  async reload() {
    this.setCart(await this.client.getCart());
    await this.refreshEligibility();
  }

  lookupOrder() {
    return this.run(async () => {
      const status = await this.client.lookupOrder(this.form.lookupNumber, this.form.lookupEmail);
      this.lookupResult = { number: String(status?.orderNumber ?? this.form.lookupNumber), status: String(status?.statusLabel ?? status?.status ?? "") };
    });
  }

  async loadPurchases() {
    try {
      this.purchases = await this.digital.listPurchases();
    } catch (err) {
      this.purchases = [];
      this.message = { kind: "error", text: this.errorText(err) };
    }
  }

  download(purchaseId) {
    return this.run(() => this.digital.download(purchaseId));
  }

  install(purchaseId) {
    return this.run(() => this.digital.startInstallHandoff(purchaseId, this.form.targetSite));
  }

  // Rendering: the whole cart is rebuilt from state; focus stays on the
  // field the customer was typing in.
  render(loading = false) {
    const t = this.texts;
    const focusedId = this.container.contains(document.activeElement) ? document.activeElement.id : "";
    const parts = [h("h2", { class: "corvane-cart__title" }, t.title)];
    if (this.message) {
      parts.push(h("p", { class: `corvane-cart__message corvane-cart__message--${this.message.kind}`, role: this.message.kind === "error" ? "alert" : "status", "data-cart-role": "message" }, this.message.text));
    }
    if (loading) {
      parts.push(h("p", { class: "corvane-cart__loading" }, t.loading));
    } else if (this.order) {
      parts.push(this.renderOrder());
    } else if (this.state.empty) {
      parts.push(h("p", { class: "corvane-cart__empty", "data-cart-role": "empty" }, t.empty));
    } else {
      parts.push(this.renderLines(), this.renderCoupons(), this.renderTotals(), this.renderCheckout());
    }
    parts.push(this.renderLookup());
    if (this.digital) parts.push(this.renderPurchases());
    this.container.replaceChildren(...parts);
    this.container.toggleAttribute("aria-busy", this.busy);
    if (focusedId) document.getElementById(focusedId)?.focus();
  }

  renderLines() {
    const t = this.texts;
    return h(
      "ul",
      { class: "corvane-cart__lines", "data-cart-role": "lines" },
      this.state.lines.map((line) => {
        const qty = h("input", { type: "number", min: "0", step: "1", value: String(line.quantity), id: this.id(`qty-${line.id}`), "data-cart-role": "quantity", disabled: this.busy });
        qty.addEventListener("change", () => this.changeQuantity(line.id, qty.value));
        const state = line.availability?.state || "";
        const availability = line.availability?.label || t.availability[state] || "";
        return h(
          "li",
          { class: "corvane-cart__line", "data-item-id": line.id, "data-cart-role": "line" },
          h("span", { class: "corvane-cart__name", "data-cart-role": "name" }, line.name),
          line.sku ? h("span", { class: "corvane-cart__sku" }, line.sku) : null,
          availability ? h("span", { class: `corvane-cart__availability corvane-cart__availability--${state.replace(/[^a-z_]/g, "")}`, "data-cart-role": "availability" }, availability) : null,
          h("span", { class: "corvane-cart__unit-price" }, `${t.unitPrice}: ${formatMoney(line.unitPrice, this.locale)}`),
          field(t.quantity, qty),
          h("span", { class: "corvane-cart__line-total", "data-cart-role": "line-total" }, formatMoney(line.lineTotal, this.locale)),
          h("button", { type: "button", class: "corvane-cart__remove", "data-cart-role": "remove", disabled: this.busy, onclick: () => this.removeItem(line.id) }, t.remove),
        );
      }),
    );
  }

  renderCoupons() {
    const t = this.texts;
    const input = h("input", { type: "text", value: this.form.coupon, id: this.id("coupon"), autocomplete: "off", "data-cart-role": "coupon-input" });
    input.addEventListener("input", () => (this.form.coupon = input.value));
    const form = h(
      "form",
      { class: "corvane-cart__coupon", "data-cart-role": "coupon-form" },
      field(t.coupon, input),
      h("button", { type: "submit", disabled: this.busy }, t.applyCoupon),
      h(
        "ul",
        { class: "corvane-cart__coupons" },
        this.state.coupons.map((c) =>
          h("li", { "data-cart-role": "coupon" }, c.code, " ", h("span", { class: "corvane-cart__coupon-state" }, c.state === "applied" ? t.couponApplied : c.state === "review_required" ? t.couponReview : c.state)),
        ),
      ),
    );
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.applyCoupon(this.form.coupon);
    });
    return form;
  }

  renderTotals() {
    const t = this.texts;
    const rows = [
      ["net", t.net],
      ["discount", t.discount],
      ["tax", t.tax],
      ["shipping", t.shipping],
      ["grand", t.total],
    ];
    const dl = h("dl", { class: "corvane-cart__totals", "data-cart-role": "totals" });
    for (const [key, label] of rows) {
      const money = this.state.totals[key];
      if (!money) continue;
      dl.append(h("dt", {}, label), h("dd", { "data-total": key }, formatMoney(money, this.locale)));
    }
    for (const tax of this.state.taxBreakdown) {
      dl.append(h("dt", { class: "corvane-cart__tax-rate" }, String(tax.label ?? tax.rate ?? "")), h("dd", {}, formatMoney(tax.amount, this.locale)));
    }
    return dl;
  }

  renderCheckout() {
    const t = this.texts;
    const f = this.form;
    const section = h("section", { class: "corvane-cart__checkout", "data-cart-role": "checkout" });
    if (this.state.reviewRequired || this.eligibility?.reviewRequired) {
      section.append(h("p", { class: "corvane-cart__review", "data-cart-role": "review" }, t.review));
    }
    const bind = (key, attrs = {}) => {
      const input = h("input", { type: "text", value: f[key], id: this.id(key), "data-cart-role": `field-${key}`, ...attrs });
      input.addEventListener("input", () => (f[key] = input.value));
      return input;
    };
    const contextRadio = (value, label) => {
      const radio = h("input", { type: "radio", name: this.id("context"), value, checked: f.purchaseContext === value, "data-cart-role": `context-${value}` });
      radio.addEventListener("change", () => {
        f.purchaseContext = value;
        this.render();
      });
      return h("label", {}, radio, label);
    };
    appendAll(
      section,
      h("fieldset", { class: "corvane-cart__context" }, h("legend", {}, t.purchaseContext), contextRadio("private", t.private), contextRadio("company", t.company)),
      f.purchaseContext === "company" ? field(t.companyName, bind("companyName", { autocomplete: "organization" })) : null,
      field(t.email, bind("customerEmail", { type: "email", autocomplete: "email" })),
      h(
        "fieldset",
        { class: "corvane-cart__address" },
        h("legend", {}, t.address),
        field(t.name, bind("name", { autocomplete: "name" })),
        field(t.street, bind("street", { autocomplete: "street-address" })),
        field(t.postalCode, bind("postalCode", { autocomplete: "postal-code" })),
        field(t.city, bind("city", { autocomplete: "address-level2" })),
        field(t.country, bind("country", { autocomplete: "country", maxlength: "2" })),
      ),
    );
    if (this.state.shippingOptions.length > 0) {
      const select = h("select", { id: this.id("shipping"), "data-cart-role": "shipping", disabled: this.busy });
      for (const o of this.state.shippingOptions) {
        const price = formatMoney(o.price, this.locale);
        select.append(h("option", { value: o.id, selected: o.selected }, price ? `${o.label} (${price})` : o.label));
      }
      select.addEventListener("change", () => this.selectShipping(select.value));
      section.append(field(t.shippingMethod, select));
    }
    const methods = this.paymentMethods();
    if (methods.length > 0) {
      const set = h("fieldset", { class: "corvane-cart__payment", "data-cart-role": "payment" }, h("legend", {}, t.paymentMethod));
      for (const m of methods) {
        const radio = h("input", { type: "radio", name: this.id("payment"), value: m.method, checked: f.paymentMethod === m.method, "data-cart-role": `payment-${m.method}` });
        radio.addEventListener("change", () => (f.paymentMethod = m.method));
        set.append(h("label", {}, radio, m.label || t.payment[m.method]));
      }
      section.append(set);
    }
    const blockers = this.eligibility?.blockers || [];
    if (blockers.length > 0) {
      section.append(h("ul", { class: "corvane-cart__blockers", "data-cart-role": "blockers" }, blockers.map((b) => h("li", {}, b.message || b.code))));
    }
    const terms = h("input", { type: "checkbox", checked: f.acceptTerms, "data-cart-role": "terms" });
    terms.addEventListener("change", () => (f.acceptTerms = terms.checked));
    section.append(h("label", { class: "corvane-cart__terms" }, terms, t.acceptTerms));
    const canCheckout = this.eligibility?.checkoutAllowed === true && !this.state.reviewRequired && !this.eligibility?.reviewRequired;
    if (!canCheckout && this.eligibility) section.append(h("p", { class: "corvane-cart__blocked" }, t.checkoutBlocked));
    section.append(
      h("button", { type: "button", class: "corvane-cart__order", "data-cart-role": "place-order", disabled: this.busy || !canCheckout, onclick: () => this.placeOrder() }, t.placeOrder),
    );
    if (this.eligibility?.quoteAllowed) {
      section.append(h("button", { type: "button", class: "corvane-cart__quote", "data-cart-role": "request-quote", disabled: this.busy, onclick: () => this.requestQuote() }, t.requestQuote));
    }
    return section;
  }

  renderOrder() {
    const box = h("section", { class: "corvane-cart__order-done", "data-cart-role": "order", "data-order-number": this.order.number });
    if (this.order.paymentMethod === "paypal" && this.order.id) {
      box.append(h("div", { class: "corvane-cart__paypal", "data-corvane-paypal-checkout": true, "data-order-id": this.order.id }));
    }
    return box;
  }

  renderLookup() {
    const t = this.texts;
    const f = this.form;
    const number = h("input", { type: "text", value: f.lookupNumber, id: this.id("lookup-number"), "data-cart-role": "lookup-number" });
    number.addEventListener("input", () => (f.lookupNumber = number.value));
    const email = h("input", { type: "email", value: f.lookupEmail, id: this.id("lookup-email"), "data-cart-role": "lookup-email" });
    email.addEventListener("input", () => (f.lookupEmail = email.value));
    const form = h(
      "form",
      { class: "corvane-cart__lookup", "data-cart-role": "lookup" },
      h("h3", {}, t.orderLookup),
      field(t.orderNumber, number),
      field(t.email, email),
      h("button", { type: "submit", disabled: this.busy }, t.lookup),
      this.lookupResult ? h("p", { "data-cart-role": "lookup-result" }, this.lookupResult.number, " – ", fill(t.orderStatus, { status: this.lookupResult.status })) : null,
    );
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      if (f.lookupNumber.trim() !== "" && f.lookupEmail.trim() !== "") this.lookupOrder();
    });
    return form;
  }

  renderPurchases() {
    const t = this.texts;
    const section = h("section", { class: "corvane-cart__purchases", "data-cart-role": "purchases" }, h("h3", {}, t.digitalPurchases));
    if (this.purchases === null) return section;
    if (this.purchases.length === 0) {
      section.append(h("p", { "data-cart-role": "no-purchases" }, t.noDigitalPurchases));
      return section;
    }
    const target = h("input", { type: "url", value: this.form.targetSite, id: this.id("target-site"), "data-cart-role": "target-site" });
    target.addEventListener("input", () => (this.form.targetSite = target.value));
    const anyInstallable = this.purchases.some((p) => p.installable);
    appendAll(
      section,
      h(
        "ul",
        {},
        this.purchases.map((p) =>
          h(
            "li",
            { "data-purchase-id": p.id, "data-cart-role": "purchase" },
            h("span", { class: "corvane-cart__purchase-name", "data-cart-role": "purchase-name" }, p.productName),
            p.version ? h("span", { class: "corvane-cart__purchase-version" }, p.version) : null,
            p.downloadable ? h("button", { type: "button", disabled: this.busy, "data-cart-role": "download", onclick: () => this.download(p.id) }, t.download) : null,
            p.installable ? h("button", { type: "button", disabled: this.busy, "data-cart-role": "install", onclick: () => this.install(p.id) }, t.install) : null,
          ),
        ),
      ),
      anyInstallable ? field(t.targetSite, target) : null,
    );
    return section;
  }
}

// Mounts every cart container below root that is not mounted yet.
export function mountStandardCarts(root = document, options = {}) {
  const controllers = [];
  for (const container of root.querySelectorAll(CART_CONTAINER_SELECTOR)) {
    if (container.corvaneCart) continue;
    const controller = new StandardCartController(container, options);
    container.corvaneCart = controller;
    controllers.push(controller);
    controller.start();
  }
  return controllers;
}
