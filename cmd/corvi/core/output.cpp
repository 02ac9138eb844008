#include "cmd/corvi/core/output.h"

#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/stdstreams.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"

namespace corvi::core {

std::string_view styleSequence(textStyle style) {
  switch (style) {
    case textStyle::bold: return "\x1b[1m";
    case textStyle::dim: return "\x1b[2m";
    case textStyle::red: return "\x1b[31m";
    case textStyle::green: return "\x1b[32m";
    case textStyle::yellow: return "\x1b[33m";
    case textStyle::cyan: return "\x1b[36m";
    case textStyle::reset: break;
  }
  return "\x1b[0m";
}

styledText& styledText::append(std::string_view text) {
  if (text.empty()) return *this;
  if (!pieces_.empty() && !pieces_.back().isStyle) {
    pieces_.back().text.append(text);
  } else {
    pieces_.push_back({.text = std::string(text)});
  }
  return *this;
}

styledText& styledText::append(textStyle style) {
  pieces_.push_back({.isStyle = true, .style = style, .text = {}});
  return *this;
}

styledText& styledText::operator+=(const styledText& more) {
  for (const auto& p : more.pieces_) {
    if (p.isStyle) {
      append(p.style);
    } else {
      append(p.text);
    }
  }
  return *this;
}

bool styledText::blank() const {
  for (const auto& p : pieces_) {
    if (p.isStyle || !base::trimSpace(p.text).empty()) return false;
  }
  return true;
}

styledText styledText::trimmed() const {
  styledText trimmed = *this;
  auto& pieces = trimmed.pieces_;
  // The trimmed text starts and ends with no space, so its first and last
  // occurrences mark where the spaces at the ends stop.
  if (!pieces.empty() && !pieces.front().isStyle) {
    std::string& front = pieces.front().text;
    const std::string kept = base::trimSpace(front);
    front.erase(0, kept.empty() ? front.size() : front.find(kept));
  }
  if (!pieces.empty() && !pieces.back().isStyle) {
    std::string& back = pieces.back().text;
    const std::string kept = base::trimSpace(back);
    back.resize(kept.empty() ? 0 : back.rfind(kept) + kept.size());
  }
  std::erase_if(pieces, [](const piece& p) { return !p.isStyle && p.text.empty(); });
  return trimmed;
}

base::Error writeStyled(base::Writer& w, const styledText& text) {
  for (const auto& p : text.pieces()) {
    if (auto err = p.isStyle ? w.writeStyle(styleSequence(p.style)) : w.write(p.text)) return err;
  }
  return base::Error();
}

styledText terminalUI::paint(textStyle style, const styledText& text) const {
  if (!color || text.empty()) return text;
  styledText painted;
  painted.append(style);
  painted += text;
  painted.append(styleReset);
  return painted;
}

styledText terminalUI::successIcon() const { return paint(styleGreen, unicode ? "✓" : "OK"); }

styledText terminalUI::warningIcon() const { return paint(styleYellow, unicode ? "!" : "WARN"); }

void terminalUI::printFields(const std::vector<outputField>& fields) const {
  for (const auto& field : fields) {
    if (field.value.blank()) continue;
    (void)write("  " + paint(styleDim, padLabel(field.label)) + " " + field.value + "\n");
  }
}

void terminalUI::printSection(const styledText& title, const std::vector<outputField>& fields) const {
  (void)write(paint(styleBold, title) + "\n");
  printFields(fields);
}

void terminalUI::printSuccess(const styledText& title, const std::vector<outputField>& fields) const {
  (void)write(successIcon() + " " + paint(styleBold, title) + "\n");
  printFields(fields);
}

namespace {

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

// Characters a terminal acts on instead of showing: controls, and the bidi
// embeddings, overrides and isolates, which reorder the text around them.
bool actsOnTerminal(char32_t rune) {
  if (rune < 0x20) return rune != '\t' && rune != '\n';
  if (rune >= 0x7f && rune <= 0x9f) return true;
  return (rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069);
}

// Appends `text` made safe to `safe`. For a stream (`stream`), a character
// that the end of `text` cuts off is left out: the returned offset,
// text.size() when nothing was.
std::size_t appendTerminalSafe(std::string& safe, std::string_view text, std::string_view replacement, bool stream) {
  safe.reserve(safe.size() + text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    base::DecodedRune r = base::decodeRune(text, pos);
    // A stray byte stands for itself on an 8-bit terminal, where 0x80-0x9F are C1 controls.
    const bool invalid = r.rune == base::kRuneError && r.size == 1;
    if (stream && invalid && incompleteRune(text.substr(pos))) return pos;
    if (invalid || actsOnTerminal(r.rune)) {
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
  if (!onTerminal()) return under_.write(data);
  std::string safe;
  const std::size_t end = appendTerminalSafe(safe, data, unicode_ && unicode_() ? "\uFFFD" : "?", true);
  pending_.assign(data.substr(end));
  if (safe.empty()) return base::Error();
  return under_.write(safe);
}

base::Error terminalSafeWriter::writeStyle(std::string_view sequence) {
  if (!onTerminal()) return base::Error();
  // A character that a style interrupts is never completed.
  if (auto err = flush()) return err;
  return under_.write(sequence);
}

base::Error terminalSafeWriter::flush() {
  if (pending_.empty()) return base::Error();
  std::string held = std::exchange(pending_, std::string());
  if (onTerminal()) held = terminalSafeText(held, unicode_ && unicode_() ? "\uFFFD" : "?");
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

styledText doctorStatusLabel(const terminalUI& ui, std::string_view status) {
  if (status == "ok") return ui.paint(styleGreen, ui.unicode ? "✓" : "OK");
  if (status == "warn") return ui.paint(styleYellow, ui.unicode ? "!" : "WARN");
  if (status == "fail") return ui.paint(styleRed, "x");
  if (status == "acknowledged") return ui.paint(styleYellow, "~");
  return status;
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
