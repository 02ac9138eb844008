// The output toolkit every command prints through, and the small helpers
// that all command families share.
#pragma once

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

  std::string paint(std::string_view style, std::string_view text) const;
  std::string successIcon() const;
  std::string warningIcon() const;
  void printSection(std::string_view title, const std::vector<outputField>& fields) const;
  void printSuccess(std::string_view title, const std::vector<outputField>& fields) const;

 private:
  void printFields(const std::vector<outputField>& fields) const;
};

terminalUI newOutputUI(const app& a);
terminalUI newErrorUI(const app& a);
bool terminalColorEnabled(const app* a, bool standardError);
bool localeSupportsUTF8(const app* a);

std::string padLabel(std::string_view label);
std::string doctorStatusLabel(const terminalUI& ui, std::string_view status);

void printWebOpen(const app& a, const std::string& url);
base::Error openWebTarget(const base::Context& ctx, const app& a, const std::string& url);

base::Error validateExpectedTenant(std::string_view expected, std::string_view actual);
base::Result<std::string> readBodyFile(app& a, const std::string& path);

void printIfSet(base::Writer& w, std::string_view label, std::string_view value);

// Server text bound for standard output: on a terminal, C0 controls other
// than tab and line feed, DEL, C1 controls and bytes that are not UTF-8
// become "?", so an answer cannot drive the terminal. Unchanged otherwise.
std::string terminalSafeText(const app& a, std::string_view text);

std::string firstNonEmpty(std::initializer_list<std::string_view> values);
template <class... S>
std::string firstNonEmpty(const S&... values) {
  return firstNonEmpty({std::string_view(values)...});
}

}  // namespace corvi::core
