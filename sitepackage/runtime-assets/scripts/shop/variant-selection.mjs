// Product detail variant selection. A choice marked with
// data-corvane-variant-choice and data-variant-id loads the product by its
// route and resolves its price through the public catalog and pricing
// API, then replaces every product snippet fragment of the page
// (data-corvane-product-snippet="<name>") in one step and announces the
// change on document. A choice marked data-corvane-variant-navigation="page"
// is left to the browser.

import { API_PREFIX, StorefrontApiError, requestStorefront, storefrontOrigin } from "./standard-cart-client.mjs";

export const VARIANT_CHOICE_SELECTOR = "[data-corvane-variant-choice]";
export const SNIPPET_SELECTOR = "[data-corvane-product-snippet]";
export const VARIANT_CHANGE_EVENT = "corvane:product-variant-change";
export const VARIANT_ERROR_EVENT = "corvane:product-variant-error";

// An origin-relative route path, or "" for anything else.
export function routePath(value) {
  if (typeof value !== "string") return "";
  const v = value.trim();
  if (!v.startsWith("/") || v.startsWith("//") || v.includes("\\")) return "";
  return v;
}

function snippetHtml(snippets, name) {
  if (!snippets || typeof snippets !== "object" || !Object.prototype.hasOwnProperty.call(snippets, name)) return null;
  const s = snippets[name];
  if (typeof s === "string") return s;
  if (s && typeof s.html === "string") return s.html;
  return null;
}

// Replaces every marked fragment, or none: when one fragment has no new
// markup the old ones all stay. Returns whether the page changed.
export function replaceSnippetFragments(root, snippets) {
  const fragments = Array.from(root.querySelectorAll(SNIPPET_SELECTOR));
  const replacements = [];
  for (const el of fragments) {
    const html = snippetHtml(snippets, el.getAttribute("data-corvane-product-snippet") || "");
    if (html === null) return false;
    const template = document.createElement("template");
    // Generated snippet markup from the server: the one place that is HTML.
    template.innerHTML = html;
    replacements.push([el, template.content]);
  }
  for (const [el, content] of replacements) el.replaceChildren(content);
  return true;
}

// options: baseUrl, fetch, quantity, navigate (url).
export function initVariantSelection(root = document, options = {}) {
  const baseUrl = storefrontOrigin(options.baseUrl);
  const doFetch = options.fetch || globalThis.fetch.bind(globalThis);
  const navigate = options.navigate || ((url) => globalThis.location.assign(url));
  const eventTarget = root.ownerDocument || root;
  let generation = 0;

  function request(method, path, body) {
    return requestStorefront(doFetch, baseUrl + API_PREFIX + path, { method, body });
  }

  function fail(variantId, code) {
    eventTarget.dispatchEvent(new CustomEvent(VARIANT_ERROR_EVENT, { detail: { variantId, code } }));
  }

  function markSelected(variantId) {
    for (const choice of root.querySelectorAll(VARIANT_CHOICE_SELECTOR)) {
      const selected = choice.getAttribute("data-variant-id") === variantId;
      choice.setAttribute("aria-pressed", selected ? "true" : "false");
      choice.classList.toggle("is-selected", selected);
    }
  }

  async function resolvePricing(product) {
    const body = { variantId: product.variantId, quantity: Number(options.quantity) > 0 ? Number(options.quantity) : 1 };
    if (product.unitOfMeasure) body.unitOfMeasure = product.unitOfMeasure;
    try {
      return await request("POST", "/pricing/resolve", body);
    } catch {
      return null; // no price is shown rather than an old one
    }
  }

  // Switches to a variant: its route loads the product.
  async function select(variantId, route) {
    const mine = ++generation;
    const path = routePath(route);
    if (!variantId || path === "") {
      fail(variantId || "", "ROUTE_MISSING");
      return false;
    }
    let product;
    try {
      product = await request("GET", `/catalog/products/by-route?path=${encodeURIComponent(path)}`);
    } catch (err) {
      if (mine === generation) fail(variantId, err instanceof StorefrontApiError ? err.code : "REQUEST_FAILED");
      return false;
    }
    if (!product || typeof product !== "object" || String(product.variantId ?? "") !== variantId) {
      if (mine === generation) fail(variantId, "VARIANT_MISMATCH");
      return false;
    }
    const pricing = await resolvePricing(product);
    if (mine !== generation) return false; // a later choice won
    const href = routePath(product.route?.path) || path;
    if (!replaceSnippetFragments(root, product.snippets)) {
      // A fragment is missing: keep the page whole and go to the real route.
      navigate(href);
      return false;
    }
    markSelected(variantId);
    try {
      globalThis.history?.replaceState(globalThis.history.state, "", href);
    } catch {
      // a page in a sandbox may not change its address
    }
    eventTarget.dispatchEvent(new CustomEvent(VARIANT_CHANGE_EVENT, { detail: { product, pricing, href } }));
    return true;
  }

  function onClick(event) {
    const choice = event.target instanceof Element ? event.target.closest(VARIANT_CHOICE_SELECTOR) : null;
    if (!choice || !root.contains(choice)) return;
    if (choice.getAttribute("data-corvane-variant-navigation") === "page") return;
    const variantId = choice.getAttribute("data-variant-id") || "";
    const route = choice.getAttribute("data-route") || choice.getAttribute("href") || "";
    if (variantId === "" || routePath(route) === "") return; // nothing to switch to: the link works as a link
    event.preventDefault();
    select(variantId, route);
  }

  root.addEventListener("click", onClick);
  return {
    select,
    destroy() {
      root.removeEventListener("click", onClick);
    },
  };
}
