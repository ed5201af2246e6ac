/*
 * Tests composing an outgoing request: its standard lines and their order, custom lines that
 * replace or remove them, the request target, POST bodies, the size cap, name and value checks,
 * and Basic credential encoding. Composer holds a request, a pool sized for custom header records
 * and an output buffer. Set adds custom lines through the pool, and Compose attaches that list
 * before writing the whole request into the buffer.
 */
#include "corelib/httprequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/memory.h"
#include "corelib/pool.h"
#include "tests/loopback.h"

namespace {

struct Composer {
  ByteBuffer out;
  Pool* pool = nullptr;
  HttpRequestHeader* custom = nullptr;
  // Starts at -1 so a test can tell that Compose wrote it.
  int64_t postCopied = -1;
  HttpRequest request{.post = 0,
                      .version = 1.0,
                      .keepAlive = 0,
                      .url = "http://h.org/",
                      .viaProxy = 0,
                      .host = "h.org",
                      .rangeFirst = 0,
                      .rangeLast = 0,
                      .postData = nullptr,
                      .postLength = 0,
                      .credentials = "",
                      .proxyCredentials = "",
                      .cookies = "",
                      .custom = nullptr};
  Composer() {
    ByteBuffer_Init(&out);
    Pool_Create(&pool, "tests/httprequest", __LINE__);
    Pool_SetMemberSize(pool, sizeof(HttpRequestHeader));
  }
  ~Composer() {
    ByteBuffer_Release(&out);
    Pool_Reset(pool);
    Pool_Destroy(&pool);
  }
  void Set(const char* name, const char* value) { HttpRequest_SetHeader(&custom, pool, name, value); }
  int Compose() {
    request.custom = custom;
    return HttpRequest_Compose(&request, &out, &postCopied);
  }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(out.data), size_t(out.length)); }
  std::string FirstLine() const { return Text().substr(0, Text().find("\r\n")); }
};

// The custom Accept replaces the standard one where it stands, and the empty user-agent value
// drops that line. The second x-first replaces the first despite the case. Referer is new, so it
// comes after the standard lines. With no post data the query "x=1" becomes the body, so the
// target is only "/p" and Content-Length is 3.
TEST(HttpRequest, EveryStandardLineInItsPlaceReplacedOrRemovedByCustomOnes) {
  Composer c;
  c.request = {.post = 1,
               .version = 1.1,
               .keepAlive = 1,
               .url = "http://h.org:81/p?x=1",
               .viaProxy = 0,
               .host = "h.org:81",
               .rangeFirst = 10,
               .rangeLast = 0,
               .postData = nullptr,
               .postLength = 0,
               .credentials = "YW5uOnB3",
               .proxyCredentials = "cHU6czM=",
               .cookies = "a=1; b=2",
               .custom = nullptr};
  c.Set("X-First", "1");
  c.Set("user-agent", "");
  c.Set("Accept", "text/plain");
  c.Set("Referer", "http://h.org/");
  c.Set("x-first", "2");
  ASSERT_EQ(c.Compose(), 1);
  EXPECT_EQ(c.Text(),
            "POST /p HTTP/1.1\r\nAccept: text/plain\r\nAccept-Language: en-us\r\nRange: bytes=10-\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nHost: h.org:81\r\nContent-Length: 3\r\n"
            "Connection: Keep-Alive\r\nCookie: a=1; b=2\r\nPragma: no-cache\r\nAuthorization: Basic YW5uOnB3\r\n"
            "Proxy-Authorization: Basic cHU6czM=\r\nX-First: 2\r\nReferer: http://h.org/\r\n\r\nx=1");
  EXPECT_EQ(c.postCopied, 0);
}

// Spaces, non-ASCII bytes and control bytes are escaped in upper-case hex, and the fragment is
// dropped. A missing path becomes "/". Through a proxy the target is the full URL without user
// information.
TEST(HttpRequest, TargetsAreEscapedAndKeepTheirQuery) {
  struct Case {
    const char* url;
    int viaProxy;
    const char* line;
  } cases[] = {
      {"http://h.org/a b/\xc3\xa9\x01.txt?q=1#frag", 0, "GET /a%20b/%C3%A9%01.txt?q=1 HTTP/1.0"},
      {"http://h.org?passkey=abc", 0, "GET /?passkey=abc HTTP/1.0"},
      {"http://h.org", 0, "GET / HTTP/1.0"},
      {"http://user:pw@www.b.com:8080/path?q=1#f", 1, "GET http://www.b.com:8080/path?q=1 HTTP/1.0"},
  };
  for (const Case& c : cases) {
    Composer composer;
    composer.request.url = c.url;
    composer.request.viaProxy = c.viaProxy;
    ASSERT_EQ(composer.Compose(), 1) << c.url;
    EXPECT_EQ(composer.FirstLine(), c.line) << c.url;
  }
}

TEST(HttpRequest, PostBodies) {
  LogCapture log;
  // large is exactly HTTPREQUEST_MAX_SIZE bytes and its row expects Content-Length 65536. A body
  // that size is left out of the buffer, so postCopied stays 0 and the text ends at the empty
  // line.
  std::string small = "a=b&c=d", large(HTTPREQUEST_MAX_SIZE, 'L');
  struct Case {
    const char* url;
    const std::string* data;
    std::string end;
    int64_t copied;
  } cases[] = {
      {"http://h.org/p?x=1", nullptr, "Content-Length: 3\r\nConnection: close\r\nPragma: no-cache\r\n\r\nx=1", 0},
      {"http://h.org/q", &small, "Content-Length: 7\r\nConnection: close\r\nPragma: no-cache\r\n\r\na=b&c=d", 7},
      {"http://h.org/q", &large, "Content-Length: 65536\r\nConnection: close\r\nPragma: no-cache\r\n\r\n", 0},
      {"http://h.org/noquery", nullptr, "Content-Length: 0\r\nConnection: close\r\nPragma: no-cache\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    Composer composer;
    composer.request.post = 1;
    composer.request.url = c.url;
    composer.request.postData = c.data ? reinterpret_cast<const uint8_t*>(c.data->data()) : nullptr;
    composer.request.postLength = c.data ? int64_t(c.data->size()) : 0;
    ASSERT_EQ(composer.Compose(), 1) << c.url;
    std::string text = composer.Text();
    ASSERT_GE(text.size(), c.end.size()) << c.url;
    EXPECT_EQ(text.substr(text.size() - c.end.size()), c.end) << c.url;
    EXPECT_EQ(composer.postCopied, c.copied) << c.url;
  }
  // The URL with no query and no post data gives an empty body and this log line.
  EXPECT_TRUE(log.Has("Post specified without an '?' [http://h.org/noquery]..."));
}

TEST(HttpRequest, HeaderThatDoesNotFitIsRefused) {
  Composer c;
  // Each value is HTTPREQUEST_TEXT_SIZE - 1 bytes. The loop runs until the count times
  // HTTPREQUEST_TEXT_SIZE passes HTTPREQUEST_MAX_SIZE, so the custom values alone exceed the
  // maximum and Compose refuses the whole request.
  std::string value(HTTPREQUEST_TEXT_SIZE - 1, 'v');
  for (int i = 0; i * HTTPREQUEST_TEXT_SIZE <= HTTPREQUEST_MAX_SIZE; i++)
    c.Set(("X-" + std::to_string(i)).c_str(), value.c_str());
  EXPECT_EQ(c.Compose(), 0);
}

// Names take only token characters, so spaces, colons, tabs, empty text, non-ASCII bytes and DEL
// are refused. Values accept all of these and refuse only the embedded line break.
TEST(HttpRequest, CustomLineNamesAndValues) {
  struct Case {
    const char* text;
    int name;
    int value;
  } cases[] = {{"X-Mine", 1, 1}, {"Bad Name", 0, 1},  {"X:y", 0, 1},         {"", 0, 1},
               {"a\tb", 0, 1},   {"1\r\nX: 2", 0, 0}, {"caf\xc3\xa9", 0, 1}, {"x\x7f", 0, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(HttpRequest_IsHeaderName(c.text), c.name) << c.text;
    EXPECT_EQ(HttpRequest_IsHeaderValue(c.text), c.value) << c.text;
  }
}

TEST(HttpRequest, BasicCredentials) {
  const std::string longUser(400, 'u');
  struct Case {
    const char* user;
    const char* password;
    int size;
    int encoded;
    const char* text;
  } cases[] = {
      {"joe", "hunter2", 64, 1, "am9lOmh1bnRlcjI="},
      {"ann", "pw", 64, 1, "YW5uOnB3"},
      {"", "", 64, 1, "Og=="},
      {"ab", "c", 64, 1, "YWI6Yw=="},
      {"joe", "hunter2", 16, 0, ""},
      {longUser.c_str(), "pw", 1024, 0, ""},  // would be cut before encoding: refused instead
  };
  for (const Case& c : cases) {
    // Filled with 'x' so the string check also proves the output is terminated and that a refusal
    // empties it.
    std::vector<char> out(size_t(c.size), 'x');
    EXPECT_EQ(HttpRequest_EncodeCredentials(c.user, c.password, out.data(), c.size), c.encoded) << c.user;
    EXPECT_STREQ(out.data(), c.text) << c.user;
  }
}

}  // namespace
