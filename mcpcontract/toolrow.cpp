/*
 * Builds the JSON schemas that describe tool inputs and turns tool rows into registry tools. The
 * small builders each return a fresh value; paired with a name, these go into inputSchema, which
 * assembles the closed object a row carries as its input. searchInputSchema only adds the paging
 * properties and takes the same path. toolsOf moves each row through toolOf, which fills the tool
 * first and applies the gate last.
 */
#include "mcpcontract/toolrow.h"

namespace corvi::mcpcontract {

using base::json::Value;

namespace {

Value typedSchema(const char* type, std::string_view description) {
  return {{"type", type}, {"description", std::string(description)}};
}

}  // namespace

Value stringSchema(std::string_view description) { return typedSchema("string", description); }
Value booleanSchema(std::string_view description) { return typedSchema("boolean", description); }
Value integerSchema(std::string_view description) { return typedSchema("integer", description); }
Value objectValueSchema(std::string_view description) { return typedSchema("object", description); }

Value boundedIntegerSchema(std::string_view description, int minimum, std::optional<int> maximum) {
  Value schema = integerSchema(description);
  schema["minimum"] = minimum;
  // Tests whether a maximum was given, not its value, so a maximum of 0 is still written.
  if (maximum) schema["maximum"] = *maximum;
  return schema;
}

Value enumSchema(std::string_view description, std::initializer_list<std::string_view> values) {
  Value schema = stringSchema(description);
  // A reference to the array inside the schema, so the loop fills the member in place and not a
  // copy.
  Value& list = schema["enum"] = Value::array();
  for (auto value : values) list.push_back(std::string(value));
  return schema;
}

Value openObjectSchema(std::string_view description) {
  Value schema = {{"type", "object"}, {"additionalProperties", true}};
  if (!description.empty()) schema["description"] = std::string(description);
  return schema;
}

Value stringMapSchema(std::string_view description) {
  return {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", std::string(description)}};
}

schemaProperty approvedProperty(std::string_view description) { return {"approved", booleanSchema(description)}; }

Value inputSchema(schemaProperties required, schemaProperties optional) {
  Value schema = {{"type", "object"}, {"properties", Value::object()}, {"additionalProperties", false}};
  Value names = Value::array();
  for (auto& [name, property] : required) {
    names.push_back(name);
    schema["properties"][name] = std::move(property);
  }
  // Assigned after the required group: a name given in both stays listed as required but takes the
  // optional group's schema.
  for (auto& [name, property] : optional) schema["properties"][name] = std::move(property);
  if (!names.empty()) schema["required"] = std::move(names);
  return schema;
}

Value inputSchema() { return inputSchema({}, {}); }

Value searchInputSchema(schemaProperties optional) {
  optional.emplace_back("count", boundedIntegerSchema("Optional page size from 1 to 100.", 1, 100));
  optional.emplace_back("offset", boundedIntegerSchema("Optional zero-based page offset.", 0));
  return inputSchema({}, std::move(optional));
}

Tool toolOf(toolRow row) {
  Tool tool;
  tool.Name = std::move(row.name);
  tool.Title = std::move(row.title);
  tool.Description = std::move(row.description);
  tool.InputSchema = std::move(row.input);
  tool.OutputSchema = std::move(row.output);
  tool.Call = std::move(row.handler);
  // Read after the moves above, which leave the gate untouched. The approval case comes once every
  // field is set, since approvalRequiredTool takes over the finished tool.
  switch (row.gate) {
    case toolGate::readOnly:
      return tool;
    case toolGate::mutating:
      tool.Mutating = true;
      return tool;
    case toolGate::approval:
      return approvalRequiredTool(std::move(tool));
  }
  return tool;
}

std::vector<Tool> toolsOf(std::vector<toolRow> rows) {
  std::vector<Tool> tools;
  tools.reserve(rows.size());
  for (auto& row : rows) tools.push_back(toolOf(std::move(row)));
  return tools;
}

}  // namespace corvi::mcpcontract
