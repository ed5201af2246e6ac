/*
 * Tests the URL helpers against tables of inputs, checking the exact text each one produces. The
 * helpers derive a base, host and file name from a request URL and make file names that cannot
 * name a folder. They also strip a URL for showing and resolve a Location answer against the
 * request.
 */
#include "corelib/httpurl.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/url.h"

namespace {

// The base keeps user information and the host as written up to the last '/'. The host is
// lower-cased, drops user information and keeps the port. The file name is percent-decoded before
// only its last segment is kept, so escaped slashes cannot climb folders, ".." gives nothing and
// control bytes are removed.
TEST(HttpUrl, BaseHostAndFileNameOfARequest) {
  struct Case {
    const char* url;
    const char* base;
    const char* host;
    const char* file;
  } cases[] = {
      {"http://h.org:81/dir/page?x=/y", "http://h.org:81/dir/", "h.org:81", "page"},
      {"http://u:p@H.org/a/b/my%20file.torrent?x=1#f", "http://u:p@H.org/a/b/", "h.org", "my file.torrent"},
      {"http://h.org", "http://h.org", "h.org", ""},
      {"http://h.org?q=/a", "http://h.org", "h.org", ""},
      {"http://h.org/a/..%2F..%2Fetc%2Fpasswd", "http://h.org/a/", "h.org", "passwd"},
      {"http://h.org/a/%2e%2e", "http://h.org/a/", "h.org", ""},
      {"http://h.org/a/x%01y%7F", "http://h.org/a/", "h.org", "xy"},
  };
  for (const Case& c : cases) {
    char base[URL_TEXT_SIZE], host[HTTPURL_HOST_SIZE], file[HTTPURL_HOST_SIZE];
    HttpUrl_GetBase(c.url, base, sizeof base);
    HttpUrl_GetHost(c.url, host, sizeof host);
    HttpUrl_GetFileName(c.url, file, sizeof file);
    EXPECT_STREQ(base, c.base) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_STREQ(file, c.file) << c.url;
  }
}

TEST(HttpUrl, SafeFileNamesNeverNameAFolder) {
  // Backslashes also separate folders. "\x01.\x02." loses its control bytes and then, as "..",
  // gives an empty name.
  const char* cases[][2] = {{"../../etc/pass wd", "pass wd"},
                            {"a\\b\\c.txt", "c.txt"},
                            {"..", ""},
                            {".", ""},
                            {"dir/", ""},
                            {"\x01.\x02.", ""},
                            {"x.torrent", "x.torrent"}};
  for (const auto& c : cases) {
    char out[64];
    HttpUrl_SafeFileName(c[0], out, sizeof out);
    EXPECT_STREQ(out, c[1]) << c[0];
  }
}

TEST(HttpUrl, PublicUrlsLoseUserInformationAndFragment) {
  // A '?' after '#' belongs to the fragment. An empty path before a query gains '/', and the
  // scheme keeps its case while the host is lower-cased.
  const char* cases[][2] = {{"http://user:pw@www.b.com:8080/path?q=1#f", "http://www.b.com:8080/path?q=1"},
                            {"http://h.org?passkey=abc", "http://h.org/?passkey=abc"},
                            {"http://h.org", "http://h.org"},
                            {"HTTP://H.org/A#x?y", "HTTP://h.org/A"}};
  for (const auto& c : cases) {
    char out[URL_TEXT_SIZE];
    HttpUrl_GetPublic(c[0], out, sizeof out);
    EXPECT_STREQ(out, c[1]) << c[0];
  }
}

// Relative locations resolve against the base folder with dot segments removed, and
// scheme-relative ones take the request's scheme. A space is escaped, and other schemes are kept.
TEST(HttpUrl, LocationsResolveAgainstTheRequest) {
  struct Case {
    const char* location;
    const char* url;
  } cases[] = {
      {"/abs path", "http://h.org:81/abs%20path"},
      {"rel/../x", "http://h.org:81/dir/x"},
      {"//other.org/z", "http://other.org/z"},
      {"http://o.org/a/./b", "http://o.org/a/b"},
      {"ftp://o.org/", "ftp://o.org/"},
      {"?q=1", "http://h.org:81/dir/?q=1"},
  };
  for (const Case& c : cases) {
    char url[URL_TEXT_SIZE];
    snprintf(url, sizeof url, "%s", c.location);
    // The same buffer is both the location and the output.
    EXPECT_EQ(HttpUrl_ResolveLocation(url, "h.org:81", "http://h.org:81/dir/", url, sizeof url), 1);
    EXPECT_STREQ(url, c.url) << c.location;
  }
  // A location without a scheme keeps the request's https.
  const char* secure[][2] = {{"/abs", "https://h.org:81/abs"},
                             {"//other.org/z", "https://other.org/z"},
                             {"rel", "https://h.org:81/dir/rel"},
                             {"http://o.org/", "http://o.org/"}};
  for (const auto& c : secure) {
    char url[URL_TEXT_SIZE];
    EXPECT_EQ(HttpUrl_ResolveLocation(c[0], "h.org:81", "https://h.org:81/dir/", url, sizeof url), 1);
    EXPECT_STREQ(url, c[1]) << c[0];
  }
  // The base is URL_TEXT_SIZE - 6 characters, so adding the 14 of "more/than/fits" cannot fit and
  // the call returns 0.
  std::string base = "http://h.org/" + std::string(URL_TEXT_SIZE - 20, 'd') + "/";
  char out[URL_TEXT_SIZE];
  EXPECT_EQ(HttpUrl_ResolveLocation("more/than/fits", "h.org", base.c_str(), out, sizeof out), 0);
}

}  // namespace
