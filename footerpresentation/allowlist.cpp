/*
 * Decides whether HTML uses only listed elements, attributes and inline CSS, and collects the text
 * of marked fields. inspect parses the text with Gumbo and walks the tree; each attribute goes
 * through safeAttribute, which hands styles to safeStyle and from there, one declaration at a
 * time, to safeDeclaration and boundedCSSLength. What is not listed is refused, and the first
 * refusal ends the check. matchesDocumentStructure stands apart: it looks at the raw source,
 * because the parsed tree has html, head and body elements even when the source does not.
 */
#include "footerpresentation/allowlist.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <array>
#include <vector>

#include "base/text.h"
#include "footerpresentation/presentation.h"

namespace corvi::footerpresentation {
namespace {

// The name must follow the bracket, so "<tbody>" does not match, and the word boundary keeps out
// "<bodyguard>".
const RE2& documentStructurePattern() {
  static const RE2 re(R"((?i)<\s*/?\s*(html|head|body)\b)");
  return re;
}

// The minus must start the value or follow white space, so the hyphens in "inline-block" and
// "sans-serif" do not count as signs.
const RE2& negativeNumberPattern() {
  static const RE2 re(R"((^|\s)-[0-9.])");
  return re;
}

// html, head and body must stay listed: the parser adds them around any fragment, and without them
// walk would refuse every input.
constexpr std::array<std::string_view, 23> kElements{
    "html", "head", "body", "div", "span", "p", "br", "hr", "table", "thead", "tbody", "tfoot",
    "tr", "td", "th", "strong", "b", "em", "i", "a", "ul", "ol", "li"};

template <std::size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

// A base-10 integer, optionally signed, from 0 to 32.
bool smallCount(std::string_view v) {
  std::size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  if (i == v.size()) return false;
  unsigned long value = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(v[i] - '0');
    // Stopping as soon as the value passes 32 keeps a long run of digits from overflowing; leading
    // zeros do no harm, so "007" is 7.
    if (value > 32) return false;
  }
  // "-0" passes as zero, while "-1" does not.
  return !negative || value == 0;
}

bool safeAttribute(std::string_view name, std::string_view value, MarkerMode mode) {
  if (name == "href") {
    return value.starts_with("https://") || value.starts_with("mailto:") || value.starts_with("tel:");
  }
  if (name == "role") return value == "presentation";
  if (name == "align") return value == "left" || value == "center" || value == "right";
  if (name == "valign") return value == "top" || value == "middle" || value == "bottom";
  if (name == "style") return safeStyle(value);
  if (name == "border" || name == "colspan" || name == "rowspan" || name == "cellpadding" ||
      name == "cellspacing") {
    return smallCount(value);
  }
  if (name == kMarkerAttribute) {
    // A marker needs both marker mode and a known field name, so template sources cannot carry
    // one.
    return mode == MarkerMode::Marker && knownFooterFields().contains(value);
  }
  return false;
}

// Gumbo gives known tags by number and has no name for the others, so theirs is cut out of the
// original tag text. The cut works on a copy and leaves the node unchanged.
std::string elementName(const GumboNode* node) {
  const GumboElement& el = node->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece original = el.original_tag;
  gumbo_tag_from_original_text(&original);
  return base::toLower(std::string_view(original.data, original.length));
}

// Gumbo gives template elements a node type of their own; without it here, walk would skip them
// instead of refusing them.
bool isElement(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Call this for document and element nodes only: the node data is a union, and other types hold
// text there.
const GumboVector& childrenOf(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// The text of all text nodes below node, in document order.
std::string textContent(const GumboNode* node) {
  std::string out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
      continue;
    }
    if (!isElement(n)) continue;
    const GumboVector& kids = childrenOf(n);
    // Pushed last to first, so that the first child is popped next and the text comes out in
    // document order.
    for (unsigned i = kids.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
  }
  return out;
}

// The output must be freed with the same options it was parsed with, since they carry the
// allocator.
struct GumboDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

// Walks the tree depth-first; false on the first refusal.
bool walk(const GumboNode* root, MarkerMode mode, std::map<std::string, std::string>& fields) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    // Text and comments are passed over, so their content is not checked.
    if (node->type != GUMBO_NODE_DOCUMENT && !isElement(node)) continue;
    if (isElement(node)) {
      if (!oneOf(elementName(node), kElements)) return false;
      const GumboVector& attrs = node->v.element.attributes;
      std::string marked;
      bool hasMarker = false;
      for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
        std::string name = base::toLower(attr->name);
        if (!safeAttribute(name, attr->value, mode)) return false;
        if (name == kMarkerAttribute) {
          marked = attr->value;
          hasMarker = true;
        }
      }
      if (hasMarker) {
        // A field may be marked once per document; a second marker with the same name is a
        // refusal, not an overwrite.
        if (fields.contains(marked)) return false;
        // The children are still walked afterwards, so a marker nested in this one gets its own
        // entry and its text also counts here.
        fields.emplace(marked, textContent(node));
      }
    }
    const GumboVector& kids = childrenOf(node);
    for (unsigned i = kids.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
  }
  return true;
}

// The returned view points into storage, which must outlive it and stay unchanged.
std::string_view lowerTrimmed(std::string& storage, std::string_view s) {
  storage = base::toLower(base::trimSpace(s));
  return storage;
}

// Cuts a value at white space into 1 to 4 tokens; empty when out of range.
std::vector<std::string> tokens(std::string_view value) {
  std::vector<std::string> out = base::fields(value);
  if (out.empty() || out.size() > 4) return {};
  return out;
}

bool lengthList(std::string_view value, bool frAllowed, bool allowAuto) {
  std::vector<std::string> toks = tokens(value);
  // An empty list means no token or more than four, and both are refused.
  if (toks.empty()) return false;
  for (const std::string& t : toks) {
    if (allowAuto && t == "auto") continue;
    if (!boundedCSSLength(t, frAllowed, false)) return false;
  }
  return true;
}

// Expects property and value trimmed and in lower case, as safeStyle passes them. Keyword
// properties take exactly one listed word, so a font list such as "serif, monospace" is refused.
bool safeDeclaration(std::string_view property, std::string_view value) {
  static constexpr std::array<std::string_view, 6> display{"grid", "flex", "block", "inline", "inline-block", "table"};
  static constexpr std::array<std::string_view, 3> gaps{"gap", "column-gap", "row-gap"};
  static constexpr std::array<std::string_view, 8> boxes{
      "padding", "padding-top", "padding-bottom", "padding-left", "padding-right",
      "margin", "margin-top", "margin-bottom"};
  static constexpr std::array<std::string_view, 3> borders{"border", "border-top", "border-bottom"};
  static constexpr std::array<std::string_view, 3> borderStyles{"solid", "dashed", "dotted"};
  static constexpr std::array<std::string_view, 2> collapse{"collapse", "separate"};
  static constexpr std::array<std::string_view, 4> textAlign{"left", "right", "center", "justify"};
  static constexpr std::array<std::string_view, 4> verticalAlign{"top", "middle", "bottom", "baseline"};
  static constexpr std::array<std::string_view, 6> fontWeight{"normal", "bold", "400", "500", "600", "700"};
  static constexpr std::array<std::string_view, 2> fontStyle{"normal", "italic"};
  static constexpr std::array<std::string_view, 4> fontFamily{"serif", "sans-serif", "monospace", "inherit"};

  if (property == "display") return oneOf(value, display);
  if (property == "grid-template-columns") return lengthList(value, true, true);
  if (oneOf(property, gaps) || oneOf(property, boxes)) return lengthList(value, false, false);
  if (oneOf(property, borders)) {
    if (value == "none" || value == "0") return true;
    std::vector<std::string> toks = base::fields(value);
    // The order is fixed, width then style: "1px solid" passes, "solid 1px" and "1px solid red" do
    // not.
    return toks.size() == 2 && boundedCSSLength(toks[0], false, false) && oneOf(toks[1], borderStyles);
  }
  if (property == "border-collapse") return oneOf(value, collapse);
  if (property == "text-align") return oneOf(value, textAlign);
  if (property == "vertical-align") return oneOf(value, verticalAlign);
  if (property == "font-weight") return oneOf(value, fontWeight);
  if (property == "font-style") return oneOf(value, fontStyle);
  if (property == "font-family") return oneOf(value, fontFamily);
  if (property == "line-height") return value == "normal" || boundedCSSLength(value, false, true);
  return false;
}

// Digits with at most one decimal point, which may lead or trail.
bool parseDecimal(std::string_view s, double& out) {
  // For "1.25", whole is 1 and frac grows from 0.2 to 0.25. The digits flag refuses a lone ".".
  bool dot = false, digits = false;
  double whole = 0, scale = 1;
  double frac = 0;
  for (char c : s) {
    if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (dot) {
        scale /= 10;
        frac += (c - '0') * scale;
      } else {
        whole = whole * 10 + (c - '0');
      }
    } else {
      return false;
    }
  }
  if (!digits) return false;
  out = whole + frac;
  return true;
}

}  // namespace

bool matchesDocumentStructure(std::string_view source) {
  return RE2::PartialMatch(re2::StringPiece(source.data(), source.size()), documentStructurePattern());
}

bool boundedCSSLength(std::string_view token, bool frAllowed, bool lineHeightMode) {
  // "rem" must come before "em", or "2rem" would be cut to the number "2r" and refused.
  static constexpr std::array<std::string_view, 5> units{"rem", "px", "pt", "em", "fr"};
  std::string_view unit;
  for (std::string_view u : units) {
    if (token.ends_with(u)) {
      unit = u;
      break;
    }
  }
  std::string_view number = token.substr(0, token.size() - unit.size());
  if (number.empty() || number.find_first_of("eE+-") != std::string_view::npos) return false;
  double value = 0;
  if (!parseDecimal(number, value) || value < 0) return false;
  double bound = 0;
  if (unit.empty()) {
    // Outside line heights a bare number has the bound 0, so "0" and "0.0" pass and "1" does not.
    bound = lineHeightMode ? 3 : 0;
  } else if (unit == "rem" || unit == "em") {
    bound = 2;
  } else if (unit == "px" || unit == "pt") {
    bound = 32;
  } else if (frAllowed) {
    bound = 4;
  } else {
    return false;
  }
  // The lower limit of 1 holds for each unit, so "0.5em" is refused as a line height.
  if (lineHeightMode && value < 1) return false;
  return value <= bound;
}

bool safeStyle(std::string_view value) {
  for (const std::string& declaration : base::split(value, ";")) {
    // Empty pieces come from a trailing or doubled semicolon and are allowed, so an empty style
    // passes too.
    if (base::trimSpace(declaration).empty()) continue;
    auto colon = declaration.find(':');
    if (colon == std::string::npos) return false;
    std::string propStorage, valueStorage;
    std::string_view property = lowerTrimmed(propStorage, std::string_view(declaration).substr(0, colon));
    std::string_view v = lowerTrimmed(valueStorage, std::string_view(declaration).substr(colon + 1));
    // These characters would allow escapes, functions, "!important" or markup in a value, so one
    // of them refuses the whole style.
    if (v.empty() || v.find_first_of("\\()@!<>") != std::string_view::npos) return false;
    if (RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), negativeNumberPattern())) return false;
    if (!safeDeclaration(property, v)) return false;
  }
  return true;
}

base::Result<std::map<std::string, std::string>> inspect(std::string_view html, MarkerMode mode) {
  std::unique_ptr<GumboOutput, GumboDeleter> out(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  // Each refusal gives the same error, and fields collected before it are dropped.
  if (!out || out->document == nullptr) return ErrInvalidPresentation();
  std::map<std::string, std::string> fields;
  if (!walk(out->document, mode, fields)) return ErrInvalidPresentation();
  return fields;
}

}  // namespace corvi::footerpresentation
