#include "cmd/corvi/core/output.h"

#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/stdstreams.h"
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

std::string terminalUI::serverText(std::string_view text) const {
  if (!terminal) return std::string(text);
  return terminalSafeText(text, unicode ? "\uFFFD" : "?");
}

namespace {

// The sequences our own printers send, which the output stream lets through.
constexpr std::string_view ownStyles[] = {styleBold,   styleDim,  styleRed,  styleGreen,
                                          styleYellow, styleCyan, styleReset};

// Whether `rest`, shorter than a whole character, is the start of a UTF-8
// sequence that more bytes would complete (utf8.FullRune turned around).
bool incompleteRune(std::string_view rest) {
  const auto lead = static_cast<unsigned char>(rest[0]);
  std::size_t need = 0;  // a byte that starts no sequence completes nothing
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  if (lead >= 0xE0 && lead <= 0xEF) need = 3;
  if (lead >= 0xF0 && lead <= 0xF4) need = 4;
  if (rest.size() >= need) return false;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    unsigned char low = 0x80, high = 0xBF;
    if (i == 1 && lead == 0xE0) low = 0xA0;
    if (i == 1 && lead == 0xED) high = 0x9F;
    if (i == 1 && lead == 0xF0) low = 0x90;
    if (i == 1 && lead == 0xF4) high = 0x8F;
    if (c < low || c > high) return false;
  }
  return true;
}

// Appends `text` made safe to `safe`. For the output stream (`stream`) our
// own styles pass, and a style or character that the end of `text` cuts off
// is left out: the returned offset, text.size() when nothing was.
std::size_t appendTerminalSafe(std::string& safe, std::string_view text, std::string_view replacement, bool stream) {
  safe.reserve(safe.size() + text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (stream && text[pos] == '\x1b') {
      const std::string_view rest = text.substr(pos);
      bool cutOff = false;
      std::size_t styleSize = 0;
      for (std::string_view style : ownStyles) {
        if (rest.starts_with(style)) {
          styleSize = style.size();
          break;
        }
        if (style.starts_with(rest)) cutOff = true;
      }
      if (styleSize > 0) {
        safe.append(rest.substr(0, styleSize));
        pos += styleSize;
        continue;
      }
      if (cutOff) return pos;
    }
    base::DecodedRune r = base::decodeRune(text, pos);
    // A stray byte stands for itself on an 8-bit terminal, where 0x80-0x9F are C1 controls.
    const bool invalid = r.rune == base::kRuneError && r.size == 1;
    if (stream && invalid && incompleteRune(text.substr(pos))) return pos;
    const bool control = (r.rune < 0x20 && r.rune != '\t' && r.rune != '\n') || (r.rune >= 0x7f && r.rune <= 0x9f);
    if (invalid || control) {
      safe.append(replacement);
    } else {
      safe.append(text.substr(pos, r.size));
    }
    pos += r.size;
  }
  return text.size();
}

}  // namespace

std::string terminalSafeText(std::string_view text, std::string_view replacement) {
  std::string safe;
  appendTerminalSafe(safe, text, replacement, false);
  return safe;
}

terminalSafeWriter::terminalSafeWriter(base::Writer& under, std::function<bool()> isTerminal,
                                       std::function<bool()> unicode)
    : under_(under), isTerminal_(std::move(isTerminal)), unicode_(std::move(unicode)) {}

base::Error terminalSafeWriter::write(std::string_view data) {
  std::string joined;
  if (!pending_.empty()) {
    joined = std::exchange(pending_, std::string());
    joined.append(data);
    data = joined;
  }
  if (!isTerminal_ || !isTerminal_()) return under_.write(data);
  std::string safe;
  const std::size_t end = appendTerminalSafe(safe, data, unicode_ && unicode_() ? "\uFFFD" : "?", true);
  pending_.assign(data.substr(end));
  if (safe.empty()) return base::Error();
  return under_.write(safe);
}

base::Error terminalSafeWriter::flush() {
  if (pending_.empty()) return base::Error();
  std::string held = std::exchange(pending_, std::string());
  if (isTerminal_ && isTerminal_()) held = terminalSafeText(held, unicode_ && unicode_() ? "\uFFFD" : "?");
  return under_.write(held);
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
  return terminalUI{a.out, terminalColorEnabled(&a, false), localeSupportsUTF8(&a), a.outIsTTY && a.outIsTTY()};
}

terminalUI newErrorUI(const app& a) {
  return terminalUI{a.errOut, terminalColorEnabled(&a, true), localeSupportsUTF8(&a), a.errIsTTY && a.errIsTTY()};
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
  const std::string shown = ui.serverText(url);  // a server may have chosen it
  if (ui.color) {
    ui.printSuccess("Opened in browser", {{"URL", ui.paint(styleCyan, shown)}});
    return;
  }
  (void)a.out->write(base::format("Opened in browser: %s\n", shown));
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

base::Result<std::string> readBodyFile(app& a, const std::string& path, std::size_t maxBytes) {
  // One byte past the bound tells a body that is too large from one that
  // fits exactly; an endless source (/dev/zero) is never read further.
  const bool fromStdin = path == "-";
  // /dev/stdin of a standard input that was closed reads /dev/null: an
  // empty body in place of the one meant. ("-" fails in the reader.)
  if (!fromStdin && base::namesClosedStandardInput(path)) return base::errStandardInputClosed();
  auto body = fromStdin ? base::readAtMost(*a.in, maxBytes + 1) : base::readFileAtMost(path, maxBytes);
  if (!body.ok() || body->size() <= maxBytes) return body;
  const std::string limit = maxBytes % (std::size_t{1} << 20) == 0 ? base::format("%d MiB", maxBytes >> 20)
                                                                   : base::format("%d bytes", maxBytes);
  return base::errorf("request body from %s exceeds the limit of %s", fromStdin ? "standard input" : path, limit);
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

}  // namespace corvi::core
