/*
 * Builds errors for the command line and reads an exit code or a silent flag back out of an error
 * chain.
 */
#include "cmd/corvi/core/errors.h"

#include "base/format.h"
#include "base/text.h"

namespace corvi::core {

std::string exitCodeError::message() const {
  if (err_) return err_.message();
  return base::format("command exited with code %d", code_);
}

base::Error newCLIError(std::string message, std::vector<std::string> hints) {
  return base::makeError<cliError>(std::move(message), std::move(hints));
}

base::Error refuseLineBreaks(std::string_view name, std::string_view value) {
  // The length 3 keeps NUL in the set; without it the view would end after CR and LF.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return base::Error();
  return newCLIError(base::format("%s must not contain CR, LF or NUL characters", name));
}

base::Error newExitCodeError(int code, base::Error err, bool silent) {
  return base::makeError<exitCodeError>(code, std::move(err), silent);
}

int exitCodeForError(const base::Error& err) {
  // The outermost code wins: -1 becomes 255 and 0 stays 0, while an empty error or a chain without
  // a code gives 1.
  for (const base::Error* e = &err; e != nullptr && *e; e = e->unwrap()) {
    if (auto code = e->node()->exitCode()) return *code < 0 ? 255 : *code;
  }
  return 1;
}

bool isSilentExit(const base::Error& err) {
  const auto* exit = base::as<exitCodeError>(err);
  return exit != nullptr && exit->silent();
}

}  // namespace corvi::core
