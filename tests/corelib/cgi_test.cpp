/*
 * Table-driven checks of the query escaper, the unescaper and the text-to-HTML converter, each
 * writing into a caller's buffer of given size. Every call returns 1 when the whole result fitted
 * and 0 when it was cut, and the cut cases show the output still ends in a terminator after the
 * last whole piece.
 */
#include "corelib/cgi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CgiEscape, QueryTextRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a b", "a+b"},
      {"\xe9", "%E9"},
      {"x@y*z-_.", "x@y*z-_."},
      {"a+b&c=d/e", "a%2Bb%26c%3Dd%2Fe"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(Cgi_Escape(c.in, out, sizeof out), 1);
    EXPECT_STREQ(out, c.out) << c.in;
  }
  // "a&b" escapes to "a%26b"; four bytes hold only "a" and the terminator, so the three-character
  // escape is left out whole and the call returns 0.
  char small[4];
  EXPECT_EQ(Cgi_Escape("a&b", small, sizeof small), 0);
  EXPECT_STREQ(small, "a");
}

TEST(CgiUnescape, EscapesAndPlusSigns) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%2Fb+c", "a/b c"},
      {"%e9%E9", "\xe9\xe9"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(Cgi_Unescape(c.in, out, sizeof out), 1);
    EXPECT_STREQ(out, c.out) << c.in;
  }
  // Three bytes hold "ab" plus the terminator; the remaining input does not fit, giving 0.
  char small[3];
  EXPECT_EQ(Cgi_Unescape("abcd", small, sizeof small), 0);
  EXPECT_STREQ(small, "ab");
}

TEST(CgiToHtml, EntitiesLineBreaksAndLinks) {
  struct Case {
    const char* in;
    int link;
    const char* out;
  } cases[] = {
      {"a (c) b", 0, "a &copy; b"},
      {"(C)", 0, "&copy;"},
      {"<\"&\">\r\nx", 0, "&lt;&quot;&amp;&quot;&gt;<BR>\nx"},
      {"see http://x.org/a?b=1, now", 1, "see <A href=\"http://x.org/a?b=1,\">http://x.org/a?b=1,</A> now"},
      {"www.x.org, ok", 1, "<A href=\"http://www.x.org\">www.x.org</A>, ok"},
      {"http://x.org\"onclick", 1, "<A href=\"http://x.org\">http://x.org</A>&quot;onclick"},
      {"http://x.org", 0, "http://x.org"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_EQ(Cgi_ToHtml(c.in, out, sizeof out, c.link), 1);
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

TEST(CgiToHtml, OverlongAddressesAreNotLinked) {
  std::string address = "http://" + std::string(120, 'a');
  char out[512];
  ASSERT_EQ(Cgi_ToHtml(address.c_str(), out, sizeof out, 1), 1);
  EXPECT_EQ(std::string(out), address);
}

TEST(CgiToHtml, AnEntityIsNeverCutInHalf) {
  // "ab&amp;" and its terminator fill all eight bytes, so the second ampersand's entity is dropped
  // entirely and the call returns 0.
  char out[8];
  EXPECT_EQ(Cgi_ToHtml("ab&&", out, sizeof out, 0), 0);
  EXPECT_STREQ(out, "ab&amp;");
}

}  // namespace
