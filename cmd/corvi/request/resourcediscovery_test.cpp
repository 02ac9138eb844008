/*
 * Pins the steps that turn a resource discovery answer into one concrete request path. The tests
 * follow that path: entrypoint documents are decoded and checked, an entrypoint and then a CRUD
 * action are picked, route parameters are parsed and filled into placeholders, and an item id
 * completes the URL. Expectations often compare whole message texts, and some inputs carry several
 * defects at once, so both the wording and the order of the checks are fixed here. The tests share
 * no state; each builds its own views and parameters.
 */
#include "cmd/corvi/request/resourcediscovery.h"

#include <gtest/gtest.h>

#include "tests/support/test_app.h"

#include "cmd/corvi/core/errors.h"

namespace corvi::request {
namespace {

using testsupport::hintsOf;

TEST(EntrypointsDocument, EnvelopedAndBareReadTheSame) {
  // A null list and a missing list both count as empty, not as errors. The envelope is recognised
  // with blanks around it and with its members in another order, and the key is found in upper
  // case too.
  for (const char* body : {R"({"apiMajor":"v1","entrypoints":[]})", R"( {"meta":{},"data":{"entrypoints":[],"apiMajor":"v1"}} )",
                           R"({"apiMajor":"v1","entrypoints":null})", R"({"APIMAJOR":"v1"})"}) {
    auto view = decodeAuthenticatedEntrypointsResponse(body);
    ASSERT_TRUE(view.ok()) << body << ": " << view.err().message();
    EXPECT_EQ(view->APIMajor, "v1") << body;
    EXPECT_TRUE(view->Entrypoints.empty()) << body;
  }
  // An envelope with empty data falls back to the bare reading: nothing.
  auto empty = decodeAuthenticatedEntrypointsResponse(R"({"meta":{"status":200},"data":{}})");
  // Decoding succeeds although no major was found. Refusing an empty major is the task of
  // validateAuthenticatedEntrypointsView, tested below.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->APIMajor, "");
  // A blank body and a number in place of the major string are errors, unlike a member that is
  // just absent.
  EXPECT_FALSE(decodeAuthenticatedEntrypointsResponse("  ").ok());
  EXPECT_FALSE(decodeAuthenticatedEntrypointsResponse(R"({"apiMajor":1})").ok());

  // The endpoint map is optional so that a declared but empty map (has a value) differs from one
  // that was not declared (has none).
  auto meta = decodeResourceMetaResponse(R"({"data":{"endpoints":{}}})");
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->Endpoints.has_value());
  auto bare = decodeResourceMetaResponse(R"({"primaryKey":"id"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->PrimaryKey, "id");
  EXPECT_FALSE(bare->Endpoints.has_value());
}

TEST(EntrypointsDocument, APIMajorMustBeV1) {
  // The major is trimmed before the comparison but its case counts: ` v1 ` passes and `V1` does
  // not. The validator returns an error object that tests false on success, hence EXPECT_FALSE for
  // the accepted values.
  for (const char* major : {"v1", " v1 "}) EXPECT_FALSE(validateAuthenticatedEntrypointsView({major, {}})) << major;
  for (const char* major : {"V1", "v2", ""}) {
    base::Error err = validateAuthenticatedEntrypointsView({major, {}});
    EXPECT_EQ(err.message(), "authenticated resource discovery returned unsupported api major \"" +
                                 std::string(major) + "\"");
  }
}

TEST(RequireEntrypoint, FirstMatchingIdDecides) {
  authenticatedEntrypointsView view{"v1",
                                    {{"contacts", "crud", "GET", "/c", "/c/meta", {}},
                                     {"dup", "rpc", "GET", "/d", "/d/meta", {}},
                                     {"dup", "crud", "GET", "/d", "/d/meta", {}},
                                     {" padded ", "crud", "GET", "/p", "/p/meta", {}}}};
  auto found = requireAuthenticatedResourceEntrypoint(view, "  contacts\t");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Href, "/c");
  // The second `dup` entry is a usable crud one, yet the first match is validated and its failure
  // returned. The search does not go on to a later entry.
  EXPECT_EQ(requireAuthenticatedResourceEntrypoint(view, "dup").err().message(),
            "resource entrypoint `dup` returned unsupported kind \"rpc\"");
  // The requested id is trimmed to `padded` while the stored id keeps its blanks, so the two do
  // not match and the entry counts as not available.
  base::Error missing = requireAuthenticatedResourceEntrypoint(view, " padded ").err();
  EXPECT_EQ(missing.message(), "discoverable resource entrypoint `padded` is not available for the selected session");
  EXPECT_EQ(hintsOf(missing).size(), 2u);
}

TEST(ValidateEntrypoint, ChecksAndIssuesInOrder) {
  // Each row cures the defect that the row before it reported and leaves the later ones in place.
  // The first has a blank id, a wrong kind, a wrong method and no links, and only the id is
  // reported; swapping two checks would change a result.
  struct {
    authenticatedEntrypointView entry;
    std::string issue, message;
  } cases[] = {
      {{" ", "rpc", "HEAD", "", "", {}}, "missing-id", "authenticated resource discovery returned an entrypoint without an id"},
      {{"a", " Crud ", "HEAD", "", "", {}}, "kind:Crud", "resource entrypoint `a` returned unsupported kind \" Crud \""},
      {{"a", "crud", " head ", "", "", {}}, "method:head",
       "resource entrypoint `a` declared unsupported discovery method \" head \""},
      {{"a", "crud", " patch ", " ", "", {}}, "missing-href", "resource entrypoint `a` did not declare an href"},
      {{" a ", "crud", "get", "/a", " ", {}}, "missing-meta", "resource entrypoint `a` did not declare a metaHref"},
      {{"a", " crud ", "get", "/a", "/m", {}}, "", ""},
  };
  for (const auto& c : cases) {
    // The issue is a short code with the value trimmed (`kind:Crud`), while the message quotes the
    // value as received (`" Crud "`). Both are empty for a usable entry.
    EXPECT_EQ(authenticatedEntrypointSupportIssue(c.entry), c.issue);
    EXPECT_EQ(validateAuthenticatedEntrypoint(c.entry).message(), c.message);
  }
}

TEST(RequireMetaAction, OrderOfChecks) {
  resourceMetaView meta;
  EXPECT_EQ(requireResourceMetaAction("contacts", meta, "list").err().message(),
            "resource `contacts` returned no discoverable CRUD endpoints");
  // Of the entries below, `delete` has a blank URL, `read` the wrong method, `patch` an empty
  // method, and `archive` is well formed but no known action. `update` is absent.
  meta.Endpoints.emplace();
  (*meta.Endpoints)["list"] = {" /api/v1/contacts ", "get"};
  (*meta.Endpoints)["create"] = {"/api/v1/contacts", "POST"};
  (*meta.Endpoints)["delete"] = {"  ", "DELETE"};
  (*meta.Endpoints)["read"] = {"/api/v1/contacts/:id", "POST"};
  (*meta.Endpoints)["archive"] = {"/api/v1/contacts/:id/archive", "POST"};
  (*meta.Endpoints)["patch"] = {"/api/v1/contacts/:id", ""};

  auto list = requireResourceMetaAction(" contacts", meta, "list");
  ASSERT_TRUE(list.ok());
  // The URL comes back with its blanks, which resolveResourceActionPath drops later, while the
  // declared `get` comes back in upper case.
  EXPECT_EQ(list->url, " /api/v1/contacts ");
  EXPECT_EQ(list->method, "GET");

  struct {
    std::string action, message;
  } failures[] = {
      {"delete", "resource ` contacts` does not expose the `delete` action for the current session"},
      {"update", "resource ` contacts` does not expose the `update` action for the current session"},
      {"archive", "unsupported resource action \"archive\""},
      {"read", "resource ` contacts` declared invalid method \"POST\" for `read` (expected GET)"},
      {"patch", "resource ` contacts` declared invalid method \"\" for `patch` (expected PATCH)"},
  };
  // A blank URL counts as an action that is not offered, so `delete` and the absent `update` get
  // the same text. The resource name is quoted untrimmed.
  for (const auto& f : failures) {
    EXPECT_EQ(requireResourceMetaAction(" contacts", meta, f.action).err().message(), f.message);
  }
  // The hint also takes the name as given, hence the two blanks before `contacts`.
  EXPECT_EQ(hintsOf(requireResourceMetaAction(" contacts", meta, "read").err())[0],
            "use `corvi resources meta  contacts` to inspect the server-declared action set");
}

TEST(RouteParams, Parsing) {
  // The split is at the first `=`, so `q=a=b` gives the value `a=b`. Blanks around name and value
  // go, while the one inside `c 1` stays.
  auto ok = parseResourceRouteParams({" companyId = c 1 ", "q=a=b"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (resourceRouteParams{{"companyId", "c 1"}, {"q", "a=b"}}));
  // Empty names and empty values are refused, as are names with a slash, a colon or braces, which
  // are the marks of path segments and placeholders.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"novalue"}, {"=x"}, {"x="}, {"a/b=1"}, {"a:b=1"}, {"{a}=1"}}) {
    base::Error err = parseResourceRouteParams(bad).err();
    EXPECT_EQ(err.message(), "invalid resource route parameter") << bad[0];
    EXPECT_EQ(hintsOf(err), std::vector<std::string>{"use `--param name=value`, for example `--param companyId=...`"});
  }
  // Names are compared after trimming, so `a` and ` a ` collide. The second is an error and does
  // not replace the first.
  base::Error dup = parseResourceRouteParams({"a=1", " a =2"}).err();
  EXPECT_EQ(dup.message(), "duplicate resource route parameter `a`");
  EXPECT_TRUE(hintsOf(dup).empty());
}

TEST(RouteParams, FillingPlaceholders) {
  resourceRouteParams params{
      {"companyId", "c 1"}, {"slash", "a/b"}, {"dot", ".."}, {"one", "."}, {"query", "a&b=c d+e#f?g"}};
  // Escaping depends on where a value lands: in the path a blank becomes `%20` and `&` stays, in
  // the query they become `+` and `%26`. A value of `..` is refused only where it forms a whole
  // path segment: `/x/{dot}/meta` fails, while `/x/v{dot}` and `?q={dot}` pass.
  struct {
    std::string text, want, error;
  } cases[] = {
      {"", "", ""},
      {"/api/v1/companies/{companyId}/meta", "/api/v1/companies/c%201/meta", ""},
      {"/x/{slash}?q={dot}", "/x/a%2Fb?q=..", ""},
      // After "?" a value is one query component; a "?" in a value opens no query.
      {"/x/{query}?q={query}&r=1", "/x/a&b=c%20d+e%23f%3Fg?q=a%26b%3Dc+d%2Be%23f%3Fg&r=1", ""},
      {"/x#{slash}", "/x#a%2Fb", ""},
      {"/x/v{dot}", "/x/v..", ""},
      {"/x/}", "", "resource URL contains an unmatched route placeholder terminator"},
      {"/x/{companyId", "", "resource URL contains an unterminated route placeholder"},
      {"/x/{}", "", "resource URL contains an invalid route placeholder"},
      {"/x/{a{b}", "", "resource URL contains an invalid route placeholder"},
      {"/x/{a:b}", "", "resource URL contains an invalid route placeholder"},
      {"/x/{missing}", "", "resource route parameter `missing` is required"},
      {"/x/{dot}/meta", "", "resource route parameter `dot` cannot be \"..\": it would change the resource path"},
      {"/x/{one}", "", "resource route parameter `one` cannot be \".\": it would change the resource path"},
  };
  for (const auto& c : cases) {
    resourceRouteParamsUsed used;
    auto got = applyResourceRouteParams(c.text, &params, &used);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.err().message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.err().message(), c.error) << c.text;
    }
  }
  // Null is accepted for the parameters and for the record of used names. The placeholder is then
  // reported as a missing parameter.
  EXPECT_EQ(applyResourceRouteParams("/x/{a}", nullptr, nullptr).err().message(),
            "resource route parameter `a` is required");
  EXPECT_EQ(hintsOf(applyResourceRouteParams("/x/{a}", nullptr, nullptr).err()),
            std::vector<std::string>{"pass `--param a=...` for this templated resource path"});
}

TEST(RouteParams, UnusedReportsFirstInByteOrder) {
  resourceRouteParams params{{"b", "1"}, {"Z", "2"}, {"a", "3"}};
  // Both `b` and `Z` are unused. Upper case sorts before lower case in byte order, so `Z` is the
  // one named.
  EXPECT_EQ(ensureResourceRouteParamsUsed(params, {"a"}).message(),
            "resource route parameter `Z` is not used by the discovered resource URL");
  EXPECT_FALSE(ensureResourceRouteParamsUsed(params, {"a", "b", "Z"}));
}

TEST(ActionPath, ItemPlaceholder) {
  resourceRouteParams params{{"companyId", "c/1"}};
  // A `{name}` placeholder takes a route parameter and the single `:name` placeholder takes the
  // item id. An id of blanks counts as missing, but any other id keeps its blanks: ` 7 ` becomes
  // `%207%20`. An id without a placeholder is an error, just as a placeholder without an id is.
  // The colon of `https:` is not taken for a placeholder.
  struct {
    std::string url, item, want, error;
  } cases[] = {
      {"/api/v1/contacts/:id", "7", "/api/v1/contacts/7", ""},
      {" /api/v1/contacts/:id?x=1#f ", "a b", "/api/v1/contacts/a%20b?x=1#f", ""},
      {"/api/v1/contacts/:id", "x/y", "/api/v1/contacts/x%2Fy", ""},
      {"/api/v1/companies/{companyId}/contacts/:id", " 7 ", "/api/v1/companies/c%2F1/contacts/%207%20", ""},
      {"https://corvane.test/api/v1/contacts/:id", "7", "https://corvane.test/api/v1/contacts/7", ""},
      {"/api/v1/contacts", "", "/api/v1/contacts", ""},
      {"/api/v1/contacts/:id", " ", "", "resource action requires an item id"},
      {"  ", "7", "", "resource action URL missing"},
      {"/api/v1/:a/:b", "7", "", "resource action URL contains more than one unresolved route placeholder"},
      {"/api/v1/contacts", "7", "", "resource action URL does not contain an item placeholder"},
      {"/api/v1/contacts/:id", "..", "", "resource item id \"..\" cannot be used: it would change the resource path"},
      {"/api/v1/contacts/:id", ".", "", "resource item id \".\" cannot be used: it would change the resource path"},
  };
  for (const auto& c : cases) {
    resourceRouteParamsUsed used;
    auto got = resolveResourceActionPath(c.url, c.item, &params, &used);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.err().message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.err().message(), c.error) << c.url;
    }
  }
}

TEST(DiscoveryMethods, Tables) {
  // Case and outer blanks do not matter for a method, but an inner blank does, as `G ET` shows.
  for (const char* m : {"GET", "get", " patch ", "Delete", "POST", "put"}) EXPECT_TRUE(isSupportedDiscoveryMethod(m)) << m;
  for (const char* m : {"HEAD", "OPTIONS", "", "G ET"}) EXPECT_FALSE(isSupportedDiscoveryMethod(m)) << m;
  // Action names are trimmed but keep their case, so `List` has no expected method.
  EXPECT_EQ(expectedResourceActionMethod(" update "), std::optional<std::string>("PUT"));
  EXPECT_EQ(expectedResourceActionMethod("List"), std::nullopt);
}

}  // namespace
}  // namespace corvi::request
