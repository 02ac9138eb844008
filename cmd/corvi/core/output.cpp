#include "cmd/corvi/core/output.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/tempfiles.h"
#include "base/text.h"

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

// Walks `text` a character at a time, handing `out` what a terminal may be
// shown of each: the character itself, or the replacement. It stops before
// the first character that starts at `limit` or later, where `out` returns
// false, and, for a stream (`stream`), before a character that the end of
// `text` cuts off. Returns where it stopped.
template <class Out>
std::size_t walkTerminalSafe(std::string_view text, std::size_t limit, bool utf8, bool stream, Out&& out) {
  const std::string_view replacement = utf8 ? "\uFFFD" : "?";
  std::size_t pos = 0;
  while (pos < limit && pos < text.size()) {
    const base::DecodedRune r = base::decodeRune(text, pos);
    // A stray byte stands for itself on an 8-bit terminal, where 0x80-0x9F are C1 controls.
    const bool invalid = r.rune == base::kRuneError && r.size == 1;
    if (stream && invalid && incompleteRune(text.substr(pos))) return pos;
    const bool shown = !invalid && !actsOnTerminal(r.rune) && (utf8 || r.rune < 0x80);
    if (!out(shown ? text.substr(pos, r.size) : replacement)) return pos;
    pos += r.size;
  }
  return pos;
}

}  // namespace

bool localeIsUTF8(const std::function<std::string(std::string_view name)>& env) {
  if (!env) return false;
  // Every one of the three counts: LC_ALL=C with a UTF-8 LANG is UTF-8.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const std::string upper = base::toUpper(base::trimSpace(env(name)));
    if (base::contains(upper, "UTF-8") || base::contains(upper, "UTF8")) return true;
  }
  return false;
}

std::string terminalSafeText(std::string_view text, bool utf8) {
  std::string safe;
  safe.reserve(text.size());
  walkTerminalSafe(text, text.size(), utf8, false, [&safe](std::string_view shown) {
    safe.append(shown);
    return true;
  });
  return safe;
}

terminalSafeWriter::terminalSafeWriter(base::Writer& under, std::function<bool()> isTerminal,
                                       std::function<bool()> utf8)
    : under_(under), isTerminal_(std::move(isTerminal)), utf8_(std::move(utf8)) {}

bool terminalSafeWriter::take(std::string_view shown) {
  if (used_ + shown.size() > sizeof buffer_ && emit()) return false;
  std::memcpy(buffer_ + used_, shown.data(), shown.size());
  used_ += shown.size();
  return true;
}

base::Error terminalSafeWriter::emit() {
  if (used_ == 0) return base::Error();
  const std::size_t n = std::exchange(used_, 0);
  err_ = under_.write(std::string_view(buffer_, n));
  return err_;
}

base::Error terminalSafeWriter::write(std::string_view data) {
  if (!onTerminal()) {
    // Held only while the end was a terminal; it passes as it came.
    if (held_ > 0) {
      if (auto err = under_.write(std::string_view(pending_, std::exchange(held_, 0)))) return err;
    }
    return under_.write(data);
  }
  // A transfer meter's line goes before anything else reaches the terminal.
  base::eraseDrawnLine();
  const bool utf8 = utf8_ && utf8_();
  err_ = base::Error();
  auto keep = [this](std::string_view shown) { return take(shown); };
  if (held_ > 0) {
    // The held start of a character, completed from this write: at most
    // three more bytes decide it.
    char joined[8];
    std::memcpy(joined, pending_, held_);
    const std::size_t added = std::min<std::size_t>(data.size(), 3);
    // An empty write may come with no data at all; memcpy takes no null pointer.
    if (added > 0) std::memcpy(joined + held_, data.data(), added);
    const std::string_view head(joined, held_ + added);
    const std::size_t at = walkTerminalSafe(head, held_, utf8, true, keep);
    if (err_) return err_;
    if (at < held_) {  // still cut off: this write was shorter than its rest
      held_ = head.size() - at;
      std::memmove(pending_, joined + at, held_);
      return emit();
    }
    data.remove_prefix(at - held_);
    held_ = 0;
  }
  const std::size_t end = walkTerminalSafe(data, data.size(), utf8, true, keep);
  if (err_) return err_;
  held_ = data.size() - end;
  if (held_ > 0) std::memcpy(pending_, data.data() + end, held_);
  return emit();
}

base::Error terminalSafeWriter::writeStyle(std::string_view sequence) {
  if (!onTerminal()) return base::Error();
  base::eraseDrawnLine();
  // A character that a style interrupts is never completed.
  if (auto err = flush()) return err;
  return under_.write(sequence);
}

base::Error terminalSafeWriter::flush() {
  if (held_ == 0) return base::Error();
  const std::string_view held(pending_, std::exchange(held_, 0));
  if (!onTerminal()) return under_.write(held);
  err_ = base::Error();
  walkTerminalSafe(held, held.size(), utf8_ && utf8_(), false,
                   [this](std::string_view shown) { return take(shown); });
  if (err_) return err_;
  return emit();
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
