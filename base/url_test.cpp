#include "base/url.h"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

namespace corvi::base::url {
namespace {

struct RoundTrip {
  const char* in;
  const char* out;  // string() of the parsed URL
};

TEST(URLParse, WritesBackAsGo) {
  const RoundTrip cases[] = {
      {"http://www.google.com", "http://www.google.com"},
      {"HTTPS://Example.COM/A", "https://Example.COM/A"},
      {"http://www.google.com/file%20one%26two", "http://www.google.com/file%20one%26two"},
      {"http://www.google.com/file one", "http://www.google.com/file%20one"},
      {"http://user:password@google.com", "http://user:password@google.com"},
      {"http://j@ne:password@google.com", "http://j%40ne:password@google.com"},
      {"http://jane:p@ssword@google.com", "http://jane:p%40ssword@google.com"},
      {"http://%3Fam:pa%3Fsword@google.com", "http://%3Fam:pa%3Fsword@google.com"},
      {"http://www.google.com/?q=go+language", "http://www.google.com/?q=go+language"},
      {"http://www.google.com/?", "http://www.google.com/?"},
      {"http://www.google.com/a?b?", "http://www.google.com/a?b?"},
      {"http://x/?a=1#", "http://x/?a=1"},
      {"mailto:webmaster@golang.org", "mailto:webmaster@golang.org"},
      {"mailto:?subject=hi", "mailto:?subject=hi"},
      {"/foo?query=http://bad", "/foo?query=http://bad"},
      {"//foo", "//foo"},
      {"//user@foo/path?a=b", "//user@foo/path?a=b"},
      {"///threeslashes", "///threeslashes"},
      {"file:///home/adg/rabbits", "file:///home/adg/rabbits"},
      {"http:/pathonly", "http:/pathonly"},
      {"http://192.168.0.2:/foo", "http://192.168.0.2:/foo"},
      {"http://[fe80::1]:8080/", "http://[fe80::1]:8080/"},
      {"http://[fe80::1%25en0]/", "http://[fe80::1%25en0]/"},
      {"http://[fe80::1%25%65%6e%301-._~]/", "http://[fe80::1%25en01-._~]/"},
      {"tcp://[2020::2020:20:2020:2020%25Windows%20Irrelevant]:80",
       "tcp://[2020::2020:20:2020:2020%25Windows%20Irrelevant]:80"},
      {"http://hello.%e4%b8%96%e7%95%8c.com/foo", "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media",
       "http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media"},
      {"mysql://a,b,c/bar", "mysql://a,b,c/bar"},
      {"scheme://!$&'()*+,;=hello!:1/path", "scheme://!$&'()*+,;=hello!:1/path"},
      {"http://host/!$&'()*+,;=:@[hello]", "http://host/!$&'()*+,;=:@[hello]"},
      {"http://example.com/oid/[order_id]", "http://example.com/oid/[order_id]"},
      {"http://example.com//foo", "http://example.com//foo"},
      {"myscheme://authority<\"hi\">/foo", "myscheme://authority<\"hi\">/foo"},
      {"https://foo.com/#frag%20ment", "https://foo.com/#frag%20ment"},
      {"https://foo.com/#a%2fb!()*", "https://foo.com/#a%2fb!()*"},
      {"https:", "https:"},
      {"https://", "https:"},
      {"a/b/c", "a/b/c"},
      {"*", "*"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.err().message();
    EXPECT_EQ(u->string(), c.out) << c.in;
  }
}

TEST(URLParse, Fields) {
  auto u = parse("HTTP://j%40ne:p%3Ass@Host.example:8080/a%2Fb c?x=1&y#frag%20x");
  ASSERT_TRUE(u.ok()) << u.err().message();
  EXPECT_EQ(u->scheme, "http");
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "j@ne");
  EXPECT_EQ(u->user->password, "p:ss");
  EXPECT_TRUE(u->user->passwordSet);
  EXPECT_EQ(u->host, "Host.example:8080");
  EXPECT_EQ(u->hostname(), "Host.example");
  EXPECT_EQ(u->port(), "8080");
  EXPECT_EQ(u->path, "/a/b c");
  EXPECT_EQ(u->rawPath, "/a%2Fb c");
  // rawPath holds a blank, so it is not a valid encoding and is ignored.
  EXPECT_EQ(u->escapedPath(), "/a/b%20c");
  EXPECT_EQ(u->rawQuery, "x=1&y");
  EXPECT_EQ(u->fragment, "frag x");
  EXPECT_EQ(u->requestURI(), "/a/b%20c?x=1&y");

  auto plain = parse("http://u@h");
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(plain->user.has_value());
  EXPECT_FALSE(plain->user->passwordSet);
  EXPECT_FALSE(parse("http://h")->user.has_value());
  EXPECT_TRUE(parse("http:/p")->omitHost);
  EXPECT_EQ(parse("mailto:a@b")->opaque, "a@b");
}

TEST(URLParse, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"a/b:c", ""},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://localhost:x/", "parse \"http://localhost:x/\": invalid port \":x\" after host"},
      {"http://[::1]:namedport",
       "parse \"http://[::1]:namedport\": invalid port \":namedport\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://foo\n", "parse \"http://foo\\n\": net/url: invalid control character in URL"},
      {"http://x/\x7f", "parse \"http://x/\\x7f\": net/url: invalid control character in URL"},
      {"%zz", "parse \"%zz\": invalid URL escape \"%zz\""},
      {"/a%2", "parse \"/a%2\": invalid URL escape \"%2\""},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"http://us er@host", "parse \"http://us er@host\": net/url: invalid userinfo"},
      {"http://x/#%zz", "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
      // A control character after the '#' is refused as before it.
      {"https://x.example/#\x1b[2J", "parse \"https://x.example/#\\x1b[2J\": net/url: invalid control character in URL"},
      {"https://x/#a\nnext", "parse \"https://x/#a\\nnext\": net/url: invalid control character in URL"},
      {"https://x/#\x7f", "parse \"https://x/#\\x7f\": net/url: invalid control character in URL"},
      {"https://x/#%1b", ""},
      // The fragment is not part of the quoted text unless it is at fault.
      {"%zz#ok", "parse \"%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [in, want] : cases) {
    auto u = parse(in);
    if (*want == '\0') {
      EXPECT_TRUE(u.ok()) << in << ": " << u.err().message();
      continue;
    }
    ASSERT_FALSE(u.ok()) << in;
    EXPECT_EQ(u.err().message(), want);
    ASSERT_NE(as<URLError>(u.err()), nullptr);
    EXPECT_EQ(as<URLError>(u.err())->op(), "parse");
  }
}

TEST(URLParse, RequestURIForm) {
  EXPECT_EQ(parseRequestURI("/a/b?c")->path, "/a/b");
  EXPECT_EQ(parseRequestURI("").err().message(), "parse \"\": empty url");
  EXPECT_EQ(parseRequestURI("a/b").err().message(), "parse \"a/b\": invalid URI for request");
  // No fragment splitting in this form: '#' stays in the path.
  EXPECT_EQ(parseRequestURI("/a#b")->path, "/a#b");
}

TEST(URLString, ConstructedValues) {
  URL colon;
  colon.path = "this:that";
  EXPECT_EQ(colon.string(), "./this:that");
  URL rel;
  rel.host = "h";
  rel.path = "p";
  EXPECT_EQ(rel.string(), "//h/p");
  URL hosty;
  hosty.scheme = "http";
  hosty.host = "a b";
  hosty.path = "/x?y";
  EXPECT_EQ(hosty.string(), "http://a%20b/x%3Fy");
  URL user;
  user.scheme = "http";
  user.host = "h";
  user.user = Userinfo{"a:b", "c@d/", true};
  EXPECT_EQ(user.string(), "http://a%3Ab:c%40d%2F@h");
}

TEST(URLString, Redacted) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pass@host/p?q", "http://user:xxxxx@host/p?q"},
      {"http://:pass@host", "http://:xxxxx@host"},
      {"http://user:@host", "http://user:xxxxx@host"},
      {"http://user@host", "http://user@host"},
      {"http://host/p", "http://host/p"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse(in)->redacted(), want) << in;
}

TEST(URLString, HostnamePortRequestURI) {
  struct Case {
    const char* in;
    const char* hostname;
    const char* port;
    const char* requestURI;
  };
  const Case cases[] = {
      {"http://[::1]:8080/a%2Fb?q", "::1", "8080", "/a%2Fb?q"},
      {"http://[::1]", "::1", "", "/"},
      {"http://example.com:/", "example.com", "", "/"},
      {"http://x:80?", "x", "80", "/?"},
      {"mailto:a@b?s", "", "", "a@b?s"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->requestURI(), c.requestURI) << c.in;
  }
}

TEST(URLResolve, ReferenceResolution) {
  const char* base = "http://a/b/c/d;p?q";
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // RFC 3986 5.4.1 normal examples.
      {base, "g:h", "g:h"},
      {base, "g", "http://a/b/c/g"},
      {base, "./g", "http://a/b/c/g"},
      {base, "g/", "http://a/b/c/g/"},
      {base, "/g", "http://a/g"},
      {base, "//g", "http://g"},
      {base, "?y", "http://a/b/c/d;p?y"},
      {base, "g?y", "http://a/b/c/g?y"},
      {base, "#s", "http://a/b/c/d;p?q#s"},
      {base, "g#s", "http://a/b/c/g#s"},
      {base, "g?y#s", "http://a/b/c/g?y#s"},
      {base, ";x", "http://a/b/c/;x"},
      {base, "g;x", "http://a/b/c/g;x"},
      {base, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {base, "", "http://a/b/c/d;p?q"},
      {base, ".", "http://a/b/c/"},
      {base, "./", "http://a/b/c/"},
      {base, "..", "http://a/b/"},
      {base, "../", "http://a/b/"},
      {base, "../g", "http://a/b/g"},
      {base, "../..", "http://a/"},
      {base, "../../", "http://a/"},
      {base, "../../g", "http://a/g"},
      // RFC 3986 5.4.2 abnormal examples.
      {base, "../../../g", "http://a/g"},
      {base, "../../../../g", "http://a/g"},
      {base, "/./g", "http://a/g"},
      {base, "/../g", "http://a/g"},
      {base, "g.", "http://a/b/c/g."},
      {base, ".g", "http://a/b/c/.g"},
      {base, "g..", "http://a/b/c/g.."},
      {base, "..g", "http://a/b/c/..g"},
      {base, "./../g", "http://a/b/g"},
      {base, "./g/.", "http://a/b/c/g/"},
      {base, "g/./h", "http://a/b/c/g/h"},
      {base, "g/../h", "http://a/b/c/h"},
      {base, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {base, "g;x=1/../y", "http://a/b/c/y"},
      {base, "g?y/./x", "http://a/b/c/g?y/./x"},
      {base, "g?y/../x", "http://a/b/c/g?y/../x"},
      {base, "g#s/./x", "http://a/b/c/g#s/./x"},
      {base, "g#s/../x", "http://a/b/c/g#s/../x"},
      {base, "http:g", "http:g"},
      // Others the program relies on.
      {"https://a/b/c/d;p?q", "//other/x", "https://other/x"},
      {"https://h/prefix", "/api/v1/meta/discovery", "https://h/api/v1/meta/discovery"},
      {"https://h", "api/x", "https://h/api/x"},
      {"https://h:8443/p/", "https://elsewhere/z?k", "https://elsewhere/z?k"},
      {"http://foo.com?query", "", "http://foo.com?query"},
      {"http://foo.com/bar", ".", "http://foo.com/"},
      {"http://foo.com/bar", "..", "http://foo.com/"},
      {"http://foo.com/bar/baz", "../quux", "http://foo.com/quux"},
      {"http://foo.com/", "./a:b", "http://foo.com/a:b"},
      {"http://foo.com/bar", "mailto:foo@example.com", "mailto:foo@example.com"},
      {"http://a/b/c", "/.", "http://a/"},
      {"http://a/b/c", "/a/./b/../../c/", "http://a/c/"},
      {"http://a/b%2Fc/d", "e", "http://a/b%2Fc/e"},
      {"http://u:p@a/b", "c", "http://u:p@a/c"},
      {"mailto:x", "", "mailto:x"},
      {"https://h/p?q#f", "#g", "https://h/p?q#g"},
      {"https://h/p?q#f", "?", "https://h/p?"},
  };
  for (const auto& [b, r, want] : cases) {
    auto bu = parse(b);
    auto ru = parse(r);
    ASSERT_TRUE(bu.ok() && ru.ok()) << b << " + " << r;
    EXPECT_EQ(bu->resolveReference(*ru).string(), want) << b << " + " << r;
  }
}

TEST(URLEscape, Modes) {
  const std::string special = " ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;";
  EXPECT_EQ(queryEscape(special),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%"
            "27%28%29%2A%2C%3B");
  EXPECT_EQ(pathEscape(special),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%"
            "2A%2C%3B");
  EXPECT_EQ(queryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(pathEscape("AZaz09-_.~"), "AZaz09-_.~");
  URL p;
  p.path = "/a b/c;d,e?f";
  EXPECT_EQ(p.escapedPath(), "/a%20b/c;d,e%3Ff");
}

TEST(URLEscape, Unescape) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "", ""},
      {"abc", "abc", ""},
      {"1%41", "1A", ""},
      {"1%41%42%43", "1ABC", ""},
      {"%4a", "J", ""},
      {"%6F", "o", ""},
      {"%", "", "invalid URL escape \"%\""},
      {"%a", "", "invalid URL escape \"%a\""},
      {"%1", "", "invalid URL escape \"%1\""},
      {"123%45%6", "", "invalid URL escape \"%6\""},
      {"%zzzzz", "", "invalid URL escape \"%zz\""},
  };
  for (const auto& [in, want, err] : cases) {
    for (auto r : {queryUnescape(in), pathUnescape(in)}) {
      if (*err) {
        EXPECT_EQ(r.err().message(), err) << in;
      } else {
        ASSERT_TRUE(r.ok()) << in;
        EXPECT_EQ(*r, want) << in;
      }
    }
  }
  EXPECT_EQ(*queryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(*pathUnescape("a+b%20c"), "a+b c");
}

TEST(URLQuery, EncodeValues) {
  EXPECT_EQ(encodeValues({}), "");
  EXPECT_EQ(encodeValues({{"q", {"puppies"}}, {"oe", {"utf8"}}}), "oe=utf8&q=puppies");
  EXPECT_EQ(encodeValues({{"q", {"dogs", "&", "7"}}}), "q=dogs&q=%26&q=7");
  EXPECT_EQ(encodeValues({{"b", {"b1", "b2"}}, {"a", {"a1"}}, {"B", {""}}}),
            "B=&a=a1&b=b1&b=b2");
  EXPECT_EQ(encodeValues({{"a b", {"c d/e"}}}), "a+b=c+d%2Fe");
  EXPECT_EQ(encodeValues({{"empty", {}}}), "");
}

TEST(URLQuery, Parse) {
  auto ok = parseQuery("a=1&b=x+y&a=2&c&&d=%26");
  ASSERT_TRUE(ok.ok());
  Values want{{"a", {"1", "2"}}, {"b", {"x y"}}, {"c", {""}}, {"d", {"&"}}};
  EXPECT_EQ(*ok, want);

  EXPECT_EQ(parseQuery("a=1;b=2").err().message(), "invalid semicolon separator in query");
  EXPECT_EQ(parseQuery("a=%zz&b=%y").err().message(), "invalid URL escape \"%zz\"");
  // query() keeps the well-formed pairs.
  auto u = parse("http://h/?a=1;x=2&b=2&c=%zz");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->query(), (Values{{"b", {"2"}}}));
}

TEST(URLJoinPath, AsGo) {
  const std::tuple<const char*, std::vector<std::string>, const char*> cases[] = {
      {"https://go.googlesource.com", {"go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/a/b/c", {"../../../go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/", {"../go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com", {"../go", "../../go", "../../../go"},
       "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/../go", {}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com//", {"/go", "a", "b", "c"},
       "https://go.googlesource.com/go/a/b/c"},
      {"https://go.googlesource.com", {"go/"}, "https://go.googlesource.com/go/"},
      {"https://go.googlesource.com", {"go//"}, "https://go.googlesource.com/go/"},
      {"https://go.googlesource.com", {}, "https://go.googlesource.com/"},
      // Go drops the %2F here: the joined raw path holds a blank.
      {"https://h/a%2Fb", {"c d"}, "https://h/a/b/c%20d"},
      {"https://h/a%2Fb", {"c"}, "https://h/a%2Fb/c"},
      {"/", {}, "/"},
      {"a", {}, "a"},
      {"a", {"b"}, "a/b"},
      {"a", {"../b"}, "b"},
      {"a", {"../../b"}, "b"},
      {"", {"a"}, "a"},
      {"", {"../a"}, "a"},
  };
  for (const auto& [base, elems, want] : cases) {
    auto u = parse(base);
    ASSERT_TRUE(u.ok()) << base;
    EXPECT_EQ(u->joinPath(elems).string(), want) << base;
  }
}

}  // namespace
}  // namespace corvi::base::url
