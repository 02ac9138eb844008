// Any error as the user reads it: "fatal:" and "hint:" lines, from a
// cliError's texts, the default mapping of an HTTP status error
// (apierrors.h), or the error's own message.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvi::core {

struct app;
struct rootOptions;
struct terminalUI;

// For standard error of `a`: styled and terminal-safe where it is a terminal.
// With `root`, every corvi command the lines name to run names the
// configuration directory the run was given (runcommands.h).
std::string formatCLIErrorFor(const app* a, const base::Error& err, const rootOptions* root = nullptr);
std::string renderCLIErrorFor(const terminalUI& ui, const std::string& message,
                              const std::vector<std::string>& hints);
// Plain lines, for no stream in particular.
std::string formatCLIError(const base::Error& err);
std::string renderCLIError(const std::string& message, const std::vector<std::string>& hints);

}  // namespace corvi::core
