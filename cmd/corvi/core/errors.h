// The two error kinds that carry user-facing text and exit codes; their
// rendering into "fatal:" and "hint:" lines is errorlines.h's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvi::core {

// A failure the user can mend: a message and hints.
class cliError final : public base::ErrorNode {
 public:
  cliError(std::string message, std::vector<std::string> hints)
      : message_(std::move(message)), hints_(std::move(hints)) {}
  std::string message() const override { return message_; }
  const std::vector<std::string>& hints() const { return hints_; }

 private:
  std::string message_;
  std::vector<std::string> hints_;
};

base::Error newCLIError(std::string message, std::vector<std::string> hints = {});

// A flag or file value bound for a request header or query: a CR, LF or NUL
// in it could split or cut the request, so it is refused before sending.
base::Error refuseLineBreaks(std::string_view name, std::string_view value);

// A failure with a chosen exit code; silent when the command already
// printed its own output.
class exitCodeError final : public base::ErrorNode {
 public:
  exitCodeError(int code, base::Error err, bool silent)
      : code_(code), err_(std::move(err)), silent_(silent) {}
  std::string message() const override;
  const base::Error* unwrap() const override { return err_ ? &err_ : nullptr; }
  std::optional<int> exitCode() const override { return ExitCode(); }
  int ExitCode() const { return code_ > 0 ? code_ : 1; }
  int code() const { return code_; }
  bool silent() const { return silent_; }

 private:
  int code_;
  base::Error err_;
  bool silent_;
};

base::Error newExitCodeError(int code, base::Error err, bool silent = false);

// The process exit code for a failed command: the first error in the chain
// that offers one (a child's signal death gives 255), else 1.
int exitCodeForError(const base::Error& err);
bool isSilentExit(const base::Error& err);

}  // namespace corvi::core
