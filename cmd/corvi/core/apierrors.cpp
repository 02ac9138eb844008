/*
 * Maps the HTTP status of a failed request to a message and a list of hints, then wraps them as an
 * error for the command line. Control runs from apiRequestError, which sets the exit code, through
 * the search for a status error in the chain to the switch that picks the texts. An error that
 * carries no HTTP status passes through with its own text.
 */
#include "cmd/corvi/core/apierrors.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/errors.h"

namespace corvi::core {

std::pair<std::string, std::vector<std::string>> apiStatusCLIError(const httpStatusError& err,
                                                                   const apiErrorHints& hints) {
  std::string subject = base::trimSpace(hints.subject);
  if (subject.empty()) subject = "API request";
  // Trims the family's text and falls back only when nothing is left, so " log in again " is used
  // as "log in again".
  auto orDefault = [](const std::string& text, std::string fallback) {
    std::string trimmed = base::trimSpace(text);
    return trimmed.empty() ? fallback : trimmed;
  };
  switch (err.StatusCode) {
    case 401:
      return {base::format("%s session was rejected", subject),
              {orDefault(hints.unauthorizedHint,
                         "run `corvi login` for the selected profile or provide a valid `CORVI_TOKEN`")}};
    case 403:
      // The family's message replaces the whole sentence and is not treated as a format: "keep %s
      // as is" stays as written, and the subject plays no part.
      return {orDefault(hints.forbiddenMessage,
                        base::format("%s is not allowed for the selected session", subject)),
              {orDefault(hints.forbiddenHint, "use a profile with the required permissions for this operation")}};
    case 404: {
      std::vector<std::string> list;
      std::string extra = base::trimSpace(hints.notFoundHint);
      // The family's own hint goes first, ahead of the two general ones.
      if (!extra.empty()) list.push_back(extra);
      list.push_back("verify that the selected `--host` and `--tenant` point to the expected Corvane server");
      list.push_back(
          "the server may be older than this corvi command; deploy a server build that exposes the endpoint");
      return {base::format("%s endpoint is not available on this Corvane server", subject), list};
    }
    // Takes any other status, including 0, and adds the server's error code only when there is
    // one.
    default: {
      std::vector<std::string> list{base::format("server returned HTTP status %d", err.StatusCode)};
      if (!err.Meta.ErrorCode.empty()) list.push_back(base::format("server error code: %s", err.Meta.ErrorCode));
      return {base::format("%s request did not complete", subject), list};
    }
  }
}

base::Error apiStatusCLIErrorFromError(const base::Error& err, const apiErrorHints& hints) {
  // Looks through wrapped errors as well. On a match the new error is built from the status alone,
  // so outer text such as "x: " is lost.
  const auto* status = base::as<httpStatusError>(err);
  if (status == nullptr) return err;
  auto [message, list] = apiStatusCLIError(*status, hints);
  return newCLIError(std::move(message), std::move(list));
}

base::Error apiRequestError(const base::Error& err, const apiErrorHints& hints) {
  return newExitCodeError(3, apiStatusCLIErrorFromError(err, hints), false);
}

}  // namespace corvi::core
