/*
 * Turns a parsed template tree into HTML in two passes. The static pass carries an HTML context
 * through literal text, actions and branches, records the context found before text and output
 * nodes, and fails when branches join in incompatible contexts or the template ends outside plain
 * text. The execution pass then evaluates pipelines and escapes their results for the contexts
 * recorded under the same node addresses. Both passes feed literal text through contextAfterText,
 * which is what keeps them in agreement about where a value lands. Failures travel as ExecFailure
 * exceptions and become base::Error at the two public functions.
 */
#include "footerpresentation/template_exec.h"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "base/text.h"

namespace corvi::footerpresentation {
namespace {

// ---- HTML contexts, after Go's html/template ----

// Dead is the context after {{break}} or {{continue}}: nothing follows
// there, so it joins with anything.
enum class State { Text, Tag, AttrName, AfterName, BeforeValue, HTMLCmt, RCDATA, Attr, URL, JS, CSS, Srcset, Dead };
// What ends the attribute value being read. None means no value is open, and contextAfterText then
// scans text or tags instead of looking for a closing character.
enum class Delim { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
// Unknown: branches joined here disagree on whether a query has begun.
enum class UrlPart { None, PreQuery, QueryOrFrag, Unknown };
// The elements whose bodies are not ordinary markup. Other names map to None, so "<div" and "<h1"
// leave no trace here.
enum class Element { None, Script, Style, Textarea, Title };
// Set from the attribute name and kept until the value opens, when attrStartState turns it into a
// state.
enum class AttrKind { None, Script, Style, URL, Srcset };

// A position in the HTML, as a plain value. The default is text outside any tag, so code that
// leaves a tag, comment or value starts from a fresh Context and drops the fields that no longer
// apply.
struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  Element element = Element::None;
  AttrKind attr = AttrKind::None;

  // Memberwise, and tryJoin relies on that: two branches agree only if all five fields match.
  bool operator==(const Context&) const = default;
};

// The context in html/template's notation, for error texts.
std::string describe(const Context& c) {
  // These tables are indexed by the enumerators' numeric values, so their order must follow the
  // enums and a new enumerator needs an entry at the same position.
  static constexpr std::string_view states[] = {
      "stateText", "stateTag", "stateAttrName", "stateAfterName", "stateBeforeValue", "stateHTMLCmt",
      "stateRCDATA", "stateAttr", "stateURL", "stateJS", "stateCSS", "stateSrcset", "stateDead"};
  static constexpr std::string_view delims[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                                "delimSpaceOrTagEnd"};
  static constexpr std::string_view urlParts[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                                                  "urlPartUnknown"};
  static constexpr std::string_view elements[] = {"elementNone", "elementScript", "elementStyle",
                                                  "elementTextarea", "elementTitle"};
  static constexpr std::string_view attrs[] = {"attrNone", "attrScript", "attrStyle", "attrURL", "attrSrcset"};
  // A default Context reads "{stateText delimNone urlPartNone attrNone elementNone}".
  std::string out = "{";
  out += states[static_cast<int>(c.state)];
  out += " ";
  out += delims[static_cast<int>(c.delim)];
  out += " ";
  out += urlParts[static_cast<int>(c.urlPart)];
  out += " ";
  out += attrs[static_cast<int>(c.attr)];
  out += " ";
  out += elements[static_cast<int>(c.element)];
  return out + "}";
}

// Replaces a value that cannot be written as an attribute name, as the start of a URL, or as an
// empty unquoted value.
constexpr std::string_view kFailsafe = "ZgotmplZ";

// Carries an error up through the recursive walks, which would otherwise have to pass a result
// back at each level.
struct ExecFailure {
  base::Error err;
};
// Does not return, so functions with a result type can end in a call to it.
[[noreturn]] void fail(std::string message) {
  throw ExecFailure{base::newError("template: footer: " + message)};
}

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Returns s.size() when nothing but blanks is left; the tag transitions take that as "keep the
// state and wait for more text".
std::size_t eatWhiteSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isHTMLSpace(s[i])) ++i;
  return i;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Ignores case but needs the whole name: "SCRIPT" gives Script, "scripts" gives None.
Element elementNamed(std::string_view name) {
  std::string lower = base::toLower(name);
  if (lower == "script") return Element::Script;
  if (lower == "style") return Element::Style;
  if (lower == "textarea") return Element::Textarea;
  if (lower == "title") return Element::Title;
  return Element::None;
}

std::string_view elementName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    default: return "";
  }
}

// The state just after the ">" of a start tag. Textarea and title bodies hold text but no tags,
// hence RCDATA.
State contentState(Element e) {
  switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea:
    case Element::Title: return State::RCDATA;
    default: return State::Text;
  }
}

// The kind of content an attribute holds (html/template's attrType).
AttrKind attrKind(std::string name) {
  // Expects a name already in lower case. One prefix is dropped before the lookup, so "data-src"
  // is judged as "src" and "xlink:href" as "href", while "xmlns:a" is a URL whatever follows the
  // colon.
  if (name.starts_with("data-")) {
    name = name.substr(5);
  } else if (auto colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrKind::URL;
    name = name.substr(colon + 1);
  }
  static const std::map<std::string, AttrKind, std::less<>> known{
      {"action", AttrKind::URL},   {"archive", AttrKind::URL},  {"background", AttrKind::URL},
      {"cite", AttrKind::URL},     {"classid", AttrKind::URL},  {"codebase", AttrKind::URL},
      {"data", AttrKind::URL},     {"formaction", AttrKind::URL}, {"href", AttrKind::URL},
      {"icon", AttrKind::URL},     {"longdesc", AttrKind::URL}, {"manifest", AttrKind::URL},
      {"poster", AttrKind::URL},   {"profile", AttrKind::URL},  {"src", AttrKind::URL},
      {"usemap", AttrKind::URL},   {"xmlns", AttrKind::URL},    {"style", AttrKind::Style},
      {"srcset", AttrKind::Srcset},
  };
  // The exact names go before the guesses below; "srcset" contains "src" and would otherwise come
  // out as a URL.
  if (auto it = known.find(name); it != known.end()) return it->second;
  // Event handlers such as "onclick". This goes before the substring test, so a name like "onurl"
  // counts as script.
  if (name.starts_with("on")) return AttrKind::Script;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::URL;
  }
  return AttrKind::None;
}

State attrStartState(AttrKind a) {
  switch (a) {
    case AttrKind::Script: return State::JS;
    case AttrKind::Style: return State::CSS;
    case AttrKind::URL: return State::URL;
    case AttrKind::Srcset: return State::Srcset;
    default: return State::Attr;
  }
}

// Index of the end tag "</name" followed by a separator, or npos.
std::size_t indexTagEnd(std::string_view s, std::string_view tag) {
  std::size_t from = 0;
  while (from < s.size()) {
    std::size_t i = s.find("</", from);
    if (i == std::string_view::npos) return i;
    std::size_t after = i + 2;
    // The strict comparison leaves room for a separator, so "</script" at the very end of s does
    // not match. For the tag "script", "</SCRIPT>" matches and "</scripts>" does not.
    if (after + tag.size() < s.size() && base::equalFold(s.substr(after, tag.size()), tag)) {
      char sep = s[after + tag.size()];
      if (sep == '>' || sep == ' ' || sep == '\t' || sep == '\n' || sep == '\f' || sep == '/') return i;
    }
    from = after;
  }
  return std::string_view::npos;
}

// Attribute-name characters end at blanks, "=" and ">"; quotes and "<"
// inside a name are refused as malformed.
std::size_t eatAttrName(std::string_view s, std::size_t i) {
  for (std::size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>':
        return j;
      case '\'': case '"': case '<':
        fail("bad character in attribute name");
      default:
        break;
    }
  }
  return s.size();
}

// Looks for the next "<" that opens a comment or a tag, and returns the context just after "<!--"
// or after the tag name. A "<" that opens neither, as in "a < b", is passed over and the search
// goes on.
std::pair<Context, std::size_t> tText(Context c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find('<', k);
    // A "<" as the last character stays text, since nothing after it shows that it opens a tag.
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i).starts_with("<!--")) {
      Context cmt;
      cmt.state = State::HTMLCmt;
      return {cmt, i + 4};
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      ++i;
    }
    // A tag name starts with a letter; digits, "-" and ":" may follow, so "h1" is read whole and
    // "<1" is no tag.
    std::size_t j = i;
    while (j < s.size() &&
           (isAlpha(s[j]) || (j != i && ((s[j] >= '0' && s[j] <= '9') || s[j] == '-' || s[j] == ':')))) {
      ++j;
    }
    if (j != i) {
      Context tag;
      tag.state = State::Tag;
      // An end tag carries no element, so the ">" of "</script>" leads to plain text and not back
      // into a script body.
      tag.element = end ? Element::None : elementNamed(s.substr(i, j - i));
      return {tag, j};
    }
    k = j;
  }
}

// Reads either the ">" that closes the tag or one attribute name. The element is carried along
// through all the attributes because it decides what the body is once ">" comes.
std::pair<Context, std::size_t> tTag(Context c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Context next;
    next.state = contentState(c.element);
    next.element = c.element;
    return {next, i + 1};
  }
  std::size_t j = eatAttrName(s, i);
  // Blanks and ">" are already ruled out and quotes have failed inside eatAttrName, so the one way
  // to get an empty name here is a "=", as in "<a =x".
  if (i == j) fail("expected space, attr name, or end of tag");
  Context next;
  next.element = c.element;
  next.attr = attrKind(base::toLower(s.substr(i, j - i)));
  // A name that reaches the end of the text stays open, because the next node may continue it.
  next.state = j == s.size() ? State::AttrName : State::AfterName;
  return {next, j};
}

std::pair<Context, std::size_t> tAttrName(Context c, std::string_view s) {
  std::size_t i = eatAttrName(s, 0);
  if (i != s.size()) c.state = State::AfterName;
  return {c, i};
}

std::pair<Context, std::size_t> tAfterName(Context c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    c.state = State::Tag;  // a valueless attribute, or the end of the tag
    // The character is not consumed, since tTag has to see it as the ">" or the start of the next
    // attribute. The step may thus read zero bytes, which callers accept because the state
    // changed.
    return {c, i};
  }
  c.state = State::BeforeValue;
  return {c, i + 1};
}

// Skips blanks after "=" and opens the value. An opening quote is consumed; the first character of
// an unquoted value is left, because it belongs to the value.
std::pair<Context, std::size_t> tBeforeValue(Context c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim delim = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = Delim::SingleQuote;
    ++i;
  } else if (s[i] == '"') {
    delim = Delim::DoubleQuote;
    ++i;
  }
  c.state = attrStartState(c.attr);
  c.delim = delim;
  return {c, i};
}

std::pair<Context, std::size_t> tHTMLCmt(Context c, std::string_view s) {
  std::size_t i = s.find("-->");
  if (i != std::string_view::npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// Tracks how far a URL has come: "/p" gives PreQuery, "/p?a=" gives QueryOrFrag, and blanks alone
// leave None. Once a query or fragment has begun, later text does not take it back.
std::pair<Context, std::size_t> tURL(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.urlPart = UrlPart::QueryOrFrag;
  } else if (eatWhiteSpace(s, 0) != s.size() && c.urlPart == UrlPart::None) {
    c.urlPart = UrlPart::PreQuery;
  }
  return {c, s.size()};
}

// Script, style and srcset content is not tracked in detail: output there
// is refused, so only the way out of it matters.
std::pair<Context, std::size_t> tOpaque(Context c, std::string_view s) { return {c, s.size()}; }

// One step of the state machine: the new context and the number of bytes read. States without a
// case here swallow their input whole, since contextAfterText finds the end tag or delimiter that
// closes them.
std::pair<Context, std::size_t> transition(Context c, std::string_view s) {
  switch (c.state) {
    case State::Text: return tText(c, s);
    case State::Tag: return tTag(c, s);
    case State::AttrName: return tAttrName(c, s);
    case State::AfterName: return tAfterName(c, s);
    case State::BeforeValue: return tBeforeValue(c, s);
    case State::HTMLCmt: return tHTMLCmt(c, s);
    case State::URL: return tURL(c, s);
    default: return tOpaque(c, s);
  }
}

// Minimal decoding of character references in attribute text, enough to
// see "?" and "#" written as references in URLs.
std::string unescapeEntities(std::string_view s) {
  // Decodes in a single pass without rescanning the result, so "&amp;#35;" becomes "&#35;" and not
  // "#". References missing from the table are copied as they stand.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static const std::pair<std::string_view, char> named[] = {
          {"&amp;", '&'}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&num;", '#'},
          {"&quest;", '?'}, {"&#35;", '#'}, {"&#63;", '?'}, {"&#x23;", '#'}, {"&#x3f;", '?'},
          {"&#x3F;", '?'}};
      bool hit = false;
      for (const auto& [ref, ch] : named) {
        if (s.substr(i).starts_with(ref)) {
          out.push_back(ch);
          // One less than the reference's length, because the loop adds the last step.
          i += ref.size() - 1;
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The context after the text s, and how much of s it accounts for.
std::pair<Context, std::size_t> contextAfterText(Context c, std::string_view s) {
  if (c.delim == Delim::None) {
    std::size_t limit = s.size();
    // Text is cut before the element's own end tag so that a "<" in a script or textarea body is
    // not read as markup. With "x=1</script>" in a script body, the first call takes three bytes,
    // the second finds the end tag at 0 and returns to text without reading, and the third reads
    // "</script" as a tag.
    if (c.element != Element::None) {
      std::size_t i = indexTagEnd(s, elementName(c.element));
      if (i == 0) return {Context{}, 0};
      if (i != std::string_view::npos) limit = i;
    }
    return transition(c, s.substr(0, limit));
  }
  std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                          : c.delim == Delim::SingleQuote ? "'"
                                                          : " \t\n\f\r>";
  std::size_t i = s.find_first_of(ends);
  if (i == std::string_view::npos) i = s.size();
  // Looks only at the part before the end of the value. "<a title=b=c>" fails here, as browsers
  // may read such characters in different ways.
  if (c.delim == Delim::SpaceOrTagEnd && s.substr(0, i).find_first_of("\"'<=`") != std::string_view::npos) {
    fail("bad character in unquoted attribute value");
  }
  // The value continues past this text. A decoded copy goes through the transition so that "&#63;"
  // starts a query just as "?" does, but the count returned is the raw length, since the caller's
  // offsets are into the undecoded text.
  if (i == s.size()) {
    std::string u = unescapeEntities(s);
    std::string_view rest = u;
    while (!rest.empty()) {
      auto [c1, n] = transition(c, rest);
      c = c1;
      rest.remove_prefix(n);
    }
    return {c, s.size()};
  }
  // A blank or ">" that ends an unquoted value is left for tTag, because ">" also closes the tag.
  if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
  // The element survives the end of the value, so "<script src='a'>" still opens a script body;
  // delimiter, URL part and attribute kind start over.
  Context out;
  out.state = State::Tag;
  out.element = c.element;
  return {out, i};
}

// The context after all of s.
Context contextAfterAll(Context c, std::string_view s) {
  std::size_t i = 0;
  while (i != s.size()) {
    auto [c1, nread] = contextAfterText(c, s.substr(i));
    // Reading nothing is allowed if the state changes, as at an end tag or a valueless attribute.
    // Reading nothing in the same state would loop forever.
    if (nread == 0 && c1.state == c.state) fail("no progress in template text");
    c = c1;
    i += nread;
  }
  return c;
}

// ---- escapers ----

std::string htmlReplace(std::string_view s, bool escapeAmp, bool nospace) {
  // An empty replacement means the character is copied. The flag escapeAmp is off for HTML values,
  // whose "&amp;" must not become "&amp;amp;"; nospace is on for unquoted attribute values, where
  // blanks, "=" and "`" also need references.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = base::decodeRune(s, i);
    std::string_view repl;
    switch (r) {
      case 0: repl = nospace ? "&#xfffd;" : "\xEF\xBF\xBD"; break;
      case '"': repl = "&#34;"; break;
      case '&': repl = escapeAmp ? "&amp;" : ""; break;
      case '\'': repl = "&#39;"; break;
      case '+': repl = "&#43;"; break;
      case '<': repl = "&lt;"; break;
      case '>': repl = "&gt;"; break;
      case '\t': repl = nospace ? "&#9;" : ""; break;
      case '\n': repl = nospace ? "&#10;" : ""; break;
      case '\v': repl = nospace ? "&#11;" : ""; break;
      case '\f': repl = nospace ? "&#12;" : ""; break;
      case '\r': repl = nospace ? "&#13;" : ""; break;
      case ' ': repl = nospace ? "&#32;" : ""; break;
      case '=': repl = nospace ? "&#61;" : ""; break;
      case '`': repl = nospace ? "&#96;" : ""; break;
      default: break;
    }
    if (!repl.empty()) {
      // In unquoted values these code points become numeric references, so U+FFFE is written
      // "&#xfffe;".
      out += repl;
    } else if (nospace && ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF))) {
      out += base::format("&#x%x;", static_cast<unsigned>(r));
    } else {
      out += s.substr(i, w);
    }
    i += w;
  }
  return out;
}

// The text of HTML markup without its tags (for trusted HTML in attributes).
std::string stripTags(std::string_view html) {
  // Runs the markup through the same transitions as template text and keeps what lies in text. For
  // "a<b>c" the first step reads "a<b" and keeps "a", the next reads ">", and the last keeps "c",
  // giving "ac".
  std::string out;
  Context c;
  std::size_t i = 0;
  bool allText = true;
  while (i != html.size()) {
    if (c.delim == Delim::None) {
      Context st = c;
      bool inTag = c.state == State::Tag || c.state == State::AttrName ||
                   c.state == State::AfterName || c.state == State::BeforeValue;
      // Only the choice of scan changes here: the body is searched for its end tag. The variable c
      // keeps its JS or CSS state, so the test below keeps textarea and title bodies and leaves
      // script and style bodies out.
      if (c.element != Element::None && !inTag) st.state = State::RCDATA;
      std::pair<Context, std::size_t> step;
      if (st.state == State::RCDATA) {
        std::size_t e = indexTagEnd(html.substr(i), elementName(c.element));
        step = e == std::string_view::npos ? std::pair{c, html.size() - i} : std::pair{Context{}, e};
      } else {
        step = transition(st, html.substr(i));
      }
      auto [d, nread] = step;
      std::size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        std::size_t j = i1;
        // The step went beyond the text into a tag or comment, so the copy backs up to the last
        // "<" it read.
        if (d.state != c.state) {
          for (std::size_t j1 = j; j1 > i; --j1) {
            if (html[j1 - 1] == '<') {
              j = j1 - 1;
              break;
            }
          }
        }
        out += html.substr(i, j - i);
      } else {
        allText = false;
      }
      if (nread == 0 && d.state == c.state) break;  // no progress
      c = d;
      i = i1;
      continue;
    }
    std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                            : c.delim == Delim::SingleQuote ? "'"
                                                            : " \t\n\f\r>";
    // Attribute values are skipped unread. If the closing character is missing, the loop ends
    // inside the value and the rest is dropped.
    std::size_t e = html.find_first_of(ends, i);
    if (e == std::string_view::npos) break;
    if (c.delim != Delim::SpaceOrTagEnd) ++e;
    Context tag;
    tag.state = State::Tag;
    tag.element = c.element;
    c = tag;
    i = e;
  }
  if (allText) return std::string(html);
  if (c.state == State::Text || c.state == State::RCDATA) out += html.substr(i);
  return out;
}

bool isSafeURL(std::string_view s) {
  auto colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view protocol = s.substr(0, colon);
    if (protocol.find('/') == std::string_view::npos) {
      return base::equalFold(protocol, "http") || base::equalFold(protocol, "https") ||
             base::equalFold(protocol, "mailto");
    }
  }
  return true;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// With norm the input is taken as a URL, and its reserved characters and existing escapes stay;
// without it the input is one component and they are encoded. "a b&c%20" gives "a%20b&c%20" with
// norm and "a%20b%26c%2520" without.
std::string processURL(std::string_view s, bool norm) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // In this switch "continue" moves on after copying the byte, while "break" falls through to
    // the percent-encoding below.
    switch (c) {
      case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/': case ':':
      case ';': case '=': case '?': case '@': case '[': case ']':
        if (norm) {
          out.push_back(c);
          continue;
        }
        break;
      case '-': case '.': case '_': case '~':
        out.push_back(c);
        continue;
      case '%':
        // Keeps a "%" only with two hex digits after it; "%zz" becomes "%25zz".
        if (norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
          out.push_back(c);
          continue;
        }
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          out.push_back(c);
          continue;
        }
    }
    // The cast through unsigned char keeps bytes from 0x80 up from being sign-extended, so a UTF-8
    // "é" comes out as "%c3%a9".
    out += base::format("%%%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string formatComplex(std::complex<double> c) {
  std::string im = base::formatFloatV(c.imag());
  // A negative imaginary part brings its own sign, others need the "+" that separates the two
  // parts, as in "(1+2i)".
  if (im.empty() || (im[0] != '-' && im[0] != '+')) im = "+" + im;
  return "(" + base::formatFloatV(c.real()) + im + "i)";
}

// fmt.Sprint of a value.
std::string stringify(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Bool: return v.b ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::Float: return base::formatFloatV(v.f);
    case Value::Kind::Complex: return formatComplex(v.c);
    // String and HTML values both keep their text in s.
    default: return v.s;
  }
}

// A value in a tag or after "=" begins an attribute name or an unquoted value.
Context nudge(Context c) {
  // None of the resulting states is changed by a second nudge. That lets escapeValue nudge a
  // context the static pass has already nudged, and it ends the recursion in tryJoin.
  switch (c.state) {
    case State::Tag:
      c.state = State::AttrName;
      break;
    case State::BeforeValue:
      c.state = attrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      // The state now holds what the attribute kind decided, so the kind is cleared; a leftover
      // would make equal contexts compare as different.
      c.attr = AttrKind::None;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = AttrKind::None;
      break;
    default:
      break;
  }
  return c;
}

// A value printed in context c, escaped as html/template would.
std::string escapeValue(Context c, const Value& v) {
  // Picks the escaping from the state first, and attribute and URL values then go on to the
  // delimiter step at the end. HTML values go out unchanged in plain text only; elsewhere their
  // markup would not be read as markup.
  std::string s = stringify(v);
  bool html = v.kind == Value::Kind::HTML;
  // Values right after a tag name or "=" start an attribute name or value.
  c = nudge(c);
  switch (c.state) {
    case State::Text:
      return html ? s : htmlReplace(s, true, false);
    case State::RCDATA:
      // References in an HTML value are kept, but its "<" is still replaced, so the value cannot
      // close the textarea or title.
      return htmlReplace(s, !html, false);
    case State::HTMLCmt:
      return "";
    case State::AttrName: {
      // An attribute name from a value must be plain letters and digits and of no special kind.
      // "Checked" is written as "checked", while "onclick", "href" and "data-x" give the
      // placeholder.
      if (s.empty()) return std::string(kFailsafe);
      std::string lower = base::toLower(s);
      if (attrKind(lower) != AttrKind::None) return std::string(kFailsafe);
      for (char ch : lower) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'))) return std::string(kFailsafe);
      }
      return lower;
    }
    case State::URL:
      // The scheme matters only when the value starts the URL, as later text cannot supply one.
      // After "?" or "#" the value is a single component, so its own "&" and "=" are encoded too.
      switch (c.urlPart) {
        case UrlPart::None:
          if (!isSafeURL(s)) s = "#" + std::string(kFailsafe);
          s = processURL(s, true);
          break;
        case UrlPart::PreQuery:
          s = processURL(s, true);
          break;
        case UrlPart::QueryOrFrag:
          s = processURL(s, false);
          break;
        case UrlPart::Unknown:
          fail("output in an ambiguous context within a URL");
      }
      // The percent-encoded text is no longer markup, so there are no tags to strip. It still gets
      // HTML escaping below, which turns a kept "&" into "&amp;".
      html = false;
      break;
    case State::Attr:
      break;
    default:
      fail("output in a script, style or srcset context is not supported");
  }
  if (c.delim == Delim::SpaceOrTagEnd) {
    // With nothing written after "=", the text that follows would be read as the value.
    if (s.empty()) return std::string(kFailsafe);
    // Stripping comes before escaping because it needs the tags intact. References in the HTML are
    // kept, while quotes and angle brackets in what remains are still replaced.
    return html ? htmlReplace(stripTags(s), false, true) : htmlReplace(s, true, true);
  }
  return html ? htmlReplace(stripTags(s), false, false) : htmlReplace(s, true, false);
}

// ---- the static pass: the context of every output, over every branch ----

std::string nodeText(const Node& n);

std::string joinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += sep;
    out += name;
  }
  return out;
}

// Rebuilds the source form, such as "$x := a | b".
std::string pipeText(const PipeNode& p) {
  std::string out;
  for (std::size_t i = 0; i < p.decl.size(); ++i) {
    if (i > 0) out += ", ";
    out += nodeText(*p.decl[i]);
  }
  if (!p.decl.empty()) out += p.isAssign ? " = " : " := ";
  for (std::size_t i = 0; i < p.cmds.size(); ++i) {
    if (i > 0) out += " | ";
    out += nodeText(*p.cmds[i]);
  }
  return out;
}

// A node as the template language writes it, for error texts.
std::string nodeText(const Node& n) {
  switch (n.type) {
    case NodeType::Action: return "{{" + pipeText(*static_cast<const ActionNode&>(n).pipe) + "}}";
    case NodeType::Pipe: return pipeText(static_cast<const PipeNode&>(n));
    case NodeType::Command: {
      std::string out;
      for (const auto& arg : static_cast<const CommandNode&>(n).args) {
        if (!out.empty()) out += " ";
        // A pipeline does not print its own parentheses, so they are put back where it stands as
        // an operand, as in "eq (f .X) 1".
        out += arg->type == NodeType::Pipe ? "(" + nodeText(*arg) + ")" : nodeText(*arg);
      }
      return out;
    }
    case NodeType::Identifier: return static_cast<const IdentifierNode&>(n).ident;
    case NodeType::Dot: return ".";
    case NodeType::Nil: return "nil";
    case NodeType::Field: return "." + joinNames(static_cast<const FieldNode&>(n).ident, ".");
    case NodeType::Variable: return joinNames(static_cast<const VariableNode&>(n).ident, ".");
    case NodeType::Chain: {
      const auto& c = static_cast<const ChainNode&>(n);
      std::string out = c.node->type == NodeType::Pipe ? "(" + nodeText(*c.node) + ")" : nodeText(*c.node);
      for (const auto& f : c.field) out += "." + f;
      return out;
    }
    case NodeType::Bool: return static_cast<const BoolNode&>(n).value ? "true" : "false";
    // Numbers and strings print as they were spelled in the source, not as their parsed values.
    case NodeType::Number: return static_cast<const NumberNode&>(n).text;
    case NodeType::String: return static_cast<const StringNode&>(n).quoted;
    default: return "";
  }
}

// The context before each text and action node, as the static pass found it.
using ContextMap = std::unordered_map<const Node*, Context>;

// Walks every branch of a tree as html/template's escaper does: each
// output must have one context whichever branches ran before it, and the
// template must end in HTML text. The run then escapes each output for
// the context found here, so what was checked is what runs.
class ContextChecker {
 public:
  // Starts in plain text and hands the map over by move, so a checker serves for one tree.
  ContextMap check(const ListNode& root) {
    Context end = list(Context{}, &root);
    if (end.state != State::Text) fail("ends in a non-text context: " + describe(end));
    return std::move(contexts_);
  }

 private:
  // Contexts met at {{break}} and {{continue}} of the innermost range.
  struct RangeExits {
    std::vector<Context> exits;
  };

  Context list(Context c, const ListNode* l) {
    // A missing else list acts as an empty branch: the context passes through unchanged, and
    // branch still compares it with the other side.
    if (l == nullptr) return c;
    for (const auto& n : l->nodes) {
      c = node(c, *n);
      // Nodes after a break or continue are not visited and get no recorded context.
      if (c.state == State::Dead) break;
    }
    return c;
  }

  Context node(Context c, const Node& n) {
    switch (n.type) {
      case NodeType::Text:
        // A range body is walked twice, and emplace keeps the context of the first walk.
        contexts_.emplace(&n, c);
        return contextAfterAll(c, static_cast<const TextNode&>(n).text);
      case NodeType::Comment:
        return c;
      case NodeType::List:
        return list(c, &static_cast<const ListNode&>(n));
      case NodeType::Action:
        return action(c, static_cast<const ActionNode&>(n));
      case NodeType::If: return branch(c, static_cast<const BranchNode&>(n), "if");
      case NodeType::With: return branch(c, static_cast<const BranchNode&>(n), "with");
      case NodeType::Range: return branch(c, static_cast<const BranchNode&>(n), "range");
      case NodeType::Break:
      case NodeType::Continue:
        // The context is saved for the enclosing range to join; the Dead returned below keeps this
        // path from counting as an ordinary end of the branch.
        if (!ranges_.empty()) ranges_.back().exits.push_back(c);
        return Context{.state = State::Dead};
      default:
        fail("unsupported node in template");
    }
  }

  Context action(Context c, const ActionNode& n) {
    if (!n.pipe->decl.empty()) return c;  // an assignment prints nothing
    // Nudging before recording stores the context the value is really written in. Returning the
    // same context lets the following text continue that value, as in "<a title={{f}}x>".
    c = nudge(c);
    if (c.state == State::URL && c.urlPart == UrlPart::Unknown) {
      fail(nodeText(n) + " appears in an ambiguous context within a URL");
    }
    contexts_.emplace(&n, c);
    return c;
  }

  Context branch(Context c, const BranchNode& n, std::string_view name) {
    Context body;
    if (name == "range") {
      // The body may run again after itself, or after a break or continue.
      ranges_.emplace_back();
      // Two walks stand for any number of turns: the first starts from the context before the
      // loop, the second from where the first ended. If a body opened a quote without closing it,
      // the two ends would differ and the join below would fail.
      body = list(c, n.list.get());
      body = joinExits(body, name);
      // Only exits met in the second walk count for the second join.
      ranges_.back().exits.clear();
      Context again = list(body, n.list.get());
      body = join(body, again, name, "on range loop re-entry: ");
      body = joinExits(body, name);
      // Popped before the else list is walked, so a break there belongs to the range outside.
      ranges_.pop_back();
    } else {
      body = list(c, n.list.get());
    }
    // The else side starts from c and not from the body's end, since it runs instead of the body;
    // for a range this covers the case of no items. "{{if f}}<b>{{end}}" joins text with text,
    // while "{{if f}}<b {{end}}" leaves a tag against text and fails.
    return join(body, list(c, n.elseList.get()), name, "");
  }

  Context joinExits(Context c, std::string_view name) {
    for (const Context& exit : ranges_.back().exits) c = join(c, exit, name, "at range loop break or continue: ");
    return c;
  }

  static std::optional<Context> tryJoin(const Context& a, const Context& b) {
    if (a.state == State::Dead) return b;
    if (b.state == State::Dead) return a;
    if (a == b) return a;
    Context c = a;
    // Tests whether the URL part is the only difference. If one branch wrote "/p" and the other
    // "/p?a=1", the result is Unknown, which is an error only if a value is printed before the URL
    // ends or reaches "?" or "#".
    c.urlPart = b.urlPart;
    if (c == b) {
      c.urlPart = UrlPart::Unknown;
      return c;
    }
    // A branch that printed a value right after "=" or a tag name joins
    // one that did not: both go on in the value or attribute name.
    Context na = nudge(a), nb = nudge(b);
    // Recurses only if nudging changed something, and so at most once.
    if (!(na == a && nb == b)) return tryJoin(na, nb);
    return std::nullopt;
  }

  static Context join(const Context& a, const Context& b, std::string_view name, std::string_view prefix) {
    if (auto c = tryJoin(a, b)) return *c;
    fail(std::string(prefix) + "{{" + std::string(name) + "}} branches end in different contexts: " + describe(a) +
         ", " + describe(b));
  }

  // Keyed by node address, so the tree must stay in place from the check to the end of the run.
  ContextMap contexts_;
  // The innermost range is at the back; an empty stack means no range is open.
  std::vector<RangeExits> ranges_;
};

// ---- execution ----

bool truth(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i != 0;
    case Value::Kind::Float: return v.f != 0;
    case Value::Kind::Complex: return v.c != std::complex<double>(0, 0);
    // Strings and HTML are true when not empty, so "0" and "false" are true.
    default: return !v.s.empty();
  }
}

// eq's comparison of two values of basic kinds.
bool equalValues(const Value& a, const Value& b) {
  // HTML compares as a string. Other kinds must match exactly: comparing 1 with 1.0 is an error,
  // not false.
  auto basic = [](Value::Kind k) { return k == Value::Kind::HTML ? Value::Kind::String : k; };
  if (basic(a.kind) != basic(b.kind)) fail("incompatible types for comparison");
  switch (basic(a.kind)) {
    case Value::Kind::Bool: return a.b == b.b;
    case Value::Kind::Int: return a.i == b.i;
    case Value::Kind::Float: return a.f == b.f;
    case Value::Kind::Complex: return a.c == b.c;
    default: return a.s == b.s;
  }
}

// Picks a kind from the parser's flags and the spelling, as one number may fit several kinds.
// "1000" is an int and "1e3" a float, even if both have an int value.
Value constantValue(const NumberNode& n) {
  Value v;
  const std::string& t = n.text;
  // Hex digits include "e", so "0x1e" must not pass for a float; with a "p" exponent, as in
  // "0x1p4", it is one. A quoted rune such as '.' is likewise an int despite the dot.
  bool hexInt = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                t.find_first_of("pP") == std::string::npos;
  bool runeInt = !t.empty() && t[0] == '\'';
  if (n.isComplex) {
    v.kind = Value::Kind::Complex;
    v.c = n.complex128;
  } else if (n.isFloat && !hexInt && !runeInt && t.find_first_of(".eEpP") != std::string::npos) {
    v.kind = Value::Kind::Float;
    v.f = n.float64;
  } else if (n.isInt) {
    v.kind = Value::Kind::Int;
    v.i = n.int64;
  } else {
    // Reached by a number spelled as an integer for which the parser set no int value.
    fail(t + " overflows int");
  }
  return v;
}

// Holds references to the functions and contexts, which must outlive it. The output and current
// context build up across the walk, so an executor serves for one run.
class Executor {
 public:
  Executor(const FuncMap& funcs, const ContextMap& contexts) : funcs_(funcs), contexts_(contexts) {}

  std::string run(const ListNode& root) {
    walkList(root);
    return std::move(out_);
  }

 private:
  void walkList(const ListNode& list) {
    for (const auto& n : list.nodes) walk(*n);
  }

  void walk(const Node& n) {
    switch (n.type) {
      case NodeType::Text:
        // Each text restarts from its recorded context, and writeText then moves ctx_ through the
        // text piece by piece.
        ctx_ = contextBefore(n);
        writeText(static_cast<const TextNode&>(n).text);
        return;
      case NodeType::Comment:
        return;
      case NodeType::List:
        walkList(static_cast<const ListNode&>(n));
        return;
      case NodeType::Action: {
        const auto& a = static_cast<const ActionNode&>(n);
        // Evaluation comes first, so a failing pipeline ends the run before anything is written
        // for this node. A pipeline with a declaration, which the static pass lets through, fails
        // here.
        Value v = evalPipe(*a.pipe);
        ctx_ = contextBefore(n);
        out_ += escapeValue(ctx_, v);
        // Matters when the next node has no recorded context and contextBefore falls back on ctx_.
        ctx_ = nudge(ctx_);
        return;
      }
      case NodeType::If: {
        const auto& b = static_cast<const BranchNode&>(n);
        // Only the chosen branch is evaluated and written; with a false condition and no else list
        // nothing is printed.
        if (truth(evalPipe(*b.pipe))) {
          walkList(*b.list);
        } else if (b.elseList) {
          walkList(*b.elseList);
        }
        return;
      }
      default:
        // Reached by with, range, break and continue nodes, which the static pass accepts.
        fail("unsupported node in template");
    }
  }

  // Where the static pass found no context (nothing reaches the node
  // there), the one tracked while running stands.
  Context contextBefore(const Node& n) const {
    auto it = contexts_.find(&n);
    return it == contexts_.end() ? ctx_ : it->second;
  }

  // Template text goes out as written, except that comments are dropped
  // and a "<" that starts no tag in text becomes "&lt;", as html/template does.
  void writeText(std::string_view s) {
    std::size_t i = 0;
    // Bytes of s before this offset are already written or dropped. Text is copied only when
    // something must change, and the remainder goes out at the end.
    std::size_t written = 0;
    while (i != s.size()) {
      auto [c1, nread] = contextAfterText(ctx_, s.substr(i));
      std::size_t i1 = i + nread;
      if (ctx_.state == State::Text || ctx_.state == State::RCDATA) {
        std::size_t end = i1;
        // If the text led into a tag, the "<" that opened it must stay, so the search for stray
        // ones stops before it.
        if (c1.state != ctx_.state) {
          for (std::size_t j = end; j > i; --j) {
            if (s[j - 1] == '<') {
              end = j - 1;
              break;
            }
          }
        }
        for (std::size_t j = i; j < end; ++j) {
          // A doctype is no tag to tText, so its "<" is exempted here in any letter case. In "a <
          // b" the "<" is stray, and the output is "a &lt; b".
          if (s[j] == '<' && !base::hasPrefix(base::toUpper(s.substr(j, 9)), "<!DOCTYPE")) {
            out_ += s.substr(written, j - written);
            out_ += "&lt;";
            written = j + 1;
          }
        }
      } else if (ctx_.state == State::HTMLCmt && ctx_.delim == Delim::None) {
        // Moves past comment text without writing it, including a comment that goes on into a
        // later node.
        written = i1;
      }
      if (c1.state != ctx_.state && c1.state == State::HTMLCmt && c1.delim == Delim::None) {
        // The step ended just after the four bytes of "<!--". For "a<!--x-->b", i1 is 5 and cs is
        // 1, so "a" is written; the next step moves written to 9 and "b" follows.
        std::size_t cs = i1 - 4;  // keep what precedes "<!--"
        out_ += s.substr(written, cs - written);
        written = i1;
      }
      if (i == i1 && c1.state == ctx_.state) fail("no progress in template text");
      ctx_ = c1;
      i = i1;
    }
    out_ += s.substr(written);
  }

  Value evalPipe(const PipeNode& pipe) {
    if (!pipe.decl.empty()) fail("variables are not supported");
    Value v;
    bool hasFinal = false;
    for (const auto& cmd : pipe.cmds) {
      // Each result becomes the last argument of the next command, so "f | eq 1" calls eq with 1
      // and then f's result. The pointer to v stays valid through the call because v is assigned
      // only after it returns.
      v = evalCommand(*cmd, hasFinal ? &v : nullptr);
      hasFinal = true;
    }
    return v;
  }

  Value evalArg(const Node& n) {
    switch (n.type) {
      case NodeType::Bool: return Value::ofBool(static_cast<const BoolNode&>(n).value);
      case NodeType::String: return Value::ofString(static_cast<const StringNode&>(n).text);
      case NodeType::Number: return constantValue(static_cast<const NumberNode&>(n));
      case NodeType::Pipe: return evalPipe(static_cast<const PipeNode&>(n));
      // A function name used as an operand is called without arguments.
      case NodeType::Identifier: return call(static_cast<const IdentifierNode&>(n).ident, {}, nullptr);
      default: fail("unsupported operand");
    }
  }

  Value evalCommand(const CommandNode& cmd, const Value* final) {
    // Relies on the parser giving each command at least one operand.
    const Node& first = *cmd.args.front();
    if (first.type == NodeType::Identifier) {
      std::vector<const Node*> args;
      for (std::size_t i = 1; i < cmd.args.size(); ++i) args.push_back(cmd.args[i].get());
      return call(static_cast<const IdentifierNode&>(first).ident, args, final);
    }
    // A constant or parenthesised pipeline takes no operands and cannot receive a piped value.
    if (cmd.args.size() > 1 || final != nullptr) fail("can't give argument to non-function");
    return evalArg(first);
  }

  Value call(const std::string& name, const std::vector<const Node*>& args, const Value* final) {
    std::size_t count = args.size() + (final ? 1 : 0);
    // Evaluates an argument when asked, which lets "and" and "or" stop early. Asking twice for the
    // same index would run its functions twice.
    auto argAt = [&](std::size_t i) { return i < args.size() ? evalArg(*args[i]) : *final; };
    if (name == "and" || name == "or") {
      if (count < 1) fail("wrong number of args for " + name);
      Value v;
      for (std::size_t i = 0; i < count; ++i) {
        v = argAt(i);
        // Stops at the first false value for "and" and the first true one for "or", and returns
        // that value itself, not a bool: "or" of "" and "x" gives "x".
        if (truth(v) == (name == "or")) return v;
      }
      return v;
    }
    if (name == "not") {
      if (count != 1) fail("wrong number of args for not");
      return Value::ofBool(!truth(argAt(0)));
    }
    if (name == "eq" || name == "ne") {
      if (name == "ne" ? count != 2 : count < 1) fail("wrong number of args for " + name);
      std::vector<Value> vals;
      for (std::size_t i = 0; i < count; ++i) vals.push_back(argAt(i));
      // Lets eq with a single argument fail with its own message, after that argument has been
      // evaluated.
      if (vals.size() < 2) fail("missing argument for comparison");
      bool result = false;
      // The first value is compared with each later one until one matches, so "eq 3 1 3" is true.
      // Values after a match are not compared, and their kinds do not matter.
      for (std::size_t i = 1; i < vals.size() && !result; ++i) result = equalValues(vals[0], vals[i]);
      return Value::ofBool(name == "ne" ? !result : result);
    }
    // The built-in names are handled above, so an entry with the same name in the map is not
    // consulted.
    auto fn = funcs_.find(name);
    if (fn == funcs_.end()) fail("function \"" + name + "\" is not supported");
    std::vector<Value> vals;
    for (std::size_t i = 0; i < count; ++i) vals.push_back(argAt(i));
    base::Result<Value> r = fn->second(vals);
    // The function's own error goes out unchanged, without the prefix that fail adds.
    if (!r.ok()) throw ExecFailure{r.err()};
    return std::move(r).value();
  }

  const FuncMap& funcs_;
  const ContextMap& contexts_;
  Context ctx_;
  std::string out_;
};

}  // namespace

// Checks the contexts alone, without functions or output, so a template can be refused before it
// is run.
base::Error checkContexts(const ListNode& root) {
  try {
    (void)ContextChecker().check(root);
    return {};
  } catch (const ExecFailure& f) {
    return f.err;
  }
}

base::Result<std::string> executeTemplate(const ListNode& root, const FuncMap& funcs) {
  try {
    // The check finishes before the first function is called. The map is a local because the
    // executor keeps a reference to it; if the run fails, the partial output is discarded.
    ContextMap contexts = ContextChecker().check(root);
    return Executor(funcs, contexts).run(root);
  } catch (const ExecFailure& f) {
    return f.err;
  }
}

}  // namespace corvi::footerpresentation
