/*
 * Exercises the tool registry and the approval wrapper through their public functions. Tools with
 * a stub handler are registered, then called through the registry or through a handed-out copy.
 * The stub counts its runs and returns its arguments as JSON, so a test can tell whether a refusal
 * came before the handler and what the handler received. The checks pin exact failure texts, the
 * order of gate, schema and handler, and the separation of the registry's tools from the callers'
 * copies.
 */
#include "mcpcontract/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvi::mcpcontract {
namespace {

using base::json::Value;
using ::testing::HasSubstr;

// A tool whose handler records that it ran and hands back its arguments.
Tool echoTool(std::string name, const char* schema, int* calls = nullptr) {
  Tool t;
  t.Name = std::move(name);
  t.InputSchema = Value::parse(schema);
  // The pointer is captured by value, so the counter must outlive every copy of the tool; with
  // null the runs are not counted.
  t.Call = [calls](const base::Context&, const Value& args) -> base::Result<toolValue> {
    if (calls) ++*calls;
    return toolValue::json(args);
  };
  return t;
}

// Admits only the empty object: no property is declared and undeclared ones are refused.
constexpr const char* closedSchema = R"({"type":"object","properties":{},"additionalProperties":false})";
// Listing "approved" under "required" is what gates this tool, since echoTool leaves both approval
// flags at false.
constexpr const char* gatedSchema =
    R"({"type":"object","properties":{"siteId":{"type":"string"},"approved":{"type":"boolean"}},
        "required":["siteId","approved"],"additionalProperties":false})";

TEST(Registry, RegistrationFailures) {
  auto duplicate = NewRegistry({echoTool("corvane_a", closedSchema), echoTool("corvane_a", closedSchema)});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.err().message(), R"(duplicate MCP tool "corvane_a")");

  // The reference sits inside a property, so finding it takes the walk into nested schemas.
  auto external = NewRegistry(
      {echoTool("corvane_ref", R"({"type":"object","properties":{"a":{"$ref":"https://other.invalid/s.json"}}})")});
  ASSERT_FALSE(external.ok());
  EXPECT_THAT(external.err().message(), HasSubstr(R"(compile MCP input schema "corvane_ref": )"));
  ASSERT_NE(external.err().unwrap(), nullptr);  // the validator's error stays reachable
  EXPECT_THAT(external.err().unwrap()->message(), HasSubstr("external MCP schema references are not supported"));

  // A reference that starts with "#" stays inside the schema document, so this one compiles where
  // the one above failed.
  EXPECT_TRUE(NewRegistry({echoTool("corvane_local",
                                    R"({"$defs":{"s":{"type":"string"}},"type":"object","properties":{"a":{"$ref":"#/$defs/s"}}})")})
                  .ok());

  // The schema is compiled before the name is looked at.
  auto nameless = NewRegistry({echoTool("", closedSchema)});
  ASSERT_FALSE(nameless.ok());
  EXPECT_EQ(nameless.err().message(), "MCP tool requires a name and handler");
  // This tool is wrong twice, in its type and in its name; getting the schema error fixes the
  // order of the two checks.
  auto badSchemaNameless = NewRegistry({echoTool("", R"({"type":"nothing"})")});
  ASSERT_FALSE(badSchemaNameless.ok());
  EXPECT_THAT(badSchemaNameless.err().message(), HasSubstr("compile MCP input schema"));
  // An empty handler is refused at registration rather than at the first call.
  Tool noHandler = echoTool("corvane_x", closedSchema);
  noHandler.Call = nullptr;
  EXPECT_FALSE(NewRegistry({noHandler}).ok());
}

TEST(Registry, GateComesBeforeSchemaAndHandler) {
  int calls = 0;
  auto registry = NewRegistry({echoTool("corvane_gated", gatedSchema, &calls), echoTool("corvane_open", closedSchema)});
  ASSERT_TRUE(registry.ok());
  auto gated = registry->Tool("corvane_gated");
  ASSERT_TRUE(gated);
  EXPECT_TRUE(gated->RequiresApproval);  // derived from "required"
  EXPECT_TRUE(gated->Mutating);

  struct callCase {
    const char* args;
    const char* error;  // nullptr: runs
  };
  // The first row also carries an undeclared "extra", which the schema would refuse, yet the
  // approval text comes back, so the gate runs first. The string "true", the number 1 and missing
  // arguments do not count as approval. The next two rows pass the gate and fail on the schema;
  // only the last one runs.
  for (const callCase& c : {
           callCase{R"({"siteId":"s","approved":false,"extra":1})", approvalRequiredText},
           callCase{R"({"siteId":"s","approved":"true"})", approvalRequiredText},
           callCase{R"({"siteId":"s","approved":1})", approvalRequiredText},
           callCase{"null", approvalRequiredText},
           callCase{R"({"siteId":"s","approved":true,"extra":1})", "arguments do not match inputSchema"},
           callCase{R"({"approved":true})", "arguments do not match inputSchema"},
           callCase{R"({"siteId":"s","approved":true})", nullptr},
       }) {
    auto result = registry->Call({}, "corvane_gated", Value::parse(c.args));
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok()) << c.args;
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.args;
    EXPECT_EQ(result.err().message(), c.error) << c.args;
    // Gate and schema refusals share this type because the caller can mend either by changing the
    // arguments.
    EXPECT_NE(base::as<ArgumentError>(result.err()), nullptr) << c.args;
  }
  // Seven calls but one run: the six refused ones stopped before the handler.
  EXPECT_EQ(calls, 1);

  // No arguments validate as the empty object.
  auto open = registry->Call({}, "corvane_open", nullptr);
  ASSERT_TRUE(open.ok());
  // The stub echoes {} and not null, so the substituted object reaches the handler as well as the
  // validator.
  EXPECT_EQ(open->data, "{}");

  auto unknown = registry->Call({}, "corvane_missing", nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.err().message(), "unknown tool");
  // No change of arguments can mend an unknown name, so this is a plain error.
  EXPECT_EQ(base::as<ArgumentError>(unknown.err()), nullptr);
  EXPECT_FALSE(registry->Tool("Corvane_open"));  // exact match only
  EXPECT_FALSE(registry->Tool("corvane_open "));
}

TEST(Registry, HandsOutDeepCopiesInNameOrder) {
  Tool b = echoTool("corvane_b", closedSchema);
  // Registered as b, a, C, so the sorted result below cannot come from the list order.
  auto registry = NewRegistry({b, echoTool("corvane_a", closedSchema), echoTool("corvane_C", closedSchema)});
  ASSERT_TRUE(registry.ok());
  b.InputSchema["additionalProperties"] = true;  // the caller's copy, after registration

  auto tools = registry->Tools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Name, "corvane_C");  // byte order: upper case first
  EXPECT_EQ(tools[1].Name, "corvane_a");
  EXPECT_EQ(tools[2].Name, "corvane_b");

  // These edits make x a legal argument in the copy's own schema. Neither a fresh Tools() nor the
  // call through the copy may notice them.
  tools[2].InputSchema["additionalProperties"] = true;
  tools[2].InputSchema["properties"]["x"] = {{"type", "string"}};
  EXPECT_EQ(registry->Tools()[2].InputSchema, Value::parse(closedSchema));
  // A handed-out handler still goes through the registry's own schema.
  auto viaCopy = tools[2].Call({}, Value{{"x", "y"}});
  ASSERT_FALSE(viaCopy.ok());
  EXPECT_EQ(viaCopy.err().message(), "arguments do not match inputSchema");
}

TEST(ApprovalRequiredTool, AddsTheGate) {
  int calls = 0;
  // Neither "properties" nor "required" is present, so the wrapper has to create both.
  Tool bare = echoTool("corvane_change", R"({"type":"object","additionalProperties":false})", &calls);
  Tool gated = approvalRequiredTool(bare);
  EXPECT_TRUE(gated.Mutating);
  EXPECT_TRUE(gated.RequiresApproval);
  EXPECT_EQ(gated.InputSchema["properties"],
            Value::parse(R"({"approved":{"type":"boolean","description":"Must be true after explicit user approval of this exact action and payload."}})"));
  EXPECT_EQ(gated.InputSchema["required"], Value::parse(R"(["approved"])"));

  // The wrapped handler checks on its own, before the old one runs.
  auto refused = gated.Call({}, Value{{"approved", false}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(), approvalRequiredText);
  EXPECT_EQ(calls, 0);
  auto ran = gated.Call({}, Value{{"approved", true}});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->data, R"({"approved":true})");  // "approved" reaches the handler
  EXPECT_EQ(calls, 1);

  // Here "approved" is already listed first: it must neither move to the end nor appear twice.
  Tool listed = echoTool("corvane_listed", R"({"type":"object","properties":{"a":{"type":"string"}},"required":["approved","a"]})");
  EXPECT_EQ(approvalRequiredTool(listed).InputSchema["required"], Value::parse(R"(["approved","a"])"));
  // A tool that words its approval itself keeps the wording and the place.
  Tool worded = echoTool("corvane_worded", R"({"type":"object","properties":{
      "approved":{"type":"boolean","description":"Must be true after approval of this plan."}},
      "required":["approved","a"]})");
  EXPECT_EQ(approvalRequiredTool(worded).InputSchema, Value::parse(R"({"type":"object","properties":{
      "approved":{"type":"boolean","description":"Must be true after approval of this plan."}},
      "required":["approved","a"]})"));

  // Only an entry in a "required" array counts; a bare string or a declared but optional property
  // does not gate a tool.
  EXPECT_TRUE(SchemaRequiresApproval(Value::parse(R"({"required":["x","approved"]})")));
  EXPECT_FALSE(SchemaRequiresApproval(Value::parse(R"({"required":"approved"})")));
  EXPECT_FALSE(SchemaRequiresApproval(Value::parse(R"({"properties":{"approved":{}}})")));
}

}  // namespace
}  // namespace corvi::mcpcontract
