// Digital purchases: listing, download through a session, install handoff.
import { check, checkNoInjection, eq, run, until } from "./harness.mjs";
import { createDigitalPurchasesClient, sanitizeDownloadFileName } from "/runtime/scripts/shop/digital-purchases-client.mjs";
import { mountStandardCarts } from "/runtime/scripts/shop/standard-cart.mjs";

async function refusal(promise) {
  try {
    await promise;
    return "no error";
  } catch (err) {
    return err.code || String(err);
  }
}

run(async () => {
  const saved = [];
  const navigations = [];
  const client = createDigitalPurchasesClient({
    saveFile: async (blob, fileName) => saved.push([fileName, await blob.text()]),
    navigate: (url) => navigations.push(url),
  });
  const purchases = await client.listPurchases();
  eq("purchases", purchases.map((p) => [p.id, p.productName, p.installable, p.downloadable]), [
    ["p1", "<b>Theme</b> Pro", true, true],
    ["p/2", "Icons", false, true],
  ]);

  eq("download", await client.download("p1"), { fileName: "Theme_Pro_.._v2_x.zip", bytes: 13 });
  eq("saved file", saved, [["Theme_Pro_.._v2_x.zip", "PK-test-bytes"]]);
  eq("a download address that is no http(s) URL is refused", await refusal(client.download("p/2")), "INVALID_DOWNLOAD_URL");
  eq("nothing more saved", saved.length, 1);
  eq("unsafe ids refused", await refusal(client.download("..")), "PURCHASE_ID_REQUIRED");

  const handoff = await client.startInstallHandoff("p1", "https://shop.example.test");
  eq("handoff followed", navigations, ["https://site.invalid/install?h=1"]);
  eq("handoff answer", handoff.handoffUrl, "https://site.invalid/install?h=1");
  eq("a script handoff is never followed", await refusal(client.startInstallHandoff("p1", "https://evil.example.test")), "INVALID_HANDOFF_URL");
  eq("a target that is no site is refused", await refusal(client.startInstallHandoff("p1", "javascript:alert(1)")), "TARGET_SITE_URL_INVALID");
  eq("one navigation only", navigations.length, 1);

  eq("file names", ["", "..", " . ", "a\u0085b", "x/y\\z", "\u0000\u001f\u007f", "ok.zip"].map(sanitizeDownloadFileName), [
    "download", "download", "download", "a_b", "x_y_z", "___", "ok.zip",
  ]);

  const fixture = document.getElementById("fixture");
  fixture.innerHTML = '<section id="account" data-corvane-cart data-digital-purchases data-locale="en"></section>';
  mountStandardCarts(fixture);
  const root = document.getElementById("account");
  await until("purchase listing", () => root.querySelectorAll("[data-cart-role=purchase-name]").length === 2);
  eq("listing heading", root.querySelector("[data-cart-role=purchases] h3").textContent, "Digital purchases");
  eq("names as text", [...root.querySelectorAll("[data-cart-role=purchase-name]")].map((n) => n.textContent), ["<b>Theme</b> Pro", "Icons"]);
  eq("install offered where allowed", [...root.querySelectorAll("[data-cart-role=install]")].map((b) => b.closest("li").dataset.purchaseId), ["p1"]);
  eq("downloads offered", root.querySelectorAll("[data-cart-role=download]").length, 2);
  check("target site field", root.querySelector("[data-cart-role=target-site]") !== null);
  checkNoInjection(root);
});
