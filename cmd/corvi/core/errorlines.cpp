#include "cmd/corvi/core/errorlines.h"

#include "base/text.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/core/runcommands.h"

namespace corvi::core {

namespace {

struct messageAndHints {
  std::string message;
  std::vector<std::string> hints;
};

// The user-facing texts of an error: its cliError, else the default
// mapping of an HTTP status error, else nothing.
messageAndHints userTexts(const base::Error& err) {
  if (const auto* cli = base::as<cliError>(err)) return {cli->message(), cli->hints()};
  if (const auto* status = base::as<httpStatusError>(err)) {
    auto [message, hints] = apiStatusCLIError(*status, apiErrorHints{});
    return {message, hints};
  }
  return {};
}

// The bytes of error lines for standard error: they pass a terminal-safe
// stream of their own, so our styles reach a terminal through the style
// call and messages and hints, which may carry server text (reason and
// error codes, URLs, names), have their control characters replaced.
std::string errorLinesFor(const terminalUI& ui, const styledText& lines) {
  base::StringWriter text;
  terminalSafeWriter safe(text, [&ui] { return ui.terminal; }, [&ui] { return ui.unicode; });
  (void)writeStyled(safe, lines);
  (void)safe.flush();
  return text.str();
}

}  // namespace

std::string formatCLIErrorFor(const app* a, const base::Error& err, const rootOptions* root) {
  if (a == nullptr) return formatCLIError(err);
  auto forRun = [&](const std::string& text) { return root ? forThisRun(*a, *root, text) : text; };
  terminalUI ui = newErrorUI(*a);
  auto texts = userTexts(err);
  if (!base::trimSpace(texts.message).empty()) {
    for (auto& hint : texts.hints) hint = forRun(hint);
    return renderCLIErrorFor(ui, forRun(texts.message), texts.hints);
  }
  return errorLinesFor(ui, ui.paint(styleRed, "fatal:") + " " + forRun(err.message()));
}

std::string renderCLIErrorFor(const terminalUI& ui, const std::string& message,
                              const std::vector<std::string>& hints) {
  styledText lines = ui.paint(styleRed, "fatal:") + " " + message;
  for (const auto& hint : hints) lines += "\n" + ui.paint(styleYellow, "hint:") + " " + hint;
  return errorLinesFor(ui, lines);
}

std::string formatCLIError(const base::Error& err) {
  auto texts = userTexts(err);
  if (base::as<cliError>(err) != nullptr || base::as<httpStatusError>(err) != nullptr) {
    return renderCLIError(texts.message, texts.hints);
  }
  return "fatal: " + err.message();
}

std::string renderCLIError(const std::string& message, const std::vector<std::string>& hints) {
  std::string text = "fatal: " + message;
  for (const auto& hint : hints) text += "\nhint: " + hint;
  return text;
}

}  // namespace corvi::core
