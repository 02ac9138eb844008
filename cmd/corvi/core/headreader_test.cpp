// The head reader fed lines as libcurl passes them on.
#include "cmd/corvi/core/headreader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvi::core::detail {
namespace {

// Where a head ends, fails or goes on; the inputs include those the fuzz
// target found.
TEST(HeadReader, EndsWhereLibcurlEndsItOrFails) {
  using state = headReader::state;
  // One head and what must come of it. The lines are given whole, line end included, and wantErr
  // is the exact text of the error.
  struct testCase {
    std::string name;
    std::vector<std::string> lines;
    state want;
    // Stays empty for a head that ends or is still being read, since the loop compares the message
    // in those cases too.
    std::string wantErr = "";
    // The code of the last status line read: 100 followed by 204 wants 204. Failing cases leave it
    // at 0, which is not compared.
    int wantCode = 0;
  };
  // Wanted errors written as raw strings hold a backslash and an r, not a CR: the reader must
  // print control characters escaped.
  const testCase cases[] = {
      {"a blank line with CR", {"HTTP/1.1 200 OK\r\n", "\r\n"}, state::ended, "", 200},
      {"a lone LF", {"HTTP/1.1 200 OK\n", "\n"}, state::ended, "", 200},
      {"an interim answer, then the final one", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 204 No Content\r\n", "\r\n"},
       state::ended, "", 204},
      {"a 101 is final", {"HTTP/1.1 101 Switching Protocols\r\n", "\r\n"}, state::ended, "", 101},
      {"a CR-led field line", {"HTTP/1.1 200 OK\r\n", "\rX-A: 1\r\n"}, state::failed,
       R"(malformed MIME header line: \rX-A: 1)"},
      {"two CRs", {"HTTP/1.1 200 OK\r\n", "\r\r\n"}, state::failed, R"(malformed MIME header: missing colon: "\r")"},
      {"a status line without a code (found by fuzzing)",
       {"HTTP/en\xf9\xf9\xf9\xf9" "Content-Typ:e \n", "Content-L/ength: 0\r\n", "\r\n"}, state::failed,
       R"(malformed HTTP status code "")"},
      {"no blank line yet", {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n"}, state::reading, "", 200},
      // The first line is the status line, as Go reads it: never skipped.
      {"a blank line before the status line", {"\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, state::failed,
       R"(malformed HTTP response "")"},
      {"a CR before the status line", {"\rHTTP/1.1 200 OK\r\n", "\r\n"}, state::failed,
       R"(malformed HTTP version "\rHTTP/1.1")"},
      {"a code of two digits", {"HTTP/1.1 20 OK\r\n"}, state::failed, R"(malformed HTTP status code "20")"},
      {"a negative code", {"HTTP/1.1 -20 Minus\r\n"}, state::failed, R"(malformed HTTP status code "-20")"},
      {"a code with a sign", {"HTTP/1.1 +20 Plus\r\n", "\r\n"}, state::ended, "", 20},
      {"five interim answers", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "\r\n",
                                "HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 102 Processing\r\n", "\r\n",
                                "HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       state::ended, "", 200},
      {"six interim answers", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "\r\n",
                               "HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 102 Processing\r\n", "\r\n",
                               "HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 100 Continue\r\n", "\r\n",
                               "HTTP/1.1 200 OK\r\n", "\r\n"},
       state::failed, "net/http: too many 1xx informational responses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    headReader head;
    // The state that line() returns is ignored, so lines go on being fed after a failure. In the
    // case that opens with a blank line, the good status line behind it must not revive the head.
    for (const auto& line : c.lines) head.line(line);
    EXPECT_EQ(head.current(), c.want);
    // Holds for every case, including heads that fail on their very first line.
    EXPECT_TRUE(head.begun());
    EXPECT_EQ(head.err().message(), c.wantErr);
    // A failed head may have no usable code, so only heads that ended or are still being read are
    // asked for one.
    if (c.want != state::failed) {
      EXPECT_EQ(head.statusCode(), c.wantCode);
    }
  }
}

}  // namespace
}  // namespace corvi::core::detail
