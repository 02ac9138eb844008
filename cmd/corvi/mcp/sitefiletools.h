// The site tools that do more than one plain request: a file read that must
// carry its ETag, archives moved between the server and local files, the dev
// session with an optional preview link, and preview links whose anonymous
// targets are checked before the server is asked.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/sites/preview.h"
#include "mcpcontract/registry.h"

namespace corvi::mcp {

// The answer envelope with "etag" (the header as sent) in its "data" object.
base::Result<mcpcontract::toolValue> callSiteFileGet(const core::commandEnv& env, const std::string& siteID,
                                                     const std::string& path);
// {"output": path, "bytes": n}; the file changes only once the whole archive arrived.
base::Result<mcpcontract::toolValue> callSiteBackupSave(const core::commandEnv& env, const std::string& siteID,
                                                        const std::string& output);
// Uploads a local ZIP for the restore plan, or with `apply` for the restore.
base::Result<mcpcontract::toolValue> callSiteRestore(const core::commandEnv& env, const std::string& siteID,
                                                     const std::string& input, bool apply);
// {"devSession": ...} and, when a host is given, "previewHandoff".
base::Result<mcpcontract::toolValue> callSiteDevStart(const core::commandEnv& env, const base::json::Value& args);
base::Result<base::json::Value> callSitePreviewLinkRequest(const core::commandEnv& env, const base::json::Value& args);

}  // namespace corvi::mcp
