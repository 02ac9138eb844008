/*
 * Tests the offset and URL helpers, the pagination lookup, the page merger and its chunked text.
 * The merger is checked in two ways: against documents written out by hand, and against
 * wholeDocument, which keeps all pages parsed and encodes the result in one go. Both ways of
 * building must agree byte for byte, so a change to the output format has to be made in the merger
 * and in the records here alike.
 */
#include "cmd/corvi/request/paging.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"

namespace corvi::request {
namespace {

// The merged document as it was built before pages were merged as they
// came: every page held and parsed, then the whole document encoded at once.
struct listDocument {
  base::json::Value Data;
  apiAllMeta Meta;
};
// The order of the fields is the order in the text: "data" before "meta", as finish writes it.
CORVI_JSON_RECORD(listDocument, CORVI_JSON_FIELD(Data, "data"), CORVI_JSON_FIELD(Meta, "meta"))

struct pagesDocument {
  apiAllMeta Meta;
  std::vector<base::json::Value> Pages;
};
// Here "meta" comes first, then "pages".
CORVI_JSON_RECORD(pagesDocument, CORVI_JSON_FIELD(Meta, "meta"), CORVI_JSON_FIELD(Pages, "pages"))

std::string wholeDocument(const std::vector<std::string>& pages, const std::optional<apiPagination>& pagination,
                          bool truncated, std::int64_t lastNextOffset) {
  if (pages.empty()) return "{\"data\":[],\"meta\":{\"pagesFetched\":0}}\n";
  base::json::Value items = base::json::Value::array();
  std::vector<base::json::Value> pageValues;
  bool listForm = true;
  for (const auto& body : pages) {
    auto page = decodeAPIAllPage(body);
    EXPECT_TRUE(page.ok()) << body;
    if (!page.ok()) return "";
    const base::json::Value* list = nullptr;
    // The "data" member is asked before the page itself. One page with neither as an array turns
    // the whole document into the pages form, wherever it stands.
    if (page->data && page->data->is_array()) {
      list = &*page->data;
    } else if (page->page && page->page->is_array()) {
      list = &*page->page;
    } else {
      listForm = false;
    }
    if (list != nullptr) {
      // Elements are copied, since the page must stay complete for the pages form.
      for (const auto& element : *list) items.push_back(element);
    }
    // `list` may point into this page, so it is moved only after the items were read. A blank page
    // has no value and goes in as null.
    pageValues.push_back(page->page ? std::move(*page->page) : base::json::Value());
  }
  apiAllMeta meta{.PagesFetched = static_cast<int>(pages.size()),
                  .Truncated = truncated,
                  .LastNextOffset = lastNextOffset,
                  .Pagination = pagination};
  base::Result<std::string> text = std::string();
  if (listForm) {
    // Set only in the list form; in the pages form it stays 0 and is left out of the text.
    meta.Items = static_cast<int>(items.size());
    text = base::json::marshalIndent(listDocument{std::move(items), meta}, "  ");
  } else {
    text = base::json::marshalIndent(pagesDocument{meta, std::move(pageValues)}, "  ");
  }
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text + "\n" : "";
}

// Pages of `count` items each, numbered from `first`.
std::vector<std::string> numberedPages(int pages, int count) {
  // With 150 pages of 100, the first holds ids 0 to 99 and names nextOffset 100; the last holds
  // 14900 to 14999 and names 15000. The price is spelled 1.50 so that the output, 1.5, shows the
  // number was encoded again and not copied.
  std::vector<std::string> out;
  for (int p = 0; p < pages; ++p) {
    std::string body = R"({"meta":{"pagination":{"nextOffset":)" + std::to_string((p + 1) * count) + R"(}},"data":[)";
    for (int i = 0; i < count; ++i) {
      const int id = p * count + i;
      body += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(id) + R"(,"name":"item-)" +
              std::to_string(id) + R"(","tags":[],"price":1.50})";
    }
    out.push_back(body + "]}");
  }
  return out;
}

TEST(InitialOffset, ReadsANonNegativeDecimal) {
  struct testCase {
    std::string url;
    std::int64_t want;
    std::string err;
  };
  // The two cases around 9223372036854775807 stand on either side of the 64-bit limit. %2B is an
  // encoded plus sign; a bare one would be read as a space in a query.
  const testCase cases[] = {
      {"https://h/x", 0, ""},
      {"https://h/x?offset=", 0, ""},
      {"https://h/x?offset=200&offset=5", 200, ""},
      {"https://h/x?offset=%20300%20", 300, ""},
      {"https://h/x?offset=-1", 0, "invalid pagination offset \"-1\""},
      {"https://h/x?offset=1.5", 0, "invalid pagination offset \"1.5\""},
      {"https://h/x?offset=abc", 0, "invalid pagination offset \"abc\""},
      {"https://h/x?offset=%2B7", 7, ""},
      {"https://h/x?offset=-0", 0, ""},
      {"https://h/x?offset=9223372036854775807", INT64_MAX, ""},
      {"https://h/x?offset=9223372036854775808", 0, "invalid pagination offset \"9223372036854775808\""},
      {"https://h/x?offset=%2B", 0, "invalid pagination offset \"+\""},
  };
  for (const auto& c : cases) {
    auto got = initialOffset(c.url);
    // A successful result is expected to have an empty message, so this one check serves both
    // kinds of case.
    EXPECT_EQ(got.err().message(), c.err) << c.url;
    if (got.ok()) {
      EXPECT_EQ(*got, c.want) << c.url;
    }
  }
}

TEST(APIPageURL, SetsTheOffsetAndADefaultCount) {
  struct testCase {
    std::string url;
    std::int64_t offset;
    std::string want;
  };
  // The expected queries are sorted by key. The last two show that a blank count is replaced while
  // a blank limit stays, and that two offsets become one.
  const testCase cases[] = {
      {"https://h/api/v1/items", 0, "https://h/api/v1/items?count=100&offset=0"},
      {"https://h/api/v1/items?limit=50", 100, "https://h/api/v1/items?limit=50&offset=100"},
      {"https://h/api/v1/items?count=&limit=", 0, "https://h/api/v1/items?count=100&limit=&offset=0"},
      {"https://h/api/v1/items?offset=1&offset=2&q=a b", 200, "https://h/api/v1/items?count=100&offset=200&q=a+b"},
  };
  for (const auto& c : cases) {
    auto got = apiPageURL(c.url, c.offset);
    ASSERT_TRUE(got.ok()) << c.url;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeAPIPagination, LooksInMetaThenData) {
  struct testCase {
    std::string body;
    std::optional<std::int64_t> wantNext;  // nullopt: no pagination
  };
  // A nextOffset of the wrong type spoils just its own member: 1.5 in "meta" falls through to the
  // 9 in "data", while "1" with no "data" beside it leaves nothing. Only objects are searched, so
  // the array case has no pagination even though its element carries one.
  const testCase cases[] = {
      {R"({"meta":{"pagination":{"nextOffset":100}},"data":[]})", 100},
      {R"({"meta":{},"data":{"pagination":{"nextOffset":7},"items":[]}})", 7},
      {R"({"meta":{"pagination":{"nextOffset":1.5}},"data":{"pagination":{"nextOffset":9}}})", 9},
      {R"({"meta":{"pagination":{"nextOffset":"1"}}})", std::nullopt},
      {R"({"meta":{"pagination":null}})", std::nullopt},
      {R"([{"pagination":{"nextOffset":1}}])", std::nullopt},
      {"  ", std::nullopt},
      {"null", std::nullopt},
      // Member names match without regard to letter case.
      {R"({"Meta":{"Pagination":{"nextOffset":4}}})", 4},
      {R"({"DATA":{"pagination":{"nextOffset":5}}})", 5},
  };
  for (const auto& c : cases) {
    auto got = decodeAPIPagination(c.body);
    ASSERT_TRUE(got.ok()) << c.body;
    ASSERT_EQ(got->has_value(), c.wantNext.has_value()) << c.body;
    if (c.wantNext) {
      EXPECT_EQ((*got)->NextOffset, *c.wantNext);
    }
  }
  // Text that is not JSON is an error, unlike the blank body above, and must be a cliError.
  auto bad = decodeAPIPagination("<html>");
  ASSERT_NE(base::as<core::cliError>(bad.err()), nullptr);
  EXPECT_EQ(bad.err().message(), "--all requires JSON page responses");
}

TEST(AggregateAPIAllPages, ListForm) {
  // One page carries its list in "data" and the other is the list itself; both count as lists, so
  // the items are joined.
  std::vector<std::string> pages = {
      R"({"meta":{"pagination":{"nextOffset":2}},"data":[{"id":1},{"id":2.50}]})",
      R"([{"id":"<3>"}])",
  };
  // Page is set to 0 on purpose: being optional it is written, while the plain fields that are 0
  // are left out.
  apiPagination last{.Total = 3, .Page = 0, .NextOffset = 4};
  auto doc = aggregateAPIAllPages(pages, last, true, 4);
  ASSERT_TRUE(doc.ok()) << doc.err().message();
  // The pagination shown is the one passed in, with nextOffset 4, not the 2 from the first page.
  // The text also shows 2.50 written as 2.5 and the angle brackets escaped.
  EXPECT_EQ(doc->text,
            "{\n  \"data\": [\n    {\n      \"id\": 1\n    },\n    {\n      \"id\": 2.5\n    },\n"
            "    {\n      \"id\": \"\\u003c3\\u003e\"\n    }\n  ],\n"
            "  \"meta\": {\n    \"pagesFetched\": 2,\n    \"items\": 3,\n    \"truncated\": true,\n"
            "    \"lastNextOffset\": 4,\n    \"pagination\": {\n      \"total\": 3,\n      \"page\": 0,\n"
            "      \"nextOffset\": 4\n    }\n  }\n}\n");
  EXPECT_EQ(doc->items, 3);
  EXPECT_EQ(doc->pagesFetched, 2);
}

TEST(AggregateAPIAllPages, PagesFormEmptyListsAndNoPages) {
  // The first page has an object in "data", so the second, though a list, must appear whole under
  // "pages", and no items are counted.
  auto pagesForm = aggregateAPIAllPages({R"({"data":{"a":1}})", R"({"data":[1]})"}, std::nullopt, false, 0);
  ASSERT_TRUE(pagesForm.ok());
  EXPECT_EQ(pagesForm->text,
            "{\n  \"meta\": {\n    \"pagesFetched\": 2\n  },\n  \"pages\": [\n    {\n      \"data\": {\n"
            "        \"a\": 1\n      }\n    },\n    {\n      \"data\": [\n        1\n      ]\n    }\n  ]\n}\n");
  EXPECT_EQ(pagesForm->items, 0);

  // Pages without items still make a list document, with both brackets on one line.
  auto empty = aggregateAPIAllPages({R"({"data":[]})", R"({"data":[]})"}, std::nullopt, false, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "{\n  \"data\": [],\n  \"meta\": {\n    \"pagesFetched\": 2\n  }\n}\n");

  auto none = aggregateAPIAllPages({}, std::nullopt, false, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->text, "{\"data\":[],\"meta\":{\"pagesFetched\":0}}\n");

  // One page that does not parse fails the whole merge, even after a good one.
  auto broken = aggregateAPIAllPages({"[1]", "nope"}, std::nullopt, false, 0);
  EXPECT_EQ(broken.err().message(), "--all requires JSON page responses");
}

// Compares the merger with wholeDocument over many shapes of page. The order of pages matters: a
// page that is not a list is tried first, in the middle and last, since switchToPages has to
// rebuild whatever came before it.
TEST(APIAllMerger, WritesWhatTheWholeDocumentWrote) {
  // Values that a second encoding could change: escapes, a surrogate pair, negative zeros,
  // exponents, and integers such as 9007199254740993, which is 2^53 + 1 and has no exact double.
  // The switch to pages parses and encodes items once more, so they must come through both rounds
  // unchanged.
  const std::string odd =
      R"({"s":"a<b>&c\u2028\u2029 \"q\" \\ \n\t\u0001 \u00e9 \ud83d\ude00","n":[-0,-0.0,1e21,1e-7,123456789012345678,)"
      R"(9007199254740993,18446744073709551615,1.5e300,0.1],"e":{},"l":[],"z":null,"t":true})";
  struct testCase {
    std::string name;
    std::vector<std::string> pages;
  };
  std::vector<testCase> cases = {
      {"lists in data", {R"({"meta":{"pagination":{"nextOffset":2}},"data":[{"id":1},{"b":2,"a":[1,{}]}]})",
                         R"({"data":[3,"x",null],"extra":{"k":[]}})"}},
      {"arrays as pages", {"[1,2]", "[]", R"([{"x":"<y>"}])"}},
      {"empty lists only", {R"({"data":[]})", "[]"}},
      {"values that are hard to write", {"[" + odd + "]", R"({"data":[)" + odd + "]," + R"("meta":)" + odd + "}"}},
      {"invalid UTF-8 in strings", {"[\"a\xff\xfe" "b\"]", "{\"data\":[\"\xc3\"],\"x\xe2\":1}"}},
      {"a later page not a list", {R"({"meta":{"n":-0.0,"big":123456789012345678},"data":[{"id":1}]})", "[2,3]",
                                   R"({"data":[]})", R"({"data":{"items":[4]}})", R"([5])"}},
      {"a later page of another shape",
       {"[" + odd + "]", "{\"data\":[" + odd + "],\"meta\":" + odd + "}", "\"text\"", "12", "null"}},
      {"a blank page last", {"[1]", R"({"data":[2]})", " \n "}},
      {"a blank page first", {"", "[1]"}},
      {"data named in another case", {R"({"Data":[1]})", "[2]"}},
      {"data not a list", {R"({"data":null})"}},
      {"several members named meta",
       {R"({"meta":{"pagination":{"nextOffset":3}},"Meta":{"pagination":{"nextOffset":5}},"data":[1]})",
        R"({"META":{"pagination":{"nextOffset":6}},"meta":{"pagination":{"nextOffset":7}},"DATA":{},"data":[2]})"}},
      {"no pages", {}},
  };
  // Enough items to fill more than one chunk, in both forms.
  cases.push_back({"many pages", numberedPages(150, 100)});
  auto switched = numberedPages(150, 100);
  // Arrives after 150 list pages, so all of them are rebuilt from slices of a body that spans
  // chunks.
  switched.push_back(R"({"data":{"rest":[]}})");
  cases.push_back({"many pages, then one not a list", switched});

  const std::optional<apiPagination> lastCases[] = {std::nullopt, apiPagination{.Total = 9, .Page = 0, .NextOffset = 4}};
  for (const auto& c : cases) {
    for (const auto& last : lastCases) {
      for (bool truncated : {false, true}) {
        // Of the four combinations, the large cases run only the one with a pagination and
        // truncated set.
        if (c.pages.size() > 100 && (!last || !truncated)) continue;  // the meta is tried on the small ones
        apiAllMerger merger;
        for (const auto& body : c.pages) {
          auto got = merger.add(body);
          ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().message();
          // The pagination is read from the same parse as the items.
          auto want = decodeAPIPagination(body);
          ASSERT_TRUE(want.ok()) << c.name;
          // Compared as JSON text, which covers all the fields at once and the case of no
          // pagination.
          EXPECT_EQ(base::json::marshal(*got).value(), base::json::marshal(*want).value()) << c.name << ": " << body;
        }
        auto out = std::move(merger).finish(last, truncated, truncated ? 4 : 0);
        ASSERT_TRUE(out.ok()) << c.name;
        const std::string want = wholeDocument(c.pages, last, truncated, truncated ? 4 : 0);
        // size() is counted apart from the stored bytes, so it is checked on its own;
        // writeAPIAllOutput reports it as the byte count.
        EXPECT_EQ(out->text.size(), want.size()) << c.name;
        EXPECT_EQ(out->text.str(), want) << c.name;
        EXPECT_EQ(out->pagesFetched, static_cast<int>(c.pages.size())) << c.name;
      }
    }
  }
}

TEST(ChunkedText, KeepsPiecesWholeAndSlicesAcrossChunks) {
  chunkedText text;
  std::string whole;
  // Large enough that three numbered pieces fill a chunk and the fourth opens another, giving
  // chunks that start at 0, 900006, 1800012 and 2700018.
  const std::string piece(300000, 'x');
  for (int i = 0; i < 12; ++i) {
    std::string numbered = std::to_string(i) + piece + "\n";
    text.append(numbered);
    whole += numbered;
  }
  text.appendIndented("a\nb\n", "  ");
  whole += "a\n  b\n  ";
  ASSERT_GT(text.chunks().size(), 1u);
  // The last chunk is left out: it ends with the indent written after the final line feed.
  for (std::size_t i = 0; i + 1 < text.chunks().size(); ++i) {
    EXPECT_EQ(text.chunks()[i].back(), '\n') << "a piece was split";
  }
  EXPECT_EQ(text.size(), whole.size());
  EXPECT_EQ(text.str(), whole);
  // The slice from 1500000 runs to 2200000 and so crosses the chunk border at 1800012. The last
  // start leaves only 3 bytes, which is why the end is limited to the size.
  for (std::size_t begin : {std::size_t{0}, std::size_t{1048575}, std::size_t{1500000}, whole.size() - 3}) {
    EXPECT_EQ(text.slice(begin, std::min(begin + 700000, whole.size())), whole.substr(begin, 700000)) << begin;
  }
  // Even releasing up to the very end keeps the last chunk, so its final 9 bytes can still be read
  // at their old offsets.
  text.releaseBefore(whole.size());
  EXPECT_EQ(text.slice(whole.size() - 9, whole.size()), whole.substr(whole.size() - 9));
}

}  // namespace
}  // namespace corvi::request
