// Cart client and shared functions of the storefront. Every call goes to
// the public storefront API; the server owns prices, taxes, shipping and
// eligibility, so this client sends identities and quantities only and
// replaces its state with the full answer after every call.

export const API_PREFIX = "/api/v1/public/v1";
export const CART_TOKEN_HEADER = "X-Corvane-Cart-Token";
export const COMPANY_HEADER = "X-Corvane-Company-ID";
export const IDEMPOTENCY_HEADER = "Idempotency-Key";
export const CART_TOKEN_STORAGE_KEY = "corvane.cartToken";

const SAFE_METHODS = new Set(["GET", "HEAD", "OPTIONS"]);
const ADDRESS_FIELDS = ["name", "company", "street", "postalCode", "city", "country"];

// An answer the storefront API refused, or a request that never got one.
export class StorefrontApiError extends Error {
  constructor(code, status = 0, message = "", details = null) {
    super(message || code);
    this.name = "StorefrontApiError";
    this.code = code;
    this.status = status;
    this.details = details;
  }
}

// The error code of an answer: the envelope's own, else one from the status.
export function errorCodeFrom(body, status) {
  const meta = body && typeof body === "object" ? body.meta : null;
  const code = meta && (meta.errorCode || meta.code);
  if (typeof code === "string" && code.trim() !== "") return code.trim();
  if (status === 401) return "UNAUTHORIZED";
  if (status === 403) return "FORBIDDEN";
  if (status === 404) return "NOT_FOUND";
  if (status === 409) return "CONFLICT";
  if (status === 429) return "RATE_LIMITED";
  if (status >= 500) return "SERVER_ERROR";
  return status ? `HTTP_${status}` : "NETWORK_ERROR";
}

// The data of an envelope ({meta, data}); an error answer throws.
export function unwrapEnvelope(body, status = 200) {
  if (status >= 400 || !body || typeof body !== "object") {
    const meta = body && typeof body === "object" && body.meta ? body.meta : {};
    throw new StorefrontApiError(errorCodeFrom(body, status || 0), status, meta.message || "", meta.validationErrors || null);
  }
  return "data" in body ? body.data : null;
}

// A fresh key for one state-changing request.
export function newIdempotencyKey() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const bytes = new Uint8Array(16);
  c.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function browserStorage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null; // storage blocked by the browser's privacy settings
  }
}

// The cart token is a credential: kept in the browser's storage only and
// sent only in its header.
export function createCartTokenStore(storage = browserStorage(), key = CART_TOKEN_STORAGE_KEY) {
  let memory = "";
  return {
    get() {
      try {
        return (storage && storage.getItem(key)) || memory;
      } catch {
        return memory;
      }
    },
    set(token) {
      memory = typeof token === "string" ? token : "";
      try {
        if (storage) memory ? storage.setItem(key, memory) : storage.removeItem(key);
      } catch {
        // the in-memory copy still serves this page
      }
    },
    clear() {
      this.set("");
    },
  };
}

// A money value as the server sends it: its own display text when given,
// else the amount formatted for the locale. Never computed here.
export function formatMoney(money, locale = "en") {
  if (!money || typeof money !== "object") return "";
  if (typeof money.display === "string" && money.display !== "") return money.display;
  if (typeof money.amountDisplay === "string" && money.amountDisplay !== "") return money.amountDisplay;
  const amount = Number(money.amount);
  if (money.amount === undefined || money.amount === null || !Number.isFinite(amount) || !money.currency) return "";
  try {
    return new Intl.NumberFormat(locale, { style: "currency", currency: money.currency }).format(amount);
  } catch {
    return `${money.amount} ${money.currency}`;
  }
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

// What the interface needs of a cart answer, with safe defaults.
export function deriveCartState(cart) {
  const c = cart && typeof cart === "object" ? cart : {};
  const lines = list(c.items).map((item) => ({
    id: String(item.id ?? ""),
    variantId: String(item.variantId ?? ""),
    sku: String(item.sku ?? ""),
    name: String(item.name ?? item.sku ?? ""),
    quantity: Number.isFinite(Number(item.quantity)) ? Number(item.quantity) : 0,
    unitOfMeasure: String(item.unitOfMeasure ?? ""),
    unitPrice: item.unitPrice || null,
    lineTotal: item.lineTotal || null,
    availability: item.availability && typeof item.availability === "object" ? item.availability : null,
  }));
  const totals = c.totals && typeof c.totals === "object" ? c.totals : {};
  const shippingOptions = list(c.shippingOptions).map((o) => ({
    id: String(o.id ?? ""),
    label: String(o.label ?? o.id ?? ""),
    price: o.price || null,
    selected: o.selected === true,
  }));
  return {
    id: String(c.id ?? ""),
    empty: lines.length === 0,
    itemCount: lines.reduce((n, l) => n + l.quantity, 0),
    lines,
    coupons: list(c.coupons).map((k) => ({ code: String(k.code ?? ""), state: String(k.state ?? "") })),
    totals: {
      net: totals.net || null,
      discount: totals.discount || null,
      tax: totals.tax || null,
      shipping: totals.shipping || null,
      grand: totals.grand || totals.total || null,
    },
    taxBreakdown: list(c.taxBreakdown),
    displayMode: c.displayMode === "net" ? "net" : "gross",
    reviewRequired: c.reviewRequired === true,
    pricingRevision: c.pricingRevision ?? null,
    shippingOptions,
    selectedShipping: shippingOptions.find((o) => o.selected)?.id || "",
  };
}

// The eligibility answer in its current form, falling back on the older members.
export function deriveEligibility(answer) {
  const e = answer && typeof answer === "object" ? answer : {};
  const options = Array.isArray(e.paymentMethodOptions)
    ? e.paymentMethodOptions.map((o) => (typeof o === "string" ? { method: o } : o)).filter((o) => o && o.method)
    : list(e.paymentMethods).map((m) => ({ method: String(m) }));
  const blockers = Array.isArray(e.blockerDetails)
    ? e.blockerDetails.map((b) => ({ code: String(b.code ?? ""), message: String(b.message ?? "") }))
    : list(e.blockers).map((b) => ({ code: String(b), message: "" }));
  return {
    checkoutAllowed: e.checkoutAllowed ?? e.eligible ?? false,
    quoteAllowed: e.quoteAllowed === true,
    reviewRequired: e.reviewRequired === true,
    paymentMethodOptions: options.map((o) => ({ method: String(o.method), label: String(o.label ?? "") })),
    blockers,
  };
}

function cleanAddress(address) {
  const out = {};
  for (const field of ADDRESS_FIELDS) {
    const v = address[field];
    if (typeof v === "string" && v.trim() !== "") out[field] = v.trim();
  }
  return out;
}

// The body of checkout preparation: guests send e-mail and address
// snapshots, signed-in customers the ids the server confirmed; one role
// never carries both.
export function buildCheckoutPreparePayload(input = {}) {
  const payload = {};
  if (input.purchaseContext === "company" || input.purchaseContext === "private") {
    payload.purchaseContext = input.purchaseContext;
  }
  for (const role of ["billing", "shipping"]) {
    const id = input[`${role}AddressId`];
    const address = input[`${role}Address`];
    if (id && address) throw new StorefrontApiError("ADDRESS_ROLE_CONFLICT");
    if (id) payload[`${role}AddressId`] = String(id);
    else if (address && typeof address === "object") payload[`${role}Address`] = cleanAddress(address);
  }
  if (!payload.billingAddressId) {
    const email = typeof input.customerEmail === "string" ? input.customerEmail.trim() : "";
    if (email === "") throw new StorefrontApiError("CUSTOMER_EMAIL_REQUIRED");
    payload.customerEmail = email;
  }
  if (!payload.billingAddressId && !payload.billingAddress) throw new StorefrontApiError("BILLING_ADDRESS_REQUIRED");
  if (input.shippingMethodId) payload.shippingMethodId = String(input.shippingMethodId);
  if (input.pricingRevision !== undefined && input.pricingRevision !== null) payload.pricingRevision = input.pricingRevision;
  return payload;
}

// The body of order placement.
export function buildPlaceOrderPayload(input = {}) {
  if (!input.paymentMethod) throw new StorefrontApiError("PAYMENT_METHOD_REQUIRED");
  const payload = { paymentMethod: String(input.paymentMethod), acceptTerms: input.acceptTerms === true };
  if (input.pricingRevision !== undefined && input.pricingRevision !== null) payload.pricingRevision = input.pricingRevision;
  if (typeof input.customerNote === "string" && input.customerNote.trim() !== "") payload.customerNote = input.customerNote.trim();
  return payload;
}

// The address the API paths are appended to: the given base, else the page's origin.
export function storefrontOrigin(baseUrl) {
  return String(baseUrl || globalThis.location?.origin || "").replace(/\/+$/, "");
}

function messageOf(err) {
  return String(err && err.message ? err.message : err);
}

// One request to the storefront API: JSON in and out, the envelope
// unwrapped, a fresh idempotency key on every method that changes state.
export async function requestStorefront(doFetch, url, { method = "GET", headers = {}, body } = {}) {
  const init = { method, headers: { Accept: "application/json", ...headers }, credentials: "same-origin" };
  if (!SAFE_METHODS.has(method)) init.headers[IDEMPOTENCY_HEADER] = newIdempotencyKey();
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await doFetch(url, init);
  } catch (err) {
    throw new StorefrontApiError("NETWORK_ERROR", 0, messageOf(err));
  }
  const text = await response.text();
  let parsed = null;
  if (text !== "") {
    try {
      parsed = JSON.parse(text);
    } catch {
      throw new StorefrontApiError(response.ok ? "INVALID_RESPONSE" : errorCodeFrom(null, response.status), response.status);
    }
  }
  return unwrapEnvelope(parsed, response.status);
}

// The client of one page. options: baseUrl (default: the page's origin),
// fetch, tokenStore, companyId, cartTokenHeader.
export function createStorefrontClient(options = {}) {
  const baseUrl = storefrontOrigin(options.baseUrl);
  const doFetch = options.fetch || globalThis.fetch.bind(globalThis);
  const tokens = options.tokenStore || createCartTokenStore();
  const tokenHeader = options.cartTokenHeader || CART_TOKEN_HEADER;
  let companyId = options.companyId || "";

  function request(method, path, body) {
    const headers = {};
    const token = tokens.get();
    if (token) headers[tokenHeader] = token;
    if (companyId) headers[COMPANY_HEADER] = companyId;
    return requestStorefront(doFetch, baseUrl + API_PREFIX + path, { method, headers, body });
  }

  function keepToken(cart) {
    if (cart && typeof cart.cartToken === "string" && cart.cartToken !== "") tokens.set(cart.cartToken);
    return cart;
  }

  async function cartExists() {
    try {
      await request("GET", "/cart");
      return true;
    } catch (err) {
      if (err instanceof StorefrontApiError && err.status === 404) return false;
      throw err;
    }
  }

  // Changes the cart. Adding an item starts a cart when there is none and
  // replaces, once, a cart whose stored token the server no longer knows;
  // other changes need the cart they were made for.
  async function onCart(method, path, body, startsCart = false) {
    if (!tokens.get()) {
      if (!startsCart) throw new StorefrontApiError("CART_NOT_FOUND", 404);
      await createCart();
    }
    try {
      return keepToken(await request(method, path, body));
    } catch (err) {
      if (!(err instanceof StorefrontApiError) || err.status !== 404 || (await cartExists())) throw err;
      tokens.clear();
      if (!startsCart) throw err;
      await createCart();
      return keepToken(await request(method, path, body));
    }
  }

  async function createCart() {
    return keepToken(await request("POST", "/cart", {}));
  }

  return {
    request,
    get cartToken() {
      return tokens.get();
    },
    setCompanyId(id) {
      companyId = id || "";
    },
    getContext: () => request("GET", "/storefront/context"),
    async getCart() {
      if (!tokens.get()) return null;
      try {
        return keepToken(await request("GET", "/cart"));
      } catch (err) {
        if (err instanceof StorefrontApiError && err.status === 404) {
          tokens.clear();
          return null;
        }
        throw err;
      }
    },
    createCart,
    addItem: ({ variantId, quantity = 1, unitOfMeasure }) => {
      const body = { variantId: String(variantId), quantity: Number(quantity) };
      if (unitOfMeasure) body.unitOfMeasure = String(unitOfMeasure);
      return onCart("POST", "/cart/items", body, true);
    },
    updateItemQuantity: (itemId, quantity) =>
      onCart("PATCH", `/cart/items/${encodeURIComponent(itemId)}`, { quantity: Number(quantity) }),
    removeItem: (itemId) => onCart("DELETE", `/cart/items/${encodeURIComponent(itemId)}`),
    applyCoupon: (code) => onCart("POST", "/cart/coupons", { code: String(code).trim() }),
    recalculateShipping: () => onCart("POST", "/cart/shipping/recalculate", {}),
    selectShipping: (shippingMethodId) => onCart("POST", "/cart/shipping/select", { shippingMethodId: String(shippingMethodId) }),
    getEligibility: async () => deriveEligibility(await request("GET", "/checkout/eligibility")),
    prepareCheckout: (input) => request("POST", "/checkout/prepare", buildCheckoutPreparePayload(input)),
    setPaymentMethod: (paymentMethod) => request("POST", "/checkout/payment-method", { paymentMethod: String(paymentMethod) }),
    async placeOrder(input) {
      const order = await request("POST", "/checkout/place-order", buildPlaceOrderPayload(input));
      tokens.clear(); // the cart is spent
      return order;
    },
    requestQuote: (pricingRevision) => request("POST", "/quotes/from-cart", { pricingRevision }),
    lookupOrder: (orderNumber, email) =>
      request("POST", "/orders/status", { orderNumber: String(orderNumber).trim(), email: String(email).trim() }),
  };
}
