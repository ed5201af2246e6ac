#include "corelib/url.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/socket.h"

namespace {

struct Split {
  std::string scheme, host, path, file, user, password;
  int port;
  int valid;
};

Split SplitUrl(const char* url) {
  char scheme[URL_SCHEME_SIZE], host[320], path[320], file[320], user[80], password[80];
  Split s;
  s.valid = Url_Split(url, scheme, sizeof scheme, host, sizeof host, &s.port, path, sizeof path, file, sizeof file,
                      user, sizeof user, password, sizeof password);
  s.scheme = scheme, s.host = host, s.path = path, s.file = file, s.user = user, s.password = password;
  return s;
}

TEST(UrlSplit, PiecesOfWellFormedUrls) {
  struct Case {
    const char* url;
    Split expected;
  } cases[] = {
      {"http://joe:secret@10.1.2.3:8080/dir/sub/file.txt?x=1",
       {"http", "10.1.2.3", "/dir/sub/", "file.txt?x=1", "joe", "secret", 8080, 1}},
      {"http://10.1.2.3/dir/sub/file.txt?x=1", {"http", "10.1.2.3", "/dir/sub/", "file.txt?x=1", "", "", 80, 1}},
      {"shout://radio/", {"shout", "radio", "/", "", "", "", 8000, 1}},
      {"HTTPS://Host", {"HTTPS", "Host", "", "", "", "", 443, 1}},
      {"gopher://host/x", {"gopher", "host", "/", "x", "", "", 0, 1}},
      // A query holding '/' does not move the path's end.
      {"http://h/a/b?next=/c/d", {"http", "h", "/a/", "b?next=/c/d", "", "", 80, 1}},
      // The authority ends at '?' and '#'; nothing after them is host, user or port.
      {"http://t.org?pk=a@b:99", {"http", "t.org", "", "?pk=a@b:99", "", "", 80, 1}},
      {"http://t.org#frag@x:1", {"http", "t.org", "", "", "", "", 80, 1}},
      {"http://h/f.txt#part", {"http", "h", "/", "f.txt", "", "", 80, 1}},
      // The last '@' ends the user information.
      {"http://u:p@ss@host:81/", {"http", "host", "/", "", "u", "p@ss", 81, 1}},
      {"http://user@host/", {"http", "host", "/", "", "user", "", 80, 1}},
      // "://" more than 10 characters in, or after non-scheme characters, names no scheme.
      {"averylongscheme://h:5/x", {"", "averylongscheme", "//h:5/", "x", "", "", 0, 1}},
      {"host:8080/a", {"", "host", "/", "a", "", "", 8080, 1}},
      {"/a/b", {"", "", "/a/", "b", "", "", 0, 1}},
      {"http://h:/x", {"http", "h", "/", "x", "", "", 80, 1}},
      {"http://h:0/x", {"http", "h", "/", "x", "", "", 0, 0}},
      {"http://h:65536/x", {"http", "h", "/", "x", "", "", 0, 0}},
      {"http://h:8o/x", {"http", "h", "/", "x", "", "", 0, 0}},
      {"http://h:99999999999999999999/", {"http", "h", "/", "", "", "", 0, 0}},
  };
  for (const Case& c : cases) {
    Split s = SplitUrl(c.url);
    EXPECT_EQ(s.scheme, c.expected.scheme) << c.url;
    EXPECT_EQ(s.host, c.expected.host) << c.url;
    EXPECT_EQ(s.port, c.expected.port) << c.url;
    EXPECT_EQ(s.path, c.expected.path) << c.url;
    EXPECT_EQ(s.file, c.expected.file) << c.url;
    EXPECT_EQ(s.user, c.expected.user) << c.url;
    EXPECT_EQ(s.password, c.expected.password) << c.url;
    EXPECT_EQ(s.valid, c.expected.valid) << c.url;
  }
}

TEST(UrlSplit, PiecesAreCutToTheirBuffersAndMayBeOmitted) {
  char host[5];
  int port = 0;
  EXPECT_EQ(Url_Split("http://longhostname:81/", nullptr, 0, host, sizeof host, &port, nullptr, 0, nullptr, 0, nullptr,
                      0, nullptr, 0),
            1);
  EXPECT_STREQ(host, "long");
  EXPECT_EQ(port, 81);
}

TEST(UrlHostPort, UserInformationNeverReachesTheHostText) {
  struct Case {
    const char* url;
    const char* hostPort;
  } cases[] = {
      {"http://joe:pw@Example.ORG:8080/x", "example.org:8080"},
      {"http://example.org/x", "example.org"},
      {"http://t.org?x=@evil", "t.org"},
      {"http://a@b@c/", "c"},
  };
  for (const Case& c : cases) {
    char out[64];
    ASSERT_EQ(Url_GetHostPort(c.url, out, sizeof out), 1) << c.url;
    EXPECT_STREQ(out, c.hostPort) << c.url;
  }
  char small[4];
  EXPECT_EQ(Url_GetHostPort("http://example.org/", small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

TEST(UrlFindPath, PathOrQueryAfterTheAuthority) {
  EXPECT_EQ(Url_FindPath("http://h:1/a?b"), 10);
  EXPECT_EQ(Url_FindPath("http://t.org?pk=1"), 12);
  EXPECT_EQ(Url_FindPath("http://t.org"), 12);
  EXPECT_EQ(Url_FindPath("http://t.org#x"), 14);
}

TEST(UrlNormalize, WholeDotSegmentsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b", "/a/b"},
      {"/../c", "/c"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/..", "/"},
      {"/a./b", "/a./b"},
      {"/a../b/.c", "/a../b/.c"},
      {"/a;p=1?x=../y", "/a;p=1?x=../y"},
      {"/a/b;v=2/../c", "/a/c"},
      {"/a//b/../c", "/a//c"},
      {"http://h:1/x/../y/./z?q=/../#f/../", "http://h:1/y/z?q=/../#f/../"},
      {"http://h/../../a", "http://h/a"},
      {"http://h", "http://h"},
      {"http://h?x=/../y", "http://h?x=/../y"},
      {"host/../x", "host/x"},
  };
  for (const Case& c : cases) {
    char url[64];
    snprintf(url, sizeof url, "%s", c.in);
    EXPECT_EQ(Url_Normalize(url, sizeof url), 1);
    EXPECT_STREQ(url, c.out) << c.in;
  }
}

TEST(UrlEscapeBytes, EveryByteOutsideTheUnreservedSetIsEscaped) {
  std::string all;
  for (int b = 0; b < 256; b++) all.push_back(char(b));
  char out[1024];
  ASSERT_EQ(Url_EscapeBytes(all.data(), int(all.size()), out, sizeof out), 1);
  std::string text = out;
  for (char forbidden : {'+', '@', '*', ' ', '/', '?', '&', '=', '#'})
    EXPECT_EQ(text.find(forbidden), std::string::npos) << forbidden;
  EXPECT_NE(text.find("%E9"), std::string::npos);
  EXPECT_NE(text.find("%20"), std::string::npos);
  EXPECT_NE(text.find("%40"), std::string::npos);
  EXPECT_NE(text.find("%00"), std::string::npos);
  EXPECT_NE(text.find("-."), std::string::npos);
  EXPECT_NE(text.find("Z%5B"), std::string::npos);
  EXPECT_NE(text.find("_%60"), std::string::npos);
  EXPECT_NE(text.find("z%7B"), std::string::npos);
  EXPECT_NE(text.find("~%7F"), std::string::npos);
}

TEST(UrlEscapeBytes, AnEscapeIsNeverCutInHalf) {
  const unsigned char bytes[] = {'a', 0xFF, 'b'};
  char out[4];
  EXPECT_EQ(Url_EscapeBytes(bytes, 3, out, sizeof out), 0);
  EXPECT_STREQ(out, "a");
  char exact[6];
  EXPECT_EQ(Url_EscapeBytes(bytes, 3, exact, sizeof exact), 1);
  EXPECT_STREQ(exact, "a%FFb");
}

TEST(UrlEscapePath, NothingThatBreaksARequestLineStaysRaw) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dir\\sub file.txt", "dir/sub%20file.txt"},         {"100%?#x", "100%25%3F%23x"},
      {"caf\xc3\xa9\t\r\n", "caf%C3%A9%09%0D%0A"},         {"a/b;c=d,e+f(1)!$'*:@~", "a/b;c=d,e+f(1)!$'*:@~"},
      {"q\"<>`{}|^[]", "q%22%3C%3E%60%7B%7D%7C%5E%5B%5D"},
  };
  for (const Case& c : cases) {
    char out[128];
    EXPECT_EQ(Url_EscapePath(c.in, out, sizeof out), 1) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char small[6];
  EXPECT_EQ(Url_EscapePath("a b c", small, sizeof small), 0);
  EXPECT_STREQ(small, "a%20b");
}

TEST(UrlMaskSecrets, PasswordsAndPasskeysNeverReachTheLog) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://joe:hunter2@proxy:3128/", "http://joe:***@proxy:3128/"},
      {"http://joe@proxy/", "http://joe@proxy/"},
      {"http://t.org/announce?passkey=abc&info_hash=%01&key=1A2B",
       "http://t.org/announce?passkey=***&info_hash=%01&key=***"},
      {"http://t.org?authToken=x;uid=5", "http://t.org?authToken=***;uid=5"},
      {"http://t.org/0123456789abcdef0123456789abcdef/announce", "http://t.org/***/announce"},
      {"http://t.org/announcements/index", "http://t.org/announcements/index"},
      {"http://t.org/a#passkey=x", "http://t.org/a#passkey=x"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_EQ(Url_MaskSecrets(c.in, out, sizeof out), 1);
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

TEST(UrlMaskSecrets, ACutLogTextNeverShowsPartOfASecret) {
  char out[28];
  Url_MaskSecrets("http://t.org/a?passkey=abcdefgh", out, sizeof out);
  EXPECT_EQ(std::string(out).find("abc"), std::string::npos);
}

TEST(UrlResolver, ReferencesAgainstABase) {
  UrlResolver* resolver = nullptr;
  UrlResolver_Create(&resolver);
  UrlResolver_SetBase(resolver, "http://10.0.0.1:5431/dyndev/desc.xml?v=1");
  struct Case {
    const char* reference;
    int result;
    const char* out;
  } cases[] = {
      {"SCPD.xml", 1, "http://10.0.0.1:5431/dyndev/SCPD.xml"},
      {"/ctl", 1, "http://10.0.0.1:5431/ctl"},
      {"?q", 1, "http://10.0.0.1:5431/dyndev/desc.xml?q"},
      {"../up/x.xml", 1, "http://10.0.0.1:5431/up/x.xml"},
      {"  sub\\a b.xml#frag", 1, "http://10.0.0.1:5431/dyndev/sub/a%20b.xml"},
      {"a//b///c", 1, "http://10.0.0.1:5431/dyndev/a/b/c"},
      {"http://other:1/x/../y", 1, "http://other:1/y"},
      {"//other/z", 1, "http://other/z"},
      {"http://bare", 1, "http://bare/"},
      {"mailto:joe@x.org", 1, "mailto:joe@x.org"},
      {"x.xml\">junk", 1, "http://10.0.0.1:5431/dyndev/x.xml"},
      {"//", 1, ""},
      {"javascript:alert(1)", 0, ""},
      {"JavaScript:x", 0, ""},
      {"#only", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    char out[256] = "unchanged";
    EXPECT_EQ(UrlResolver_Resolve(resolver, c.reference, out, sizeof out), c.result) << c.reference;
    EXPECT_STREQ(out, c.out) << c.reference;
  }
  UrlResolver_SetBase(resolver, "http://10.0.0.1:5431");
  char out[256];
  ASSERT_EQ(UrlResolver_Resolve(resolver, "desc.xml", out, sizeof out), 1);
  EXPECT_STREQ(out, "http://10.0.0.1:5431/desc.xml");
  UrlResolver_Destroy(&resolver);
  EXPECT_EQ(resolver, nullptr);
}

TEST(HostLookupUrl, DottedHostAndPortFillTheRecord) {
  HostRecord record{};
  ASSERT_EQ(Host_LookupUrl(&record, "http://u:p@127.0.0.9:8081/x"), 1);
  EXPECT_STREQ(record.name, "127.0.0.9");
  EXPECT_EQ(record.port, 8081);
  EXPECT_EQ(record.address.octet[3], 9);
  HostRecord untouched{};
  untouched.port = 7;
  EXPECT_EQ(Host_LookupUrl(&untouched, "http://127.0.0.1:99999/"), 0);
  EXPECT_EQ(untouched.port, 7);
}

}  // namespace
