/*
 * Pins the exact HTTP call that a snippet rebuild input becomes, for the two body shapes built
 * from one input type. Each table row pairs an input with a shape and the full JSON text. Bodies
 * are compared as strings, so a change in key order, or a key that appears or vanishes, fails the
 * test.
 */
#include "cmd/corvi/catalog/snippets.h"

#include <gtest/gtest.h>

namespace corvi::catalog {
namespace {

// The command always sends "scope" and keeps record order; the agent tool
// leaves an empty scope out and sorts the members.
TEST(PIMSnippetRebuildCall, BothBodyForms) {
  using form = pimSnippetRebuildForm;
  struct row {
    pimSnippetRebuildInput input;
    form shape;
    std::string body;
  };
  // With no locale, channel or force, the command form still has an empty scope object, while the
  // tool form shrinks to two keys.
  const pimSnippetRebuildInput bare{.tenantID = "t-1", .resourceType = "variant"};
  const pimSnippetRebuildInput full{.tenantID = "t-1",
                                    .resourceType = "catalog_product",
                                    .locale = "de-DE",
                                    .salesChannelID = "c-1",
                                    .force = true};
  // A single scope member keeps the scope in both forms, and the unset locale leaves no empty key
  // behind.
  const pimSnippetRebuildInput channelOnly{.tenantID = "t-1", .resourceType = "variant", .salesChannelID = "c-1"};
  const std::vector<row> rows{
      {bare, form::command, R"({"tenantId":"t-1","resourceType":"variant","scope":{}})"},
      {bare, form::tool, R"({"resourceType":"variant","tenantId":"t-1"})"},
      {full, form::command,
       R"({"tenantId":"t-1","resourceType":"catalog_product","scope":{"locale":"de-DE","salesChannelId":"c-1"},"force":true})"},
      {full, form::tool,
       R"({"force":true,"resourceType":"catalog_product","scope":{"locale":"de-DE","salesChannelId":"c-1"},"tenantId":"t-1"})"},
      {channelOnly, form::command, R"({"tenantId":"t-1","resourceType":"variant","scope":{"salesChannelId":"c-1"}})"},
      {channelOnly, form::tool, R"({"resourceType":"variant","scope":{"salesChannelId":"c-1"},"tenantId":"t-1"})"},
  };
  for (const auto& r : rows) {
    auto call = pimSnippetRebuildCall(r.input, r.shape);
    // A failed result must stop here, because the checks below dereference the call.
    ASSERT_TRUE(call.ok()) << call.err().message();
    EXPECT_EQ(call->method + " " + call->path, "POST /api/v1/system/snippets/rebuild");
    EXPECT_EQ(call->body.value_or("<none>"), r.body);
  }
}

}  // namespace
}  // namespace corvi::catalog
