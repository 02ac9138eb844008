/*
 * Runs table-driven gtest checks of the schema compiler and validator. One parameterised test
 * compiles each row's schema, which has to succeed, and compares the verdict on the row's instance
 * with the expected one. A second test feeds in schemas that must already fail to compile, and
 * looks for a fragment of the reason in the error text. Schemas and instances are written as JSON
 * text and parsed inside the tests, so a new case is a new row and needs no new code.
 */
#include "mcpcontract/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvi::mcpcontract {
namespace {

using base::json::Value;

struct instanceCase {
  // Becomes the suffix of the generated test's name, so it has to be unique in the table and hold
  // nothing but ASCII letters, digits and underscores; gtest refuses other names.
  const char* name;  // the row's, in the test's name
  const char* schema;
  const char* instance;
  bool valid;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of instanceCase.
// Without it a failing row's parameter would be printed as a dump of the struct's bytes, pointers
// included.
void PrintTo(const instanceCase& c, std::ostream* os) { *os << c.name; }

class SchemaInstanceTest : public ::testing::TestWithParam<instanceCase> {};

TEST_P(SchemaInstanceTest, Verdict) {
  const auto& c = GetParam();
  auto compiled = compileSchema(Value::parse(c.schema));
  // Has to be an ASSERT: it leaves the test when compilation failed, before the next line
  // dereferences the result.
  ASSERT_TRUE(compiled.ok()) << compiled.err().message();
  // The first dereference reaches the shared pointer in the result, the arrow the compiled schema.
  // Both texts are streamed because the values compared are two bare booleans.
  EXPECT_EQ((*compiled)->validate(Value::parse(c.instance)), c.valid) << c.schema << " / " << c.instance;
}

// Shared by the rows named ToolInput. Each refused instance breaks one rule, so a failure points
// at one keyword: {"siteId":"s","limit":501} has the required member and declares nothing extra,
// and fails on "maximum" alone. An array or null is refused by "type", since "required" and
// "properties" say nothing about values that are not objects. Changing a bound here means changing
// the rows for 0, 500 and 501 too.
constexpr const char* toolInput = R"({"type":"object","additionalProperties":false,"required":["siteId"],
  "properties":{"siteId":{"type":"string"},"limit":{"type":"integer","minimum":1,"maximum":500},
                "mode":{"type":"string","enum":["plan","apply"]},"approved":{"type":"boolean"}}})";

// Several rows tell a right rule from a nearly right one. 1e20 is an integer although no 64-bit
// integer holds it. "äö" has two code points but four UTF-8 bytes, so counting bytes would break
// its maxLength of 2. With "oneOf", 3 is both a number and an integer, and two matches are one too
// many. In {"a":1,"b":"x"} the member a would fail the string schema if it were taken as
// additional. {"child":{"x":1}} passes at the root and fails one level down, where "#" applies the
// root's closed member list again.
INSTANTIATE_TEST_SUITE_P(
    Table, SchemaInstanceTest,
    ::testing::Values(
        // The shape every tool input has.
        instanceCase{"ToolInputWithItsRequiredMember", toolInput, R"({"siteId":"s1"})", true},
        instanceCase{"ToolInputMissingARequiredMember", toolInput, R"({})", false},
        instanceCase{"ToolInputWithAnUndeclaredMember", toolInput, R"({"siteId":"s1","extra":1})", false},
        instanceCase{"ToolInputWithAMemberOfTheWrongType", toolInput, R"({"siteId":7})", false},
        instanceCase{"ToolInputWithAnEnumValue", toolInput, R"({"siteId":"s1","mode":"apply"})", true},
        instanceCase{"ToolInputWithAnEnumValueInAnotherCase", toolInput, R"({"siteId":"s1","mode":"Apply"})", false},
        instanceCase{"ToolInputWithABooleanAsText", toolInput, R"({"siteId":"s1","approved":"true"})", false},
        instanceCase{"ToolInputAsAnArray", toolInput, R"([])", false},
        instanceCase{"ToolInputAsNull", toolInput, R"(null)", false},
        // "integer" is a number without fraction, whatever its spelling.
        instanceCase{"ToolInputLimitWithAZeroFraction", toolInput, R"({"siteId":"s","limit":401.0})", true},
        instanceCase{"ToolInputLimitWithAFraction", toolInput, R"({"siteId":"s","limit":4.5})", false},
        instanceCase{"ToolInputLimitBelowItsMinimum", toolInput, R"({"siteId":"s","limit":0})", false},
        instanceCase{"ToolInputLimitAboveItsMaximum", toolInput, R"({"siteId":"s","limit":501})", false},
        instanceCase{"ToolInputLimitAtItsMaximum", toolInput, R"({"siteId":"s","limit":500})", true},
        // A number checked against a property that also carries text keywords.
        instanceCase{"IntegerBesideADescription", R"({"type":"integer","minimum":1,"description":"Page size."})", "5",
                     true},
        instanceCase{"IntegerBesideADescriptionBelowItsMinimum",
                     R"({"type":"integer","minimum":1,"description":"Page size."})", "0", false},
        instanceCase{"IntegerInExponentNotation", R"({"type":"integer"})", "1e20", true},
        instanceCase{"NegativeInteger", R"({"type":"integer"})", "-3", true},
        instanceCase{"IntegerWithATinyFraction", R"({"type":"integer"})", "1.0000001", false},
        instanceCase{"NumberWithAFraction", R"({"type":"number"})", "1.5", true},
        instanceCase{"NumberAsText", R"({"type":"number"})", R"("1")", false},
        instanceCase{"TypeListTakesNull", R"({"type":["string","null"]})", "null", true},
        instanceCase{"TypeListRefusesABoolean", R"({"type":["string","null"]})", "false", false},
        // additionalProperties as a schema: declared properties are not "additional".
        instanceCase{"DeclaredPropertyIsNotAdditional",
                     R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":{"type":"string"}})",
                     R"({"a":1,"b":"x"})", true},
        instanceCase{"AdditionalPropertyAgainstItsSchema", R"({"type":"object","additionalProperties":{"type":"string"}})",
                     R"({"b":2})", false},
        instanceCase{"AdditionalPropertiesTrue", R"({"type":"object","additionalProperties":true})", R"({"b":{"c":[1]}})",
                     true},
        // strings count code points.
        instanceCase{"LengthCountsCodePoints", R"({"type":"string","minLength":2,"maxLength":2})", R"("äö")", true},
        instanceCase{"StringOverItsMaxLength", R"({"type":"string","maxLength":1})", R"("ab")", false},
        // arrays
        instanceCase{"ArrayOfItsItems", R"({"type":"array","items":{"type":"string"},"minItems":1})", R"(["a","b"])",
                     true},
        instanceCase{"ArrayWithAnItemOfTheWrongType", R"({"type":"array","items":{"type":"string"}})", R"(["a",1])",
                     false},
        instanceCase{"ArrayUnderItsMinItems", R"({"type":"array","minItems":1})", R"([])", false},
        instanceCase{"UniqueItemsEqualAsNumbers", R"({"type":"array","uniqueItems":true})", R"([1,1.0])", false},
        // combinators and const
        instanceCase{"AnyOfOneMatches", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "3", true},
        instanceCase{"OneOfTwoMatch", R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3", false},
        instanceCase{"NotNull", R"({"not":{"type":"null"}})", "null", false},
        instanceCase{"ConstEqual", R"({"const":"x"})", R"("x")", true},
        // local references, a recursive one included
        instanceCase{"ReferenceToADefinition", R"({"$defs":{"id":{"type":"string","minLength":1}},"type":"object",
                       "properties":{"a":{"$ref":"#/$defs/id"}}})",
                     R"({"a":""})", false},
        instanceCase{"RecursiveReference",
                     R"({"type":"object","properties":{"child":{"$ref":"#"}},"additionalProperties":false})",
                     R"({"child":{"child":{}}})", true},
        instanceCase{"RecursiveReferenceWithAnUndeclaredMember",
                     R"({"type":"object","properties":{"child":{"$ref":"#"}},"additionalProperties":false})",
                     R"({"child":{"x":1}})", false},
        // annotations never assert
        instanceCase{"FormatIsAnAnnotation", R"({"type":"string","format":"uuid","description":"d"})",
                     R"("not a uuid")", true},
        instanceCase{"AnnotationsOfAnInteger", R"({"type":"integer","description":"d","default":"none","title":"t"})",
                     "401", true},
        instanceCase{"FalseSchema", "false", "{}", false},
        instanceCase{"TrueSchema", "true", "7", true}),
    [](const ::testing::TestParamInfo<instanceCase>& info) { return std::string(info.param.name); });

// No instance appears here: each text is well-formed JSON, and the refusal has to come from
// compileSchema itself, before anything is validated.
TEST(SchemaCompile, RefusesWhatItCannotEnforce) {
  struct refusal {
    const char* schema;
    // Matched as a substring, so the message may put other text, such as a location, around the
    // cause.
    const char* inError;
  };
  // The first row hides its reference under a property, so compiling has to descend into
  // subschemas to find it. "#/$defs/missing" stays inside the document and so must give another
  // error than the two references that leave it. The "required" and "minLength" rows carry no
  // "type", which must not spare the keyword's own value from being checked.
  for (const refusal& c : {
           refusal{R"({"type":"object","properties":{"a":{"$ref":"https://schemas.example.invalid/x.json"}}})",
                   externalReferenceText},
           refusal{R"({"$ref":"other.json#/a"})", externalReferenceText},
           refusal{R"({"$ref":"#/$defs/missing"})", "unresolved reference"},
           refusal{R"({"type":"text"})", "unknown type"},
           refusal{R"({"required":"a"})", "required must be an array of strings"},
           refusal{R"({"type":"string","pattern":"^a"})", "unsupported keyword \"pattern\""},
           refusal{R"({"properties":{"a":5}})", "schema must be an object or a boolean"},
           refusal{R"({"minLength":-1})", "non-negative integer"},
           refusal{R"("object")", "schema must be an object or a boolean"},
       }) {
    auto compiled = compileSchema(Value::parse(c.schema));
    // Ends the whole test, later rows included, when a schema is accepted, because the next line
    // reads the error of a refusal. A wrong message below only marks its row, and the loop goes
    // on.
    ASSERT_FALSE(compiled.ok()) << c.schema;
    EXPECT_THAT(compiled.err().message(), ::testing::HasSubstr(c.inError)) << c.schema;
  }
}

}  // namespace
}  // namespace corvi::mcpcontract
