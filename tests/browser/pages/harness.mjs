// Checks of one test page: collected, then posted to the test server and
// written into the page, whose load the server holds until the verdict is in.
const failures = [];
let checks = 0;

export function check(name, ok, detail) {
  checks += 1;
  if (!ok) failures.push(detail === undefined ? name : `${name}: ${JSON.stringify(detail)}`);
}

export function eq(name, actual, expected) {
  check(name, JSON.stringify(actual) === JSON.stringify(expected), { actual, expected });
}

// Waits until cond() holds; a timeout is a failure and ends the page.
export async function until(what, cond, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (cond()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`timed out waiting for ${what}`);
}

export function type(input, value) {
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

export function choose(input) {
  input.checked = true;
  input.dispatchEvent(new Event("change", { bubbles: true }));
}

// Markup from the server must never have become elements or run.
export function checkNoInjection(root) {
  check("no injected element", root.querySelector("img, script, b, i, u, em, iframe") === null, root.innerHTML);
  check("no injected script ran", globalThis.__injected === undefined);
  check("no left-out part shown as text", !/\b(null|undefined)\b/.test(root.textContent), root.textContent);
}

export async function run(body) {
  addEventListener("error", (e) => failures.push(`page error: ${e.message}`));
  addEventListener("unhandledrejection", (e) => failures.push(`unhandled rejection: ${e.reason && e.reason.stack ? e.reason.stack : e.reason}`));
  try {
    // A page that waits for something that never comes still reports.
    let timer;
    const timeout = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("page timed out")), 15000)));
    await Promise.race([body(), timeout]);
    clearTimeout(timer);
  } catch (err) {
    failures.push(`exception: ${err && err.stack ? err.stack : err}`);
  }
  await new Promise((r) => setTimeout(r, 50)); // late errors still count
  document.getElementById("verdict").textContent = failures.length === 0 ? "pass" : `fail\n${failures.join("\n")}`;
  await fetch("/verdict", { method: "POST", body: JSON.stringify({ checks, failures }) });
}
