// The generic `api` command: one request of the shared runner
// (request/runner.h) with every option of the command line.
#pragma once

#include <memory>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/request/runner.h"

namespace corvi::session {

struct apiOptions : core::commandEnv {
  request::apiRequestOptions request;
};

std::unique_ptr<base::cli::Command> newAPICommand(const core::commandEnv& env);
base::Error runAPI(const apiOptions& o);

}  // namespace corvi::session
