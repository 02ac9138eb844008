/*
 * Checks the paging helpers that need no network: reading the starting offset, building page URLs,
 * finding pagination in a body and merging bodies into one document. Most cases sit in tables
 * whose loops name the failing input. The merge tests compare the full text, so key order,
 * indentation and the final newline are fixed by them too.
 */
#include "cmd/corvi/session/paging.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"

namespace corvi::session {
namespace {

// The last digits of the two longest inputs, 7 and 8, lie on either side of the 64-bit limit.
// `%2B` is an encoded plus sign, which a query would otherwise read as a space.
TEST(InitialOffset, ReadsANonNegativeDecimal) {
  struct testCase {
    std::string url;
    std::int64_t want;
    // Empty means that parsing must succeed; want is compared only then.
    std::string err;
  };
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
    // Runs for good and bad inputs alike, so an unexpected error shows up here even though the
    // value check below is skipped.
    EXPECT_EQ(got.err().message(), c.err) << c.url;
    if (got.ok()) {
      EXPECT_EQ(*got, c.want) << c.url;
    }
  }
}

// The expected URLs have their keys sorted and their values encoded again, so `q=a b` returns as
// `q=a+b` and two offsets become one.
TEST(APIPageURL, SetsTheOffsetAndADefaultCount) {
  struct testCase {
    std::string url;
    std::int64_t offset;
    std::string want;
  };
  const testCase cases[] = {
      {"https://h/api/v1/items", 0, "https://h/api/v1/items?count=100&offset=0"},
      {"https://h/api/v1/items?limit=50", 100, "https://h/api/v1/items?limit=50&offset=100"},
      {"https://h/api/v1/items?count=&limit=", 0, "https://h/api/v1/items?count=100&limit=&offset=0"},
      {"https://h/api/v1/items?offset=1&offset=2&q=a b", 200, "https://h/api/v1/items?count=100&offset=200&q=a+b"},
  };
  for (const auto& c : cases) {
    auto got = apiPageURL(c.url, c.offset);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.url;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeAPIPagination, LooksInMetaThenData) {
  struct testCase {
    std::string body;
    std::optional<std::int64_t> wantNext;  // nullopt: no pagination
  };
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
    // Stops on a mismatch so that the nested dereference below has a pagination to read.
    ASSERT_EQ(got->has_value(), c.wantNext.has_value()) << c.body;
    if (c.wantNext) {
      EXPECT_EQ((*got)->NextOffset, *c.wantNext);
    }
  }
  // Text that is not JSON is the one kind of body here that gives an error; the table's bodies
  // without pagination succeed with none.
  auto bad = decodeAPIPagination("<html>");
  ASSERT_NE(base::as<core::cliError>(bad.err()), nullptr);
  EXPECT_EQ(bad.err().message(), "--all requires JSON page responses");
}

TEST(AggregateAPIAllPages, ListForm) {
  std::vector<std::string> pages = {
      R"({"meta":{"pagination":{"nextOffset":2}},"data":[{"id":1},{"id":2.50}]})",
      R"([{"id":"<3>"}])",
  };
  // Pagination is passed in by the caller and copied to meta as given: the result shows its 4, not
  // the 2 inside the first body.
  apiPagination last{.Total = 3, .Page = 0, .NextOffset = 4};
  auto doc = aggregateAPIAllPages(pages, last, true, 4);
  ASSERT_TRUE(doc.ok()) << doc.err().message();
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
  // The first page's data is an object, so both pages are kept whole. The list in the second adds
  // nothing to the item count, which stays 0.
  auto pagesForm = aggregateAPIAllPages({R"({"data":{"a":1}})", R"({"data":[1]})"}, std::nullopt, false, 0);
  ASSERT_TRUE(pagesForm.ok());
  EXPECT_EQ(pagesForm->text,
            "{\n  \"meta\": {\n    \"pagesFetched\": 2\n  },\n  \"pages\": [\n    {\n      \"data\": {\n"
            "        \"a\": 1\n      }\n    },\n    {\n      \"data\": [\n        1\n      ]\n    }\n  ]\n}\n");
  EXPECT_EQ(pagesForm->items, 0);

  // Empty lists still count as lists, so the list form is kept; the zero item count is left out of
  // meta.
  auto empty = aggregateAPIAllPages({R"({"data":[]})", R"({"data":[]})"}, std::nullopt, false, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "{\n  \"data\": [],\n  \"meta\": {\n    \"pagesFetched\": 2\n  }\n}\n");

  // No pages at all takes the fixed compact text, not the indented form.
  auto none = aggregateAPIAllPages({}, std::nullopt, false, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->text, "{\"data\":[],\"meta\":{\"pagesFetched\":0}}\n");

  // One unreadable page fails the whole merge, even after a good one.
  auto broken = aggregateAPIAllPages({"[1]", "nope"}, std::nullopt, false, 0);
  EXPECT_EQ(broken.err().message(), "--all requires JSON page responses");
}

}  // namespace
}  // namespace corvi::session
