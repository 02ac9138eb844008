// Any error as the user reads it: "fatal:" and "hint:" lines, from a
// cliError's texts, the default mapping of an HTTP status error
// (apierrors.h), or the error's own message.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvi::core {

struct app;
struct terminalUI;

// For standard error of `a`: styled and terminal-safe where it is a terminal.
std::string formatCLIErrorFor(const app* a, const base::Error& err);
std::string renderCLIErrorFor(const terminalUI& ui, const std::string& message,
                              const std::vector<std::string>& hints);
// Plain lines, for no stream in particular.
std::string formatCLIError(const base::Error& err);
std::string renderCLIError(const std::string& message, const std::vector<std::string>& hints);

}  // namespace corvi::core
