/*
 * Checks what parseTemplate accepts, builds and rejects. Accepted sources go through mustParse,
 * and the tests walk down from the root list stored under "t", casting nodes to the concrete
 * struct they expect. Table-driven cases stream the source into the failure message, which
 * identifies the failing row. The rejection test calls parseTemplate directly, because mustParse
 * reports a parse error as a test failure.
 */
#include <gtest/gtest.h>

#include "footerpresentation/template_tree.h"

namespace corvi::footerpresentation {
namespace {

// These are the only callable names here: even print, a builtin of the language, is refused in the
// Errors test because it is not in this set.
const std::set<std::string, std::less<>> kFuncs{"field", "eq"};

TreeSet mustParse(const std::string& source) {
  auto r = parseTemplate("t", source, kFuncs);
  // EXPECT_TRUE does not stop the test, so a failed parse yields an empty set and the caller's
  // at("t") then throws instead of reading a missing tree.
  EXPECT_TRUE(r.ok()) << source << ": " << r.err().message();
  return r.ok() ? std::move(r).value() : TreeSet{};
}

TEST(ParseTemplate, ElseIfNestsInElseList) {
  TreeSet set = mustParse("{{if 1}}a{{else if 2}}b{{else}}c{{end}}");
  const ListNode& root = *set.at("t");
  ASSERT_EQ(root.nodes.size(), 1u);
  const auto& outer = static_cast<const BranchNode&>(*root.nodes[0]);
  ASSERT_EQ(outer.type, NodeType::If);
  ASSERT_TRUE(outer.elseList);
  ASSERT_EQ(outer.elseList->nodes.size(), 1u);
  const auto& inner = static_cast<const BranchNode&>(*outer.elseList->nodes[0]);
  EXPECT_EQ(inner.type, NodeType::If);
  ASSERT_TRUE(inner.elseList);
  // The last {{else}} belongs to the inner if, and the single {{end}} closes both branches, so "c"
  // hangs two levels down.
  EXPECT_EQ(static_cast<const TextNode&>(*inner.elseList->nodes[0]).text, "c");
}

TEST(ParseTemplate, TrimMarkersAndComments) {
  TreeSet set = mustParse("a  {{- 1 -}}\n b {{/* gone */}} c {{- /* trims */ -}} d");
  const ListNode& root = *set.at("t");
  // Text, action, then three texts: comments leave no node but still split the text around them.
  // The plain comment keeps the blanks in "b " and " c", while the trimming one strips its
  // neighbours.
  ASSERT_EQ(root.nodes.size(), 5u);
  EXPECT_EQ(static_cast<const TextNode&>(*root.nodes[0]).text, "a");
  EXPECT_EQ(static_cast<const TextNode&>(*root.nodes[2]).text, "b ");
  EXPECT_EQ(static_cast<const TextNode&>(*root.nodes[3]).text, " c");
  EXPECT_EQ(static_cast<const TextNode&>(*root.nodes[4]).text, "d");
  // A minus without a blank is a number sign, not a trim marker.
  TreeSet neg = mustParse("{{-3}}");
  EXPECT_EQ(neg.at("t")->nodes[0]->type, NodeType::Action);
}

TEST(ParseTemplate, Constants) {
  struct Case {
    const char* source;
    std::string want;  // unquoted string constant
  };
  // The escapes cover a tab, a code point that becomes two UTF-8 bytes, and hex and octal forms of
  // "A". The expected literal is split so that "AA" is not read as more hex digits. In the
  // backquoted case the backslash stays and the real carriage return is dropped.
  const Case strings[] = {
      {R"({{"a\tb\u00e9\x41\101"}})", "a\tb\xC3\xA9" "AA"},
      {"{{`raw\\n\r`}}", "raw\\n"},
      {R"({{"\""}})", "\""},
  };
  for (const auto& c : strings) {
    TreeSet set = mustParse(c.source);
    const auto& action = static_cast<const ActionNode&>(*set.at("t")->nodes[0]);
    const auto& s = static_cast<const StringNode&>(*action.pipe->cmds[0]->args[0]);
    EXPECT_EQ(s.text, c.want) << c.source;
  }
  struct NumCase {
    const char* source;
    bool isInt;
    std::int64_t i;
    bool isFloat;
    double f;
    bool isComplex;
  };
  // A constant carries each interpretation that fits: 2.0 is also the integer 2, 1.5 is only a
  // float, 2i is only complex, and 1+0i is all three. 0x1p-2 is 1 times 2 to the power -2, or
  // 0.25.
  const NumCase numbers[] = {
      {"{{42}}", true, 42, true, 42, false},     {"{{0x1F}}", true, 31, true, 31, false},
      {"{{0o17}}", true, 15, true, 15, false},   {"{{017}}", true, 15, true, 15, false},
      {"{{0b11}}", true, 3, true, 3, false},     {"{{1_000}}", true, 1000, true, 1000, false},
      {"{{-7}}", true, -7, true, -7, false},     {"{{1.5}}", false, 0, true, 1.5, false},
      {"{{2.0}}", true, 2, true, 2, false},      {"{{1e3}}", true, 1000, true, 1000, false},
      {"{{0x1p-2}}", false, 0, true, 0.25, false}, {"{{'a'}}", true, 97, true, 97, false},
      {"{{'\\n'}}", true, 10, true, 10, false},  {"{{2i}}", false, 0, false, 0, true},
      {"{{1+0i}}", true, 1, true, 1, true},
  };
  for (const auto& c : numbers) {
    TreeSet set = mustParse(c.source);
    const auto& action = static_cast<const ActionNode&>(*set.at("t")->nodes[0]);
    const auto& n = static_cast<const NumberNode&>(*action.pipe->cmds[0]->args[0]);
    EXPECT_EQ(n.isInt, c.isInt) << c.source;
    // In rows where a flag is false the value column is just filler, so it is not compared.
    if (c.isInt) {
      EXPECT_EQ(n.int64, c.i) << c.source;
    }
    EXPECT_EQ(n.isFloat, c.isFloat) << c.source;
    if (c.isFloat) {
      EXPECT_EQ(n.float64, c.f) << c.source;
    }
    EXPECT_EQ(n.isComplex, c.isComplex) << c.source;
  }
}

TEST(ParseTemplate, NodeKindsOfRefusedConstructs) {
  struct Case {
    const char* source;
    NodeType type;  // of the first argument of the first action
  };
  const Case cases[] = {
      {"{{.}}", NodeType::Dot},           {"{{.A.B}}", NodeType::Field},
      {"{{$}}", NodeType::Variable},      {"{{nil}}", NodeType::Nil},
      {"{{(1).X}}", NodeType::Chain},     {"{{(eq 1 2)}}", NodeType::Pipe},
      {"{{true}}", NodeType::Bool},       {"{{field}}", NodeType::Identifier},
  };
  for (const auto& c : cases) {
    TreeSet set = mustParse(c.source);
    const auto& action = static_cast<const ActionNode&>(*set.at("t")->nodes[0]);
    EXPECT_EQ(action.pipe->cmds[0]->args[0]->type, c.type) << c.source;
  }
  EXPECT_EQ(mustParse("{{range 1}}{{break}}{{continue}}{{end}}").at("t")->nodes[0]->type, NodeType::Range);
  EXPECT_EQ(mustParse("{{with 1}}{{end}}").at("t")->nodes[0]->type, NodeType::With);
  EXPECT_EQ(mustParse("{{template \"x\"}}").at("t")->nodes[0]->type, NodeType::Template);
  EXPECT_EQ(mustParse("{{$x := 1}}{{$x}}").at("t")->nodes[0]->type, NodeType::Action);
  TreeSet defs = mustParse("{{define \"a\"}}x{{end}}{{block \"b\" 1}}y{{end}}");
  // Three trees: "t" itself, "a" from the define and "b" from the block.
  EXPECT_EQ(defs.size(), 3u);
}

TEST(ParseTemplate, Errors) {
  // Many rows sit next to an accepted form: {{$x}} fails without the declaration tested above,
  // {{break}} fails outside a range, and 1+2 fails where 1+0i is a constant. The twenty-digit
  // integer exceeds 64 bits.
  const char* cases[] = {
      "{{undefined}}",       "{{print 1}}",        "{{if 1}}",          "{{else}}",
      "{{end}}",             "{{1 | 2}}",          "{{$x}}",            "{{break}}",
      "{{ }}",               "{{\"a}}",            "{{'ab'}}",          "{{''}}",
      "{{\"\\q\"}}",         "{{\"\\'\"}}",        "{{`x}}",            "{{(1}}",
      "{{1)}}",              "{{/* x */ 1}}",      "{{3x}}",            "{{1.2.3}}",
      "{{0x}}",              "{{99999999999999999999}}", "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
      "{{if 1}}{{define \"a\"}}{{end}}{{end}}", "{{.a b}}", "{{nil.x}}", "{{@}}",
      "{{1i+2i}}",           "{{1+2}}",            "{{1e+}}",           "{{0x1.8}}",
      "{{1__0}}",            "{{1_}}",
  };
  for (const char* source : cases) {
    EXPECT_FALSE(parseTemplate("t", source, kFuncs).ok()) << source;
  }
}

}  // namespace
}  // namespace corvi::footerpresentation
