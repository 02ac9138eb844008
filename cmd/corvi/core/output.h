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

// Our own terminal styles. A style is a value of its own, never bytes
// inside a string, so that no text from a server can pass for one.
enum class textStyle : unsigned char { bold, dim, red, green, yellow, cyan, reset };
inline constexpr textStyle styleBold = textStyle::bold;
inline constexpr textStyle styleDim = textStyle::dim;
inline constexpr textStyle styleRed = textStyle::red;
inline constexpr textStyle styleGreen = textStyle::green;
inline constexpr textStyle styleYellow = textStyle::yellow;
inline constexpr textStyle styleCyan = textStyle::cyan;
inline constexpr textStyle styleReset = textStyle::reset;

// The ANSI sequence of a style.
std::string_view styleSequence(textStyle style);

// Printed text with its styles kept apart from its characters. writeStyled
// sends the styles through the writer's style call and the characters
// through its write, which on a terminal replaces every escape they hold.
// There is no way back to a plain string that keeps the styles.
class styledText {
 public:
  struct piece {
    bool isStyle = false;
    textStyle style = textStyle::reset;
    std::string text;  // when not a style
  };

  styledText() = default;
  styledText(std::string_view text) { append(text); }
  styledText(const std::string& text) : styledText(std::string_view(text)) {}
  styledText(const char* text) : styledText(std::string_view(text)) {}

  styledText& append(std::string_view text);
  styledText& append(textStyle style);
  styledText& operator+=(const styledText& more);
  friend styledText operator+(styledText left, const styledText& right) {
    left += right;
    return left;
  }

  bool empty() const { return pieces_.empty(); }
  // Holds no style and no character but white space.
  bool blank() const;
  // Without the white space at either end (base::trimSpace; a style ends it).
  styledText trimmed() const;
  const std::vector<piece>& pieces() const { return pieces_; }

 private:
  std::vector<piece> pieces_;  // adjacent characters kept in one piece
};

base::Error writeStyled(base::Writer& w, const styledText& text);

inline constexpr std::size_t labelWidth = 14;

// One labelled value of a section; a blank value is not printed.
struct outputField {
  std::string label;
  styledText value;
};

// The output writer of a command with its colour and Unicode switches.
struct terminalUI {
  base::Writer* out = nullptr;
  bool color = false;
  bool unicode = false;
  bool terminal = false;  // the writer is a terminal (colour may still be off)

  // `text` between `style` and a reset when colour is on.
  styledText paint(textStyle style, const styledText& text) const;
  styledText successIcon() const;
  styledText warningIcon() const;
  base::Error write(const styledText& text) const { return writeStyled(*out, text); }
  void printSection(const styledText& title, const std::vector<outputField>& fields) const;
  void printSuccess(const styledText& title, const std::vector<outputField>& fields) const;

 private:
  void printFields(const std::vector<outputField>& fields) const;
};

// Whether the terminal takes UTF-8: any of LC_ALL, LC_CTYPE and LANG names
// it, so LC_ALL=C with LANG=C.UTF-8 still does.
bool localeIsUTF8(const std::function<std::string(std::string_view name)>& env);

// Control characters (C0 but tab and line feed, DEL, C1), the bidi controls
// that reorder what a reader sees (U+202A-U+202E, U+2066-U+2069) and bytes
// that are no UTF-8, replaced, so that text cannot move the cursor, rewrite
// the screen or disguise itself. Under a UTF-8 locale (`utf8`) the
// replacement is U+FFFD; under any other every character past ASCII is
// replaced by "?" as well, as an 8-bit terminal takes some of their bytes
// (0x80-0x9F) for controls.
std::string terminalSafeText(std::string_view text, bool utf8);

// The stream printers write to. When its end is a terminal (asked at each
// write), what is written is made safe as terminalSafeText does, escapes
// included, so that no server text a printer passes on can move the cursor,
// retitle the window, write the clipboard or pass for a style; our own
// styles come through writeStyle alone and are dropped where the end is no
// terminal. Otherwise every byte passes unchanged. On a terminal, a
// transfer meter's line is erased first (base::eraseDrawnLine). A character split across
// writes comes out as if written whole: an incomplete one at the end of a
// write waits for the next. A write allocates nothing: what it makes safe
// passes through a buffer of the writer's own, in pieces, so a streamed
// answer's writer thread never meets an allocation failure on its way.
class terminalSafeWriter final : public base::Writer {
 public:
  // `utf8`: whether the locale is UTF-8 (terminalSafeText).
  terminalSafeWriter(base::Writer& under, std::function<bool()> isTerminal, std::function<bool()> utf8);
  terminalSafeWriter(const terminalSafeWriter&) = delete;
  terminalSafeWriter& operator=(const terminalSafeWriter&) = delete;
  base::Error write(std::string_view data) override;
  base::Error writeStyle(std::string_view sequence) override;
  int fd() const override { return under_.fd(); }
  // Writes out what waits for the rest of its character, replaced: the rest
  // never came.
  base::Error flush();

 private:
  bool onTerminal() const { return isTerminal_ && isTerminal_(); }
  // Adds a character's safe form to the buffer, written out when full;
  // false once the writer below failed (err_).
  bool take(std::string_view shown);
  base::Error emit();

  base::Writer& under_;
  std::function<bool()> isTerminal_;
  std::function<bool()> utf8_;
  std::size_t held_ = 0;
  char pending_[4] = {};  // the start of a character the last write cut off (3 bytes at most)
  std::size_t used_ = 0;
  base::Error err_;
  char buffer_[8192];
};

std::string padLabel(std::string_view label);
styledText doctorStatusLabel(const terminalUI& ui, std::string_view status);

base::Error validateExpectedTenant(std::string_view expected, std::string_view actual);
// Bounds of a request body that readBodyFile (app.h) reads: a JSON or text
// body, and a binary one (a backup archive, an image), which may be as large
// as any answer the client holds in memory (defaultMaxBodyBytes).
inline constexpr std::size_t maxTextBodyBytes = std::size_t{64} << 20;
inline constexpr std::size_t maxBinaryBodyBytes = std::size_t{256} << 20;

void printIfSet(base::Writer& w, std::string_view label, std::string_view value);


std::string firstNonEmpty(std::initializer_list<std::string_view> values);
template <class... S>
std::string firstNonEmpty(const S&... values) {
  return firstNonEmpty({std::string_view(values)...});
}

}  // namespace corvi::core
