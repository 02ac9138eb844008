/*
 * Keeps a set of named tools and guards each call to them. NewRegistry copies and checks the given
 * tools, compiles their input schemas and stores both in a state block that the registry holds by
 * pointer. Call then looks up the name, checks approval, validates the arguments and only after
 * that runs the handler. Tools handed out by lookup are copies whose handler leads back into Call.
 */
#include "mcpcontract/registry.h"

#include <algorithm>

#include "base/format.h"

namespace corvi::mcpcontract {

using base::json::Value;

base::Error NewArgumentError(std::string message) { return base::makeError<ArgumentError>(std::move(message)); }

// An empty error means approved. Only the JSON boolean true passes; the string "true", the number
// 1, a missing key or a non-object is refused.
base::Error RequireApproval(const Value& arguments) {
  if (arguments.is_object()) {
    auto it = arguments.find("approved");
    if (it != arguments.end() && it->is_boolean() && it->get<bool>()) return {};
  }
  return NewArgumentError(approvalRequiredText);
}

// Looks only at the top-level "required" array, so a schema that merely lists "approved" under
// properties does not count.
bool SchemaRequiresApproval(const Value& inputSchema) {
  if (!inputSchema.is_object()) return false;
  auto required = inputSchema.find("required");
  if (required == inputSchema.end() || !required->is_array()) return false;
  return std::any_of(required->begin(), required->end(), [](const Value& v) { return v == "approved"; });
}

Tool approvalRequiredTool(Tool tool) {
  tool.Mutating = true;
  tool.RequiresApproval = true;
  if (!tool.InputSchema.is_object()) tool.InputSchema = Value::object();
  // Indexing creates a null entry when the key is missing, so the type check below covers both
  // absent and malformed values.
  Value& properties = tool.InputSchema["properties"];
  if (!properties.is_object()) properties = Value::object();
  if (!properties.contains("approved")) {
    properties["approved"] = {{"type", "boolean"},
                              {"description", "Must be true after explicit user approval of this exact action and payload."}};
  }
  Value& required = tool.InputSchema["required"];
  if (!required.is_array()) required = Value::array();
  // The search keeps a second application from listing "approved" twice.
  if (std::find(required.begin(), required.end(), Value("approved")) == required.end()) required.push_back("approved");
  // The check travels inside the handler, so it holds even when the tool is called without a
  // registry.
  tool.Call = [inner = std::move(tool.Call)](const base::Context& ctx, const Value& arguments) -> base::Result<toolValue> {
    if (auto err = RequireApproval(arguments)) return err;
    return inner(ctx, arguments);
  };
  return tool;
}

base::Result<Registry> NewRegistry(const std::vector<mcpcontract::Tool>& tools) {
  auto built = std::make_shared<Registry::state>();
  for (const auto& given : tools) {
    if (built->entries.count(given.Name)) return base::errorf("duplicate MCP tool %q", given.Name);
    // Values are deep copies: later changes to the caller's tool reach nothing here.
    mcpcontract::Tool tool = given;
    auto compiled = compileSchema(tool.InputSchema);
    if (!compiled.ok()) return base::errorf("compile MCP input schema %q: %w", tool.Name, compiled.err());
    if (tool.Name.empty() || !tool.Call) return base::newError("MCP tool requires a name and handler");
    // A schema that requires "approved" turns the flag on by itself; a flag already set is never
    // cleared.
    if (!tool.RequiresApproval) tool.RequiresApproval = SchemaRequiresApproval(tool.InputSchema);
    if (tool.RequiresApproval) tool.Mutating = true;
    // The key is copied first because the tool, name included, is moved into the entry on the next
    // line.
    std::string name = tool.Name;
    built->entries.emplace(std::move(name), Registry::entry{std::move(tool), std::move(*compiled)});
  }
  Registry registry;
  registry.state_ = std::move(built);
  return registry;
}

bool Registry::Contains(std::string_view name) const { return state_ && state_->entries.contains(name); }

std::optional<mcpcontract::Tool> Registry::Tool(std::string_view name) const {
  if (!state_) return std::nullopt;
  auto it = state_->entries.find(name);
  if (it == state_->entries.end()) return std::nullopt;
  mcpcontract::Tool copy = it->second.tool;
  // Capturing the registry by value keeps the state alive for the copy. Calls consult the stored
  // tool, so changing flags or schema on the copy does not loosen the checks.
  copy.Call = [registry = *this, name = std::string(name)](const base::Context& ctx, const Value& arguments) {
    return registry.Call(ctx, name, arguments);
  };
  return copy;
}

std::vector<mcpcontract::Tool> Registry::Tools() const {
  std::vector<mcpcontract::Tool> out;
  if (!state_) return out;
  // The dereference holds because each name comes from the entries being walked.
  for (const auto& [name, e] : state_->entries) out.push_back(*Tool(name));
  return out;
}

base::Result<toolValue> Registry::Call(const base::Context& ctx, std::string_view name, const Value& arguments) const {
  if (!state_) return base::newError("unknown tool");
  auto it = state_->entries.find(name);
  if (it == state_->entries.end()) return base::newError("unknown tool");
  const entry& e = it->second;
  static const Value noArguments = Value::object();
  const Value& args = arguments.is_null() ? noArguments : arguments;
  // Checked before the schema so that a missing approval gets its own message, not the general
  // mismatch one.
  if (e.tool.RequiresApproval) {
    if (auto err = RequireApproval(args)) return err;
  }
  if (!e.input->validate(args)) return NewArgumentError("arguments do not match inputSchema");
  return e.tool.Call(ctx, args);
}

}  // namespace corvi::mcpcontract
