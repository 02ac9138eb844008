// The output toolkit every command prints through, and the small helpers
// that all command families share.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace corvi::core {

struct app;

// ANSI styles.
inline constexpr std::string_view styleBold = "\x1b[1m";
inline constexpr std::string_view styleDim = "\x1b[2m";
inline constexpr std::string_view styleRed = "\x1b[31m";
inline constexpr std::string_view styleGreen = "\x1b[32m";
inline constexpr std::string_view styleYellow = "\x1b[33m";
inline constexpr std::string_view styleCyan = "\x1b[36m";
inline constexpr std::string_view styleReset = "\x1b[0m";

inline constexpr std::size_t labelWidth = 14;

// One labelled value of a section; a blank value is not printed.
struct outputField {
  std::string label;
  std::string value;
};

// The output writer of a command with its colour and Unicode switches.
struct terminalUI {
  base::Writer* out = nullptr;
  bool color = false;
  bool unicode = false;
  bool terminal = false;  // the writer is a terminal (colour may still be off)

  std::string paint(std::string_view style, std::string_view text) const;
  std::string successIcon() const;
  std::string warningIcon() const;
  void printSection(std::string_view title, const std::vector<outputField>& fields) const;
  void printSuccess(std::string_view title, const std::vector<outputField>& fields) const;
  // Text that came from a server, made safe for the terminal it goes to;
  // unchanged when the writer is no terminal. The output streams already
  // replace control characters; this also replaces our own style sequences,
  // which the streams let pass, so server text cannot pass for them.
  std::string serverText(std::string_view text) const;

 private:
  void printFields(const std::vector<outputField>& fields) const;
};

terminalUI newOutputUI(const app& a);
terminalUI newErrorUI(const app& a);
bool terminalColorEnabled(const app* a, bool standardError);
bool localeSupportsUTF8(const app* a);

// Control characters (C0 but tab and line feed, DEL, C1) and bytes that are
// no UTF-8 replaced by `replacement`, so that text cannot move the cursor
// or rewrite the screen.
std::string terminalSafeText(std::string_view text, std::string_view replacement);

// The stream printers write to. When its end is a terminal (asked at each
// write), control characters are replaced as terminalSafeText does, but for
// the exact style sequences above, so that no server text a printer passes
// on can move the cursor, retitle the window or write the clipboard;
// otherwise every byte passes unchanged. A character or style sequence split
// across writes comes out as if written whole: an incomplete one at the end
// of a write waits for the next.
class terminalSafeWriter final : public base::Writer {
 public:
  // `unicode`: the replacement is U+FFFD, else "?".
  terminalSafeWriter(base::Writer& under, std::function<bool()> isTerminal, std::function<bool()> unicode);
  base::Error write(std::string_view data) override;
  int fd() const override { return under_.fd(); }
  // Writes out what waits for the rest of its sequence, replaced: the rest
  // never came.
  base::Error flush();

 private:
  base::Writer& under_;
  std::function<bool()> isTerminal_;
  std::function<bool()> unicode_;
  std::string pending_;
};

std::string padLabel(std::string_view label);
std::string doctorStatusLabel(const terminalUI& ui, std::string_view status);

void printWebOpen(const app& a, const std::string& url);
base::Error openWebTarget(const base::Context& ctx, const app& a, const std::string& url);

base::Error validateExpectedTenant(std::string_view expected, std::string_view actual);
// Bounds of a request body that readBodyFile reads: a JSON or text body, and
// a binary one (a backup archive, an image), which may be as large as any
// answer the client holds in memory (defaultMaxBodyBytes).
inline constexpr std::size_t maxTextBodyBytes = std::size_t{64} << 20;
inline constexpr std::size_t maxBinaryBodyBytes = std::size_t{256} << 20;
// The body in the file at `path`, or all of standard input for "-"; a body
// longer than maxBytes is refused, read no further than one byte past it.
base::Result<std::string> readBodyFile(app& a, const std::string& path, std::size_t maxBytes);

void printIfSet(base::Writer& w, std::string_view label, std::string_view value);


std::string firstNonEmpty(std::initializer_list<std::string_view> values);
template <class... S>
std::string firstNonEmpty(const S&... values) {
  return firstNonEmpty({std::string_view(values)...});
}

}  // namespace corvi::core
