// Client of the storefront's account API for digital purchases: the
// customer's purchases, downloads through short-lived download sessions,
// and the handoff that installs a purchase on a target site. Signed-in
// customers only; the session cookie travels with same-origin requests.

import {
  API_PREFIX,
  COMPANY_HEADER,
  StorefrontApiError,
  requestStorefront,
  storefrontOrigin,
} from "./standard-cart-client.mjs";

const PURCHASES_PATH = "/account/digital-purchases";

// A file name from the server made safe to save: control characters and
// path separators become "_", and a name that says nothing becomes "download".
export function sanitizeDownloadFileName(name) {
  const cleaned = String(name ?? "")
    .replace(/[\u0000-\u001f\u007f-\u009f/\\]/g, "_")
    .trim();
  if (cleaned === "" || /^\.+$/.test(cleaned)) return "download";
  return cleaned.length > 200 ? cleaned.slice(0, 200) : cleaned;
}

// A server-given address as an absolute http(s) URL, or null: anything
// else (javascript:, data:) is never followed.
export function safeHttpUrl(value, base) {
  if (typeof value !== "string" || value.trim() === "") return null;
  let url;
  try {
    url = new URL(value, base);
  } catch {
    return null;
  }
  return url.protocol === "https:" || url.protocol === "http:" ? url : null;
}

function normalizePurchase(p) {
  return {
    id: String(p?.id ?? ""),
    productName: String(p?.productName ?? p?.name ?? ""),
    sku: String(p?.sku ?? ""),
    version: String(p?.version ?? ""),
    purchasedAt: String(p?.purchasedAt ?? ""),
    orderNumber: String(p?.orderNumber ?? ""),
    downloadable: p?.downloadable !== false,
    installable: p?.installable === true,
  };
}

// options: baseUrl, fetch, companyId, saveFile (blob, fileName), navigate (url).
export function createDigitalPurchasesClient(options = {}) {
  const baseUrl = storefrontOrigin(options.baseUrl);
  const doFetch = options.fetch || globalThis.fetch.bind(globalThis);
  const companyId = options.companyId || "";
  const saveFile = options.saveFile || saveBlob;
  const navigate = options.navigate || ((url) => globalThis.location.assign(url));

  function request(method, path, body) {
    const headers = companyId ? { [COMPANY_HEADER]: companyId } : {};
    return requestStorefront(doFetch, baseUrl + API_PREFIX + path, { method, headers, body });
  }

  function purchasePath(purchaseId, suffix) {
    const id = String(purchaseId ?? "");
    if (id === "" || id === "." || id === "..") throw new StorefrontApiError("PURCHASE_ID_REQUIRED");
    return `${PURCHASES_PATH}/${encodeURIComponent(id)}${suffix}`;
  }

  return {
    async listPurchases() {
      const data = await request("GET", PURCHASES_PATH);
      const items = Array.isArray(data) ? data : Array.isArray(data?.items) ? data.items : [];
      return items.map(normalizePurchase);
    },

    // Opens a download session and saves the file under the server's name.
    async download(purchaseId) {
      const session = await request("POST", purchasePath(purchaseId, "/download-sessions"), {});
      const url = safeHttpUrl(session?.downloadUrl, baseUrl || undefined);
      if (!url) throw new StorefrontApiError("INVALID_DOWNLOAD_URL");
      let response;
      try {
        response = await doFetch(url.href, { credentials: url.origin === baseUrl ? "same-origin" : "omit" });
      } catch (err) {
        throw new StorefrontApiError("NETWORK_ERROR", 0, String(err && err.message ? err.message : err));
      }
      if (!response.ok) throw new StorefrontApiError("DOWNLOAD_FAILED", response.status);
      const fileName = sanitizeDownloadFileName(session?.fileName);
      const blob = await response.blob();
      await saveFile(blob, fileName);
      return { fileName, bytes: blob.size };
    },

    // Starts installing a purchase on a target site and follows the handoff.
    async startInstallHandoff(purchaseId, targetSiteUrl) {
      const target = safeHttpUrl(targetSiteUrl);
      if (!target) throw new StorefrontApiError("TARGET_SITE_URL_INVALID");
      const handoff = await request("POST", purchasePath(purchaseId, "/install-handoffs"), { targetSiteUrl: target.href });
      const next = safeHttpUrl(handoff?.handoffUrl, baseUrl || undefined);
      if (!next) throw new StorefrontApiError("INVALID_HANDOFF_URL");
      navigate(next.href);
      return { handoffUrl: next.href, expiresAt: String(handoff?.expiresAt ?? "") };
    },
  };
}

// Saves a blob through a temporary link.
function saveBlob(blob, fileName) {
  const href = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = href;
  a.download = fileName;
  a.rel = "noopener";
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 30000);
}
