/*
 * Tests the template set rules, the tree allow-list, the escaping contexts, the three functions
 * and the rendered output. Many cases sit in tables that pair a source with its expected result:
 * valid and parses turn a check into a bool, while run parses and executes. Both bool helpers also
 * assert the error kind, so a refusal with the wrong error fails the test too. Size and depth
 * limits are tried at the last accepted value and just past it.
 */
#include "footerpresentation/presentation.h"

#include "footerpresentation/allowlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvi::footerpresentation {
namespace {

// Passes every check alone, so a row that uses it and is refused fails because of its target, its
// locale or the rest of the set.
const char* kGood = "<p>{{field \"Brand.Label\"}}</p>";

Template doc(std::string locale, std::string source = kGood) {
  return {"document", std::move(locale), std::move(source)};
}
Template mail(std::string locale, std::string source = kGood) {
  return {"mail", std::move(locale), std::move(source)};
}

bool valid(const std::vector<Template>& set) {
  base::Error err = Validate(1, set);
  if (err) {
    EXPECT_TRUE(base::is(err, ErrInvalidPresentation()));
  }
  return !err;
}

TEST(Validate, SetRules) {
  struct Case {
    const char* name;
    std::vector<Template> set;
    bool ok;
  };
  std::vector<Template> hundred(100, doc(""));
  // Entry 0 keeps the empty locale as the default and the others become l1 to l99, so no two
  // collide and only the count is under test.
  for (std::size_t i = 1; i < hundred.size(); ++i) hundred[i].Locale = "l" + std::to_string(i);
  std::vector<Template> hundredOne = hundred;
  hundredOne.push_back(doc("l100"));
  // The rows on blanks, length and collisions include a default, so a missing default cannot be
  // what refuses them. The no-break space takes two bytes in UTF-8 and still counts as blank. Only
  // targets present in the set need a default.
  const Case cases[] = {
      {"one default", {doc("")}, true},
      {"both targets", {doc(""), mail(""), mail("de"), doc("de-DE")}, true},
      {"empty set", {}, false},
      {"100 templates", hundred, true},
      {"101 templates", hundredOne, false},
      {"target Mail", {Template{"Mail", "", kGood}}, false},
      {"target empty", {Template{"", "", kGood}}, false},
      {"locale leading blank", {doc(""), doc(" de")}, false},
      {"locale trailing nbsp", {doc(""), doc("de\u00a0")}, false},
      {"locale 20 bytes", {doc(""), doc(std::string(20, 'a'))}, true},
      {"locale 21 bytes", {doc(""), doc(std::string(21, 'a'))}, false},
      {"only mail de", {mail("de")}, false},
      {"mail default, document de only", {mail(""), doc("de")}, false},
      {"de_DE and de-de collide", {doc(""), doc("de_DE"), doc("de-de")}, false},
      {"same locale, other target", {doc("de"), mail("de"), doc(""), mail("")}, true},
      {"two defaults", {doc(""), doc("")}, false},
      {"empty source", {doc("", "")}, false},
      {"marker in capitals", {doc("", "<p DATA-CORVANE-FOOTER-FIELD=\"x\">a</p>")}, false},
      {"marker in text", {doc("", "data-corvane-footer-field")}, false},
      {"closing body with blank", {doc("", "<p>x</p>< /Body>")}, false},
      {"html tag", {doc("", "<html><p>x</p></html>")}, false},
      {"tbody passes the pattern", {doc("", "<table><tbody><tr><td>x</td></tr></tbody></table>")}, true},
      {"bodyguard fails the elements", {doc("", "<bodyguard>x</bodyguard>")}, false},
      {"parse error", {doc("", "{{if}}")}, false},
      {"refused node", {doc("", "{{.}}")}, false},
      {"refused element", {doc("", "<img>")}, false},
      {"later template invalid", {doc(""), doc("de", "<script></script>")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.set), c.ok) << c.name;
}

// Escaping contexts are checked over every branch, as html/template does
// before a run: the HTML parse of the source cannot see these faults.
TEST(Validate, EscapingContexts) {
  struct Case {
    const char* source;
    const char* err;  // a part of the error text; empty when valid
  };
  // Branches may end in different URL parts if nothing is printed after them: in the second row
  // one branch stays in the path and the other reaches the query, but the attribute closes at
  // once. When a label follows, as in the fifth row, its escaping would depend on the branch
  // taken, so it is refused. The third row is accepted because ?q= stands before the if, which
  // leaves both ways in the query.
  const Case cases[] = {
      {"<p>{{if has \"Legal.City\"}}{{field \"Legal.City\"}}{{else}}-{{end}}</p>", ""},
      {"<a href='https://x.example/{{if has \"Legal.City\"}}a{{else}}b?q={{end}}'>y</a>", ""},
      {"<a href='https://x.example/?q={{if has \"Legal.City\"}}a{{end}}{{label \"Legal.City\"}}'>y</a>", ""},
      {"<p>a < b <!-- {{label \"Legal.City\"}} --></p>", ""},
      {"<a href='https://x.example/{{if has \"Legal.City\"}}a{{else}}b?q={{end}}{{label \"Legal.City\"}}'>y</a>",
       "{{label \"Legal.City\"}} appears in an ambiguous context within a URL"},
      {"<a href='https://x.example/{{if has \"Legal.City\"}}?a{{end}}{{label `Legal.City`}}'>y</a>",
       "{{label `Legal.City`}} appears in an ambiguous context within a URL"},
      {"{{if has \"Legal.City\"}}<a href='https://x.example/{{end}}'>y</a>",
       "{{if}} branches end in different contexts: {stateURL delimSingleQuote urlPartPreQuery attrURL "
       "elementNone}, {stateText"},
      {"{{if has \"Legal.City\"}}x{{else if has \"Legal.Street\"}}<!--{{else}}z{{end}}-->",
       "{{if}} branches end in different contexts"},
      {"<p>x</p><p", "ends in a non-text context: {stateTag"},
      {"<p>x</p><!-- note", "ends in a non-text context: {stateHTMLCmt"},
      {"<a href='https://x.example/{{label \"Legal.City\"}}", "ends in a non-text context: {stateURL"},
  };
  for (const auto& c : cases) {
    base::Error err = Validate(1, {doc("", c.source)});
    if (*c.err == '\0') {
      EXPECT_FALSE(err) << c.source << ": " << err.message();
      continue;
    }
    EXPECT_TRUE(err) << c.source;
    EXPECT_TRUE(base::is(err, ErrInvalidPresentation())) << c.source;
    EXPECT_TRUE(err.message().starts_with("invalid footer presentation: template: footer: ")) << err.message();
    EXPECT_NE(err.message().find(c.err), std::string::npos) << c.source << ": " << err.message();
    EXPECT_TRUE(base::is(parseFooterTemplate(c.source, Data{}).err(), ErrInvalidPresentation())) << c.source;
  }
}

TEST(Validate, ContractVersion) {
  EXPECT_TRUE(Validate(2, {doc("")}));
  EXPECT_TRUE(Validate(0, {doc("")}));
  EXPECT_FALSE(Validate(1, {doc("")}));
}

TEST(Validate, SourceSizeBoundary) {
  // kGood is 30 bytes, so 65506 letters bring the source to exactly 65536.
  std::string exact = std::string(kGood) + std::string(kMaxSourceBytes - std::string(kGood).size(), 'x');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(valid({doc("", exact)}));
  EXPECT_FALSE(valid({doc("", exact + "x")}));
  // A source at the limit is still checked further.
  std::string bad = "<img>" + std::string(kMaxSourceBytes - 5, 'x');
  // 5 bytes of tag and 65531 letters make 65536, so the element and not the size causes the
  // refusal.
  EXPECT_FALSE(valid({doc("", bad)}));
}

TEST(NormalizeLocale, Table) {
  EXPECT_EQ(normalizeLocale("de_DE"), "de-de");
  EXPECT_EQ(normalizeLocale("EN_us_X"), "en-us-x");
  EXPECT_EQ(normalizeLocale(""), "");
  EXPECT_EQ(normalizeLocale("ÄÖ_Ü"), "äö-ü");
}

TEST(KnownFooterFields, TwentySixExactNames) {
  const auto& names = knownFooterFields();
  EXPECT_EQ(names.size(), 26u);
  EXPECT_TRUE(names.contains("Footer.ImprintLines"));
  EXPECT_TRUE(names.contains("Legal.CommercialRegisterCourt"));
  EXPECT_FALSE(names.contains("brand.label"));
}

// Goes straight to parseFooterTemplate, so the rules of Validate on size, marker and elements do
// not apply; the empty source is accepted here but refused there.
bool parses(const std::string& source) {
  auto r = parseFooterTemplate(source, Data{});
  if (!r.ok()) {
    EXPECT_TRUE(base::is(r.err(), ErrInvalidPresentation()));
  }
  return r.ok();
}

TEST(ParseFooterTemplate, NodeKinds) {
  struct Case {
    const char* source;
    bool ok;
  };
  // Refusals come from different stages. Broken syntax such as {{08}} or a missing end fails in
  // the parser, and a define of x leaves a tree beside the main one. Variables, pipes, range and
  // the dot are stopped by safeNode. In {{(1) 2}} the first operand is no function, so a second
  // one is not allowed. Accepted rows are only parsed, not executed.
  const Case cases[] = {
      {"plain text", true},
      {"", true},
      {"{{/* a comment */}}text", true},
      {"a {{- field \"Brand.Label\" -}} b", true},
      {"{{field \"Brand.Label\"}}", true},
      {"{{field `Brand.Label`}}", true},
      {"{{label \"Legal.VatID\"}}", true},
      {"{{field \"Brand.Unknown\"}}", false},
      {"{{field \"brand.label\"}}", false},
      {"{{$x := \"Brand.Label\"}}{{field $x}}", false},
      {"{{field \"Brand.Label\" \"Legal.City\"}}", false},
      {"{{field}}", false},
      {"{{field (\"Brand.Label\")}}", false},
      {"{{if has \"Legal.VatID\"}}a{{else if has \"Legal.TaxID\"}}b{{else}}c{{end}}", true},
      {"{{if has \"Legal.VatID\"}}a{{end}}", true},
      {"{{range \"x\"}}a{{end}}", false},
      {"{{with has \"Legal.VatID\"}}a{{end}}", false},
      {"{{if true}}a{{else with 1}}b{{end}}", false},
      {"{{template \"x\"}}", false},
      {"{{define \"x\"}}a{{end}}", false},
      {"{{block \"x\" 1}}a{{end}}", false},
      {"{{.}}", false},
      {"{{.Fields}}", false},
      {"{{$}}", false},
      {"{{nil}}", false},
      {"{{(field \"Brand.Label\").X}}", false},
      {"{{field \"Brand.Label\" | label}}", false},
      {"{{printf \"%s\" \"x\"}}", false},
      {"{{print 1}}", false},
      {"{{len \"x\"}}", false},
      {"{{undefinedFunc 1}}", false},
      {"{{eq (field \"Brand.Label\") \"x\"}}", true},
      {"{{if and (has \"Legal.City\") (not (has \"Legal.Street\"))}}x{{end}}", true},
      {"{{if or (eq 1 2) (ne \"a\" \"b\")}}x{{end}}", true},
      {"{{eq .X 1}}", false},
      {"{{\"text\"}}{{1}}{{1.5}}{{true}}{{'a'}}{{1i}}", true},
      {"{{(\"x\")}}", true},
      {"{{(1) 2}}", false},
      {"{{if}}x{{end}}", false},
      {"{{if true}}x", false},
      {"{{end}}", false},
      {"{{field \"Brand.Label\"", false},
      {"{{break}}", false},
      {"{{$x := 1}}", false},
      {"{{\"unterminated}}", false},
      {"{{/* unclosed }}", false},
      {"{{08}}", false},
      {"{{1e400}}", false},
      {"{{0x1F}}{{1_000}}{{0b101}}{{0o17}}{{0x1p-2}}{{1+2i}}", true},
      {"{{1__0}}", false},
      // A define of the template's own name stands in for an empty body.
      {"{{define \"footer\"}}{{field \"Brand.Label\"}}{{end}}", true},
      {"x{{define \"footer\"}}y{{end}}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parses(c.source), c.ok) << c.source;
}

std::string nestedIfs(int n, const std::string& inner) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "{{if has \"Brand.Label\"}}";
  s += inner;
  for (int i = 0; i < n; ++i) s += "{{end}}";
  return s;
}

TEST(ParseFooterTemplate, NestingDepthBoundary) {
  // Each if adds two levels: the root list is at 0, the n-th if at 2n-1, its list at 2n and text
  // in it at 2n+1. With 15 ifs the text is at 31; with 16 it would be at 33, past the limit of 32.
  EXPECT_TRUE(parses(nestedIfs(15, "text")));
  EXPECT_FALSE(parses(nestedIfs(16, "text")));
  // An action takes three levels, for itself, its pipe and its command. Inside 15 ifs they fall at
  // 31, 32 and 33, and the last is too deep; inside 14 they end at 31.
  EXPECT_FALSE(parses(nestedIfs(15, "{{field \"Brand.Label\"}}")));
  EXPECT_TRUE(parses(nestedIfs(14, "{{field \"Brand.Label\"}}")));
  // else-if branches nest inside the else list.
  std::string chain = "{{if has \"Brand.Label\"}}a";
  // Every else if puts its if into the else list of the one before, so the 21 ifs here go as deep
  // as 21 nested ones, and the sixteenth is already too deep.
  for (int i = 0; i < 20; ++i) chain += "{{else if has \"Legal.City\"}}b";
  chain += "{{end}}";
  EXPECT_FALSE(parses(chain));
  // Far deeper nesting is refused without exhausting the stack.
  EXPECT_FALSE(parses(nestedIfs(5000, "x")));
  EXPECT_FALSE(parses("{{" + std::string(20000, '(') + "1" + std::string(20000, ')') + "}}"));
}

TEST(ParseFooterTemplate, ListSizeLimit) {
  // Every round adds two nodes, the action and the comma after it as text, so 2048 rounds give
  // 4096 and 2049 give 4098.
  auto list = [](int actions) {
    std::string s;
    for (int i = 0; i < actions; ++i) s += "{{field \"Brand.Label\"}},";
    return s;
  };
  EXPECT_TRUE(parses(list(2048)));   // 4,096 nodes
  EXPECT_FALSE(parses("x" + list(2048)));  // 4,097 nodes
  EXPECT_FALSE(parses(list(2049)));
}

TEST(SafeNode, AbsentNodeAndDepth) {
  EXPECT_TRUE(safeNode(nullptr, 0));
  TextNode text("x");
  // 32 is the last permitted depth; the same node, of a permitted kind, is refused at 33.
  EXPECT_TRUE(safeNode(&text, 32));
  EXPECT_FALSE(safeNode(&text, 33));
  DotNode dot;
  EXPECT_FALSE(safeNode(&dot, 0));
}

TEST(Functions, Direct) {
  Data data;
  data.Fields["Brand.Label"] = {"Acme <b>Bold</b> & \"Co\" 'x'", "Brand", true};
  data.Fields["Legal.City"] = {"   ", "City", false};
  auto f = field(data, "Brand.Label");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f,
            "<span data-corvane-footer-field=\"Brand.Label\">Acme &lt;b&gt;Bold&lt;/b&gt; &amp; "
            "&#34;Co&#34; &#39;x&#39;</span>");
  EXPECT_EQ(*field(data, "Legal.Street"), "<span data-corvane-footer-field=\"Legal.Street\"></span>");
  EXPECT_EQ(*label(data, "Legal.City"), "City");
  EXPECT_EQ(*label(data, "Legal.Street"), "");
  EXPECT_FALSE(*has(data, "Legal.City"));
  EXPECT_TRUE(*has(data, "Brand.Label"));
  EXPECT_FALSE(*has(data, "Legal.Street"));
  // Unknown names are an error even for has, which does not answer false for them.
  for (auto err : {field(data, "Nope").err(), label(data, "Nope").err(), has(data, "Nope").err()}) {
    EXPECT_TRUE(base::is(err, ErrPresentationUnavailable()));
  }
}

TEST(Functions, NulBecomesReplacementCharacter) {
  Data data;
  // The length is given because a constructor taking only the pointer would stop at the NUL.
  data.Fields["Brand.Label"].Value = std::string("a\0b", 3);
  // The expected literal is split before b, since a hex escape takes in every hex digit that
  // follows and would swallow it.
  EXPECT_EQ(*field(data, "Brand.Label"),
            "<span data-corvane-footer-field=\"Brand.Label\">a\xEF\xBF\xBD" "b</span>");
}

TEST(Functions, SizeLimits) {
  Data data;
  // Value and label sit exactly at the limit of 1048576 bytes; the pushes below take each one byte
  // over.
  data.Fields["Brand.Label"] = {std::string(kMaxShownBytes, 'v'), std::string(kMaxShownBytes, 'l'), false};
  EXPECT_TRUE(field(data, "Brand.Label").ok());
  EXPECT_TRUE(label(data, "Brand.Label").ok());
  data.Fields["Brand.Label"].Value.push_back('v');
  data.Fields["Brand.Label"].Label.push_back('l');
  EXPECT_TRUE(base::is(field(data, "Brand.Label").err(), ErrPresentationUnavailable()));
  EXPECT_TRUE(base::is(label(data, "Brand.Label").err(), ErrPresentationUnavailable()));
  EXPECT_TRUE(*has(data, "Brand.Label"));  // has reads no limit
}

// Uses EXPECT and an early return, because GoogleTest's ASSERT macros need a function that returns
// void.
base::Result<std::string> run(const std::string& source, const Data& data) {
  auto parsed = parseFooterTemplate(source, data);
  EXPECT_TRUE(parsed.ok()) << source;
  if (!parsed.ok()) return parsed.err();
  return parsed->Execute();
}

TEST(Execute, Output) {
  Data data;
  data.Fields["Brand.Label"] = {"Acme <b>Bold</b>", "Brand & Co", true};
  data.Fields["Legal.City"] = {"   ", "City", false};
  // The value has a script scheme and the label an https address with characters that need
  // encoding, so field and label give different results in href.
  data.Fields["Contact.Website"] = {"javascript:alert(1)", "https://acme.example/a b?q=1&r=<x>", false};
  data.Fields["Contact.Email"] = {"x", "a\"b", false};
  struct Case {
    const char* source;
    const char* want;
  };
  // The expected text depends on where the output lands. In href the javascript value is replaced
  // by #ZgotmplZ, while the https label keeps ? and & as separators and has its blank and angle
  // brackets percent-encoded. After ?q= the label is a single query value, so its & becomes %26.
  // The rows with and and or print the deciding operand itself, City and 0, not a bool. An HTML
  // comment vanishes together with the output inside it, leaving the two blanks around it.
  const Case cases[] = {
      {"<p>{{field \"Brand.Label\"}}</p>",
       "<p><span data-corvane-footer-field=\"Brand.Label\">Acme &lt;b&gt;Bold&lt;/b&gt;</span></p>"},
      {"{{label \"Brand.Label\"}}", "Brand &amp; Co"},
      {"[{{label \"Legal.Street\"}}]", "[]"},
      {"{{has \"Legal.City\"}} {{has \"Brand.Label\"}}", "false true"},
      {"{{if has \"Legal.City\"}}city{{else if has \"Brand.Label\"}}brand{{else}}none{{end}}", "brand"},
      {"{{if has \"Legal.Street\"}}a{{else}}b{{end}}", "b"},
      {"{{if eq (label \"Legal.City\") \"City\"}}yes{{end}}", "yes"},
      {"{{if ne (label \"Legal.City\") \"City\"}}yes{{else}}no{{end}}", "no"},
      {"{{if eq 1 2 3 1}}y{{end}}", "y"},
      {"{{and (has \"Brand.Label\") (label \"Legal.City\")}}", "City"},
      {"{{or (has \"Legal.City\") 0}}", "0"},
      {"{{not (has \"Legal.City\")}}", "true"},
      {"{{1}} {{1.5}} {{1e6}} {{'a'}} {{0x10}} {{1i}} {{\"<&>\"}}", "1 1.5 1e&#43;06 97 16 (0&#43;1i) &lt;&amp;&gt;"},
      {"{{\"a+b\"}}", "a&#43;b"},
      {"<p title=\"{{label \"Contact.Email\"}}\">x</p>", "<p title=\"a&#34;b\">x</p>"},
      {"<p title='{{field \"Brand.Label\"}}'>x</p>", "<p title='Acme &lt;b&gt;Bold&lt;/b&gt;'>x</p>"},
      {"<p title={{label \"Brand.Label\"}}>x</p>", "<p title=Brand&#32;&amp;&#32;Co>x</p>"},
      {"<a href=\"{{field \"Contact.Website\"}}\">x</a>", "<a href=\"#ZgotmplZ\">x</a>"},
      {"<a href=\"{{label \"Contact.Website\"}}\">x</a>",
       "<a href=\"https://acme.example/a%20b?q=1&amp;r=%3cx%3e\">x</a>"},
      {"<a href=\"https://x.example/?q={{label \"Brand.Label\"}}\">x</a>",
       "<a href=\"https://x.example/?q=Brand%20%26%20Co\">x</a>"},
      {"a < b <!-- note {{label \"Brand.Label\"}} --> c", "a &lt; b  c"},
      {"{{- \"x\" -}}  \n  y", "xy"},
  };
  for (const auto& c : cases) {
    auto out = run(c.source, data);
    ASSERT_TRUE(out.ok()) << c.source << ": " << out.err().message();
    EXPECT_EQ(*out, c.want) << c.source;
  }
}

TEST(Execute, Failures) {
  Data data;
  data.Fields["Brand.Label"].Value = std::string(kMaxShownBytes + 1, 'v');
  // All three parse, as run expects, so the failures belong to execution. The first comes from the
  // size limit in field, the second from comparing a number with a string, and the third from
  // printing inside an onclick script, where even an empty label is refused.
  const char* cases[] = {
      "{{field \"Brand.Label\"}}",
      "{{if eq 1 \"a\"}}x{{end}}",
      "<p onclick=\"{{label \"Brand.Label\"}}\">x</p>",
  };
  for (const char* source : cases) {
    auto out = run(source, data);
    ASSERT_FALSE(out.ok()) << source;
    EXPECT_TRUE(base::is(out.err(), ErrPresentationUnavailable())) << source;
  }
}

TEST(Execute, ShortCircuitSkipsFailingArgument) {
  Data data;
  data.Fields["Brand.Label"].Value = std::string(kMaxShownBytes + 1, 'v');
  // The call to and stops at its first false operand and gives that operand back, so the oversized
  // field is never read.
  auto out = run("{{and false (field \"Brand.Label\")}}", data);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "false");
}

TEST(Execute, OutputPassesMarkerInspection) {
  Data data;
  data.Fields["Brand.Label"].Value = "Acme <b>x</b>";
  data.Fields["Legal.City"].Value = "Berlin";
  auto out = run("<div>{{field \"Brand.Label\"}} {{field \"Legal.City\"}}</div>", data);
  ASSERT_TRUE(out.ok());
  // Marker mode gives back the text of each marked span under its field name. The text comes back
  // unescaped, so it is compared with the stored value and not with the entities in the output.
  auto fields = inspect(*out, MarkerMode::Marker);
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(fields->at("Brand.Label"), "Acme <b>x</b>");
  EXPECT_EQ(fields->at("Legal.City"), "Berlin");
}

}  // namespace
}  // namespace corvi::footerpresentation
