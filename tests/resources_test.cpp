// The `resources` commands: every verb sends the method and path that the
// server's entrypoints and metadata documents give.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/mcp_session.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

// Runs `corvi resources` commands against a test server and checks the requests that arrive, the
// printed text and the exit code. The fixture registers a discovery document, two metadata answers
// and a catch-all; a test then runs commands and reads back what the server recorded. A full
// action takes three requests, namely discovery document, metadata and the action itself, so the
// request count tells how far a run came. Tests that need another document register it again for
// the same path, and clear the record before a run whose requests they count.
const char* const entrypointsPath = "/api/v1/profile/entrypoints";

// The entrypoints differ on purpose: `contacts` has a route parameter and six actions, `notes`
// declares only `list`, `jobs` is not of kind `crud`, and the last has an empty id.
// ListTextAndJSON depends on their order and spelling, so a change here must be carried over to
// its expected text.
class ResourcesProcessTest : public corviProcessTest {
 protected:
  ResourcesProcessTest() {
    useServerHost();
    useToken("tok");
    // An enveloped entrypoints document and a bare metadata document.
    server.on("GET", entrypointsPath, jsonResponse(200, R"({"apiMajor":"v1","entrypoints":[
      {"id":"contacts","kind":"crud","method":"GET","href":"/api/v1/companies/{companyId}/contacts",
       "metaHref":"/api/v1/meta/companies/{companyId}/contacts"},
      {"id":"notes","kind":"crud","method":"get","href":"/api/v1/notes","metaHref":"/api/v1/meta/notes"},
      {"id":"jobs","kind":"rpc","method":"POST","href":"/api/v1/jobs"},
      {"id":"","kind":"crud","method":"GET","href":"/x","metaHref":"/x/meta"}]})"));
    // Matched by prefix because the company id in the path varies between tests. The item URLs mix
    // two placeholder forms, `{companyId}` and `:contactId`, and both must be filled. `get` and
    // `patch` are in lower case here, yet must reach the server as GET and PATCH.
    server.onPrefix("GET", "/api/v1/meta/companies/", [](const Request& r) {
      return Response{200, "application/json", R"({"primaryKey":"id","endpoints":{
        "list":{"url":"/api/v1/companies/{companyId}/contacts","method":"get"},
        "read":{"url":"/api/v1/companies/{companyId}/contacts/:contactId","method":"GET"},
        "create":{"url":"/api/v1/companies/{companyId}/contacts","method":"POST"},
        "update":{"url":"/api/v1/companies/{companyId}/contacts/:contactId","method":"PUT"},
        "patch":{"url":"/api/v1/companies/{companyId}/contacts/:contactId","method":"patch"},
        "delete":{"url":"/api/v1/companies/{companyId}/contacts/:contactId","method":"DELETE"}},
        "seenPath":")" + r.path + "\"}"};
    });
    // With `list` alone, `create` and `read` on `notes` can be refused only after this document
    // was read.
    server.on("GET", "/api/v1/meta/notes",
              jsonResponse(200, R"({"endpoints":{"list":{"url":"/api/v1/notes","method":"GET"}}})"));
    // Actions have no route of their own, so they end here. A wrong method or path would get the
    // same 200, which is why tests compare the recorded request and don't rely on the exit code.
    server.setFallback([](const Request&) { return Response{200, "application/json", R"({"ok":true})"}; });
  }

  // The request after the two discovery reads.
  Request lastCall() {
    auto reqs = server.requests();
    EXPECT_FALSE(reqs.empty());
    // EXPECT_FALSE does not leave the function, so the empty case needs its own result: back() on
    // an empty vector is undefined.
    return reqs.empty() ? Request{} : reqs.back();
  }
};

TEST_F(ResourcesProcessTest, EveryVerbSendsTheDiscoveredMethodAndPath) {
  writeFile(sandbox.path("body.json"), R"({"name":"Ada"})");
  struct verbCase {
    std::vector<std::string> args;
    std::string method, path;
    bool body;
  };
  // The space and slash check that a value stays one path segment: `acme co/1` must be sent as
  // `acme%20co%2F1`, and the item id `a b/c` below as `a%20b%2Fc`.
  const std::string company = "--param=companyId=acme co/1";
  const std::string companyPath = "/api/v1/companies/acme%20co%2F1/contacts";
  // `get` stands for two actions: without an item id it uses `list`, with one it uses `read`. The
  // rows also mix `--input` with its short form `-i`.
  const verbCase cases[] = {
      {{"resources", "meta", "contacts", company}, "GET", "/api/v1/meta/companies/acme%20co%2F1/contacts", false},
      {{"resources", "get", "contacts", company}, "GET", companyPath, false},
      {{"resources", "get", "contacts", "a b/c", company}, "GET", companyPath + "/a%20b%2Fc", false},
      {{"resources", "create", "contacts", company, "--input", sandbox.path("body.json")}, "POST", companyPath, true},
      {{"resources", "update", "contacts", "7", company, "-i", sandbox.path("body.json")}, "PUT", companyPath + "/7",
       true},
      {{"resources", "patch", "contacts", "7", company, "--input", sandbox.path("body.json")}, "PATCH",
       companyPath + "/7", true},
      {{"resources", "delete", "contacts", "7", company}, "DELETE", companyPath + "/7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // Without this the counts below would include the requests of earlier rows.
    server.clearRequests();
    auto r = run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Request call = lastCall();
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.path, c.path);
    EXPECT_EQ(call.cookie("corvane-token"), "tok");
    // A verb without input must send an empty body and no content type either.
    EXPECT_EQ(call.body, c.body ? R"({"name":"Ada"})" : "");
    EXPECT_EQ(call.header("Content-Type"), c.body ? "application/json" : "");
    // The metadata is read from the filled metaHref before each action.
    auto entry = server.requests("GET", entrypointsPath);
    EXPECT_EQ(entry.size(), 1u);
    // For `meta` the metadata read is itself the last request, so three requests and the
    // fallback's answer are expected of the other verbs only.
    if (c.args[1] != "meta") {
      EXPECT_EQ(server.requestCount(), 3u);
      EXPECT_EQ(r.out, R"({"ok":true})");
    }
  }
}

TEST_F(ResourcesProcessTest, CreateFromStdinAndMissingAction) {
  // The second argument of run() is standard input, which `-i -` selects as the body.
  auto r = run({"resources", "create", "notes", "-i", "-"}, "{\"from\":\"stdin\"}");
  ASSERT_EQ(r.exitCode, 1);  // notes declares no create action
  EXPECT_EQ(r.err,
            "fatal: resource `notes` does not expose the `create` action for the current session\n"
            "hint: use `corvi resources meta notes` to inspect the server-declared action set\n"
            "hint: the selected session may lack the required permission for this CRUD action\n");

  server.clearRequests();
  // Here `--param` and its value are separate arguments, while the table above uses the `--param=`
  // form; both must work.
  auto created = run({"resources", "create", "contacts", "--param", "companyId=c1", "-i", "-"}, "{\"from\":\"stdin\"}");
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(lastCall().body, "{\"from\":\"stdin\"}");
  EXPECT_EQ(lastCall().header("X-Corvane-CSRF"), "1");
}

TEST_F(ResourcesProcessTest, RefusedBeforeTheAction) {
  struct refusal {
    std::vector<std::string> args;
    std::string err;
    // How many requests the server has seen when the run stops: 0 if the arguments alone decide, 1
    // if the discovery document is enough, 2 if the metadata is needed too.
    std::size_t requests;
  };
  // Percent-encoding leaves dots alone, so `..` would remain a step up in the path and is refused
  // by value. As a company id it is met while filling metaHref, after one request; as an item id
  // only with the item URL from the metadata, after two. Of the unused parameters `b` and `a`, the
  // error names `a`, though `b` was given first.
  const refusal cases[] = {
      {{"resources", "get", "contacts", "7", "--all"},
       "fatal: `corvi resources get <entrypoint> <item>` cannot use --all\n"
       "hint: remove `--all` for item reads, or omit ITEM_ID to collect list pages\n",
       0},
      {{"resources", "update", "contacts", "7"}, "fatal: required flag(s) \"input\" not set\n", 0},
      {{"resources", "get", "contacts"},
       "fatal: resource route parameter `companyId` is required\n"
       "hint: pass `--param companyId=...` for this templated resource path\n",
       1},
      {{"resources", "get", "notes", "--param", "b=1", "--param", "a=2"},
       "fatal: resource route parameter `a` is not used by the discovered resource URL\n"
       "hint: remove unused `--param` flags or inspect `corvi resources meta <entrypoint>`\n",
       2},
      {{"resources", "get", "notes", "7"},
       "fatal: resource `notes` does not expose the `read` action for the current session\n"
       "hint: use `corvi resources meta notes` to inspect the server-declared action set\n"
       "hint: the selected session may lack the required permission for this CRUD action\n",
       2},
      {{"resources", "get", "jobs"},
       "fatal: resource entrypoint `jobs` returned unsupported kind \"rpc\"\n"
       "hint: `corvi resources` currently supports only `crud` entrypoints from authenticated discovery\n"
       "hint: use `corvi api` for non-CRUD server contracts until explicit client support exists\n",
       1},
      {{"resources", "delete", "contacts", "..", "--param", "companyId=c1"},
       "fatal: resource item id \"..\" cannot be used: it would change the resource path\n", 2},
      {{"resources", "get", "contacts", "--param", "companyId=.."},
       "fatal: resource route parameter `companyId` cannot be \"..\": it would change the resource path\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    server.clearRequests();
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so the wording and order of the hints are fixed by
    // these rows.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(server.requestCount(), c.requests);
  }
}

TEST_F(ResourcesProcessTest, ListTextAndJSON) {
  auto text = run({"resources", "list"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // Entries keep the document's order and the method its spelling, hence `get` for `notes`.
  // Entries that cannot be used are listed too, with a reason in place of `meta=`; the one without
  // an id shows `-`, and its metaHref is left out.
  EXPECT_EQ(text.out,
            "Discoverable resources on " + server.url() + "\n" +
                "contacts                         GET    /api/v1/companies/{companyId}/contacts"
                "  meta=/api/v1/meta/companies/{companyId}/contacts\n"
                "notes                            get    /api/v1/notes  meta=/api/v1/meta/notes\n"
                "jobs                             POST   /api/v1/jobs  unsupported=kind:rpc\n"
                "-                                GET    /x  unsupported=missing-id\n");
  // at() throws if no discovery request was recorded, so the test fails instead of reading past
  // the end.
  auto req = server.requests("GET", entrypointsPath).at(0);
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.cookie("corvane-token"), "tok");

  auto json = run({"resources", "list", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // `jobs` has no metaHref, and the closing brace right after `href` shows that the key is left
  // out, not printed empty.
  EXPECT_NE(json.out.find("      \"id\": \"jobs\",\n      \"kind\": \"rpc\",\n      \"method\": \"POST\",\n"
                          "      \"href\": \"/api/v1/jobs\"\n    },"),
            std::string::npos)
      << json.out;

  // Spaces around the major version are tolerated but printed as received, and a missing
  // `entrypoints` becomes an empty array. This document has no envelope, unlike the fixture's.
  server.on("GET", entrypointsPath, Response{200, "application/json", R"({"apiMajor":" v1 "})"});
  auto empty = run({"resources", "list", "--json"});
  EXPECT_EQ(empty.out, "{\n  \"apiMajor\": \" v1 \",\n  \"entrypoints\": []\n}\n");
  EXPECT_EQ(run({"resources", "list"}).out, "No discoverable resources for " + server.url() + "\n");
}

TEST_F(ResourcesProcessTest, DiscoveryFailures) {
  server.on("GET", entrypointsPath, jsonResponse(404));
  auto missing = run({"resources", "list"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err,
            "fatal: this Corvane server does not expose authenticated resource discovery\n"
            "hint: `corvi resources` requires `GET /api/v1/profile/entrypoints` on the server\n"
            "hint: use `corvi api` directly against known server paths until the server is upgraded to this "
            "discovery contract\n");

  // Case counts in the major version: `V1` is refused, while ` v1 ` passes in the test above.
  server.on("GET", entrypointsPath, Response{200, "application/json", R"({"apiMajor":"V1","entrypoints":[]})"});
  auto major = run({"resources", "get", "notes"});
  EXPECT_EQ(major.err.rfind("fatal: authenticated resource discovery returned unsupported api major \"V1\"\n", 0),
            0u)
      << major.err;

  // A metadata URL on another host is refused before anything goes there.
  server.on("GET", entrypointsPath, jsonResponse(200, R"({"apiMajor":"v1","entrypoints":[
      {"id":"far","kind":"crud","method":"GET","href":"/far","metaHref":"http://127.0.0.1:1/meta"}]})"));
  server.clearRequests();
  auto far = run({"resources", "meta", "far"});
  EXPECT_EQ(far.err, "fatal: api target must stay on configured host\n");
  // The single request is the discovery read that delivered the foreign URL.
  EXPECT_EQ(server.requestCount(), 1u);
}

// A route value after "?" is one query component, from the command and
// from the agent tool alike: "&", "=", "+" and "#" in it add no parameter
// and change no other; in the path it stays one segment.
TEST_F(ResourcesProcessTest, ARouteValueInTheQueryStaysOneComponent) {
  // One metaHref holds a placeholder on each side of the "?", so a single run covers both
  // encodings.
  server.on("GET", entrypointsPath, jsonResponse(200, R"({"apiMajor":"v1","entrypoints":[
    {"id":"search","kind":"crud","method":"GET","href":"/api/v1/search",
     "metaHref":"/api/v1/meta/{kind}?entity={entity}&v=1"}]})"));
  server.on("GET", "/api/v1/meta/a%20b%2F%3F",
            jsonResponse(200, R"({"endpoints":{"list":{"url":"/api/v1/search","method":"GET"}}})"));
  const std::string value = "x&admin=1+y #z=%41";
  // The same two values as in the command row, written as the tool's JSON arguments; change them
  // together.
  const std::string args = R"({"entrypointId":"search","routeParams":{"entity":"x&admin=1+y #z=%41","kind":"a b/?"}})";
  struct runCase {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const runCase cases[] = {
      {"command", {"resources", "meta", "search", "--param", "entity=" + value, "--param", "kind=a b/?"}, {}},
      {"agent tool", {"mcp", "serve"}, mcpHandshake(1) + mcpToolCall(2, "corvane_resource_meta", args)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    auto r = run(c.args, c.input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto meta = lastCall();
    EXPECT_EQ(meta.path, "/api/v1/meta/a%20b%2F%3F");
    // A space becomes `+` in the query but `%20` in the path. The literal `+` must be `%2B`, or it
    // would read as a space, and `%41` must be `%2541`, or it would decode to `A`.
    EXPECT_EQ(meta.rawQuery, "entity=x%26admin%3D1%2By+%23z%3D%2541&v=1");
    EXPECT_EQ(meta.queryValues("entity"), std::vector<std::string>{value});
    EXPECT_FALSE(meta.hasQuery("admin"));
    EXPECT_EQ(meta.queryValues("v"), std::vector<std::string>{"1"});
  }
}

TEST_F(ResourcesProcessTest, GroupAloneShowsHelp) {
  auto r = run({"resources"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("Discover and call authenticated tenant-bound CRUD resources\n", 0), 0u) << r.out;
}

}  // namespace
}  // namespace corvi::testsupport
