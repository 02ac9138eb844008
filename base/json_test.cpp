/*
 * Holds the JSON encoder, decoder, syntax check and unknown-member checks to exact output and
 * exact error texts, many of them Go's. The records declared first stand for the shapes the tests
 * need, and several tests share them as types, while the values are built afresh inside each test.
 * Most tests walk a table of inputs and wanted results, and print the input on a mismatch. The
 * same text is often sent down more than one path, such as parse, valid and unmarshal, or the
 * strict check and the strict decode, so that a change to one that leaves the others behind shows
 * up. Record and key names appear in the wanted texts, so renaming a type here changes what a test
 * must expect.
 */
#include "base/json.h"
#include "base/jsonstream.h"
#include "base/json_strict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvi::base::json {
namespace {

// Kept an aggregate, because the tests fill it from plain braces such as {"short", "too <short>"};
// a constructor or a reordering of members would change what those braces mean.
struct validationError {
  std::string Code;
  std::string Message;
};
// The record's name becomes part of decode errors, as in "Go struct field
// validationError.meta.validationErrors.code", while the quoted key is what is read and written.
CORVI_JSON_RECORD(validationError, CORVI_JSON_FIELD(Code, "code"),
                  CORVI_JSON_FIELD(Message, "message"))

struct responseMeta {
  std::int64_t Status = 0;
  std::string Message;
  std::string ErrorCode;
  std::map<std::string, validationError> ValidationErrors;
};
// The order of this list is the order of the output: status, message, errorCode, validationErrors.
CORVI_JSON_RECORD(responseMeta, CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(Message, "message"), CORVI_JSON_FIELD(ErrorCode, "errorCode"),
                  CORVI_JSON_FIELD(ValidationErrors, "validationErrors"))

template <class T>
struct envelope {
  // Gives the error tests a nested record under "meta" and lets each test choose the type under
  // "data": a list, raw bytes or a generic value.
  responseMeta Meta;
  T Data{};
};
// Written by hand because the record is a template. The pointer only selects the overload and may
// be null, as it is when strictMembers calls it, so it must not be read. The name passed to record
// carries no template argument, which is why errors say "of type envelope" whatever T is.
template <class T>
auto corviJsonFields(const envelope<T>*) {
  using Self = envelope<T>;
  return record("envelope", CORVI_JSON_FIELD(Meta, "meta"), CORVI_JSON_FIELD(Data, "data"));
}

// One member for each kind of value the omit-empty rule has to judge; the defaults are chosen so
// that a fresh object has nothing to write.
struct everything {
  std::string Name;
  bool On = false;
  int Count = 0;
  std::int64_t Big = 0;
  std::uint64_t Size = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  // Can be empty in two ways, with no list at all or with a list of no elements, and both are left
  // out of the output.
  std::optional<std::vector<int>> Ids;
  std::map<std::string, int> Scores;
  // Left out only while it holds no value; once set, even an empty string is written.
  std::optional<std::string> Note;
  Value Extra;
  RawJSON Raw;
};
CORVI_JSON_RECORD(everything, CORVI_JSON_OMITEMPTY(Name, "name"), CORVI_JSON_OMITEMPTY(On, "on"),
                  CORVI_JSON_OMITEMPTY(Count, "count"), CORVI_JSON_OMITEMPTY(Big, "big"),
                  CORVI_JSON_OMITEMPTY(Size, "size"), CORVI_JSON_OMITEMPTY(Ratio, "ratio"),
                  CORVI_JSON_OMITEMPTY(Tags, "tags"), CORVI_JSON_OMITEMPTY(Ids, "ids"),
                  CORVI_JSON_OMITEMPTY(Scores, "scores"), CORVI_JSON_OMITEMPTY(Note, "note"),
                  CORVI_JSON_OMITEMPTY(Extra, "extra"), CORVI_JSON_OMITEMPTY(Raw, "raw"))

struct lists {
  // The plain vector has no nil state, so it is written as [] when empty, while the optional
  // beside it tells null from [].
  std::vector<std::string> Plain;
  std::optional<std::vector<std::string>> Nilable;
  std::optional<std::int64_t> Ptr;
};
CORVI_JSON_RECORD(lists, CORVI_JSON_FIELD(Plain, "plain"), CORVI_JSON_FIELD(Nilable, "nilable"),
                  CORVI_JSON_FIELD(Ptr, "ptr"))

struct folded {
  // The two keys, "name" and "NAME", differ only in case, so a key such as "Name" fits both and
  // the order of declaration decides.
  std::string Lower;
  std::string Upper;
};
CORVI_JSON_RECORD(folded, CORVI_JSON_FIELD(Lower, "name"), CORVI_JSON_FIELD(Upper, "NAME"))

struct empty {};
// A record without fields must still compile and be written as {}.
CORVI_JSON_RECORD(empty)

template <class T>
std::string marshalOK(const T& v) {
  // EXPECT is used since the ASSERT macros need a function returning void. On failure the empty
  // string comes back, which is no JSON text, so the caller's comparison fails as well.
  auto r = marshal(v);
  EXPECT_TRUE(r.ok()) << r.err().message();
  return r.ok() ? *r : std::string();
}

TEST(JSONEncode, NumbersAreWrittenAsECMAScriptDoubles) {
  struct Case {
    Value in;
    const char* want;
  };
  // A generic value is written as a float64 even when it holds an integer, so 123456789012345678
  // comes out as 123456789012345680. Plain digits are used from 1e-6 up to below 1e21: 1e20 is
  // spelled out in full, 1e21 becomes 1e+21, and 1e-7 keeps its exponent.
  const Case cases[] = {
      {1.5, "1.5"},
      {3, "3"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {123456789012345678LL, "123456789012345680"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709552000"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1, "0.1"},
      {-2.5e-10, "-2.5e-10"},
      {-1e-6, "-0.000001"},
      {1234.5678, "1234.5678"},
      {9.999999999999999e20, "999999999999999900000"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.want) << c.want;
}

TEST(JSONEncode, StringsAreEscapedAsGoDoes) {
  struct Case {
    // A std::string rather than a C string, since one case begins with a NUL byte and needs its
    // length of 3 given.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"h\xC3\xA9 \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xff\xC3(", R"("bad\ufffd\ufffd(")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(encode(Value(c.in)), c.want) << c.want;
}

TEST(JSONEncode, KeysOfMapsSortedRecordsInDeclarationOrder) {
  Value v = {{"b", 1}, {"a", Value::array()}, {"B", nullptr}, {"\xC3\xA9", true}};
  // Keys are ordered by byte value, not alphabetically without case: B is 0x42, a is 0x61, b is
  // 0x62, and é starts with 0xC3.
  EXPECT_EQ(encode(v), "{\"B\":null,\"a\":[],\"b\":1,\"\xC3\xA9\":true}");

  responseMeta meta;
  meta.Status = 400;
  meta.ValidationErrors["z"] = {"short", "too <short>"};
  // Added after "z" but expected before it, since the map's keys are sorted while the record
  // around it keeps its declared order.
  meta.ValidationErrors["a"] = {};
  EXPECT_EQ(marshalOK(meta),
            R"({"status":400,"message":"","errorCode":"","validationErrors":{"a":{"code":"",)"
            R"("message":""},"z":{"code":"short","message":"too \u003cshort\u003e"}}})");
  EXPECT_EQ(marshalOK(empty{}), "{}");
}

TEST(JSONEncode, OmitEmptyDropsZeroValues) {
  everything e;
  e.Ids = std::vector<int>{};  // an empty slice counts as empty even when not nil
  EXPECT_EQ(marshalOK(e), "{}");

  e.Name = "n";
  e.On = true;
  e.Count = -1;
  e.Big = 1LL << 40;
  // A typed integer field keeps all its digits, unlike the same number in a generic value, which
  // encode rounds to 18446744073709552000.
  e.Size = 18446744073709551615ULL;
  e.Ratio = 0.25;
  e.Tags = {"x"};
  e.Ids = std::vector<int>{1};
  // The map has one entry, so it is not empty, although the entry's own value is zero.
  e.Scores = {{"k", 0}};
  e.Note = "";
  // An empty object is still written; the untouched Value, which is null, was left out above.
  e.Extra = Value::object();
  e.Raw.bytes = " [1, {\"a\" : \"<\"}] ";
  EXPECT_EQ(marshalOK(e),
            R"({"name":"n","on":true,"count":-1,"big":1099511627776,"size":18446744073709551615,)"
            R"("ratio":0.25,"tags":["x"],"ids":[1],"scores":{"k":0},"note":"","extra":{},)"
            R"("raw":[1,{"a":"\u003c"}]})");
}

TEST(JSONEncode, NilAndEmptyLists) {
  lists l;
  EXPECT_EQ(marshalOK(l), R"({"plain":[],"nilable":null,"ptr":null})");
  l.Nilable.emplace();
  l.Ptr = 0;
  EXPECT_EQ(marshalOK(l), R"({"plain":[],"nilable":[],"ptr":0})");

  lists back;
  // An Error tests true when something failed, so ASSERT_FALSE here means that the decode
  // succeeded. The null for "plain" is accepted and is no type error.
  ASSERT_FALSE(unmarshal(R"({"plain":null,"nilable":[]})", back));
  ASSERT_TRUE(back.Nilable.has_value());
  EXPECT_TRUE(back.Nilable->empty());
  // Reuses the object with its list already set, to show that null clears an optional instead of
  // leaving it alone.
  ASSERT_FALSE(unmarshal(R"({"nilable":null,"ptr":7})", back));
  EXPECT_FALSE(back.Nilable.has_value());
  EXPECT_EQ(back.Ptr, 7);
}

TEST(JSONEncode, IndentLayout) {
  // A braced list made up of key and value pairs becomes an object and another list an array, so
  // "c" holds the number 1 followed by the object {"d": []}.
  Value v = {{"a", Value::object()}, {"b", Value::array()}, {"c", {1, {{"d", Value::array()}}}}};
  EXPECT_EQ(encodeIndent(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(encodeIndent(Value::object()), "{}");
  // Brackets, commas and colons inside a string must not be taken for structure and broken over
  // lines.
  EXPECT_EQ(encodeIndent(Value("a,{b}: [c]")), R"("a,{b}: [c]")");

  envelope<RawJSON> env;
  // The space inside the brackets must vanish: raw bytes are laid out anew with the caller's
  // indent, at the depth where they stand.
  env.Data.bytes = R"({"x":[ ]})";
  auto text = marshalIndent(env, "\t");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n\t\"meta\": {\n\t\t\"status\": 0,\n\t\t\"message\": \"\",\n\t\t\"errorCode\": "
            "\"\",\n\t\t\"validationErrors\": {}\n\t},\n\t\"data\": {\n\t\t\"x\": []\n\t}\n}");
}

TEST(JSONEncode, UnsupportedValuesFailMarshal) {
  EXPECT_EQ(marshal(std::numeric_limits<double>::quiet_NaN()).err().message(),
            "json: unsupported value: NaN");
  EXPECT_EQ(marshal(-std::numeric_limits<double>::infinity()).err().message(),
            "json: unsupported value: -Inf");
  auto raw = marshal(RawJSON{"{oops"});
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.err().message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'o' "
            "looking for beginning of object key string");
  // The message is wrapped in the marshal error's text, yet the syntax error beneath must still be
  // found by its type.
  EXPECT_NE(as<SyntaxError>(raw.err()), nullptr);
  // Raw JSON with no bytes would leave a hole in the output, so it is written as null.
  EXPECT_EQ(marshalOK(RawJSON{}), "null");
}

TEST(JSONDecode, KeysMatchCaseInsensitivelyExactFirst) {
  responseMeta m;
  m.Message = "kept";
  // The unknown member has to be skipped whole, and the "]" inside its string must not end the
  // array early.
  ASSERT_FALSE(unmarshal(R"({"STATUS":404,"errorcode":"E","unknown":{"deep":[1,{"x":"]"}]},)"
                         R"("message":null,"ValidationErrors":{"f":{"CODE":"c"}}})",
                         m));
  EXPECT_EQ(m.Status, 404);
  EXPECT_EQ(m.ErrorCode, "E");
  EXPECT_EQ(m.Message, "kept");  // null leaves it
  EXPECT_EQ(m.ValidationErrors.at("f").Code, "c");

  folded f;
  // "NAME" and "name" each go to their exact field. "Name" matches neither exactly, so it falls to
  // Lower, the first declared, and replaces the "low" stored just before.
  ASSERT_FALSE(unmarshal(R"({"NAME":"up","name":"low","Name":"first"})", f));
  EXPECT_EQ(f.Upper, "up");
  EXPECT_EQ(f.Lower, "first");  // no exact match: the first field that folds equal
}

TEST(JSONDecode, MapsMergeSlicesReplace) {
  std::map<std::string, validationError> m = {{"keep", {"k", ""}}, {"over", {"old", "old"}}};
  ASSERT_FALSE(unmarshal(R"({"over":{"code":"new"}})", m));
  EXPECT_EQ(m.at("keep").Code, "k");
  EXPECT_EQ(m.at("over").Code, "new");
  EXPECT_EQ(m.at("over").Message, "");  // each member is decoded into a fresh value

  // Three elements shrink to one, which shows that old elements are neither kept nor appended to.
  std::vector<int> v = {1, 2, 3};
  ASSERT_FALSE(unmarshal("[9]", v));
  EXPECT_EQ(v, std::vector<int>{9});
  // Null empties a vector, whereas a plain string field keeps its value on null.
  ASSERT_FALSE(unmarshal("null", v));
  EXPECT_TRUE(v.empty());
}

TEST(JSONDecode, TypeErrorsUseGoTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The text names the record that holds the field, then the path of keys from the top. Map keys
  // and list positions are not in the path: the failure under "f" reads
  // meta.validationErrors.code, and the one at the second element of data reads just data. An
  // integer must be written without fraction or exponent, so 1e2 is refused although it equals
  // 100.
  const Case cases[] = {
      {R"({"meta":{"status":"x"}})",
       "json: cannot unmarshal string into Go struct field responseMeta.meta.status of type int64"},
      {R"({"meta":{"status":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field responseMeta.meta.status of type "
       "int64"},
      {R"({"meta":{"status":1e2}})",
       "json: cannot unmarshal number 1e2 into Go struct field responseMeta.meta.status of type "
       "int64"},
      {R"({"meta":{"status":9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "responseMeta.meta.status of type int64"},
      {R"({"meta":{"validationErrors":{"f":{"code":true}}}})",
       "json: cannot unmarshal bool into Go struct field validationError.meta.validationErrors."
       "code of type string"},
      {R"({"meta":[]})",
       "json: cannot unmarshal array into Go struct field envelope.meta of type responseMeta"},
      {R"({"data":{}})",
       "json: cannot unmarshal object into Go struct field envelope.data of type []int"},
      {R"({"data":[1,"2"]})",
       "json: cannot unmarshal string into Go struct field envelope.data of type int"},
      {R"({"data":[2147483648]})",
       "json: cannot unmarshal number 2147483648 into Go struct field envelope.data of type int"},
      {R"("x")", "json: cannot unmarshal string into Go value of type envelope"},
  };
  for (const auto& c : cases) {
    envelope<std::vector<int>> env;
    Error err = unmarshal(c.in, env);
    EXPECT_EQ(err.message(), c.want) << c.in;
    EXPECT_NE(as<UnmarshalTypeError>(err), nullptr) << c.in;
  }

  std::uint64_t u = 5;
  EXPECT_EQ(unmarshal("-1", u).message(),
            "json: cannot unmarshal number -1 into Go value of type uint64");
  double d = 0;
  // A number too large for a float64 is an error, but one too small is not: further down, -1e-400
  // becomes zero.
  EXPECT_EQ(unmarshal("1e400", d).message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(parse("[1e400]").err().message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  ASSERT_FALSE(unmarshal("-1e-400", d));
  // Negative zero compares equal to zero, so the sign has to be asked for separately.
  EXPECT_TRUE(d == 0 && std::signbit(d));
  std::map<std::string, bool> flags;
  EXPECT_EQ(unmarshal(R"({"a":0})", flags).message(),
            "json: cannot unmarshal number into Go value of type bool");
}

TEST(JSONDecode, SyntaxErrorsUseGoTexts) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Input that ends inside a number or a literal is reported as a space, so "tru" complains of '
  // ', while input that ends elsewhere gives "unexpected end of JSON input". A stray byte is shown
  // as the character with that code: 0xff appears as U+00FF, which is C3 BF in UTF-8, and
  // "\xc2\xa0" is refused at its first byte, shown as U+00C2. Unprintable ones such as 0x85 are
  // escaped.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trap", "invalid character 'a' in literal true (expecting 'u')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"\xc2\xa0", "invalid character '\xC3\x82' looking for beginning of value"},
      {"\xa0", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  // Parse, valid and unmarshal must refuse the same texts, and parse and unmarshal with the same
  // words, whatever the target type is.
  for (const auto& c : cases) {
    auto v = parse(c.in);
    EXPECT_EQ(v.err().message(), c.want) << c.in;
    EXPECT_NE(as<SyntaxError>(v.err()), nullptr) << c.in;
    EXPECT_FALSE(valid(c.in)) << c.in;
    responseMeta m;
    EXPECT_EQ(unmarshal(c.in, m).message(), c.want) << c.in;
  }
  // Syntax is checked before any type.
  responseMeta m;
  // The status has the wrong type and comes first, but the trailing x is what must be reported, so
  // no type is looked at until the whole text has passed.
  EXPECT_EQ(unmarshal(R"({"status":"x"} x)", m).message(),
            "invalid character 'x' after top-level value");
  // Exactly 10000 levels are accepted; the table above refuses 10001. Encoding the result must
  // cope with the same depth.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto nested = parse(deep);
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(encode(*nested), deep);
}

TEST(JSONParse, GenericValues) {
  auto v = parse(R"( {"i":-12,"u":18446744073709551615,"f":1.0,"z":-0,"s":"\u00e9\ud83d\ude00",)"
                 R"("dup":1,"dup":[true,null]} )");
  ASSERT_TRUE(v.ok()) << v.err().message();
  // Small integers, integers above the int64 range and numbers with a fraction keep separate kinds
  // after parsing: 1.0 stays a float although it is written back as 1.
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["i"].get<std::int64_t>(), -12);
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_EQ((*v)["s"], "\xC3\xA9\xF0\x9F\x98\x80");
  // The later "dup" has replaced the earlier one, the keys are sorted, -0 keeps its sign and the
  // large unsigned number is rounded as a float64.
  EXPECT_EQ(encode(*v),
            R"({"dup":[true,null],"f":1,"i":-12,"s":"é😀","u":18446744073709552000,"z":-0})");
}

TEST(JSONParse, StringDecodingRepairsAsGoDoes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00\ud800x")", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"a\xff\xE2\x82z\"", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\"\xF0\x9F\x98\x80\x7f\"", "\xF0\x9F\x98\x80\x7f"},
      {"\"pages/a.html, then \\u00e9 and \xC3\xA9 and \xC3, then more\"",
       "pages/a.html, then \xC3\xA9 and \xC3\xA9 and \xEF\xBF\xBD, then more"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_FALSE(unmarshal(c.in, out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Strings are crossed eight bytes at a time: each byte that ends a run is
// met at every offset, in the check and in the decoding.
TEST(JSONParse, StringBytesAtEveryOffset) {
  struct Case {
    std::string in;    // between plain runs
    std::string want;  // decoded; empty: a syntax error
  };
  const Case cases[] = {
      {"\\n", "\n"}, {"\\u00e9", "\xC3\xA9"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xff", "\xEF\xBF\xBD"},
      {"\x7f", "\x7f"}, {"\\\"", "\""}, {"\x1f", ""}, {"\n", ""}, {"\x80x", "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 17 move the special byte through two whole eight-byte steps and into a third,
    // and the nine plain bytes after it leave more than one step to cross once it has been
    // handled.
    for (std::size_t at = 0; at < 18; ++at) {
      const std::string text = "\"" + std::string(at, 'a') + c.in + std::string(9, 'b') + "\"";
      std::string out;
      const Error err = unmarshal(text, out);
      // The raw control bytes 0x1f and newline must fail at each offset; the escaped forms must
      // not.
      if (c.want.empty()) {
        EXPECT_TRUE(err) << at << ": " << c.in;
        continue;
      }
      ASSERT_FALSE(err) << at << ": " << c.in << ": " << err.message();
      EXPECT_EQ(out, std::string(at, 'a') + c.want + std::string(9, 'b')) << at << ": " << c.in;
    }
  }
}

TEST(JSONDecode, RawJSONKeepsExactBytes) {
  envelope<RawJSON> env;
  const std::string body = R"({"meta":{"status":200},"data": {"b" : [1, 2.50],"a":"<"} })";
  ASSERT_FALSE(unmarshal(body, env));
  // The kept bytes run from the value's first character to its last: spaces inside stay, while
  // those before and after it are dropped.
  EXPECT_EQ(env.Data.bytes, R"({"b" : [1, 2.50],"a":"<"})");
  // Writing removes the spaces but leaves the number's spelling alone, so 2.50 does not become
  // 2.5.
  EXPECT_EQ(marshalOK(env.Data), R"({"b":[1,2.50],"a":"\u003c"})");

  // For raw JSON null is a value like others and replaces the old bytes; it does not leave the
  // field as it was.
  ASSERT_FALSE(unmarshal(R"({"data":null})", env));
  EXPECT_EQ(env.Data.bytes, "null");
  ASSERT_FALSE(unmarshal(R"({"data":"x"})", env));
  EXPECT_EQ(env.Data.bytes, R"("x")");
}

TEST(JSONDecode, FromParsedValue) {
  // The first number is above 2^53 and would be rounded in a float64, so it arrives intact only if
  // the parsed value holds it as an integer.
  auto generic = parse(R"({"meta":{"status":201},"data":[123456789012345678,2]})");
  ASSERT_TRUE(generic.ok());
  envelope<std::vector<std::int64_t>> env;
  ASSERT_FALSE(unmarshalValue(*generic, env));
  EXPECT_EQ(env.Meta.Status, 201);
  EXPECT_EQ(env.Data, (std::vector<std::int64_t>{123456789012345678, 2}));

  envelope<Value> any;
  ASSERT_FALSE(unmarshalValue(*generic, any));
  EXPECT_EQ(any.Data, (*generic)["data"]);
}

// Each bound accepted, one past it refused, from text and from a parsed value.
template <class T>
void expectWholeRange(const char* goName, const char* below, const char* above) {
  using L = std::numeric_limits<T>;
  // For int8 this runs "-128" and "127", each decoded straight from text and again through a
  // parsed value, since the two paths could differ at the limits.
  for (T want : {L::min(), L::max()}) {
    const std::string text = std::to_string(want);
    T got{};
    ASSERT_FALSE(unmarshal(text, got)) << goName << " " << text;
    EXPECT_EQ(got, want) << goName;
    T fromValue{};
    ASSERT_FALSE(unmarshalValue(*parse(text), fromValue)) << goName << " " << text;
    EXPECT_EQ(fromValue, want) << goName;
  }
  // The numbers one past the limits come as text because T cannot hold them.
  for (const char* text : {below, above}) {
    // Starts at 7 to show that a refused number leaves the target untouched rather than storing a
    // wrapped or clipped value.
    T got = 7;
    EXPECT_EQ(unmarshal(text, got).message(),
              std::string("json: cannot unmarshal number ") + text + " into Go value of type " + goName);
    EXPECT_EQ(got, 7) << goName << " " << text;
  }
}

TEST(JSONDecode, EachIntegerTypeTakesItsWholeRange) {
  // The name is the one the error text must use, which is not always the C++ one: the 32-bit types
  // are reported as "int" and "uint".
  expectWholeRange<std::int8_t>("int8", "-129", "128");
  expectWholeRange<std::int16_t>("int16", "-32769", "32768");
  expectWholeRange<int>("int", "-2147483649", "2147483648");
  expectWholeRange<std::int64_t>("int64", "-9223372036854775809", "9223372036854775808");
  expectWholeRange<std::uint8_t>("uint8", "-1", "256");
  expectWholeRange<std::uint32_t>("uint", "-1", "4294967296");
  expectWholeRange<std::uint64_t>("uint64", "-1", "18446744073709551616");
}

TEST(JSONCompact, RemovesSpaceAndOptionallyEscapes) {
  // The escaped quote must not end the string, and the space before x lies inside it, so it
  // survives when the spaces around the tokens are removed.
  const std::string in = " { \"a\" : [ 1 , \"<\xE2\x80\xA8 x\\\"\" ] } ";
  EXPECT_EQ(*compact(in), R"({"a":[1,"\u003c\u2028 x\""]})");
  // With escaping off only the spaces between tokens go; < and U+2028 keep their own bytes.
  EXPECT_EQ(*compact(in, false), "{\"a\":[1,\"<\xE2\x80\xA8 x\\\"\"]}");
  EXPECT_EQ(compact("[1,]").err().message(),
            "invalid character ']' looking for beginning of value");
  EXPECT_TRUE(valid(" [] "));
}

// ---- unknown members ----

struct part {
  std::string Name;
  int Size = 0;
};
CORVI_JSON_RECORD(part, CORVI_JSON_FIELD(Name, "name"), CORVI_JSON_FIELD(Size, "size"))

struct assembly {
  // Reaches the same record directly, through a list, through a map and through an optional, so
  // that each way the strict check descends is used. Count is a plain value, where the descent
  // stops.
  part Main;
  std::vector<part> Parts;
  std::map<std::string, part> ByKey;
  std::optional<part> Spare;
  int Count = 0;
};
CORVI_JSON_RECORD(assembly, CORVI_JSON_FIELD(Main, "main"), CORVI_JSON_FIELD(Parts, "parts"),
                  CORVI_JSON_FIELD(ByKey, "byKey"), CORVI_JSON_FIELD(Spare, "spare"),
                  CORVI_JSON_FIELD(Count, "count"))

// An exact key picks its own field even where another matches by case.
struct shadowed {
  part Nested;
  int Plain = 0;
};
CORVI_JSON_RECORD(shadowed, CORVI_JSON_FIELD(Nested, "name"), CORVI_JSON_FIELD(Plain, "Name"))

TEST(JSONStrict, RefusesUnknownMembersAtAnyDepth) {
  struct Case {
    const char* text;
    // Each target type has its own static ok function with the same signature, so one table can
    // mix checks for different types.
    bool (*check)(const Value&);
    bool want;
  };
  const auto whole = &strictMembers<assembly>::ok;
  const auto inList = &strictMembers<std::vector<assembly>>::ok;
  const auto twin = &strictMembers<shadowed>::ok;
  // In the last three cases "Name" exactly matches the integer field, whose check accepts any
  // value, so the object under it passes. "name" exactly matches the nested record, where x is
  // unknown. "NAME" matches neither exactly and falls back to the first field that fits without
  // case, again the nested record.
  const Case cases[] = {
      {R"({})", whole, true},
      {R"({"count":1,"main":{"name":"a","size":2}})", whole, true},
      {R"({"COUNT":1,"Main":{"NaMe":"a"}})", whole, true},
      {R"({"extra":1})", whole, false},
      {R"({"main":{"name":"a","colour":"red"}})", whole, false},
      {R"({"parts":[{"name":"a"},{"name":"b","x":0}]})", whole, false},
      {R"({"parts":[{"name":"a"},{"size":3}]})", whole, true},
      {R"({"byKey":{"k":{"SIZE":1}}})", whole, true},
      {R"({"byKey":{"k":{"weight":1}}})", whole, false},
      {R"({"spare":{"weight":1}})", whole, false},
      {R"({"spare":null})", whole, true},
      // A wrong type is the decoder's to refuse, not this check's.
      {R"({"main":5,"parts":{"x":1},"byKey":[1]})", whole, true},
      {R"([1,"a"])", whole, true},
      {R"([{"count":1},{"cnt":1}])", inList, false},
      {R"([{"count":1}])", inList, true},
      {R"({"Name":{"x":1}})", twin, true},
      {R"({"name":{"x":1}})", twin, false},
      {R"({"NAME":{"x":1}})", twin, false},
  };
  for (const Case& c : cases) {
    Result<Value> v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(c.check(*v), c.want) << c.text;
  }
}

// Go's DisallowUnknownFields: the decode refuses what the strict check
// refuses, in one pass, with Go's text; a repeated key's earlier value is
// checked too, where the tree keeps only the last.
TEST(JSONDecode, DisallowUnknownFieldsRefusesWhatTheStrictCheckDoes) {
  // Texts with a wrong type are left out of this list on purpose: the decode refuses them for
  // their type while the strict check lets them pass, so the two answers would differ.
  for (const char* text : {
           R"({})",
           R"({"count":1,"main":{"name":"a","size":2}})",
           R"({"COUNT":1,"Main":{"NaMe":"a"}})",
           R"({"extra":1})",
           R"({"main":{"name":"a","colour":"red"}})",
           R"({"parts":[{"name":"a"},{"name":"b","x":0}]})",
           R"({"parts":[{"name":"a"},{"size":3}]})",
           R"({"byKey":{"k":{"SIZE":1}}})",
           R"({"byKey":{"k":{"weight":1}}})",
           R"({"spare":{"weight":1}})",
           R"({"spare":null,"parts":null})",
       }) {
    assembly strict;
    const Error err = unmarshal(text, strict, {.disallowUnknownFields = true});
    // The strict check sees the parsed tree and the decode sees the text, yet both must reach the
    // same verdict.
    EXPECT_EQ(!err, strictMembers<assembly>::ok(*parse(text))) << text;
  }
  assembly out;
  EXPECT_EQ(unmarshal(R"({"count":1,"main":{"colour":"red"}})", out, {.disallowUnknownFields = true}).message(),
            "json: unknown field \"colour\"");
  // The first "main" holds the unknown key and the second is good. A check on the parsed tree
  // would see only the second, so the refusal shows that the decode looks at each value as it
  // meets it.
  EXPECT_TRUE(unmarshal(R"({"main":{"colour":"red"},"main":{"name":"a"}})", out, {.disallowUnknownFields = true}));
  EXPECT_FALSE(unmarshal(R"({"main":{"colour":"red"},"main":{"name":"a"}})", out));
  shadowed twin;
  // If "Name" were matched without case first, the number 1 would go to the nested record and fail
  // on its type.
  EXPECT_FALSE(unmarshal(R"({"Name":1,"name":{"name":"a"}})", twin, {.disallowUnknownFields = true}));
}

TEST(JSONStrict, KnownMembersAndKeyMatching) {
  struct Case {
    const char* text;
    bool want;
  };
  // The names must match as a whole, so "pathx" is not taken for "path", and a top-level array
  // passes even though the object inside it has an unknown member.
  const Case cases[] = {
      {R"({})", true},
      {R"({"path":"a","SIZE":1,"Sha256":"x"})", true},
      {R"({"path":"a","mode":1})", false},
      {R"({"pathx":"a"})", false},
      {R"([{"mode":1}])", true},  // only objects have members
      {R"("text")", true},
  };
  for (const Case& c : cases) {
    Result<Value> v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(onlyKnownMembers(*v, {"path", "size", "sha256"}), c.want) << c.text;
  }
  // Equal but for case is a match, and a missing last letter is not. The accented pair below
  // differs only in the bit 0x20, A9 against 89, the same bit that separates ASCII cases, so it
  // catches a fold applied to bytes that are not letters.
  EXPECT_TRUE(keyMatches("schemaVersion", "schemaVersion"));
  EXPECT_TRUE(keyMatches("SCHEMAversion", "schemaVersion"));
  EXPECT_FALSE(keyMatches("schemaVersio", "schemaVersion"));
  // Only ASCII letters fold.
  EXPECT_FALSE(keyMatches("caf\xC3\xA9", "CAF\xC3\x89"));
  EXPECT_FALSE(keyMatches("a_b", "A-B"));
}

struct firstValueRecord {
  std::string A;
};
CORVI_JSON_RECORD(firstValueRecord, CORVI_JSON_FIELD(A, "a"))

TEST(UnmarshalFirst, ReadsOneValueAndLeavesTheRest) {
  struct testCase {
    std::string text;
    std::string want;  // the decoded "a", or the error
  };
  // What follows the first value is not even checked for syntax, so "garbage{" does no harm, and a
  // brace inside a string does not end the value. Blank input gives "EOF" and a value cut short
  // gives "unexpected EOF", so a caller reading value after value can tell a finished input from a
  // broken one; unmarshal has one text for both.
  for (const auto& c : std::vector<testCase>{
           {R"({"a":"x"})", "x"},
           {" \n{\"a\":\"x\"} {\"a\":\"y\"}", "x"},
           {R"({"a":"x"}garbage{)", "x"},
           {R"({"a":"}"}])", "}"},
           {"", "EOF"},
           {" \t\n", "EOF"},
           {R"({"a":"x")", "unexpected EOF"},
           {R"({"a":)", "unexpected EOF"},
           {R"({x})", "invalid character 'x' looking for beginning of object key string"},
           {R"({"a":1})", "json: cannot unmarshal number into Go struct field firstValueRecord.a of type string"},
       }) {
    firstValueRecord out;
    Error err = unmarshalFirst(c.text, out);
    // The one wanted string serves both outcomes: the message when the decode failed, the decoded
    // member when it did not.
    EXPECT_EQ(err ? err.message() : out.A, c.want) << c.text;
  }
}

}  // namespace
}  // namespace corvi::base::json
