// Variant selection: fragments replaced all at once, or not at all.
import { check, eq, run, until } from "./harness.mjs";
import {
  VARIANT_CHANGE_EVENT,
  VARIANT_ERROR_EVENT,
  initVariantSelection,
  replaceSnippetFragments,
  routePath,
} from "/runtime/scripts/shop/variant-selection.mjs";

run(async () => {
  const fixture = document.getElementById("fixture");
  fixture.innerHTML = `
    <div data-corvane-product-snippet="detail-hero"><h1>Old shirt</h1></div>
    <nav>
      <a id="blue" data-corvane-variant-choice data-variant-id="v-blue" href="/products/shirt-blue">Blue</a>
      <a id="red" data-corvane-variant-choice data-variant-id="v-red" href="/products/shirt-red">Red</a>
      <a id="gone" data-corvane-variant-choice data-variant-id="v-gone" href="/products/gone">Gone</a>
      <a id="page" data-corvane-variant-choice data-variant-id="v-page" data-corvane-variant-navigation="page" href="#page">Page</a>
      <a id="offsite" data-corvane-variant-choice data-variant-id="v-off" href="//evil.example.test/p">Off</a>
    </nav>
    <section data-corvane-product-snippet="detail-summary"><p>Old summary</p></section>`;
  const navigations = [];
  const changes = [];
  const errors = [];
  const defaults = [];
  document.addEventListener(VARIANT_CHANGE_EVENT, (e) => changes.push(e.detail));
  document.addEventListener(VARIANT_ERROR_EVENT, (e) => errors.push(e.detail));
  document.addEventListener("click", (e) => defaults.push([e.target.id, e.defaultPrevented]));
  initVariantSelection(fixture, { navigate: (url) => navigations.push(url) });
  const fragment = (name) => fixture.querySelector(`[data-corvane-product-snippet="${name}"]`).innerHTML;

  document.getElementById("blue").click();
  await until("variant change", () => changes.length === 1);
  eq("hero replaced", fragment("detail-hero"), '<h1 class="hero">Blue shirt</h1>');
  eq("summary replaced", fragment("detail-summary"), "<p>Blue <em>cotton</em></p>");
  eq("change detail", [changes[0].product.variantId, changes[0].pricing.price.display, changes[0].href], ["v-blue", "EUR 24.90", "/products/shirt-blue"]);
  eq("address follows the variant", location.pathname, "/products/shirt-blue");
  eq("selected choice", document.getElementById("blue").getAttribute("aria-pressed"), "true");
  eq("other choice", document.getElementById("red").getAttribute("aria-pressed"), "false");

  document.getElementById("red").click();
  await until("navigation to the real route", () => navigations.length === 1);
  eq("navigated to the route", navigations, ["/products/shirt-red"]);
  eq("old hero kept", fragment("detail-hero"), '<h1 class="hero">Blue shirt</h1>');
  eq("old summary kept", fragment("detail-summary"), "<p>Blue <em>cotton</em></p>");
  eq("no change announced", changes.length, 1);

  document.getElementById("gone").click();
  await until("variant error", () => errors.length === 1);
  eq("error detail", errors[0], { variantId: "v-gone", code: "PRODUCT_NOT_FOUND" });

  document.getElementById("page").click();
  document.getElementById("offsite").addEventListener("click", (e) => e.preventDefault(), { once: true });
  document.getElementById("offsite").click();
  eq("page navigation and off-site links left to the browser", defaults.slice(-2), [["page", false], ["offsite", true]]);

  eq("route paths", ["/a", " /b ", "//x", "https://x/", "javascript:alert(1)", "/a\\b", 7].map(routePath), ["/a", "/b", "", "", "", "", ""]);
  const before = fixture.innerHTML;
  check("a missing fragment changes nothing", replaceSnippetFragments(fixture, { "detail-hero": "<p>x</p>" }) === false);
  eq("page untouched", fixture.innerHTML, before);
  await new Promise((r) => setTimeout(r, 100));
  eq("no late events", [changes.length, errors.length, navigations.length], [1, 1, 1]);
});
