/*
 * Turns template source into a flat list of items with a state machine: each state function
 * consumes input, may append items, and names the state that runs next. Text and actions
 * alternate, and inside an action the next character picks the function that reads the item. Those
 * functions share one window on the input, from start_ to pos_, which emit() copies out and
 * closes. Blanks inside an action become items of their own, since the parser needs them to tell
 * ".A.B" (one operand) from ".A .B" (two). The first failure appends an Error item and ends the
 * run.
 */
#include "footerpresentation/template_lex.h"

#include "base/text.h"

namespace corvi::footerpresentation::lex {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr std::size_t kTrimMarkerLen = 2;  // marker plus the blank beside it
// Lies above the last Unicode code point, 0x10FFFF, so no character of the input can be mistaken
// for it.
constexpr char32_t kEOF = 0xFFFFFFFF;

bool isSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

bool isAlphaNumeric(char32_t r) {
  return r == '_' || base::isLetter(r) || base::isDigit(r);
}

// The blank after the minus is required: "{{- 3}}" trims the text before it, while "{{-3}}" is the
// number -3.
bool hasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && isSpace(static_cast<unsigned char>(s[1]));
}
bool hasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && isSpace(static_cast<unsigned char>(s[0])) && s[1] == '-';
}

std::size_t rightTrimLength(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && isSpace(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.size() - n;
}
std::size_t leftTrimLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isSpace(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

enum class State { Text, LeftDelim, Comment, RightDelim, InsideAction, Space, Done };

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  std::vector<Item> run() {
    State state = State::Text;
    while (state != State::Done) {
      switch (state) {
        case State::Text: state = lexText(); break;
        case State::LeftDelim: state = lexLeftDelim(); break;
        case State::Comment: state = lexComment(); break;
        case State::RightDelim: state = lexRightDelim(); break;
        case State::InsideAction: state = lexInsideAction(); break;
        case State::Space: state = lexSpace(); break;
        case State::Done: break;
      }
    }
    // Moves the items out, so a Lexer can run only once.
    return std::move(items_);
  }

 private:
  std::string_view rest() const { return input_.substr(pos_); }

  char32_t next() {
    if (pos_ >= input_.size()) {
      width_ = 0;
      return kEOF;
    }
    auto [r, width] = base::decodeRune(input_, pos_);
    width_ = width;
    pos_ += width_;
    return r;
  }
  // Undoes a single next(): width_ remembers just the last character read, and peek() overwrites
  // it too. At the end of input width_ is 0, so backing up there moves nothing.
  void backup() { pos_ -= width_; }
  char32_t peek() {
    char32_t r = next();
    backup();
    return r;
  }
  bool accept(std::string_view valid) {
    char32_t r = next();
    if (r != kEOF && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) {
      return true;
    }
    backup();
    return false;
  }
  void acceptRun(std::string_view valid) {
    while (accept(valid)) {
    }
  }
  void ignore() { start_ = pos_; }
  // Returns InsideAction because its callers all read items within an action. Text and delimiters
  // are appended by hand, as they lead to other states.
  State emit(ItemType t) {
    items_.push_back({t, std::string(input_.substr(start_, pos_ - start_))});
    start_ = pos_;
    return State::InsideAction;
  }
  // Items lexed before the failure stay in the list, so the parser works through them first and
  // may fail on one of them before it reaches this message.
  State errorf(std::string message) {
    items_.push_back({ItemType::Error, std::move(message)});
    return State::Done;
  }

  // Whether a right delimiter (possibly trim-marked) starts here.
  bool atRightDelim(bool& trimSpaces) {
    std::string_view r = rest();
    if (hasRightTrimMarker(r) && r.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
      trimSpaces = true;
      return true;
    }
    trimSpaces = false;
    return r.starts_with(kRightDelim);
  }

  // With "a  {{- b}}", pos_ first stops at "{{" and trim is 2. It steps back by 2 to cut the text
  // to "a", then forward again so that the blanks are skipped and not lexed twice. Text that trims
  // to nothing gives no item.
  State lexText() {
    std::size_t x = rest().find(kLeftDelim);
    if (x != std::string_view::npos) {
      if (x > 0) {
        pos_ += x;
        std::size_t trim = 0;
        if (hasLeftTrimMarker(input_.substr(pos_ + kLeftDelim.size()))) {
          trim = rightTrimLength(input_.substr(start_, pos_ - start_));
        }
        pos_ -= trim;
        std::string text(input_.substr(start_, pos_ - start_));
        pos_ += trim;
        ignore();
        if (!text.empty()) items_.push_back({ItemType::Text, std::move(text)});
      }
      return State::LeftDelim;
    }
    pos_ = input_.size();
    if (pos_ > start_) {
      items_.push_back({ItemType::Text, std::string(input_.substr(start_))});
      start_ = pos_;
    }
    items_.push_back({ItemType::EOF_, ""});
    return State::Done;
  }

  State lexLeftDelim() {
    pos_ += kLeftDelim.size();
    bool trim = hasLeftTrimMarker(rest());
    std::size_t afterMarker = trim ? kTrimMarkerLen : 0;
    if (input_.substr(pos_ + afterMarker).starts_with(kLeftComment)) {
      pos_ += afterMarker;
      ignore();
      return State::Comment;
    }
    items_.push_back({ItemType::LeftDelim, std::string(kLeftDelim)});
    pos_ += afterMarker;
    ignore();
    parenDepth_ = 0;
    return State::InsideAction;
  }

  State lexComment() {
    pos_ += kLeftComment.size();
    std::size_t x = rest().find(kRightComment);
    if (x == std::string_view::npos) return errorf("unclosed comment");
    pos_ += x + kRightComment.size();
    bool trim = false;
    if (!atRightDelim(trim)) return errorf("comment ends before closing delimiter");
    // Comments are dropped, as the parser does without its comment mode.
    if (trim) pos_ += kTrimMarkerLen;
    pos_ += kRightDelim.size();
    if (trim) pos_ += leftTrimLength(rest());
    ignore();
    return State::Text;
  }

  // Runs only once atRightDelim has matched at pos_. For " -}}" it skips the blank and the minus,
  // then the delimiter, then the blanks of the text that follows, so "{{.A -}}  b" continues with
  // the text "b".
  State lexRightDelim() {
    bool trim = false;
    atRightDelim(trim);
    if (trim) {
      pos_ += kTrimMarkerLen;
      ignore();
    }
    pos_ += kRightDelim.size();
    items_.push_back({ItemType::RightDelim, std::string(kRightDelim)});
    if (trim) pos_ += leftTrimLength(rest());
    ignore();
    return State::Text;
  }

  State lexInsideAction() {
    bool trim = false;
    // Has to come before the blank and sign cases below, or the blank and minus of " -}}" would be
    // read as a space and the start of a number.
    if (atRightDelim(trim)) {
      if (parenDepth_ == 0) return State::RightDelim;
      return errorf("unclosed left paren");
    }
    char32_t r = next();
    if (r == kEOF) return errorf("unclosed action");
    if (isSpace(r)) {
      backup();  // the blank may belong to " -}}"
      return State::Space;
    }
    switch (r) {
      case '=':
        return emit(ItemType::Assign);
      case ':':
        if (next() != '=') return errorf("expected :=");
        return emit(ItemType::Declare);
      case '|':
        return emit(ItemType::Pipe);
      case '"':
        return lexQuote();
      case '`':
        return lexRawQuote();
      case '$':
        return lexVariable();
      case '\'':
        return lexChar();
      case '(':
        ++parenDepth_;
        return emit(ItemType::LeftParen);
      case ')':
        --parenDepth_;
        if (parenDepth_ < 0) return errorf("unexpected right paren");
        return emit(ItemType::RightParen);
      default:
        break;
    }
    if (r == '.') {
      if (pos_ < input_.size()) {
        char c = input_[pos_];
        // A digit after the dot makes it a number, as in ".5"; otherwise it is a field or the bare
        // dot.
        if (c < '0' || c > '9') return lexFieldOrVariable(ItemType::Field);
      }
      backup();
      return lexNumber();
    }
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      backup();
      return lexNumber();
    }
    if (isAlphaNumeric(r)) {
      backup();
      return lexIdentifier();
    }
    if (r < 0x80 && r >= 0x20 && r != 0x7F) return emit(ItemType::Char);
    return errorf("unrecognized character in action");
  }

  // Entered with at least one blank ahead, so pos_ - 1 below is the last blank of the run. In
  // "{{.A   -}}" that last blank belongs to the trim marker: the first two become a Space item and
  // the third is left for the delimiter. With a single blank there is nothing to emit.
  State lexSpace() {
    int numSpaces = 0;
    while (isSpace(peek())) {
      next();
      ++numSpaces;
    }
    // A trim-marked closing delimiter has a minus after a blank.
    std::string_view r = input_.substr(pos_ - 1);
    if (hasRightTrimMarker(r) && r.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
      pos_ -= 1;  // before the blank
      if (numSpaces == 1) return State::RightDelim;
    }
    return emit(ItemType::Space);
  }

  // What may directly follow a word, field or variable without consuming it. A colon is in the set
  // and "=" is not, so "$x:=1" lexes while "$x=1" is a bad character and needs a blank before the
  // "=".
  bool atTerminator() {
    char32_t r = peek();
    if (isSpace(r)) return true;
    switch (r) {
      case kEOF:
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        return rest().starts_with(kRightDelim);
    }
  }

  State lexIdentifier() {
    for (;;) {
      char32_t r = next();
      if (isAlphaNumeric(r)) continue;
      backup();
      std::string_view word = input_.substr(start_, pos_ - start_);
      if (!atTerminator()) return errorf("bad character");
      static const struct {
        std::string_view word;
        ItemType type;
      } kKeywords[] = {
          {"block", ItemType::Block},       {"break", ItemType::Break},
          {"continue", ItemType::Continue}, {"define", ItemType::Define},
          {"else", ItemType::Else},         {"end", ItemType::End},
          {"if", ItemType::If},             {"range", ItemType::Range},
          {"nil", ItemType::Nil},           {"template", ItemType::Template},
          {"with", ItemType::With},
      };
      for (const auto& k : kKeywords) {
        if (word == k.word) return emit(k.type);
      }
      if (word == "true" || word == "false") return emit(ItemType::Bool);
      return emit(ItemType::Identifier);
    }
  }

  State lexVariable() {
    if (atTerminator()) return emit(ItemType::Variable);  // "$"
    return lexFieldOrVariable(ItemType::Variable);
  }

  // Called with the "." or "$" already read. It stops at the next dot, so ".A.B" gives two Field
  // items that the parser joins again; a dot with no name after it becomes Dot.
  State lexFieldOrVariable(ItemType type) {
    if (atTerminator()) {
      return emit(type == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
    }
    for (;;) {
      char32_t r = next();
      if (!isAlphaNumeric(r)) {
        backup();
        break;
      }
    }
    if (!atTerminator()) return errorf("bad character");
    return emit(type);
  }

  // Returns InsideAction to say that the closing quote was consumed; the caller then emits the
  // item. A backslash skips the character after it, so an escaped quote does not end the literal.
  // Whether the escape is a valid one is left to the parser.
  State lexQuoted(char32_t quote, const char* unterminated) {
    for (;;) {
      char32_t r = next();
      if (r == '\\') {
        r = next();
        if (r != kEOF && r != '\n') continue;
        return errorf(unterminated);
      }
      if (r == kEOF || r == '\n') return errorf(unterminated);
      if (r == quote) return State::InsideAction;
    }
  }

  State lexChar() {
    State s = lexQuoted('\'', "unterminated character constant");
    return s == State::Done ? s : emit(ItemType::CharConstant);
  }

  State lexQuote() {
    State s = lexQuoted('"', "unterminated quoted string");
    return s == State::Done ? s : emit(ItemType::String);
  }

  State lexRawQuote() {
    for (;;) {
      char32_t r = next();
      if (r == kEOF) return errorf("unterminated raw quoted string");
      if (r == '`') return emit(ItemType::RawString);
    }
  }

  bool scanNumber() {
    pos_ += numberLength(rest());
    if (isAlphaNumeric(peek())) {
      next();
      return false;
    }
    return true;
  }

  // In "1+2i" the first scan takes "1", and the sign right behind it calls for a second scan,
  // which takes "+2i". "1+2" is refused because the second part must be imaginary.
  State lexNumber() {
    if (!scanNumber()) return errorf("bad number syntax");
    char32_t sign = peek();
    if (sign == '+' || sign == '-') {
      // Complex: 1+2i, no blanks, ending in 'i'.
      if (!scanNumber() || input_[pos_ - 1] != 'i') return errorf("bad number syntax");
      return emit(ItemType::Complex);
    }
    return emit(ItemType::Number);
  }

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  std::size_t width_ = 0;
  int parenDepth_ = 0;
  std::vector<Item> items_;
};

}  // namespace

std::vector<Item> lexAll(std::string_view input) { return Lexer(input).run(); }

// Only measures and does not validate: "1e" counts as 2 characters although its exponent has no
// digits. The parser's conversion decides whether the text is a number.
std::size_t numberLength(std::string_view s) {
  std::size_t i = 0;
  auto accept = [&](std::string_view set) {
    if (i < s.size() && set.find(s[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  accept("+-");
  std::string_view digits = "0123456789_";
  if (accept("0")) {
    if (accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (accept("oO")) {
      digits = "01234567_";
    } else if (accept("bB")) {
      digits = "01_";
    }
  }
  while (accept(digits)) {
  }
  if (accept(".")) {
    while (accept(digits)) {
    }
  }
  // The size of the digit set stands for the base: 11 is decimal (ten digits and "_"), 23 is
  // hexadecimal. In hexadecimal "e" is a digit, so the exponent there is written with "p", as in
  // "0x1p-4". Changing a digit set means changing these sizes too.
  if (digits.size() == 11 && accept("eE")) {
    accept("+-");
    while (accept("0123456789_")) {
    }
  }
  if (digits.size() == 23 && accept("pP")) {
    accept("+-");
    while (accept("0123456789_")) {
    }
  }
  accept("i");
  return i;
}

}  // namespace corvi::footerpresentation::lex
