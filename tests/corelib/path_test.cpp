#include "corelib/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathTest, Utf8IsWellFormedOnly) {
  struct Case {
    std::string text;
    int valid;
  };
  const Case cases[] = {
      {"", 1},
      {"plain.txt", 1},
      {"\xC3\xA4.bin", 1},                 // U+00E4
      {"\xE2\x82\xAC", 1},                 // U+20AC
      {"\xF0\x9F\x98\x80", 1},             // U+1F600
      {"\xF4\x8F\xBF\xBF", 1},             // U+10FFFF
      {"\xFF", 0},                         // never a lead byte
      {"\x80", 0},                         // a continuation alone
      {"\xC3", 0},                         // cut short
      {"\xE2\x82", 0},                     // cut short
      {"\xC0\xAF", 0},                     // overlong '/'
      {"\xE0\x80\xAF", 0},                 // overlong '/'
      {"\xF0\x80\x80\xAF", 0},             // overlong '/'
      {"\xED\xA0\x80", 0},                 // surrogate U+D800
      {"\xF4\x90\x80\x80", 0},             // above U+10FFFF
      {"a\xC3(b", 0},                      // bad continuation
      {std::string("a\0b", 3), 1},         // a zero byte is well-formed; names refuse it elsewhere
  };
  for (const Case& c : cases)
    EXPECT_EQ(Path_IsValidUtf8(c.text.data(), int(c.text.size())), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
