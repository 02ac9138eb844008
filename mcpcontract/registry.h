// The tool contract of the agent tool server: the description of a tool,
// the validating registry that runs tools by name, and the approval gate
// for tools that change server state. No input or output of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcpcontract/schema.h"

namespace corvi::mcpcontract {

// What a tool call returns. Records keep their field order, so they travel
// already encoded; a generic value is encoded with its members sorted.
struct toolValue {
  enum class kind { none, text, rawJSON, encodedJSON };
  kind k = kind::none;
  std::string data;

  static toolValue none() { return {}; }
  static toolValue text(std::string s) { return {kind::text, std::move(s)}; }
  // Bytes that should hold JSON: parsed when the result is written.
  static toolValue raw(std::string bytes) { return {kind::rawJSON, std::move(bytes)}; }
  static toolValue json(const base::json::Value& v) { return {kind::encodedJSON, base::json::encode(v)}; }
  template <class T>
  static base::Result<toolValue> record(const T& v) {
    auto encoded = base::json::marshal(v);
    if (!encoded.ok()) return encoded.err();
    return toolValue{kind::encodedJSON, std::move(*encoded)};
  }
};

// A tool's call: the arguments are a JSON object (null when none were sent).
using Handler = std::function<base::Result<toolValue>(const base::Context& ctx, const base::json::Value& arguments)>;

struct Tool {
  std::string Name;
  std::string Title;
  std::string Description;
  base::json::Value InputSchema = base::json::Value::object();
  std::optional<base::json::Value> OutputSchema;  // advertised only, never checked
  bool Mutating = false;
  bool RequiresApproval = false;
  Handler Call;
};

// A failure the caller can mend by changing the arguments; its text reaches
// the agent verbatim.
class ArgumentError final : public base::ErrorNode {
 public:
  explicit ArgumentError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};
base::Error NewArgumentError(std::string message);

inline constexpr const char* approvalRequiredText = "approved must be true after explicit user approval";

// The one approval test: "approved" holds the boolean true.
base::Error RequireApproval(const base::json::Value& arguments);
// True when the schema's "required" list names "approved".
bool SchemaRequiresApproval(const base::json::Value& inputSchema);

// Makes the tool mutating and gated: an "approved" boolean property (a
// property the tool words itself is kept), required (listed last unless the
// tool lists it already), and a handler that checks it before running the
// old one.
Tool approvalRequiredTool(Tool tool);

class Registry {
 public:
  bool Contains(std::string_view name) const;
  // A copy of the registered tool whose handler runs through Call, or none.
  std::optional<mcpcontract::Tool> Tool(std::string_view name) const;
  // Copies of all tools in ascending byte order of their names.
  std::vector<mcpcontract::Tool> Tools() const;
  // The gate, then the input schema, then the handler.
  base::Result<toolValue> Call(const base::Context& ctx, std::string_view name,
                               const base::json::Value& arguments) const;

 private:
  friend base::Result<Registry> NewRegistry(const std::vector<mcpcontract::Tool>& tools);
  struct entry {
    mcpcontract::Tool tool;
    std::shared_ptr<const compiledSchema> input;
  };
  struct state {
    std::map<std::string, entry, std::less<>> entries;  // sorted: the name order
  };
  std::shared_ptr<const state> state_;
};

// Copies and compiles every tool's schemas; the first failure in list
// order is returned and no registry results.
base::Result<Registry> NewRegistry(const std::vector<Tool>& tools);

}  // namespace corvi::mcpcontract
