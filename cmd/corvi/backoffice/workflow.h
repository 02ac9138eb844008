// The `workflow` command group: the operator client of one tenant's durable
// workflow engine. Changes follow a read-only preflight and need --apply.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"

namespace corvi::backoffice {

// Base URL, cookie name and token of the selected tenant profile.
struct workflowSession {
  std::string baseURL;
  std::string cookieName;
  std::string token;
};

// Local state only: the profile, its host and its token; --tenant-id is
// checked only against a stored profile.
base::Result<workflowSession> prepareWorkflowSession(const core::commandEnv& env);

// A positional id as the engine wants it: trimmed, parsed, canonical lower case.
std::optional<std::string> canonicalWorkflowUUID(std::string_view raw);

std::unique_ptr<base::cli::Command> newWorkflowCommand(const core::commandEnv& env);

}  // namespace corvi::backoffice
