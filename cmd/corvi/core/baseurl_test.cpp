#include "cmd/corvi/core/baseurl.h"

#include <gtest/gtest.h>

#include "base/url.h"

namespace corvi::core {
namespace {

struct urlCase {
  std::string base;  // unused by normalizeBaseURL
  std::string input;
  std::string want;     // the result, when no error is expected
  std::string wantErr;  // the error text, when one is expected
};

void expectResult(const base::Result<std::string>& got, const urlCase& c) {
  if (c.wantErr.empty()) {
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.err().message(), c.wantErr);
  }
}

TEST(NormalizeBaseURL, Cases) {
  const urlCase cases[] = {
      {"", "https://corvane.example.com", "https://corvane.example.com", ""},
      {"", "  HTTPS://Corvane.example.com/  ", "https://Corvane.example.com", ""},
      {"", "https://corvane.example.com/?tab=1#top", "https://corvane.example.com", ""},
      {"", "https://corvane.example.com/a///", "https://corvane.example.com/a", ""},
      {"", "https://corvane.example.com/a/", "https://corvane.example.com/a", ""},
      {"", "https://corvane.example.com/?", "https://corvane.example.com", ""},
      {"", "http://ops@127.0.0.1:8080/base", "http://ops@127.0.0.1:8080/base", ""},
      {"", "corvane.example.com", "", "host must use http or https"},
      {"", "corvane.example.com:8443", "", "host must use http or https"},
      {"", "ftp://corvane.example.com", "", "host must use http or https"},
      {"", "https://", "", "host must include a hostname"},
      {"", "https:/only-path", "", "host must include a hostname"},
      {"", "https://ops:secret@corvane.example.com", "", "host must not include a password"},
      {"", "https://exa mple.com", "",
       "parse \"https://exa mple.com\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expectResult(normalizeBaseURL(c.input), c);
  }
}

TEST(NormalizeBaseURL, BlankIsTheSharedSentinel) {
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto got = normalizeBaseURL(blank);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.err(), errHostRequired()));
    EXPECT_EQ(got.err().message(), "host required; pass --host or login first");
  }
}

TEST(NormalizeBaseURL, ParseFailureIsTheParserError) {
  auto got = normalizeBaseURL("https://exa mple.com");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(base::as<base::url::URLError>(got.err()), nullptr);
}

TEST(EndpointURL, Cases) {
  const urlCase cases[] = {
      {"https://h.example/prefix", "/api/v1/meta/discovery", "https://h.example/api/v1/meta/discovery", ""},
      {"https://h.example", "api/v1/sites", "https://h.example/api/v1/sites", ""},
      {"https://h.example/a/b", "c?x=1#f", "https://h.example/a/c?x=1#f", ""},
      {"https://h.example/a/b/c", "../d", "https://h.example/a/d", ""},
      {"https://h.example/a/b", "./../../../x", "https://h.example/x", ""},
      {"https://h.example/a/./b/../c", "", "https://h.example/a/c", ""},
      {"https://h.example/a?q=1", "", "https://h.example/a?q=1", ""},
      {"https://h.example/a?q=1", "?r=2", "https://h.example/a?r=2", ""},
      {"https://h.example/a", "//other.example/x", "https://other.example/x", ""},
      // Taken as written, not even parsed.
      {"https://h.example", "https://other.example/x y", "https://other.example/x y", ""},
      {"https://h.example", "HTTPS://other.example/x", "https://other.example/x", ""},
      {"https://h.example", "%zz", "", "parse \"%zz\": invalid URL escape \"%zz\""},
      {"https://h example", "/x", "", "parse \"https://h example\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.input);
    expectResult(endpointURL(c.base, c.input), c);
  }
}

TEST(APIURL, StaysOnTheConfiguredHost) {
  const std::string off = "api target must stay on configured host";
  const urlCase cases[] = {
      {"https://h.example/prefix", "/api/v1/meta/discovery", "https://h.example/api/v1/meta/discovery", ""},
      {"https://h.example", "api/v1/sites", "https://h.example/api/v1/sites", ""},
      {"https://h.example", "https://h.example/api/v1/x?page=2", "https://h.example/api/v1/x?page=2", ""},
      {"https://h.example:8443", "//h.example:8443/x", "https://h.example:8443/x", ""},
      {"https://h.example/a/b", "../../../etc", "https://h.example/etc", ""},
      {"https://h.example", "http://h.example/x", "", off},
      {"https://h.example", "https://h.example:443/x", "", off},
      {"https://h.example", "https://H.example/x", "", off},
      {"https://h.example", "https://other.example/x", "", off},
      {"https://h.example", "//other.example/x", "", off},
      {"https://h.example", "HTTPS://other.example/x", "", off},
      {"https://h.example", "%zz", "", "parse \"%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.input);
    expectResult(apiURL(c.base, c.input), c);
  }
}

}  // namespace
}  // namespace corvi::core
