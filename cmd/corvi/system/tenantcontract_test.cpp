/*
 * Checks the tenant contract with one discovery fixture that must resolve and many single edits of
 * it, most of which must be refused. Each edited view is resolved in two steps, entry first and
 * action second, so the expected text also shows which step refused. The other tests feed plain
 * values to the helpers for href expansion, ids, create input, answer shapes and failure texts,
 * with HTTP and transport errors built by hand. Several tables use an empty expected string as a
 * marker, and its meaning changes: acceptance in some, refusal in others, as noted at the field.
 */
#include "cmd/corvi/system/tenantcontract.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/system/system_testing.h"
#include "tests/support/test_app.h"

namespace corvi::system {
namespace {

using request::authenticatedEntrypointActionView;
using request::authenticatedEntrypointsView;
using request::authenticatedEntrypointView;
using testsupport::hintsOf;

using testing::contractMessage;
using testing::tenant;

// The one published shape the client supports.
authenticatedEntrypointsView contractFixture() {
  authenticatedEntrypointsView view;
  auto err = base::json::unmarshal(testing::tenantContractDiscovery, view);
  // A fatal ASSERT cannot be used in a function that returns a value, so after a decoding failure
  // the caller goes on with whatever was decoded; at() in the accessors below then throws instead
  // of reading past the end.
  EXPECT_FALSE(err) << err.message();
  return view;
}

// The tenant entry is the second and last of the fixture, so a lookup that merely took the first
// entry would fail. The reference points into the view and is invalid once Entrypoints
// reallocates.
authenticatedEntrypointView& tenantEntry(authenticatedEntrypointsView& view) { return view.Entrypoints.at(1); }
// Indexes follow the fixture's order: 0 is list, 1 is read, 2 is create. Reordering the actions in
// the fixture would silently aim the edits below at the wrong action.
authenticatedEntrypointActionView& action(authenticatedEntrypointsView& view, std::size_t i) {
  return tenantEntry(view).Actions.at(i);
}

// Resolution over a view: the entry, then the action.
base::Result<authenticatedEntrypointActionView> resolveIn(const authenticatedEntrypointsView& view,
                                                          std::string_view operation) {
  // An error of the entry step is returned unchanged and the action step is skipped, so a case
  // with both a bad entry and a bad action would report the entry.
  auto entry = requireSystemTenantEntrypoint(view);
  if (!entry.ok()) return entry.err();
  return requireSystemTenantAction(operation, *entry);
}

TEST(SystemTenantContract, ExactFixtureMatchesEveryOperation) {
  auto view = contractFixture();
  // The lookup compares trimmed ids, so this blank-padded one must still be found for "list",
  // while the returned action keeps the padding.
  action(view, 0).ID = " list\t";
  for (const char* op : {"list", "read", "create"}) {
    auto got = resolveIn(view, op);
    // The streamed message is evaluated only when the assertion fails, so err() is not called on a
    // good result.
    ASSERT_TRUE(got.ok()) << op << ": " << got.err().message();
  }
  EXPECT_EQ(resolveIn(view, "list")->ID, " list\t");  // as published
  EXPECT_EQ(resolveIn(view, "create")->StatusHref, systemTenantStatusHref);
}

TEST(SystemTenantContract, EachSingleDeviationIsRefused) {
  // Absence and duplication of the entry share this text: in both cases there is no single entry
  // to rely on.
  const std::string entryMissing = "system tenant administration is not available for the selected session";
  struct testCase {
    std::string name;
    std::string operation;
    // Edits its own copy of the fixture in place; cases therefore cannot influence each other and
    // may stand in any order.
    std::function<void(authenticatedEntrypointsView&)> change;
    std::string want;  // "" when the changed fixture still matches
  };
  // Two kinds of rule are pinned here. Blanks are tolerated where a field counts as unset or an id
  // is trimmed: an entry method of "  ", a read status href of " ", an id of " system.tenants ".
  // Everything else is literal, including letter case ("get" for "GET"), a trailing slash, the
  // spelling of a placeholder, and the order of headers and scopes.
  const std::vector<testCase> cases{
      {"entry kind case", "list", [](auto& v) { tenantEntry(v).Kind = "System-resource"; }, contractMessage},
      {"entry href trailing slash", "list", [](auto& v) { tenantEntry(v).Href += "/"; }, contractMessage},
      {"entry with a method", "list", [](auto& v) { tenantEntry(v).Method = "GET"; }, contractMessage},
      {"entry method blank", "list", [](auto& v) { tenantEntry(v).Method = "  "; }, ""},
      {"entry with a meta href", "list", [](auto& v) { tenantEntry(v).MetaHref = "/meta"; }, contractMessage},
      {"entry id with blanks", "list", [](auto& v) { tenantEntry(v).ID = " system.tenants "; }, ""},
      {"entry missing", "list", [](auto& v) { tenantEntry(v).ID = "system.tenant"; }, entryMissing},
      {"entry twice", "list",
       [](auto& v) {
         // Appending an element of the same vector is allowed: the standard library keeps the
         // source valid for the copy even when the vector grows.
         v.Entrypoints.push_back(tenantEntry(v));
         // The copy differs by one trailing blank, so both ids are equal after trimming. The
         // lookup must refuse the pair and not settle for the first match.
         v.Entrypoints.back().ID = "system.tenants ";
       },
       entryMissing},
      {"list method case", "list", [](auto& v) { action(v, 0).Method = "get"; }, contractMessage},
      {"list href", "list", [](auto& v) { action(v, 0).Href = "/api/v1/system/tenants/"; }, contractMessage},
      {"list accepted status", "list", [](auto& v) { action(v, 0).AcceptedStatus = 200; }, contractMessage},
      {"list required header", "list", [](auto& v) { action(v, 0).RequiredHeaders = {"X-A"}; }, contractMessage},
      {"list response header", "list", [](auto& v) { action(v, 0).ResponseHeaders = {"Location"}; },
       contractMessage},
      {"list scopes", "list", [](auto& v) { action(v, 0).StatusRequiredAnyScopes = {"tenants:read"}; },
       contractMessage},
      {"read status href", "read", [](auto& v) { action(v, 1).StatusHref = "/x"; }, contractMessage},
      {"read blank status href", "read", [](auto& v) { action(v, 1).StatusHref = " "; }, ""},
      {"read href placeholder", "read", [](auto& v) { action(v, 1).Href = "/api/v1/system/tenants/{tenantId}"; },
       contractMessage},
      {"create kind of method", "create", [](auto& v) { action(v, 2).Method = "PUT"; }, contractMessage},
      {"create href", "create", [](auto& v) { action(v, 2).Href = "/api/v1/system/tenant"; }, contractMessage},
      {"create header spelling", "create", [](auto& v) { action(v, 2).RequiredHeaders = {"idempotency-key"}; },
       contractMessage},
      {"create extra header", "create",
       [](auto& v) { action(v, 2).RequiredHeaders.push_back("X-Request-ID"); }, contractMessage},
      {"create header order", "create", [](auto& v) { action(v, 2).ResponseHeaders = {"Retry-After", "Location"}; },
       contractMessage},
      {"create accepted status", "create", [](auto& v) { action(v, 2).AcceptedStatus = 200; }, contractMessage},
      {"create status href", "create",
       [](auto& v) { action(v, 2).StatusHref = "/api/v1/system/tenants/{id}/provisioning"; }, contractMessage},
      {"create scopes", "create", [](auto& v) { action(v, 2).StatusRequiredAnyScopes = {"tenants:read"}; },
       contractMessage},
      {"create scope order", "create",
       [](auto& v) { action(v, 2).StatusRequiredAnyScopes = {"system_diagnostics:read", "tenants:read"}; },
       contractMessage},
      {"action missing", "create", [](auto& v) { tenantEntry(v).Actions.pop_back(); },
       "system tenant `create` action is not available for the selected session"},
      {"action twice", "list", [](auto& v) { tenantEntry(v).Actions.push_back(action(v, 0)); },
       "system tenant `list` action is not available for the selected session"},
      {"unsupported operation", "delete",
       [](auto& v) {
         // Publishes a well-formed action under the name "delete", so the refusal cannot come from
         // a missing action. An operation outside list, read and create is a contract mismatch
         // even when the server offers it.
         tenantEntry(v).Actions.push_back(action(v, 0));
         tenantEntry(v).Actions.back().ID = "delete";
       },
       contractMessage},
  };
  for (const auto& c : cases) {
    auto view = contractFixture();
    c.change(view);
    auto got = resolveIn(view, c.operation);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.err().message();
      continue;
    }
    // Must be fatal, because the next lines read err(), which is meaningful only for a failed
    // result.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.err().message(), c.want) << c.name;
    // Equal text alone would not show the type; the refusal must also be recognisable as a
    // cliError.
    EXPECT_NE(base::as<core::cliError>(got.err()), nullptr) << c.name;
  }
}

TEST(SystemTenantContract, ErrorHints) {
  auto view = contractFixture();
  // The entry is still found by its id, so this reaches the contract comparison and yields the
  // hints for a mismatch, not those for an absent entry.
  tenantEntry(view).Kind = "crud";
  EXPECT_EQ(hintsOf(resolveIn(view, "list").err()),
            (std::vector<std::string>{"upgrade corvi and the server to compatible versions",
                                      "stop instead of calling a guessed tenant administration path"}));
  // Removes the tenant entry, which is last, so the same view now takes the other branch; its
  // wrong kind no longer matters.
  view.Entrypoints.pop_back();
  EXPECT_EQ(hintsOf(resolveIn(view, "list").err()),
            (std::vector<std::string>{"select an authenticated System Tenant profile with the required tenant scope",
                                      "do not infer a system path when the `system.tenants` discovery entry is "
                                      "absent"}));
  // A new fixture is needed because the first has lost its tenant entry and would stop at the
  // entry step.
  auto actions = contractFixture();
  // The entry matches even without actions; only the later action lookup refuses, with a hint
  // about scopes.
  tenantEntry(actions).Actions.clear();
  EXPECT_EQ(hintsOf(resolveIn(actions, "read").err()),
            std::vector<std::string>{"verify the effective System Tenant scopes and inspect authenticated discovery"});
}

TEST(SystemTenantContract, ExpandHref) {
  struct testCase {
    std::string href;
    std::string placeholder;
    std::string value;
    std::string want;  // "" for the contract error
  };
  // The value must stay one path segment: in "a b/c?" the blank, slash and question mark become
  // %20, %2F and %3F. The template must hold the placeholder exactly once and no other brace, so a
  // second {id}, a foreign {other} and the stray brace in "/t/{id}}" are refused. ".." is refused
  // too, because escaping leaves dots alone and a URL resolver would then climb out of the parent
  // path.
  for (const auto& c : std::vector<testCase>{
           {"/api/v1/system/tenants/{id}", "{id}", tenant, "/api/v1/system/tenants/" + tenant},
           {std::string(systemTenantStatusHref), "{tenantId}", tenant,
            "/api/v1/system/tenants/" + tenant + "/provisioning"},
           {"/t/{id}", "{id}", "a b/c?", "/t/a%20b%2Fc%3F"},
           {"/t/{id}/{id}", "{id}", tenant, ""},
           {"/t/{id}/{other}", "{id}", tenant, ""},
           {"/t/{id}}", "{id}", tenant, ""},
           {"/t/{tenantId}", "{id}", tenant, ""},
           {"/t/{id}", "{id}", "..", ""},
       }) {
    auto got = expandSystemTenantActionHref(c.href, c.placeholder, c.value);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.href;
      EXPECT_EQ(got.err().message(), contractMessage);
    } else {
      ASSERT_TRUE(got.ok()) << c.href;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SystemTenantContract, CanonicalTenantID) {
  struct testCase {
    std::string text;
    std::string want;  // "" for the refusal
  };
  // Upper case with blanks, braces, the urn prefix and bare digits all end in the same lower-case
  // hyphenated text, so ids can afterwards be compared as strings. The nil UUID parses but is
  // refused as a tenant.
  for (const auto& c : std::vector<testCase>{
           {" 0B6E0A5E-6D0A-4F43-9A55-3C1F2B7D9E10\n", tenant},
           {"{0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10}", tenant},
           {"urn:uuid:0b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10", tenant},
           {"0b6e0a5e6d0a4f439a553c1f2b7d9e10", tenant},
           {"00000000-0000-0000-0000-000000000000", ""},
           {"0b6e0a5e-6d0a-4f43-9a55", ""},
           {"", ""},
           {"acme", ""},
       }) {
    auto got = canonicalTenantID(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      // One text covers the nil UUID, truncated, empty and non-UUID input, so the parser's own
      // wording does not show.
      EXPECT_EQ(got.err().message(), "tenant ID must be a UUID");
      EXPECT_TRUE(hintsOf(got.err()).empty());
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.want);
    }
  }
  // The nil UUID is where the two functions differ: canonicalUUID passes it, and the provisioning
  // status command relies on that.
  EXPECT_EQ(*canonicalUUID(" 00000000-0000-0000-0000-000000000000 "), "00000000-0000-0000-0000-000000000000");
}

TEST(SystemTenantContract, CreateInput) {
  const std::string nameError = "tenant name is required and must be at most 100 characters";
  const std::string keyError =
      "idempotency key must contain 1 to 255 characters without surrounding whitespace or line breaks";
  // In UTF-8 this is 100 characters but 200 bytes, so its acceptance as a name shows that the
  // limit counts characters. One more "ä" makes 101 and is refused.
  std::string twoByte;
  for (int i = 0; i < 100; ++i) twoByte += "ä";
  struct testCase {
    std::string name;
    std::string key;
    std::string want;  // "" when accepted
  };
  // The key limit counts characters as well: 254 times "k" plus "ü" is 255 characters in 256 bytes
  // and passes. Surrounding blanks in a key are refused and not trimmed, but an inner blank as in
  // "a b" is fine.
  for (const auto& c : std::vector<testCase>{
           {twoByte, "k", ""},
           {twoByte + "ä", "k", nameError},
           {std::string(100, '\xff'), "k", ""},  // an invalid byte counts as one character
           {" \t ", "k", nameError},
           {"", "k", nameError},
           {"Acme", std::string(255, 'k'), ""},
           {"Acme", std::string(254, 'k') + "ü", ""},
           {"Acme", std::string(256, 'k'), keyError},
           {"Acme", " k", keyError},
           {"Acme", "k ", keyError},
           {"Acme", "a\nb", keyError},
           {"Acme", "a\rb", keyError},
           {"Acme", "", keyError},
           {"Acme", "a b", ""},
       }) {
    auto got = validateSystemTenantCreateInput(c.name, " slug ", c.key);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << "/" << c.key << ": " << got.err().message();
      EXPECT_EQ(got->slug, "slug");
      // The key must come back byte for byte, since a replay is recognised by sending the same key
      // again.
      EXPECT_EQ(got->idempotencyKey, c.key);
    } else {
      ASSERT_FALSE(got.ok()) << c.name << "/" << c.key;
      EXPECT_EQ(got.err().message(), c.want);
      EXPECT_TRUE(hintsOf(got.err()).empty());
    }
  }
  EXPECT_EQ(validateSystemTenantCreateInput("  Acme GmbH ", "   ", "k")->name, "Acme GmbH");
  // A slug of blanks only is the same as none and raises no error, unlike a blank name.
  EXPECT_EQ(validateSystemTenantCreateInput("Acme", "   ", "k")->slug, "");
  // The name is checked first.
  EXPECT_EQ(validateSystemTenantCreateInput("", "", "").err().message(), nameError);
}

TEST(SystemTenantContract, AnswerDataShapes) {
  const std::string upper = "0B6E0A5E-6D0A-4F43-9A55-3C1F2B7D9E10";
  // Dereferences the parse result without a check, so the literals passed in must be valid JSON,
  // even those that describe a wrong answer.
  auto value = [](std::string_view text) { return *base::json::parse(text); };
  // The validators return an error value, so false means accepted. An empty array is a valid list,
  // while an object wrapping the items is not.
  EXPECT_FALSE(validateSystemTenantListData(value("[]")));
  EXPECT_EQ(validateSystemTenantListData(value(R"({"items":[]})")).message(), contractMessage);
  EXPECT_EQ(validateSystemTenantListData(value("null")).message(), contractMessage);

  // The answer's id is canonicalised before it is compared, so upper case or blanks around it do
  // not count as another tenant.
  EXPECT_FALSE(validateSystemTenantReadData(value(R"({"id":")" + upper + R"("})"), tenant));
  EXPECT_FALSE(validateSystemTenantReadData(value(R"({"id":" )" + tenant + R"( "})"), tenant));
  // A valid UUID of another tenant is refused just like a missing, numeric or malformed id, so an
  // answer about the wrong tenant cannot pass as the requested one.
  for (const char* data : {R"({"id":"1b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10"})", R"({"name":"x"})", R"({"id":42})",
                           R"({"id":"x"})", "null", "[]"}) {
    EXPECT_EQ(validateSystemTenantReadData(value(data), tenant).message(), contractMessage) << data;
  }

  struct testCase {
    std::string data;
    std::string status;  // the status, or the error text
    bool ok;
  };
  const std::string unknown = "tenant provisioning returned an unknown status";
  // Status is trimmed but case-sensitive: " running " gives "running", while "RUNNING", an absent
  // status and the number 7 are unknown. The last case carries the right id under "tenant" and
  // still fails, because validation wants a top-level tenantId; the text printer in tenants.cpp is
  // more lenient.
  for (const auto& c : std::vector<testCase>{
           {R"({"tenantId":")" + tenant + R"(","status":" running "})", "running", true},
           {R"({"tenantId":")" + upper + R"(","status":"blocked"})", "blocked", true},
           {R"({"tenantId":")" + tenant + R"(","status":"RUNNING"})", unknown, false},
           {R"({"tenantId":")" + tenant + R"("})", unknown, false},
           {R"({"tenantId":")" + tenant + R"(","status":7})", unknown, false},
           {R"({"tenantId":"1b6e0a5e-6d0a-4f43-9a55-3c1f2b7d9e10","status":"running"})", contractMessage, false},
           {R"({"tenant":{"id":")" + tenant + R"("},"status":"running"})", contractMessage, false},
       }) {
    auto got = validateSystemTenantProvisioningData(value(c.data), tenant);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.data;
      EXPECT_EQ(*got, c.status);
    } else {
      ASSERT_FALSE(got.ok()) << c.data;
      EXPECT_EQ(got.err().message(), c.status);
    }
  }
  EXPECT_TRUE(isSystemTenantProvisioningTerminal(" failed "));
  // "retry_wait" is known without being terminal, so neither predicate can stand in for the other.
  EXPECT_FALSE(isSystemTenantProvisioningTerminal("retry_wait"));
  EXPECT_TRUE(isKnownSystemTenantProvisioningStatus("retry_wait"));
}

TEST(SystemTenantContract, SafeErrors) {
  struct codeCase {
    std::string code;
    std::string want;
  };
  // The length limit is tested on both sides, 128 accepted and 129 refused. A code that breaks the
  // pattern is dropped whole, not repaired: "tenant_exists" is not raised to upper case.
  for (const auto& c : std::vector<codeCase>{
           {"TENANT_EXISTS", "TENANT_EXISTS"},
           {" A1 ", "A1"},
           {std::string(128, 'A'), std::string(128, 'A')},
           {std::string(129, 'A'), ""},
           {"tenant_exists", ""},
           {"_TENANT", ""},
           {"1TENANT", ""},
           {"TENANT-EXISTS", ""},
           {"", ""},
       }) {
    EXPECT_EQ(safeSystemTenantErrorCode(c.code), c.want) << c.code;
  }

  core::responseMeta meta;
  meta.ErrorCode = "TENANT_SLUG_TAKEN";
  // Free server text that names a slug and a tenant; the exact comparison below fails if any of it
  // reaches the user.
  meta.Message = "slug acme is taken by tenant 42";
  // The HTTP error sits inside a wrapper, so the status and code must be found through the error
  // chain, not only on the outermost error.
  auto conflict = safeSystemTenantError("tenant create", base::wrapError("wrapped", core::newHTTPStatusError(409, meta, "{}")));
  EXPECT_EQ(conflict.message(), "tenant create did not complete (HTTP 409, error code TENANT_SLUG_TAKEN)");
  EXPECT_TRUE(hintsOf(conflict).empty());
  // A lower-case code fails the pattern and is left out, but the HTTP status is still reported.
  meta.ErrorCode = "slug_taken";
  EXPECT_EQ(safeSystemTenantError("tenant read", core::newHTTPStatusError(500, meta, "")).message(),
            "tenant read did not complete (HTTP 500)");

  // Without an HTTP status in the chain the failure counts as a transport problem, and its address
  // and cause are replaced by fixed words.
  auto transport = safeSystemTenantError("tenant create", base::newError("Post \"http://10.0.0.1\": refused"));
  EXPECT_EQ(transport.message(), "tenant create could not reach the configured Corvane server");
  EXPECT_EQ(hintsOf(transport), std::vector<std::string>{"verify the selected host, TLS trust and authenticated "
                                                         "profile without exposing transport details"});
}

}  // namespace
}  // namespace corvi::system
