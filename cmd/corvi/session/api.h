// The generic `api` command and the shared request runner behind it and
// behind the thin commands of the other families. A thin command fills the
// request record and makes one call:
//
//   return runAPIRequestJSONOrSummary(o, o.json, {.method = "GET", .path = "/api/v1/cms/sites"});
#pragma once

#include <memory>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/session/request.h"

namespace corvi::session {

struct apiOptions : core::commandEnv {
  apiRequestOptions request;
};

std::unique_ptr<base::cli::Command> newAPICommand(const core::commandEnv& env);
base::Error runAPI(const apiOptions& o);

// Resolves the session, sends, prints, saves, redacts and summarises; the
// command's name picks the missing-host text.
base::Error runAPIRequest(const core::commandEnv& env, apiRequestOptions options);
// The summary by default; the raw answer with --json, --save or --redact.
base::Error runAPIRequestJSONOrSummary(const core::commandEnv& env, bool jsonOutput, apiRequestOptions options);

base::Error validateAPIWebOptions(const apiRequestOptions& options);

}  // namespace corvi::session
