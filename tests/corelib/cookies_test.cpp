/*
 * Exercises the cookie jar through its C interface: the fixture creates and destroys a jar per
 * test, feeds it response headers built from Set-Cookie lines and reads back the Cookie request
 * line for a host. The cases pin which domains a cookie may be stored for and sent to, how a newer
 * cookie takes an older one's place, which lines are dropped with which log text, and the caps on
 * jar size and request-line length.
 */
#include "corelib/cookies.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/memory.h"
#include "tests/loopback.h"

namespace {

struct CookiesFixture : testing::Test {
  Cookies* cookies = nullptr;
  void SetUp() override { Cookies_Create(&cookies); }
  void TearDown() override { Cookies_Destroy(&cookies); }
  // Wraps the lines in a status line and the closing blank line, so the jar sees a complete header
  // of the stated byte length.
  void Take(const char* host, const std::string& lines) {
    std::string header = "HTTP/1.1 200 OK\r\n" + lines + "\r\n";
    Cookies_TakeHeader(cookies, host, header.data(), int64_t(header.size()));
  }
  // The buffer starts zeroed and the result is cut at the first terminator, so whatever the jar
  // wrote comes back as a plain string.
  std::string LineFor(const char* host, int size = 4096) {
    std::string line(size_t(size), '\0');
    Cookies_GetRequestLine(cookies, host, line.data(), size);
    return line.c_str();
  }
};

TEST_F(CookiesFixture, CookiesGoOnlyToTheHostsTheirDomainCovers) {
  Take("www.a.com:8080",
       "Set-Cookie: good=1; domain=.a.com; path=/\r\nSet-Cookie: evil=1; domain=evila.com\r\n"
       "Set-Cookie: hostonly=1\r\nSet-Cookie: sec=1; Secure\r\nSet-Cookie: broad=1; domain=com\r\n"
       "Set-Cookie: other=1; Domain=b.com\r\n");
  // Only three of the six lines are kept: evila.com and b.com do not cover the sending host, and a
  // bare "com" domain is too broad.
  EXPECT_EQ(Cookies_GetCount(cookies), 3);
  struct Case {
    const char* host;
    const char* line;
  } cases[] = {
      {"www.a.com", "good=1; hostonly=1"},
      {"a.com:81", "good=1"},
      {"sub.www.a.com", "good=1; hostonly=1"},
      {"evila.com", ""},
      {"xa.com", ""},
      {"b.com", ""},
      {"com", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LineFor(c.host), c.line) << c.host;
}

TEST_F(CookiesFixture, ACookieReplacesTheOneOfTheSameNameAndDomain) {
  // A count of two with "ID=2" on a.com shows that "ID=2; domain=A.COM" took the host-only
  // "id=1"'s place: name and domain compare without regard to case.
  Take("a.com", "Set-Cookie: id=1\r\nSet-Cookie: ID=2; domain=A.COM\r\nSet-Cookie: id=3; domain=www.a.com\r\n");
  Take("www.a.com", "Set-Cookie: id=4; domain=www.a.com\r\n");
  EXPECT_EQ(Cookies_GetCount(cookies), 2);
  EXPECT_EQ(LineFor("a.com"), "ID=2");
  EXPECT_EQ(LineFor("www.a.com"), "ID=2; id=4");
}

TEST_F(CookiesFixture, UnusableLinesAreDroppedWithALogLine) {
  LogCapture log;
  struct Case {
    std::string line;
    const char* logged;
  } cases[] = {
      {"Set-Cookie: novalue", "Cookie dropped - unusable line"},
      {"Set-Cookie: =x", "Cookie dropped - unusable line"},
      {"Set-Cookie: ; ;", "Cookie dropped - unusable line"},
      {"Set-Cookie: big=" + std::string(COOKIES_VALUE_SIZE, 'v'), "Cookie dropped - unusable line"},
      {"Set-Cookie: long=" + std::string(COOKIES_VALUE_SIZE + 2 * COOKIES_TEXT_SIZE, 'v'),
       "Cookie dropped - line too long"},
      {"Set-Cookie: x=1; domain=" + std::string(COOKIES_TEXT_SIZE, 'd'), "Cookie dropped - unusable line"},
  };
  for (const Case& c : cases) {
    Take("a.com", c.line + "\r\n");
    EXPECT_TRUE(log.Has(c.logged)) << c.line;
  }
  EXPECT_EQ(Cookies_GetCount(cookies), 0);
  Take("a.com", "Set-Cookie: fits=" + std::string(COOKIES_VALUE_SIZE - 1, 'v') + "\r\n");
  EXPECT_EQ(Cookies_GetCount(cookies), 1);
}

TEST_F(CookiesFixture, TheJarAndTheRequestLineAreBounded) {
  LogCapture log;
  std::string lines;
  for (int i = 0; i < COOKIES_MAX + 5; i++) lines += "Set-Cookie: c" + std::to_string(i) + "=1\r\n";
  Take("a.com", lines);
  EXPECT_EQ(Cookies_GetCount(cookies), COOKIES_MAX);
  // Lines past COOKIES_MAX are refused and logged with the cap in the text.
  EXPECT_TRUE(log.Has("Cookie dropped - too many cookies (64)"));
  Take("a.com", "Set-Cookie: c0=changed\r\n");
  // Twenty bytes hold "c0=changed; c1=1" (16 characters) and the terminator but not "; c2=1", so
  // the line stops after whole cookies; the replaced c0 still comes first.
  EXPECT_EQ(LineFor("a.com", 20), "c0=changed; c1=1");
}

TEST(Cookies, NothingIsLeftAllocated) {
  int64_t before = Memory_GetBlocksInUse();
  Cookies* cookies = nullptr;
  Cookies_Create(&cookies);
  std::string header = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n";
  Cookies_TakeHeader(cookies, "a.com", header.data(), int64_t(header.size()));
  Cookies_Destroy(&cookies);
  EXPECT_EQ(cookies, nullptr);
  // The block count from the memory module must return to its value before Create, so Destroy has
  // released the jar and both cookies.
  EXPECT_EQ(Memory_GetBlocksInUse(), before);
}

}  // namespace
