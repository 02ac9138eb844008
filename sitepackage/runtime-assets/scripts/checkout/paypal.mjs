// PayPal checkout buttons for each container marked with
// data-corvane-paypal-checkout and data-order-id. The storefront checkout
// API sets up and captures the payment; this module only loads the
// provider's script and reports every outcome as a DOM event.

import {
  API_PREFIX,
  CART_TOKEN_HEADER,
  StorefrontApiError,
  createCartTokenStore,
  requestStorefront,
  storefrontOrigin,
} from "../shop/standard-cart-client.mjs";

// Fixed: the provider's script is never loaded from anywhere else.
export const PAYPAL_SCRIPT_ORIGIN = "https://www.paypal.com";
export const PAYPAL_CONTAINER_SELECTOR = "[data-corvane-paypal-checkout]";

export const PAYPAL_EVENTS = Object.freeze({
  ready: "corvane:paypal-ready",
  captured: "corvane:paypal-captured",
  cancelled: "corvane:paypal-cancelled",
  error: "corvane:paypal-error",
  requestFailed: "corvane:paypal-request-failed",
});

// The provider's script address; client id and currency are encoded.
export function paypalSdkUrl(clientId, currency) {
  const params = [
    `client-id=${encodeURIComponent(clientId)}`,
    `currency=${encodeURIComponent(currency)}`,
    "intent=capture",
    "components=buttons",
  ];
  return `${PAYPAL_SCRIPT_ORIGIN}/sdk/js?${params.join("&")}`;
}

const sdkLoads = new Map();

// Loads the provider's script once per address and resolves to its global.
function loadPayPalSdk(url) {
  if (!sdkLoads.has(url)) {
    sdkLoads.set(
      url,
      new Promise((resolve, reject) => {
        const script = document.createElement("script");
        script.src = url;
        script.async = true;
        script.addEventListener("load", () => (globalThis.paypal ? resolve(globalThis.paypal) : reject(new Error("PAYPAL_SDK_MISSING"))));
        script.addEventListener("error", () => {
          sdkLoads.delete(url);
          reject(new Error("PAYPAL_SDK_LOAD_FAILED"));
        });
        document.head.appendChild(script);
      }),
    );
  }
  return sdkLoads.get(url);
}

function announce(container, type, detail) {
  container.dispatchEvent(new CustomEvent(type, { bubbles: true, detail }));
}

// options: baseUrl, fetch, tokenStore, loadSdk (url -> Promise of the SDK global).
export function createPayPalCheckout(container, options = {}) {
  const baseUrl = storefrontOrigin(options.baseUrl);
  const doFetch = options.fetch || globalThis.fetch.bind(globalThis);
  const tokens = options.tokenStore || createCartTokenStore();
  const loadSdk = options.loadSdk || loadPayPalSdk;
  const orderId = container.getAttribute("data-order-id") || "";

  function post(path, body) {
    const headers = {};
    const token = tokens.get();
    if (token) headers[CART_TOKEN_HEADER] = token;
    return requestStorefront(doFetch, baseUrl + API_PREFIX + path, { method: "POST", headers, body });
  }

  function failed(step, err) {
    announce(container, PAYPAL_EVENTS.requestFailed, {
      orderId,
      step,
      code: err instanceof StorefrontApiError ? err.code : "REQUEST_FAILED",
      status: err instanceof StorefrontApiError ? err.status : 0,
    });
  }

  async function start() {
    if (orderId === "") {
      failed("setup", new StorefrontApiError("ORDER_ID_REQUIRED"));
      return false;
    }
    let setup;
    try {
      setup = await post("/checkout/paypal/setup", { orderId });
    } catch (err) {
      failed("setup", err);
      return false;
    }
    const clientId = typeof setup?.clientId === "string" ? setup.clientId : "";
    const currency = typeof setup?.currency === "string" ? setup.currency : "";
    const paypalOrderId = typeof setup?.paypalOrderId === "string" ? setup.paypalOrderId : "";
    if (clientId === "" || !/^[A-Z]{3}$/.test(currency) || paypalOrderId === "") {
      failed("setup", new StorefrontApiError("INVALID_PAYPAL_SETUP"));
      return false;
    }
    let sdk;
    try {
      sdk = await loadSdk(paypalSdkUrl(clientId, currency));
    } catch (err) {
      announce(container, PAYPAL_EVENTS.error, { orderId, code: String(err && err.message ? err.message : "PAYPAL_SDK_LOAD_FAILED") });
      return false;
    }
    const buttons = sdk.Buttons({
      createOrder: () => paypalOrderId,
      onApprove: async (data) => {
        try {
          const result = await post("/checkout/paypal/capture", { orderId, paypalOrderId: String(data?.orderID || paypalOrderId) });
          announce(container, PAYPAL_EVENTS.captured, { orderId, status: result?.status ?? "", result });
        } catch (err) {
          failed("capture", err);
        }
      },
      onCancel: () => announce(container, PAYPAL_EVENTS.cancelled, { orderId }),
      onError: (err) => announce(container, PAYPAL_EVENTS.error, { orderId, code: "PAYPAL_ERROR", message: String(err && err.message ? err.message : "") }),
    });
    await buttons.render(container);
    announce(container, PAYPAL_EVENTS.ready, { orderId });
    return true;
  }

  return { start };
}

// Turns every unmounted container below root into PayPal buttons.
export function mountPayPalCheckouts(root = document, options = {}) {
  const started = [];
  for (const container of root.querySelectorAll(PAYPAL_CONTAINER_SELECTOR)) {
    if (container.hasAttribute("data-corvane-paypal-mounted")) continue;
    container.setAttribute("data-corvane-paypal-mounted", "");
    started.push(createPayPalCheckout(container, options).start());
  }
  return Promise.all(started);
}
