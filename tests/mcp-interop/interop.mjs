// Drives `corvi mcp serve` with the protocol's official TypeScript client
// against a fake Corvane server on 127.0.0.1: the client must accept every
// reply. Usage: node interop.mjs PATH_TO_CORVI
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const corvi = process.argv[2];
assert.ok(corvi, "usage: node interop.mjs PATH_TO_CORVI");

// The client comes from the npm registry, installed beside this file by
// install.cmake. Where the registry was out of reach, the install leaves a
// note saying so and the test is skipped with exit code 77. A client missing
// without that note is an install that went wrong, not a missing network:
// the test fails and says what it could not load.
let Client, StdioClientTransport;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
} catch (err) {
  const modules = fileURLToPath(new URL("node_modules", import.meta.url));
  if (err?.code !== "ERR_MODULE_NOT_FOUND") {
    console.error(`FAILED: the MCP client library in ${modules} could not be loaded:`, err);
    process.exit(1);
  }
  let unreachable = "";
  try {
    unreachable = readFileSync(new URL("npm-unreachable.txt", import.meta.url), "utf8").trim();
  } catch {
    // No note: the install did not find the registry out of reach.
  }
  if (unreachable) {
    console.log(`SKIPPED: the MCP client library is not installed: ${unreachable}`);
    process.exit(77);
  }
  console.error(`FAILED: the MCP client library is incomplete, though its install did not fail: ${err.message}\n` +
                `Remove ${modules} and run the test again to install it anew (npm ci).`);
  process.exit(1);
}

let guidesMode = "list";
// Answers of the site tool calls, by "METHOD url".
const siteAnswers = new Map();
const seen = [];
const server = http.createServer((req, res) => {
  seen.push(`${req.method} ${req.url} ${req.headers.cookie ?? ""}`);
  const send = (status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  if (req.method === "GET" && req.url === "/api/v1/meta/discovery") {
    return send(200, { meta: { status: 200 }, data: { apiMajor: "v1", serverVersion: "9.9.9", builtAt: "2026-12-01T00:00:00Z", capabilities: ["guides"] } });
  }
  // System tenant administration: the published contract and the list.
  if (req.method === "GET" && req.url === "/api/v1/profile/entrypoints") {
    return send(200, { data: { apiMajor: "v1", entrypoints: [{ id: "system.tenants", kind: "system-resource", href: "/api/v1/system/tenants", actions: [
      { id: "list", method: "GET", href: "/api/v1/system/tenants" },
      { id: "read", method: "GET", href: "/api/v1/system/tenants/{id}" },
      { id: "create", method: "POST", href: "/api/v1/system/tenants", requiredHeaders: ["Idempotency-Key"], acceptedStatus: 202, responseHeaders: ["Location", "Retry-After"], statusHref: "/api/v1/system/tenants/{tenantId}/provisioning", statusRequiredAnyScopes: ["tenants:read", "system_diagnostics:read"] },
    ] }] } });
  }
  if (req.method === "GET" && req.url === "/api/v1/system/tenants") {
    return send(200, { meta: { status: 200 }, data: [{ id: "0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10", name: "Acme" }] });
  }
  if (req.method === "GET" && req.url === "/api/v1/operations/guides") {
    if (guidesMode === "list") {
      return send(200, { meta: { status: 200 }, data: [{ id: "ops.rotate", title: "Rotate", description: "d", domain: "ops", version: "1", mutating: false, tags: ["ops"] }] });
    }
    if (guidesMode === "none") return send(200, { meta: { status: 200 } });
    return send(500, { meta: { status: 500, message: "internal detail that must not leak", errorCode: "DB_DOWN" } });
  }
  if (siteAnswers.has(`${req.method} ${req.url}`)) return send(200, siteAnswers.get(`${req.method} ${req.url}`));
  send(404, { meta: { status: 404 } });
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const host = `http://127.0.0.1:${server.address().port}`;

const sandbox = mkdtempSync(join(tmpdir(), "corvi-mcp-interop-"));
const transport = new StdioClientTransport({
  command: corvi,
  args: ["--host", host, "mcp", "serve"],
  // A sandbox home and config dir, no keyring program on PATH.
  env: { HOME: sandbox, PATH: sandbox, CORVI_CONFIG_DIR: join(sandbox, "cfg"), CORVI_TOKEN: "interop-token", CORVI_DISABLE_SECRET_TOOL: "1" },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => { stderr += chunk; });

const client = new Client({ name: "corvi-interop", version: "1.0.0" });
try {
  await client.connect(transport);
  assert.equal(client.getServerVersion()?.name, "corvi");

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, [...names].sort());
  for (const name of ["corvane_context", "corvane_discovery", "corvane_guides_list", "corvane_skill_show"]) {
    assert.ok(names.includes(name), `${name} is listed`);
  }
  // Tools that require approval change state and never claim to be read-only.
  assert.ok(tools.every((t) => typeof t.annotations?.readOnlyHint === "boolean" && t.inputSchema.type === "object"));
  const gated = tools.filter((t) => (t.inputSchema.required ?? []).includes("approved"));
  assert.ok(gated.length > 0 && gated.every((t) => t.annotations.readOnlyHint === false));
  assert.ok(tools.filter((t) => t.name.startsWith("corvane_") && t.name.endsWith("_search")).every((t) => t.annotations.readOnlyHint));
  assert.ok(tools.filter((t) => t.annotations.readOnlyHint === false).every((t) => t.name === "corvane_system_artifacts_plan" || t.inputSchema.required?.includes("approved")));

  const context = await client.callTool({ name: "corvane_context", arguments: {} });
  assert.equal(context.isError, false);
  assert.deepEqual(context.structuredContent, { apiMajor: "v1", host, identityId: "", profileAlias: "default", tenantId: "" });

  const discovery = await client.callTool({ name: "corvane_discovery", arguments: {} });
  assert.equal(discovery.isError, false);
  assert.equal(discovery.structuredContent.serverVersion, "9.9.9");

  const listed = await client.callTool({ name: "corvane_guides_list", arguments: {} });
  assert.equal(listed.isError, false);
  assert.equal(listed.structuredContent.guides[0].id, "ops.rotate");

  guidesMode = "none";
  const empty = await client.callTool({ name: "corvane_guides_list" });
  assert.equal(empty.isError, false);
  assert.deepEqual(empty.structuredContent, { guides: [] });

  guidesMode = "fail";
  const failed = await client.callTool({ name: "corvane_guides_list", arguments: {} });
  assert.equal(failed.isError, true);
  assert.equal(failed.structuredContent, undefined);
  assert.deepEqual(JSON.parse(failed.content[0].text), { error: "Corvane request failed with HTTP 500" });

  const badArgs = await client.callTool({ name: "corvane_skill_show", arguments: { skillId: "x", extra: true } });
  assert.equal(badArgs.isError, true);
  assert.deepEqual(JSON.parse(badArgs.content[0].text), { error: "arguments do not match inputSchema" });

  // System tenants: the list through the discovered contract.
  const tenants = await client.callTool({ name: "corvane_system_tenants_list", arguments: {} });
  assert.equal(tenants.isError, false);
  assert.equal(tenants.structuredContent, undefined);
  assert.equal(JSON.parse(tenants.content[0].text)[0].name, "Acme");
  // Site tools: an object answer, a list answer and a gated call without approval.
  siteAnswers.set("GET /api/v1/cms/sites/s1/tessary", { meta: { status: 200 }, data: { previewHandoff: { publicTargets: [] } } });
  siteAnswers.set("GET /api/v1/cms/sites", [{ id: "s1", slug: "shop" }]);
  const tessary = await client.callTool({ name: "corvane_site_tessary", arguments: { siteId: "s1" } });
  assert.equal(tessary.isError, false);
  assert.deepEqual(tessary.structuredContent.data.previewHandoff, { publicTargets: [] });
  const sites = await client.callTool({ name: "corvane_sites_list", arguments: {} });
  assert.equal(sites.isError, false);
  assert.deepEqual(JSON.parse(sites.content[0].text), [{ id: "s1", slug: "shop" }]);
  const before = seen.length;
  const unapproved = await client.callTool({ name: "corvane_site_build", arguments: { siteId: "s1" } });
  assert.equal(unapproved.isError, true);
  assert.deepEqual(JSON.parse(unapproved.content[0].text), { error: "approved must be true after explicit user approval" });
  assert.equal(seen.length, before, "a refused call sends nothing");
  assert.equal(tools.find((t) => t.name === "corvane_site_build")?.annotations?.readOnlyHint, false);

  await client.ping();
  assert.ok(seen.every((line) => line.startsWith("GET /api/v1/meta/discovery") || line.endsWith("corvane-token=interop-token")), seen.join("\n"));
  console.log(`ok: ${tools.length} tools listed, ${seen.length} server requests, every reply accepted`);
} catch (err) {
  console.error(err);
  if (stderr) console.error(`corvi stderr:\n${stderr}`);
  process.exitCode = 1;
} finally {
  await client.close();
  server.close();
  rmSync(sandbox, { recursive: true, force: true });
}
