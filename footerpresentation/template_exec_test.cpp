#include "footerpresentation/template_exec.h"

#include <gtest/gtest.h>

#include <string>

namespace corvi::footerpresentation {
namespace {

// The contexts checked over every branch, with the language's full syntax
// (fields, with, range), whatever the footer allow-list would refuse.
TEST(CheckContexts, Branches) {
  struct Case {
    const char* source;
    const char* err;  // a part of the error text; empty when accepted
  };
  const Case cases[] = {
      {"{{if .C}}<a>{{else}}<b>{{end}}", ""},
      {"{{if .C}}<a>{{end}}", ""},
      {"{{if .C}}{{else}}<b>{{end}}", ""},
      {"{{with .C}}<div>{{end}}", ""},
      {"{{range .Items}}<a>{{end}}", ""},
      {"<a href='/foo?{{range .Items}}&{{.K}}={{.V}}{{end}}'>", ""},
      {"{{range .Items}}<a{{if .X}}{{end}}>{{end}}", ""},
      {"{{range .Items}}<a{{if .X}}{{end}}>{{if .X}}{{break}}{{end}}{{end}}", ""},
      {"{{range .Items}}<a{{if .X}}{{end}}>{{continue}}{{end}}", ""},
      // A value after "=" starts an unquoted value, so a branch that printed
      // one joins a branch that did not.
      {"<p title={{if .C}}{{.}}{{end}}>", ""},
      {"<p {{if .C}}hidden{{end}}>", ""},
      // Branches that disagree only on the part of a URL are fine until a
      // value lands there; text with "?" settles it.
      {"<a href=\"{{if .C}}/path/{{else}}/search?q={{end}}\">", ""},
      {"<a href=\"{{if .C}}/path/{{else}}/search?q={{end}}#x={{.X}}\">", ""},
      {"<a href=\"{{if .C}}/path/{{else}}/search?q={{end}}{{.X}}\">",
       "{{.X}} appears in an ambiguous context within a URL"},
      {"<a href=\"{{if .C}}/a{{end}}{{.X}}\">", "{{.X}} appears in an ambiguous context within a URL"},
      {"<a href=\"{{if .C}}/a{{else if .D}}?b{{end}}{{index .X 1 | print}}\">",
       "{{index .X 1 | print}} appears in an ambiguous context within a URL"},
      {"{{if .C}}<a{{end}}",
       "{{if}} branches end in different contexts: {stateTag delimNone urlPartNone attrNone elementNone}, "
       "{stateText delimNone urlPartNone attrNone elementNone}"},
      {"{{if .C}}x{{else}}<a href='{{end}}'>", "{{if}} branches end in different contexts"},
      {"<a {{if .C}}href='{{else}}title='{{end}}{{.X}}'>", "{{if}} branches end in different contexts"},
      {"{{if .C}}a{{else if .D}}<p title=\"{{else}}c{{end}}\">", "{{if}} branches end in different contexts"},
      {"{{with .C}}<p title=\"{{end}}\">", "{{with}} branches end in different contexts"},
      {"{{with .C}}x{{else}}<!--{{end}}-->", "{{with}} branches end in different contexts"},
      {"{{range .Items}}<a title='{{end}}'>",
       "on range loop re-entry: {{range}} branches end in different contexts"},
      {"{{range .Items}}<a{{if .X}}{{break}}{{end}}>{{end}}", "at range loop break or continue: {{range}}"},
      {"{{range .Items}}<a{{if .X}}{{continue}}{{end}}>{{end}}", "at range loop break or continue: {{range}}"},
      {"<p", "ends in a non-text context: {stateTag delimNone urlPartNone attrNone elementNone}"},
      {"<a b=1 c={{.H}}", "ends in a non-text context: {stateAttr delimSpaceOrTagEnd"},
      {"<a title=\"{{.X}}", "ends in a non-text context: {stateAttr delimDoubleQuote"},
      {"<a href='https://x.example/", "ends in a non-text context: {stateURL delimSingleQuote urlPartPreQuery attrURL"},
      {"<!-- note", "ends in a non-text context: {stateHTMLCmt"},
      {"<title>x", "ends in a non-text context: {stateRCDATA delimNone urlPartNone attrNone elementTitle}"},
      {"<script>foo();", "ends in a non-text context: {stateJS"},
      {"<p title=\"{{if .C}}a{{else}}b{{end}}\">x</p><title>t</title><my-el a=b>y</my-el>", ""},
      // Faults of the markup count in branches that a run would skip.
      {"{{if .C}}<a=foo>{{else}}<a>{{end}}", "expected space, attr name, or end of tag"},
      {"{{if .C}}x{{else}}<a x=y\"z>{{end}}", "bad character in unquoted attribute value"},
  };
  for (const auto& c : cases) {
    auto trees = parseTemplate("footer", c.source, builtinTemplateFuncs());
    ASSERT_TRUE(trees.ok()) << c.source << ": " << trees.err().message();
    base::Error err = checkContexts(*trees->at("footer"));
    if (*c.err == '\0') {
      EXPECT_FALSE(err) << c.source << ": " << err.message();
    } else {
      EXPECT_NE(err.message().find(c.err), std::string::npos) << c.source << ": " << err.message();
      EXPECT_TRUE(err.message().starts_with("template: footer: ")) << err.message();
    }
  }
}

// A run escapes with the context of the check: values after a join print
// as the joined context says, whichever branch ran.
TEST(ExecuteTemplate, EscapesForCheckedContext) {
  struct Case {
    const char* source;
    const char* want;
  };
  const Case cases[] = {
      {"<p title={{if false}}{{\"a\"}}{{end}}{{\"b c\"}}>", "<p title=b&#32;c>"},
      {"<p title={{if true}}{{\"a\"}}{{end}}{{\"b c\"}}>", "<p title=ab&#32;c>"},
      {"<a href=\"/x?{{if true}}a{{else}}b/{{end}}{{\"c d\"}}\">", "<a href=\"/x?ac%20d\">"},
      {"<a href=\"{{if false}}/x{{else}}/y/{{end}}?q={{\"a/b\"}}\">", "<a href=\"/y/?q=a%2fb\">"},
  };
  for (const auto& c : cases) {
    auto trees = parseTemplate("footer", c.source, builtinTemplateFuncs());
    ASSERT_TRUE(trees.ok()) << c.source << ": " << trees.err().message();
    auto out = executeTemplate(*trees->at("footer"), {});
    ASSERT_TRUE(out.ok()) << c.source << ": " << out.err().message();
    EXPECT_EQ(*out, c.want) << c.source;
  }
  // What the check refuses does not run, even down a branch that would escape.
  auto trees = parseTemplate("footer", "<a href=\"{{if true}}/a{{end}}{{\"x\"}}\">", builtinTemplateFuncs());
  ASSERT_TRUE(trees.ok());
  auto out = executeTemplate(*trees->at("footer"), {});
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.err().message().find("ambiguous context within a URL"), std::string::npos);
}

}  // namespace
}  // namespace corvi::footerpresentation
