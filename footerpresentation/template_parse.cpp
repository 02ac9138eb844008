// Recursive-descent parser of the template language, following Go's
// text/template/parse so that what it accepts and refuses is the same.
#include <cmath>
#include <cstdlib>

#include "base/strconv.h"
#include "base/text.h"
#include "footerpresentation/template_lex.h"
#include "footerpresentation/template_tree.h"

namespace corvi::footerpresentation {
namespace {

using lex::Item;
using lex::ItemType;

// Nested blocks and parentheses beyond this fail to parse: the recursion
// must not exhaust the stack, and the footer allow-list refuses any tree
// deeper than 32 long before this.
constexpr int kMaxNesting = 100;

// Thrown inside this file only; parseTemplate turns it into an Error.
struct ParseFailure {
  // Without the "template: name: " prefix, which parseTemplate adds.
  std::string message;
};

// Leaves the recursion from any depth; the nodes built so far are held by unique_ptr and are freed
// as the stack unwinds.
[[noreturn]] void failParse(std::string message) { throw ParseFailure{std::move(message)}; }

// ---- strconv: the Go unquoting rules (numbers are in base/strconv.h) ----

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strconv.UnquoteChar; false on a syntax error.
bool unquoteChar(std::string_view& s, char quote, char32_t& value, bool& multibyte) {
  // Takes one character or escape off the front of s. multibyte tells the caller whether value is
  // a code point to encode as UTF-8 or a single byte. After a false return s may already be
  // shortened and value may not be set.
  multibyte = false;
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // A bare delimiter cannot be content. This is what refuses the empty character constant '',
  // where the first character looked at is already the closing quote.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    auto [r, size] = base::decodeRune(s);
    value = r;
    multibyte = true;
    s.remove_prefix(size);
    return true;
  }
  if (c != '\\') {
    value = c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  // Drops the backslash and the letter, so the digits of a numeric escape start at s[0] below.
  s.remove_prefix(2);
  switch (e) {
    case 'a': value = '\a'; break;
    case 'b': value = '\b'; break;
    case 'f': value = '\f'; break;
    case 'n': value = '\n'; break;
    case 'r': value = '\r'; break;
    case 't': value = '\t'; break;
    case 'v': value = '\v'; break;
    case 'x':
    case 'u':
    case 'U': {
      // At most 8 hex digits of 4 bits each, which just fills the 32 bits of v.
      std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (std::size_t j = 0; j < n; ++j) {
        int x = unhex(s[j]);
        if (x < 0) return false;
        v = (v << 4) | static_cast<char32_t>(x);
      }
      s.remove_prefix(n);
      if (e != 'x') {
        if (!base::validRune(v)) return false;
        multibyte = true;
      }
      value = v;
      break;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      // The first octal digit is already in e and exactly two more must follow. "\101" goes 1, 8,
      // 65, which is "A"; "\400" comes to 256 and is refused below because it does not fit a byte.
      char32_t v = static_cast<char32_t>(e - '0');
      if (s.size() < 2) return false;
      for (int j = 0; j < 2; ++j) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | static_cast<char32_t>(x);
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      value = v;
      break;
    }
    case '\\': value = '\\'; break;
    case '\'':
    case '"':
      // Only the quote that delimits the literal may be escaped: \' fails inside "..." and \"
      // fails inside '...'.
      if (e != quote) return false;
      value = static_cast<char32_t>(e);
      break;
    default:
      return false;
  }
  return true;
}

// strconv.Unquote for "..." and `...` literals as the lexer delimits them.
bool unquote(std::string_view in, std::string& out) {
  // On a false return out may hold the part decoded before the error, so callers must not use it
  // then.
  out.clear();
  if (in.size() < 2) return false;
  char quote = in[0];
  if (in.back() != quote) return false;
  std::string_view body = in.substr(1, in.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body) {
      if (c != '\r') out.push_back(c);  // raw strings drop carriage returns
    }
    return true;
  }
  if (quote != '"') return false;
  while (!body.empty()) {
    if (body[0] == '\n') return false;
    char32_t r = 0;
    bool multibyte = false;
    if (!unquoteChar(body, quote, r, multibyte)) return false;
    if (r < 0x80 || !multibyte) {
      out.push_back(static_cast<char>(r));
    } else {
      base::appendRune(out, r);
    }
  }
  return true;
}

// The isfinite test is needed because an infinity equals its own truncation.
bool isIntegral(double f) { return std::isfinite(f) && std::trunc(f) == f; }
// The lower bound is included and the upper is not: -2^63 is an int64, but 2^63 is one more than
// the largest, and casting it would be undefined. fitsUint64 treats 2^64 the same way.
bool fitsInt64(double f) { return isIntegral(f) && f >= -9223372036854775808.0 && f < 9223372036854775808.0; }
bool fitsUint64(double f) { return isIntegral(f) && f >= 0 && f < 18446744073709551616.0; }

// A complex constant with no imaginary part also counts as a real one: "3+0i" becomes float, int
// and uint 3, while "-2+0i" becomes float and int only. With an imaginary part left, just the
// float flag is written.
void simplifyComplex(NumberNode& n) {
  n.isFloat = n.complex128.imag() == 0;
  if (n.isFloat) {
    n.float64 = n.complex128.real();
    n.isInt = fitsInt64(n.float64);
    if (n.isInt) n.int64 = static_cast<std::int64_t>(n.float64);
    n.isUint = fitsUint64(n.float64);
    if (n.isUint) n.uint64 = static_cast<std::uint64_t>(n.float64);
  }
}

// Sets a flag and a value for each numeric kind the literal can stand for, so one node may be int,
// uint and float at once. Text that fits none of them fails the parse.
std::unique_ptr<NumberNode> newNumber(const Item& item) {
  auto n = std::make_unique<NumberNode>();
  const std::string& text = item.val;
  n->text = text;
  if (item.type == ItemType::CharConstant) {
    // Drops the opening quote. After one character has been taken only the closing quote may be
    // left: for 'ab' the rest is "b'", which is malformed.
    std::string_view rest = std::string_view(text).substr(1);
    char32_t r = 0;
    bool multibyte = false;
    if (!unquoteChar(rest, text[0], r, multibyte)) failParse("invalid syntax");
    if (rest != "'") failParse("malformed character constant: " + text);
    n->int64 = r;
    n->isInt = true;
    n->uint64 = r;
    n->isUint = true;
    n->float64 = r;
    n->isFloat = true;
    return n;
  }
  if (item.type == ItemType::Complex) {
    // Measures again with the lexer's own function to find the split: "1+2i" gives k = 1, the real
    // part "1" and the imaginary part "+2", with the final "i" cut off.
    std::size_t k = lex::numberLength(text);  // the real part
    std::string_view re = std::string_view(text).substr(0, k);
    std::string_view im = std::string_view(text).substr(k, text.size() - k - 1);
    const base::Result<double> r = base::parseFloat(re), i = base::parseFloat(im);
    // The test for a trailing "i" refuses "1i+2i", which the lexer lets through because it only
    // looks at the end of the second part.
    if (re.empty() || re.back() == 'i' || !r.ok() || !i.ok()) {
      failParse("bad complex constant: " + text);
    }
    n->isComplex = true;
    n->complex128 = {*r, *i};
    simplifyComplex(*n);
    return n;
  }
  if (!text.empty() && text.back() == 'i') {
    if (auto f = base::parseFloat(std::string_view(text).substr(0, text.size() - 1)); f.ok()) {
      n->isComplex = true;
      n->complex128 = {0, *f};
      simplifyComplex(*n);
      return n;
    }
  }
  // Unsigned and signed are tried separately, as each covers values the other cannot:
  // 18446744073709551615 is only a uint, -5 only an int.
  if (auto u = base::parseUint(text); u.ok()) {
    n->isUint = true;
    n->uint64 = *u;
  }
  if (auto i = base::parseInt(text); i.ok()) {
    n->isInt = true;
    n->int64 = *i;
    // For "-0", whose sign keeps it from being read as unsigned although its value is zero.
    if (*i == 0) {
      n->isUint = true;
      n->uint64 = 0;
    }
  }
  if (n->isInt) {
    n->isFloat = true;
    // Above 2^53 not each integer has an exact double, so float64 may be rounded while int64 stays
    // exact.
    n->float64 = static_cast<double>(n->int64);
  } else if (n->isUint) {
    n->isFloat = true;
    n->float64 = static_cast<double>(n->uint64);
  } else {
    // Reached when the text is neither an int64 nor a uint64. 18446744073709551616 still parses as
    // a float, but without a point or exponent it is reported as an overflow and not quietly
    // rounded.
    if (auto parsed = base::parseFloat(text); parsed.ok()) {
      const double f = *parsed;
      // Looks like an integer but is too large for one.
      if (text.find_first_of(".eEpP") == std::string::npos) failParse("integer overflow: " + text);
      // A float with a whole value serves as an integer too: "1e3" also gets int64 and uint64
      // 1000, while "1.5" stays a float only.
      n->isFloat = true;
      n->float64 = f;
      if (!n->isInt && fitsInt64(f)) {
        n->isInt = true;
        n->int64 = static_cast<std::int64_t>(f);
      }
      if (!n->isUint && fitsUint64(f)) {
        n->isUint = true;
        n->uint64 = static_cast<std::uint64_t>(f);
      }
    }
  }
  // Catches what the lexer measures as a number but no conversion accepts, such as a lone "+".
  if (!n->isInt && !n->isUint && !n->isFloat) failParse("illegal number syntax: " + text);
  return n;
}

// A lexed field or variable has no dot inside its name, so it gives one part here; operand()
// appends the parts of the fields that follow.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  for (std::string& part : base::split(s, ".")) out.push_back(std::move(part));
  return out;
}

// Decides in add() whether a definition may be replaced. Blank text counts as empty, while an
// action counts as content even if it would print nothing.
bool isEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::Comment:
      return true;
    case NodeType::List:
      for (const auto& child : static_cast<const ListNode*>(n)->nodes) {
        if (!isEmptyTree(child.get())) return false;
      }
      return true;
    case NodeType::Text:
      return base::trimSpace(static_cast<const TextNode*>(n)->text).empty();
    default:
      return false;
  }
}

// ---- the parser ----

class Parser {
 public:
  // funcs and set are kept by reference and must outlive the parser. The set is filled while
  // parsing, so after a failure it may hold templates that were completed earlier.
  Parser(std::vector<Item> items, const std::set<std::string, std::less<>>& funcs, TreeSet& set)
      : items_(std::move(items)), funcs_(funcs), set_(set) {}

  void parseTop(const std::string& name) {
    Tree tree;
    tree.name = name;
    auto root = std::make_unique<ListNode>();
    while (peek().type != ItemType::EOF_) {
      if (peek().type == ItemType::LeftDelim) {
        // textOrAction reads the left delimiter itself, so when the keyword is not "define" the
        // position goes back to that delimiter. Definitions are recognised only in this loop;
        // inside a block "define" is an unexpected item.
        std::size_t mark = pos_;
        next();
        if (nextNonSpace().type == ItemType::Define) {
          parseDefinition();
          continue;
        }
        pos_ = mark;
      }
      NodePtr n = textOrAction(tree);
      if (n->type == NodeType::End || n->type == NodeType::Else) failParse("unexpected " + keyword(n));
      root->nodes.push_back(std::move(n));
    }
    // Stored last, so a non-empty {{define}} of the same name in the source is already in the set
    // and clashes with a non-empty root.
    add(name, std::move(root));
  }

 private:
  // Parse state of one template body. Definitions and blocks get a fresh one, so variables and
  // enclosing ranges of the surrounding text do not reach into them.
  struct Tree {
    std::string name;
    // Names in scope, innermost last. "$" is there from the start and needs no declaration.
    std::vector<std::string> vars{"$"};
    int rangeDepth = 0;
  };

  // Nesting guard for blocks and parenthesised pipelines.
  struct Nest {
    explicit Nest(int& depth) : depth_(depth) {
      // Blocks and parentheses share the one counter: 100 open levels of either kind pass, the
      // 101st fails.
      if (++depth_ > kMaxNesting) failParse("max expression depth exceeded");
    }
    ~Nest() { --depth_; }
    int& depth_;
  };

  static std::string keyword(const NodePtr& n) {
    return n->type == NodeType::End ? "{{end}}" : "{{else}}";
  }

  // Past the end it repeats the last item, which is EOF_ or Error, so loops that look for either
  // still find it. This needs a non-empty list, which the lexer provides.
  const Item& peek() const { return items_[pos_ < items_.size() ? pos_ : items_.size() - 1]; }
  const Item& next() {
    const Item& it = peek();
    if (pos_ < items_.size()) ++pos_;
    return it;
  }
  const Item& nextNonSpace() {
    for (;;) {
      const Item& it = next();
      if (it.type != ItemType::Space) return it;
    }
  }
  const Item& peekNonSpace() {
    const Item& it = nextNonSpace();
    // Steps back over the one item returned but not over the blanks before it; these are gone for
    // good. Code that cares about blanks must look with peek() first.
    --pos_;
    return it;
  }
  void backup() { --pos_; }

  [[noreturn]] void unexpected(const Item& it, const std::string& context) {
    // The message of the lexer says more than "unexpected" would, so it is reported as it stands.
    if (it.type == ItemType::Error) failParse(it.val);
    failParse("unexpected " + describe(it) + " in " + context);
  }
  static std::string describe(const Item& it) {
    switch (it.type) {
      case ItemType::EOF_: return "EOF";
      case ItemType::Text: return "text";
      default: return "\"" + it.val + "\"";
    }
  }
  const Item& expect(ItemType t, const std::string& context) {
    const Item& it = nextNonSpace();
    if (it.type != t) unexpected(it, context);
    return it;
  }

  // An empty definition never displaces one with content, in whichever order they come: the first
  // is replaced if it is empty, and a later empty one is ignored. Two with content are an error.
  void add(const std::string& name, std::unique_ptr<ListNode> root) {
    auto found = set_.find(name);
    if (found == set_.end() || isEmptyTree(found->second.get())) {
      set_[name] = std::move(root);
      return;
    }
    if (!isEmptyTree(root.get())) failParse("multiple definition of template \"" + name + "\"");
  }

  void parseDefinition() {
    const std::string context = "define clause";
    const Item& nameItem = nextNonSpace();
    if (nameItem.type != ItemType::String && nameItem.type != ItemType::RawString) {
      unexpected(nameItem, context);
    }
    Tree tree;
    if (!unquote(nameItem.val, tree.name)) failParse("invalid syntax");
    expect(ItemType::RightDelim, context);
    Nest nest(depth_);
    auto [list, end] = itemList(tree);
    if (end->type != NodeType::End) failParse("unexpected " + keyword(end) + " in " + context);
    add(tree.name, std::move(list));
  }

  // Reads up to and including an {{end}} or {{else}} and returns that node beside the list; the
  // caller decides whether it was allowed there. Reaching the end of the source means that a block
  // was left open.
  std::pair<std::unique_ptr<ListNode>, NodePtr> itemList(Tree& tree) {
    auto list = std::make_unique<ListNode>();
    while (peekNonSpace().type != ItemType::EOF_) {
      NodePtr n = textOrAction(tree);
      if (n->type == NodeType::End || n->type == NodeType::Else) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    failParse("unexpected EOF");
  }

  NodePtr textOrAction(Tree& tree) {
    const Item& it = nextNonSpace();
    switch (it.type) {
      case ItemType::Text:
        return std::make_unique<TextNode>(it.val);
      case ItemType::LeftDelim:
        return action(tree);
      case ItemType::Comment:
        return std::make_unique<CommentNode>(it.val);
      default:
        unexpected(it, "input");
    }
  }

  NodePtr action(Tree& tree) {
    const Item& it = nextNonSpace();
    switch (it.type) {
      case ItemType::Block: return blockControl(tree);
      case ItemType::Break: return breakOrContinue(tree, true);
      case ItemType::Continue: return breakOrContinue(tree, false);
      case ItemType::Else: return elseControl();
      case ItemType::End:
        expect(ItemType::RightDelim, "end");
        return std::make_unique<Node>(NodeType::End);
      case ItemType::If: return branchControl(tree, NodeType::If, "if");
      case ItemType::Range: return branchControl(tree, NodeType::Range, "range");
      case ItemType::Template: return templateControl(tree);
      case ItemType::With: return branchControl(tree, NodeType::With, "with");
      default: break;
    }
    // No keyword, so the item belongs to the pipeline and is handed back to it.
    backup();
    auto n = std::make_unique<ActionNode>();
    n->pipe = pipeline(tree, "command", ItemType::RightDelim);
    return n;
  }

  NodePtr breakOrContinue(Tree& tree, bool isBreak) {
    const char* word = isBreak ? "{{break}}" : "{{continue}}";
    const Item& it = nextNonSpace();
    if (it.type != ItemType::RightDelim) unexpected(it, word);
    // Counts only ranges of the same template body, so a {{break}} in a {{block}} inside a range
    // is refused.
    if (tree.rangeDepth == 0) failParse(std::string(word) + " outside {{range}}");
    if (isBreak) return std::make_unique<BreakNode>();
    return std::make_unique<ContinueNode>();
  }

  NodePtr elseControl() {
    // "{{else if" and "{{else with" leave the keyword pending for the branch.
    const Item& peeked = peekNonSpace();
    if (peeked.type == ItemType::If || peeked.type == ItemType::With) {
      return std::make_unique<Node>(NodeType::Else);
    }
    expect(ItemType::RightDelim, "else");
    return std::make_unique<Node>(NodeType::Else);
  }

  // Parses if, with and range alike, from the pipeline to the {{end}}. The order matters: the
  // pipeline comes first so that the variables it declares are known in the branches.
  NodePtr branchControl(Tree& tree, NodeType type, const std::string& context) {
    Nest nest(depth_);
    std::size_t varCount = tree.vars.size();
    auto n = std::make_unique<BranchNode>(type);
    n->pipe = pipeline(tree, context, ItemType::RightDelim);
    if (type == NodeType::Range) ++tree.rangeDepth;
    auto [list, next] = itemList(tree);
    // Lowered before the else branch is read: that branch is not part of the loop, so a {{break}}
    // in it needs another range around it.
    if (type == NodeType::Range) --tree.rangeDepth;
    n->list = std::move(list);
    if (next->type == NodeType::Else) {
      // {{if a}}_{{else if b}}_{{end}} is {{if a}}_{{else}}{{if b}}_{{end}}{{end}}.
      if (type == NodeType::If && peek().type == ItemType::If) {
        this->next();
        n->elseList = std::make_unique<ListNode>();
        // The nested branch reads the {{end}} that the whole chain shares, so none is expected
        // here. Each "else if" also holds one more nesting level, which limits how long a chain
        // may be.
        n->elseList->nodes.push_back(branchControl(tree, NodeType::If, "if"));
      } else if (type == NodeType::With && peek().type == ItemType::With) {
        this->next();
        n->elseList = std::make_unique<ListNode>();
        n->elseList->nodes.push_back(branchControl(tree, NodeType::With, "with"));
      } else {
        // A pending keyword that does not fit also ends up here: after {{range}}, "{{else if"
        // leaves "if" as the next item, and itemList refuses it as unexpected input.
        auto [elseList, end] = itemList(tree);
        if (end->type != NodeType::End) failParse("expected end; found " + keyword(end));
        n->elseList = std::move(elseList);
      }
    }
    // Drops the names declared by the pipeline and by both branches, so they are undefined after
    // the {{end}}.
    tree.vars.resize(varCount);
    return n;
  }

  std::string templateName(const Item& it, const std::string& context) {
    if (it.type != ItemType::String && it.type != ItemType::RawString) unexpected(it, context);
    std::string name;
    if (!unquote(it.val, name)) failParse("invalid syntax");
    return name;
  }

  // Works as a definition and a call in one: the body is stored under its name and the returned
  // node invokes it. The pipeline is read with the variables of the surrounding template, the body
  // with "$" alone.
  NodePtr blockControl(Tree& tree) {
    const std::string context = "block clause";
    auto n = std::make_unique<TemplateNode>();
    n->name = templateName(nextNonSpace(), context);
    n->pipe = pipeline(tree, context, ItemType::RightDelim);
    Nest nest(depth_);
    Tree block;
    block.name = n->name;
    auto [list, end] = itemList(block);
    if (end->type != NodeType::End) failParse("unexpected " + keyword(end) + " in " + context);
    add(block.name, std::move(list));
    return n;
  }

  NodePtr templateControl(Tree& tree) {
    const std::string context = "template clause";
    auto n = std::make_unique<TemplateNode>();
    n->name = templateName(nextNonSpace(), context);
    // Without a pipeline the delimiter is consumed here and pipe is left unset; otherwise the item
    // goes back and the pipeline consumes the delimiter itself.
    if (nextNonSpace().type != ItemType::RightDelim) {
      backup();
      n->pipe = pipeline(tree, context, ItemType::RightDelim);
    }
    return n;
  }

  // Reads optional declarations, then commands until the end item, which it consumes. The context
  // is more than wording for errors: the value "range" is what permits two variables.
  std::unique_ptr<PipeNode> pipeline(Tree& tree, const std::string& context, ItemType end) {
    auto pipe = std::make_unique<PipeNode>();
  decls:
    if (peekNonSpace().type == ItemType::Variable) {
      std::size_t mark = pos_;
      const Item& v = next();
      const Item& nextItem = peekNonSpace();
      if (nextItem.type == ItemType::Assign || nextItem.type == ItemType::Declare) {
        pipe->isAssign = nextItem.type == ItemType::Assign;
        nextNonSpace();
        pipe->decl.push_back(newVariable(v.val));
        tree.vars.push_back(v.val);
      } else if (nextItem.type == ItemType::Char && nextItem.val == ",") {
        nextNonSpace();
        pipe->decl.push_back(newVariable(v.val));
        tree.vars.push_back(v.val);
        // In "range $i, $e := .Items" the comma after $i leaves one declaration and goes round
        // again for $e, which ends at ":=". A comma after the second variable, or after the first
        // outside a range, is one too many.
        if (context == "range" && pipe->decl.size() < 2) {
          switch (peekNonSpace().type) {
            case ItemType::Variable:
            case ItemType::RightDelim:
            case ItemType::RightParen:
              goto decls;
            default:
              failParse("range can only initialize variables");
          }
        }
        failParse("too many declarations in " + context);
      } else {
        // The variable is an operand after all. Going back to it also brings back the blank behind
        // it, which peekNonSpace skipped; otherwise "$x .A" would be read as "$x.A".
        pos_ = mark;
      }
    }
    for (;;) {
      const Item& it = nextNonSpace();
      if (it.type == end) {
        checkPipeline(*pipe, context);
        return pipe;
      }
      switch (it.type) {
        case ItemType::Bool:
        case ItemType::CharConstant:
        case ItemType::Complex:
        case ItemType::Dot:
        case ItemType::Field:
        case ItemType::Identifier:
        case ItemType::Number:
        case ItemType::Nil:
        case ItemType::RawString:
        case ItemType::String:
        case ItemType::Variable:
        case ItemType::LeftParen:
          backup();
          pipe->cmds.push_back(command(tree));
          break;
        default:
          unexpected(it, context);
      }
    }
  }

  // Commands after the first must be something that can take the previous result, so constants and
  // the dot are refused there: "1 | print" passes, "print 1 | 2" fails at stage 2. args[0] exists
  // because command() refuses an empty command.
  static void checkPipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) failParse("missing value for " + context);
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::Bool:
        case NodeType::Dot:
        case NodeType::Nil:
        case NodeType::Number:
        case NodeType::String:
          failParse("non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  std::unique_ptr<CommandNode> command(Tree& tree) {
    auto cmd = std::make_unique<CommandNode>();
    for (;;) {
      peekNonSpace();
      // operand() returns null without consuming anything when the next item starts no operand, as
      // before a "|" or a closing delimiter; the item read below then decides what happens.
      if (NodePtr operand = this->operand(tree)) cmd->args.push_back(std::move(operand));
      const Item& it = next();
      if (it.type == ItemType::Space) continue;
      if (it.type == ItemType::RightDelim || it.type == ItemType::RightParen) {
        // The closing item is left for pipeline(), which checks that it is the one it waits for. A
        // "|" is consumed instead, and pipeline() goes on with the next command.
        backup();
      } else if (it.type != ItemType::Pipe) {
        unexpected(it, "operand");
      }
      break;
    }
    if (cmd->args.empty()) failParse("empty command");
    return cmd;
  }

  NodePtr operand(Tree& tree) {
    NodePtr node = term(tree);
    if (!node) return node;
    // Uses peek() so that a blank ends the operand: only fields written directly behind the term
    // belong to it.
    if (peek().type == ItemType::Field) {
      std::vector<std::string> fields;
      while (peek().type == ItemType::Field) {
        auto parts = splitFields(std::string_view(next().val).substr(1));
        fields.insert(fields.end(), parts.begin(), parts.end());
      }
      switch (node->type) {
        case NodeType::Field: {
          auto* f = static_cast<FieldNode*>(node.get());
          // ".A.B" becomes one field node with the path A, B. A variable grows in the same way, so
          // "$x.A" holds "$x" and "A".
          f->ident.insert(f->ident.end(), fields.begin(), fields.end());
          return node;
        }
        case NodeType::Variable: {
          auto* v = static_cast<VariableNode*>(node.get());
          v->ident.insert(v->ident.end(), fields.begin(), fields.end());
          return node;
        }
        case NodeType::Bool:
        case NodeType::String:
        case NodeType::Number:
        case NodeType::Nil:
        case NodeType::Dot:
          failParse("unexpected . after term");
        default: {
          // For terms with no path of their own, such as "(index .X 1).Name": the fields are
          // applied to the result of the inner node.
          auto chain = std::make_unique<ChainNode>();
          chain->node = std::move(node);
          chain->field = std::move(fields);
          return chain;
        }
      }
    }
    return node;
  }

  static std::unique_ptr<VariableNode> newVariable(const std::string& text) {
    auto v = std::make_unique<VariableNode>();
    v->ident = splitFields(text);
    return v;
  }

  NodePtr term(Tree& tree) {
    const Item& it = nextNonSpace();
    switch (it.type) {
      case ItemType::Identifier:
        // Unknown functions fail while parsing, so a mistake in a branch that would not run is
        // still found.
        if (funcs_.find(it.val) == funcs_.end()) failParse("function \"" + it.val + "\" not defined");
        return std::make_unique<IdentifierNode>(it.val);
      case ItemType::Dot:
        return std::make_unique<DotNode>();
      case ItemType::Nil:
        return std::make_unique<NilNode>();
      case ItemType::Variable: {
        auto v = newVariable(it.val);
        // Compares just the part before the first dot, which includes the "$".
        for (const auto& name : tree.vars) {
          if (name == v->ident[0]) return v;
        }
        failParse("undefined variable \"" + v->ident[0] + "\"");
      }
      case ItemType::Field: {
        auto f = std::make_unique<FieldNode>();
        f->ident = splitFields(std::string_view(it.val).substr(1));
        return f;
      }
      case ItemType::Bool:
        return std::make_unique<BoolNode>(it.val == "true");
      case ItemType::CharConstant:
      case ItemType::Complex:
      case ItemType::Number:
        return newNumber(it);
      case ItemType::LeftParen: {
        Nest nest(depth_);
        return pipeline(tree, "parenthesized pipeline", ItemType::RightParen);
      }
      case ItemType::String:
      case ItemType::RawString: {
        std::string text;
        if (!unquote(it.val, text)) failParse("invalid syntax");
        return std::make_unique<StringNode>(it.val, std::move(text));
      }
      default:
        // Null means that no operand starts here; the item goes back for command() to judge.
        backup();
        return nullptr;
    }
  }

  // Not changed after construction, so the references to items that peek() and next() return stay
  // valid while parsing moves on.
  std::vector<Item> items_;
  std::size_t pos_ = 0;
  const std::set<std::string, std::less<>>& funcs_;
  TreeSet& set_;
  int depth_ = 0;
};

}  // namespace

const std::set<std::string, std::less<>>& builtinTemplateFuncs() {
  // Names only, for the check in term(). The parser does not add them by itself: a caller with
  // functions of its own passes a set that holds both.
  static const std::set<std::string, std::less<>> names{
      "and", "call", "html", "index", "slice", "js", "len", "not", "or", "print", "printf",
      "println", "urlquery", "eq", "ge", "gt", "le", "lt", "ne"};
  return names;
}

base::Result<TreeSet> parseTemplate(std::string_view name, std::string_view source,
                                    const std::set<std::string, std::less<>>& funcs) {
  // Given back only on success; after a failure the templates collected so far are discarded and
  // the caller gets just the error.
  TreeSet set;
  try {
    Parser parser(lex::lexAll(source), funcs, set);
    parser.parseTop(std::string(name));
  } catch (const ParseFailure& f) {
    return base::newError("template: " + std::string(name) + ": " + f.message);
  }
  return set;
}

}  // namespace corvi::footerpresentation
