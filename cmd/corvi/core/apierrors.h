// Turns a failed server request (httpStatusError) into the user's message
// and hints, with texts a command family may replace.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/corvi/core/envelope.h"

namespace corvi::core {

// Texts a family passes to the mapping; a blank text takes its default.
struct apiErrorHints {
  std::string subject{};
  std::string unauthorizedHint{};
  std::string forbiddenMessage{};
  std::string forbiddenHint{};
  std::string notFoundHint{};
};

std::pair<std::string, std::vector<std::string>> apiStatusCLIError(const httpStatusError& err,
                                                                   const apiErrorHints& hints);
// Replaces an httpStatusError in the chain by a cliError with the mapped texts.
base::Error apiStatusCLIErrorFromError(const base::Error& err, const apiErrorHints& hints);
// The same, always with exit code 3.
base::Error apiRequestError(const base::Error& err, const apiErrorHints& hints);

}  // namespace corvi::core
