#include "http/Url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/SysUtils.h"

namespace http {
namespace {

struct TSplit {
  std::string url;
  std::string proto, user, pass, host, port, path;
};

TSplit Parse(const std::string& url, const std::string& curPath = "") {
  TSplit s{url, "junk", "junk", "junk", "junk", "junk", curPath};
  ParseURL(url, s.proto, s.user, s.pass, s.host, s.port, s.path);
  return s;
}

void ExpectSplits(const std::vector<TSplit>& cases, const std::string& curPath = "") {
  for (const auto& want : cases) {
    SCOPED_TRACE("url: " + want.url);
    const TSplit got = Parse(want.url, curPath);
    EXPECT_EQ(got.proto, want.proto);
    EXPECT_EQ(got.user, want.user);
    EXPECT_EQ(got.pass, want.pass);
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.path, want.path);
  }
}

TEST(ParseURL, SchemeAuthorityAndPathSplits) {
  ExpectSplits({
      // url, proto, user, pass, host, port, path
      {"https://User:secret@Host.Example:8080/dir/page.htm?q=1&r=/x", "https", "User", "secret",
       "Host.Example", "8080", "/dir/page.htm?q=1&r=/x"},
      {"HTTP://WWW.Example.COM/X", "http", "", "", "WWW.Example.COM", "", "/X"},
      {"http://host", "http", "", "", "host", "", ""},
      {"http://host?x=1/2", "http", "", "", "host", "", "?x=1/2"},
      {"http://host/a?b/c", "http", "", "", "host", "", "/a?b/c"},
      {"http://host:", "http", "", "", "host", "", ""},
      {"http://host:80:90/", "http", "", "", "host:80", "90", "/"},
      {"http://user@host", "http", "user", "", "host", "", ""},
      {"http://:pw@host:81", "http", "", "pw", "host", "81", ""},
      {"http://us:p:a@s@host:1/p", "http", "us", "p:a@s", "host", "1", "/p"},
      {"http://us:p@x:9@host/p", "http", "us", "p@x:9", "host", "", "/p"},
      {"Svn+SSH.v2-x://h/p", "svn+ssh.v2-x", "", "", "h", "", "/p"},
      {"://host/p", "", "", "", "host", "", "/p"},
      {"ftp://[::1]:21/f", "ftp", "", "", "[::1]", "21", "/f"},
      {"http://[::1]/x", "http", "", "", "[::1]", "", "/x"},
      {"http://[2001:db8::1]", "http", "", "", "[2001:db8::1]", "", ""},
      {"http://u:p@[::1]:8080?q", "http", "u", "p", "[::1]", "8080", "?q"},
  });
}

TEST(ParseURL, FormsWithoutScheme) {
  ExpectSplits({
      {"", "", "", "", "", "", ""},
      {"/dir/file?x=1", "http", "", "", "", "", "/dir/file?x=1"},
      {"/", "http", "", "", "", "", ""},
      {"http:/dir/file", "http", "", "", "", "", "/dir/file"},
      {"HTTP:/Dir", "http", "", "", "", "", "/Dir"},
      {"http:xy", "http", "", "", "", "", "xy"},
      {"http:", "http", "", "", "", "", ""},
      {"mailto:joe@example.com", "mailto", "joe", "", "example.com", "", ""},
      {"MAILTO:joe@Example.com", "mailto", "joe", "", "Example.com", "", ""},
      {"host.example/dir/x", "", "", "", "host.example", "", "/dir/x"},
      {"host.example:8080", "", "", "", "host.example", "8080", ""},
      {"file.htm", "", "", "", "file.htm", "", ""},
      // A blank before "://" makes it no scheme: parsed from the start as authority.
      {"ht tp://host/p", "http", "", "", "ht tp", "", "//host/p"},
      {"a b://host", "http", "", "", "a b", "", "//host"},
  });
}

// The two rare forms the client never produces: "//" is read as a network-path
// reference; "http:" with one character before a "/" keeps its plain split.
TEST(ParseURL, RareForms) {
  ExpectSplits({
      {"//host:81/p?q", "http", "", "", "host", "81", "/p?q"},
      {"//u:p@host", "http", "u", "p", "host", "", ""},
      {"//", "http", "", "", "", "", ""},
      {"///p", "http", "", "", "", "", "/p"},
      {"http:a/b", "http", "", "", "", "", "/b"},
  });
}

TEST(ParseURL, RelativeToCurrentDirectory) {
  ExpectSplits({{"./x.htm", "", "", "", "", "", "/a/b/c/x.htm"},
                {"./", "", "", "", "", "", "/a/b/c/"},
                {"../x", "", "", "", "", "", "/a/b/x"},
                {"../../x", "", "", "", "", "", "/a/x"},
                {"../../../x", "", "", "", "", "", "/x"},
                {"../../../../../x", "", "", "", "", "", "/x"},
                // Only leading dot segments are resolved.
                {"./a/../b", "", "", "", "", "", "/a/b/c/a/../b"},
                {"../x/./y/../z", "", "", "", "", "", "/a/b/x/./y/../z"},
                {"../http://h/p", "", "", "", "", "", "/a/b/http://h/p"}},
               "/a/b/c/file.htm");
  ExpectSplits({{"./x", "", "", "", "", "", "/x"}, {"../x", "", "", "", "", "", "/x"}}, "/");
  ExpectSplits({{"./x", "", "", "", "", "", "/x"}, {"../../x", "", "", "", "", "", "/x"}}, "page.htm");
  ExpectSplits({{"./x", "", "", "", "", "", "/x"}}, "");
}

// Every output except the protocol and a resolved relative path is a piece of the
// url, whatever the url: checked over all short strings of URL-ish characters.
TEST(ParseURL, OutputsArePiecesOfTheUrl) {
  const std::string alphabet = "/:@?.aH";
  std::vector<std::string> urls{""};
  for (size_t len = 1; len <= 5; ++len) {
    std::vector<std::string> longer;
    for (const auto& u : urls) {
      if (u.size() + 1 != len) continue;
      for (char c : alphabet) longer.push_back(u + c);
    }
    urls.insert(urls.end(), longer.begin(), longer.end());
  }
  for (const auto& url : urls) {
    const TSplit s = Parse(url, "/cur/dir/f");
    SCOPED_TRACE("url: " + url);
    for (const std::string* part : {&s.user, &s.pass, &s.host, &s.port}) {
      EXPECT_NE(url.find(*part), std::string::npos);
    }
    const bool relative = url.rfind("./", 0) == 0 || url.rfind("../", 0) == 0;
    if (!relative) {
      EXPECT_NE(url.find(s.path), std::string::npos);
    }
    EXPECT_TRUE(s.proto.empty() || s.proto == "http" || s.proto == "mailto" ||
                core::LowerCase(url).find(s.proto + "://") == 0);
  }
}

TEST(Posn, CountsOccurrencesFromEitherEnd) {
  const std::string d = "a/b/c/d";
  EXPECT_EQ(Posn("/", d, 1), 2);
  EXPECT_EQ(Posn("/", d, 3), 6);
  EXPECT_GT(Posn("/", d, 4), static_cast<int64_t>(d.size()));
  EXPECT_EQ(Posn("/", d, -1), 6);
  EXPECT_EQ(Posn("/", d, -3), 2);
  EXPECT_EQ(Posn("/", d, -4), 0);
  EXPECT_EQ(Posn("/", d, 0), 0);
  EXPECT_EQ(Posn("x", d, -1), 0);
  EXPECT_GT(Posn("x", d, 1), static_cast<int64_t>(d.size()));
  EXPECT_EQ(Posn("/", "", -1), 0);
  EXPECT_GT(Posn("/", "", 1), 0);
  EXPECT_EQ(Posn("", d, -1), 0);
}

TEST(Posn, OccurrencesDoNotOverlap) {
  const std::string d = "aaaa";
  EXPECT_EQ(Posn("aa", d, 1), 1);
  EXPECT_EQ(Posn("aa", d, 2), 3);
  EXPECT_GT(Posn("aa", d, 3), 4);
  EXPECT_EQ(Posn("aa", d, -1), 3);
  EXPECT_EQ(Posn("aa", d, -2), 1);
  EXPECT_EQ(Posn("aa", d, -3), 0);
  EXPECT_EQ(Posn("aa", "aaa", -1), 2);
  EXPECT_EQ(Posn("aa", "aaa", -2), 0);
}

TEST(HexDigits, EveryByte) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool hex = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F');
    EXPECT_EQ(IsXDigit(c), hex) << i;
    if (hex) {
      EXPECT_EQ(XDigit(c), std::stoi(std::string(1, c), nullptr, 16)) << i;
    }
  }
}

}  // namespace
}  // namespace http
