#include "cmd/corvi/core/output.h"

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"

namespace corvi::core {

std::string terminalUI::paint(std::string_view style, std::string_view text) const {
  if (!color || text.empty()) return std::string(text);
  std::string painted(style);
  painted.append(text);
  painted.append(styleReset);
  return painted;
}

std::string terminalUI::successIcon() const { return paint(styleGreen, unicode ? "✓" : "OK"); }

std::string terminalUI::warningIcon() const { return paint(styleYellow, unicode ? "!" : "WARN"); }

void terminalUI::printFields(const std::vector<outputField>& fields) const {
  for (const auto& field : fields) {
    if (base::trimSpace(field.value).empty()) continue;
    (void)out->write("  " + paint(styleDim, padLabel(field.label)) + " " + field.value + "\n");
  }
}

void terminalUI::printSection(std::string_view title, const std::vector<outputField>& fields) const {
  (void)out->write(paint(styleBold, title) + "\n");
  printFields(fields);
}

void terminalUI::printSuccess(std::string_view title, const std::vector<outputField>& fields) const {
  (void)out->write(successIcon() + " " + paint(styleBold, title) + "\n");
  printFields(fields);
}

bool terminalColorEnabled(const app* a, bool standardError) {
  if (a == nullptr || !a->env) return false;
  if (!base::trimSpace(a->env("NO_COLOR")).empty()) return false;
  if (base::toLower(base::trimSpace(a->env("TERM"))) == "dumb") return false;
  const auto& probe = standardError ? a->errIsTTY : a->outIsTTY;
  return probe ? probe() : false;
}

bool localeSupportsUTF8(const app* a) {
  if (a == nullptr || !a->env) return false;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::string value = base::toUpper(base::trimSpace(a->env(name)));
    if (base::contains(value, "UTF-8") || base::contains(value, "UTF8")) return true;
  }
  return false;
}

terminalUI newOutputUI(const app& a) {
  return terminalUI{a.out, terminalColorEnabled(&a, false), localeSupportsUTF8(&a)};
}

terminalUI newErrorUI(const app& a) {
  return terminalUI{a.errOut, terminalColorEnabled(&a, true), localeSupportsUTF8(&a)};
}

std::string padLabel(std::string_view label) {
  std::string padded(label);
  if (padded.size() < labelWidth) padded.append(labelWidth - padded.size(), ' ');
  return padded;
}

std::string doctorStatusLabel(const terminalUI& ui, std::string_view status) {
  if (status == "ok") return ui.paint(styleGreen, ui.unicode ? "✓" : "OK");
  if (status == "warn") return ui.paint(styleYellow, ui.unicode ? "!" : "WARN");
  if (status == "fail") return ui.paint(styleRed, "x");
  if (status == "acknowledged") return ui.paint(styleYellow, "~");
  return std::string(status);
}

void printWebOpen(const app& a, const std::string& url) {
  terminalUI ui = newOutputUI(a);
  if (ui.color) {
    ui.printSuccess("Opened in browser", {{"URL", ui.paint(styleCyan, url)}});
    return;
  }
  (void)a.out->write(base::format("Opened in browser: %s\n", url));
}

base::Error openWebTarget(const base::Context& ctx, const app& a, const std::string& url) {
  if (!a.openURL) return base::newError("browser opener is not configured");
  if (auto err = a.openURL(ctx, url)) return err;
  printWebOpen(a, url);
  return base::Error();
}

base::Error validateExpectedTenant(std::string_view expected, std::string_view actual) {
  std::string want = base::trimSpace(expected);
  if (want.empty()) return base::Error();
  std::string have = base::trimSpace(actual);
  if (have.empty()) {
    return base::errorf(
        "tenant %s requested but profile has no active tenant metadata; login with --tenant-id", want);
  }
  if (want != have) return base::errorf("profile active tenant mismatch: expected %s, got %s", want, have);
  return base::Error();
}

base::Result<std::string> readBodyFile(app& a, const std::string& path) {
  if (path == "-") return base::readAll(*a.in);
  return base::readFile(path);
}

void printIfSet(base::Writer& w, std::string_view label, std::string_view value) {
  if (base::trimSpace(value).empty()) return;
  (void)w.write(base::format("%s: %s\n", label, value));
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto value : values) {
    std::string trimmed = base::trimSpace(value);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = at(i);
  std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((c == 0xe0 && at(i + 1) < 0xa0) || (c == 0xed && at(i + 1) > 0x9f) || (c == 0xf0 && at(i + 1) < 0x90) ||
      (c == 0xf4 && at(i + 1) > 0x8f)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string replaceControlCharacters(std::string_view text) {
  static constexpr std::string_view replacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool control = (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
      if (control) {
        out += replacement;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      // A stray byte: 8-bit terminals read 0x80 to 0x9f as C1 controls.
      if (c <= 0x9f) {
        out += replacement;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += replacement;  // U+0080 to U+009F
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string terminalSafeText(const app& a, std::string_view text) {
  if (a.outIsTTY && a.outIsTTY()) return replaceControlCharacters(text);
  return std::string(text);
}

}  // namespace corvi::core
