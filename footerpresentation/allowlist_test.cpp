/*
 * Pins down the allow-lists with tables of accepted and refused inputs, from whole HTML fragments
 * down to single CSS lengths. The inspect tests cover both marker modes; the style and length
 * tables call the inner checks directly, which shows the rule behind a refusal without a parse in
 * between. Many rows come in pairs on either side of a limit, so a changed bound or list breaks a
 * row close to it.
 */
#include "footerpresentation/allowlist.h"

#include <gtest/gtest.h>

#include "footerpresentation/presentation.h"

namespace corvi::footerpresentation {
namespace {

// One input with its expected verdict; the tables for inspect and for the document structure
// pattern share it.
struct HTMLCase {
  const char* html;
  bool ok;
};

// Names are compared whole, so "bodyguard" does not pass for "body", and known tags such as center
// are refused just like unknown ones. Comments and template actions in text pass because text is
// not checked. The long colspan stops at its second digit, since 99 is already above 32.
TEST(InspectPlain, ElementsAndAttributes) {
  const HTMLCase cases[] = {
      {"<div><span>a</span><p>b</p><br><hr><strong>s</strong><b>b</b><em>e</em><i>i</i></div>", true},
      {"<ul><li>x</li></ul><ol><li>y</li></ol>", true},
      {"<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>d</td></tr></tbody><tfoot></tfoot></table>", true},
      {"<!-- a comment --><p>x</p>", true},
      {"plain text with {{field \"Brand.Label\"}} action", true},
      {"<script>x</script>", false},
      {"<style>p{}</style>", false},
      {"<img src=\"https://x\">", false},
      {"<font>x</font>", false},
      {"<center>x</center>", false},
      {"<bodyguard>x</bodyguard>", false},
      {"<my-widget>x</my-widget>", false},
      {"<svg></svg>", false},
      {"<template><p>x</p></template>", false},
      // Links.
      {"<a href=\"https://example.com\">x</a>", true},
      {"<a href=\"mailto:a@b.c\">x</a>", true},
      {"<a href=\"tel:+49\">x</a>", true},
      {"<a href=\"http://example.com\">x</a>", false},
      {"<a href=\"javascript:alert(1)\">x</a>", false},
      {"<a href=\"HTTPS://example.com\">x</a>", false},
      {"<a href=\"&#104;ttps://example.com\">x</a>", true},  // references resolved first
      {"<a href=\"{{label \\\"Contact.Website\\\"}}\">x</a>", false},
      // Fixed values.
      {"<p align=\"left\">x</p>", true},
      {"<p align=\"Left\">x</p>", false},
      {"<table><tr><td valign=\"middle\">x</td></tr></table>", true},
      {"<table><tr><td valign=\"center\">x</td></tr></table>", false},
      // A cell outside a table is dropped by the parser, with its attributes.
      {"<td valign=\"center\">x</td>", true},
      {"<table role=\"presentation\"></table>", true},
      {"<table role=\"grid\"></table>", false},
      {"<div class=\"x\">x</div>", false},
      {"<div id=\"x\">x</div>", false},
      {"<p onclick=\"x\">x</p>", false},
      {"<P ALIGN=\"center\">x</P>", true},
      // Small counts.
      {"<table><tr><td colspan=\"32\">x</td></tr></table>", true},
      {"<table><tr><td colspan=\"33\">x</td></tr></table>", false},
      {"<table><tr><td colspan=\"+2\">x</td></tr></table>", true},
      {"<table><tr><td colspan=\"007\">x</td></tr></table>", true},
      {"<table><tr><td colspan=\"-0\">x</td></tr></table>", true},
      {"<table><tr><td colspan=\"-1\">x</td></tr></table>", false},
      {"<table><tr><td colspan=\"2.0\">x</td></tr></table>", false},
      {"<table><tr><td colspan=\" 2\">x</td></tr></table>", false},
      {"<table><tr><td colspan=\"\">x</td></tr></table>", false},
      {"<table><tr><td colspan=\"+\">x</td></tr></table>", false},
      {"<table><tr><td colspan=\"99999999999999999999999\">x</td></tr></table>", false},
      {"<table border=\"0\" cellpadding=\"4\" cellspacing=\"0\"><tr><td rowspan=\"2\">x</td></tr></table>", true},
      // Styles go through safeStyle.
      {"<div style=\"padding: 0\">x</div>", true},
      {"<div style=\"color: red\">x</div>", false},
      // The marker is refused in plain mode.
      {"<span data-corvane-footer-field=\"Brand.Label\">x</span>", false},
  };
  for (const auto& c : cases) {
    auto r = inspect(c.html, MarkerMode::Plain);
    EXPECT_EQ(r.ok(), c.ok) << c.html;
    // Plain mode must return an empty map on success, because a marker is a refusal there rather
    // than an entry.
    if (r.ok()) {
      EXPECT_TRUE(r->empty());
    } else {
      EXPECT_TRUE(base::is(r.err(), ErrInvalidPresentation()));
    }
  }
}

TEST(InspectMarker, CollectsFieldText) {
  // The first field has its text split by a nested element and a character reference; both must
  // join into one string. The second is empty and must still get an entry.
  auto r = inspect(
      "<p><span data-corvane-footer-field=\"Brand.Label\">Acme <b>Bold</b> &amp; Co</span>"
      "<span data-corvane-footer-field=\"Legal.City\"></span></p>",
      MarkerMode::Marker);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("Brand.Label"), "Acme Bold & Co");
  EXPECT_EQ(r->at("Legal.City"), "");
}

// In turn: the same field marked twice, an unknown field, a known field in the wrong case, and a
// valid marker beside an attribute that is not listed.
TEST(InspectMarker, Refusals) {
  const char* cases[] = {
      ("<span data-corvane-footer-field=\"Brand.Label\">a</span>"
       "<span data-corvane-footer-field=\"Brand.Label\">b</span>"),
      "<span data-corvane-footer-field=\"Brand.Unknown\">a</span>",
      "<span data-corvane-footer-field=\"brand.label\">a</span>",
      "<span data-corvane-footer-field=\"Brand.Label\" class=\"x\">a</span>",
  };
  for (const char* html : cases) {
    EXPECT_FALSE(inspect(html, MarkerMode::Marker).ok()) << html;
  }
}

// A style attribute's value, without the attribute around it, and whether safeStyle accepts it.
struct StyleCase {
  const char* style;
  bool ok;
};

// Some rows fail for reasons that are easy to miss. "padding: 1" has no unit and is not zero.
// "margin: -.5px" is caught by the negative number pattern, which also takes a dot after the
// minus. Five times "auto" fails on the count alone, as four values are the limit. "line-height:
// 1.4 2" fails because a line height is read as one token, not as a list. A repeated property is
// allowed.
TEST(SafeStyle, Table) {
  const StyleCase cases[] = {
      {"", true},
      {"  ;  ; ", true},
      {"padding: 0", true},
      {"padding: 1", false},
      {"padding: 1px 2px 3px 4px", true},
      {"padding: 1px 2px 3px 4px 5px", false},
      {"margin: -1px", false},
      {"margin: 0 -1px", false},
      {"margin: -.5px", false},
      {"padding: 1e1px", false},
      {"padding: 2rem", true},
      {"padding: 2.5rem", false},
      {"padding: 32px", true},
      {"padding: 32.5px", false},
      {"padding: 1fr", false},
      {"PADDING: 2PX", true},
      {"padding-left: .5em; padding-right: 1.em", true},
      {"margin-top: 32pt; margin-bottom: 0", true},
      {"margin-left: 0", false},
      {"gap: 1px; column-gap: 2px; row-gap: 0", true},
      {"line-height: 1.4", true},
      {"line-height: 0.9", false},
      {"line-height: 0.5em", false},
      {"line-height: 3", true},
      {"line-height: 3.5", false},
      {"line-height: 20px", true},
      {"line-height: normal", true},
      {"line-height: 1.4 2", false},
      {"grid-template-columns: 1fr 2fr auto", true},
      {"grid-template-columns: 5fr", false},
      {"grid-template-columns: auto auto auto auto auto", false},
      {"border: 1px solid", true},
      {"border: 1px solid red", false},
      {"border: none", true},
      {"border-top: 0", true},
      {"border-bottom: 2px dotted", true},
      {"border: solid 1px", false},
      {"border: 1px", false},
      {"border-collapse: collapse", true},
      {"text-align: justify", true},
      {"vertical-align: baseline", true},
      {"font-weight: 700", true},
      {"font-weight: 800", false},
      {"font-style: italic", true},
      {"font-family: monospace", true},
      {"font-family: Arial", false},
      {"display: none", false},
      {"display: inline-block", true},
      {"color: red", false},
      {"width: 10px", false},
      {"padding 0", false},
      {"padding: 0;", true},
      {"padding:", false},
      {"font-weight: bold !important", false},
      {"padding: 0 (1px)", false},
      {"font-family: serif\\", false},
      {"padding: 0; padding: 1px", true},
      {"padding: 0; color: red", false},
  };
  // The style text is printed on failure, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(safeStyle(c.style), c.ok) << c.style;
}

// The two flags are the arguments frAllowed and lineHeightMode, in that order.
struct LengthCase {
  const char* token;
  bool fr;
  bool lineHeight;
  bool ok;
};

// The same token can change its verdict with the flags: "3" is refused as a plain length, where a
// bare number must be zero, and accepted as a line height, where 3 is the upper bound. "5." parses
// as 5 and fails for want of a unit, while "5.px" passes. "1_0px", "0x1px" and "1E1px" make sure
// that no looser number syntax gets in, and "10%" fails because the percent sign is not a listed
// unit and stays in the number.
TEST(BoundedCSSLength, Table) {
  const LengthCase cases[] = {
      {"0", false, false, true},         {"0.0", false, false, true},
      {"1", false, false, false},        {"2rem", false, false, true},
      {"2.01rem", false, false, false},  {"2em", false, false, true},
      {"32px", false, false, true},      {"32pt", false, false, true},
      {"4fr", true, false, true},        {"4.5fr", true, false, false},
      {"1fr", false, false, false},      {"px", false, false, false},
      {".", false, false, false},        {"1.2.3px", false, false, false},
      {"1_0px", false, false, false},    {"0x1px", false, false, false},
      {"+1px", false, false, false},     {"1E1px", false, false, false},
      {"3", false, true, true},          {"3.01", false, true, false},
      {"0.99", false, true, false},      {"0.5em", false, true, false},
      {"1em", false, true, true},        {"20px", false, true, true},
      {"5.", false, false, false},       {"5.px", false, false, true},
      {"1rem", false, false, true},      {"10%", false, false, false},
  };
  for (const auto& c : cases) {
    // Both flags are printed as well, because the same token may appear with different ones.
    EXPECT_EQ(boundedCSSLength(c.token, c.fr, c.lineHeight), c.ok)
        << c.token << " fr=" << c.fr << " lh=" << c.lineHeight;
  }
}

// The pattern reads raw text, so "< /HEAD >" counts although an HTML5 parser would take it as
// text. "<tbody>", "<bodyguard>" and "<headline>" merely contain a listed name, "html body" has no
// bracket, and in "<b>ody" the name is broken by the tag's end.
TEST(DocumentStructurePattern, Table) {
  const HTMLCase cases[] = {
      {"<html>", true},   {"</ Body>", true},  {"< /HEAD >", true}, {"<body\n>", true},
      {"<tbody>", false}, {"<bodyguard>", false}, {"<headline>", false}, {"html body", false},
      {"<b>ody", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesDocumentStructure(c.html), c.ok) << c.html;
}

}  // namespace
}  // namespace corvi::footerpresentation
