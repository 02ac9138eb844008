// The parse tree of the template language (Go text/template syntax): text
// and actions between "{{" and "}}". The footer checks walk this tree, so
// every node kind of the language is represented, even those the footer
// allow-list refuses.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvi::footerpresentation {

enum class NodeType {
  Text,
  Action,
  Bool,
  Chain,
  Command,
  Dot,
  Field,
  Identifier,
  If,
  List,
  Nil,
  Number,
  Pipe,
  Range,
  String,
  Template,
  Variable,
  With,
  Comment,
  Break,
  Continue,
  // Parser-internal markers for {{else}} and {{end}}; never in a finished tree.
  Else,
  End,
};

struct Node {
  explicit Node(NodeType t) : type(t) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  NodeType type;
};

using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  ListNode() : Node(NodeType::List) {}
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  explicit TextNode(std::string t) : Node(NodeType::Text), text(std::move(t)) {}
  std::string text;
};

struct CommentNode : Node {
  explicit CommentNode(std::string t) : Node(NodeType::Comment), text(std::move(t)) {}
  std::string text;
};

// $x, $x.Field.
struct VariableNode : Node {
  VariableNode() : Node(NodeType::Variable) {}
  std::vector<std::string> ident;
};

struct CommandNode : Node {
  CommandNode() : Node(NodeType::Command) {}
  std::vector<NodePtr> args;  // identifier or operands, in order
};

struct PipeNode : Node {
  PipeNode() : Node(NodeType::Pipe) {}
  bool isAssign = false;  // "=" rather than ":="
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode() : Node(NodeType::Action) {}
  std::unique_ptr<PipeNode> pipe;
};

struct IdentifierNode : Node {
  explicit IdentifierNode(std::string i) : Node(NodeType::Identifier), ident(std::move(i)) {}
  std::string ident;
};

struct DotNode : Node {
  DotNode() : Node(NodeType::Dot) {}
};

struct NilNode : Node {
  NilNode() : Node(NodeType::Nil) {}
};

// .Field.Sub
struct FieldNode : Node {
  FieldNode() : Node(NodeType::Field) {}
  std::vector<std::string> ident;
};

// (pipeline).Field.Sub
struct ChainNode : Node {
  ChainNode() : Node(NodeType::Chain) {}
  NodePtr node;
  std::vector<std::string> field;
};

struct BoolNode : Node {
  explicit BoolNode(bool v) : Node(NodeType::Bool), value(v) {}
  bool value;
};

// A numeric constant with every interpretation that fits, as Go keeps it.
struct NumberNode : Node {
  NumberNode() : Node(NodeType::Number) {}
  bool isInt = false, isUint = false, isFloat = false, isComplex = false;
  std::int64_t int64 = 0;
  std::uint64_t uint64 = 0;
  double float64 = 0;
  std::complex<double> complex128;
  std::string text;
};

struct StringNode : Node {
  StringNode(std::string q, std::string t)
      : Node(NodeType::String), quoted(std::move(q)), text(std::move(t)) {}
  std::string quoted;  // as written
  std::string text;    // unquoted
};

// if, range and with share this shape.
struct BranchNode : Node {
  explicit BranchNode(NodeType t) : Node(t) {}
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;  // absent without {{else}}
};

struct TemplateNode : Node {
  TemplateNode() : Node(NodeType::Template) {}
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be absent
};

struct BreakNode : Node {
  BreakNode() : Node(NodeType::Break) {}
};

struct ContinueNode : Node {
  ContinueNode() : Node(NodeType::Continue) {}
};

// Every template a source defines, by name (the source's own tree under
// the name given to parseTemplate, plus each {{define}} and {{block}}).
using TreeSet = std::map<std::string, std::unique_ptr<ListNode>>;

// Parses `source` as template `name`. `funcs` are the function names the
// source may call; any other identifier is a parse error. The error text
// says what was wrong ("template: NAME: ...").
base::Result<TreeSet> parseTemplate(std::string_view name, std::string_view source,
                                    const std::set<std::string, std::less<>>& funcs);

// The built-in function names of the language.
const std::set<std::string, std::less<>>& builtinTemplateFuncs();

}  // namespace corvi::footerpresentation
