// The one way to write a tool: a row of texts, an input schema made of the
// builders below, a gate and a handler. Rows become the registry's tools
// through toolOf, which alone turns a gate into flags and schema members.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "mcpcontract/registry.h"

namespace corvi::mcpcontract {

// readOnly: nothing changes. mutating: the server stores something, no
// approval asked. approval: mutating, and "approved" must be true before
// the handler runs.
enum class toolGate { readOnly, mutating, approval };

// Property schemas: "type" and "description", and only what is named.
base::json::Value stringSchema(std::string_view description);
base::json::Value booleanSchema(std::string_view description);
base::json::Value integerSchema(std::string_view description);
// An integer at least `minimum` and, when given, at most `maximum`.
base::json::Value boundedIntegerSchema(std::string_view description, int minimum,
                                       std::optional<int> maximum = std::nullopt);
base::json::Value objectValueSchema(std::string_view description);
// A string that is one of `values`.
base::json::Value enumSchema(std::string_view description, std::initializer_list<std::string_view> values);
// An object of any members ({"additionalProperties":true}); the
// description only when one is given.
base::json::Value openObjectSchema(std::string_view description = {});
// An object whose members are all strings.
base::json::Value stringMapSchema(std::string_view description);

using schemaProperty = std::pair<std::string, base::json::Value>;
using schemaProperties = std::vector<schemaProperty>;

// The "approved" property of a gated tool, worded for what the user
// approves; placed among the required properties where the tool lists it.
// A gated row without it gets the general wording, listed last.
schemaProperty approvedProperty(std::string_view description);

// {"type":"object","properties":...,"additionalProperties":false}; "required"
// names the first group in its order, and only when it is not empty.
base::json::Value inputSchema(schemaProperties required, schemaProperties optional = {});
// The same without properties. Out of line for the rows' default member
// initializer: built from default arguments there, the property list's
// constructor is left uninstantiated by GCC in a file that otherwise makes
// no list, and the program fails to link without unity builds.
base::json::Value inputSchema();
// A search: the optional properties plus "count" (1 to 100) and "offset"
// (at least 0); nothing required.
base::json::Value searchInputSchema(schemaProperties optional);

template <class H>
struct basicToolRow {
  std::string name;
  std::string title;
  std::string description;
  base::json::Value input = inputSchema();
  toolGate gate = toolGate::readOnly;
  H handler;
  std::optional<base::json::Value> output{};  // advertised only
};

// A row whose handler needs nothing but its arguments.
using toolRow = basicToolRow<Handler>;

Tool toolOf(toolRow row);
std::vector<Tool> toolsOf(std::vector<toolRow> rows);

}  // namespace corvi::mcpcontract
