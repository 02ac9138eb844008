// The JSON Schema subset the tool schemas use, compiled once and checked
// per call. Keywords outside the subset that would assert something are
// refused at compile time rather than silently ignored: a schema that
// cannot be enforced must not look enforced.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace corvi::mcpcontract {

// The cause inside a compile error for a "$ref" that leaves the document.
inline constexpr const char* externalReferenceText = "external MCP schema references are not supported";

class compiledSchema {
 public:
  explicit compiledSchema(base::json::Value root) : root_(std::move(root)) {}
  // True when `instance` satisfies the schema.
  bool validate(const base::json::Value& instance) const;

 private:
  base::json::Value root_;
};

// Checks the schema (draft 2020-12 keywords of the subset; format and
// content keywords are annotations only) and resolves its references, which
// may point only into the document itself ("#", "#/$defs/x").
base::Result<std::shared_ptr<const compiledSchema>> compileSchema(const base::json::Value& schema);

}  // namespace corvi::mcpcontract
