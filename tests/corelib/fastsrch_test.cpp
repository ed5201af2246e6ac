/*
 * Checks the pattern search used on byte buffers: Init prepares a pattern with a case mode and
 * reports whether its length is accepted, and Find returns 1 with the first match's offset, or 0.
 */
#include "corelib/fastsrch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FastSearch, FindsTheFirstMatch) {
  struct Case {
    const char* pattern;
    int caseBlind;
    std::string text;
    int found;
    int64_t position;
  } cases[] = {
      {"Content-Length:", FASTSEARCH_CASE_BLIND, "HTTP/1.1 200\r\ncontent-LENGTH: 5\r\n", 1, 14},
      {"Content-Length:", FASTSEARCH_CASE_SENSITIVE, "HTTP/1.1 200\r\ncontent-LENGTH: 5\r\n", 0, 0},
      {"abab", FASTSEARCH_CASE_SENSITIVE, "aabababab", 1, 1},
      {"x", FASTSEARCH_CASE_BLIND, "aaaX", 1, 3},
      {"x", FASTSEARCH_CASE_SENSITIVE, "aaaX", 0, 0},
      {"\r\n\r\n", FASTSEARCH_CASE_SENSITIVE, std::string("a\r\nb\0\r\n\r\nc", 10), 1, 5},
      {"needle", FASTSEARCH_CASE_SENSITIVE, "needl", 0, 0},
      {"end", FASTSEARCH_CASE_SENSITIVE, "the end", 1, 4},
  };
  for (const Case& c : cases) {
    FastSearch search;
    ASSERT_EQ(FastSearch_Init(&search, c.pattern, c.caseBlind), 1);
    int64_t position = -1;
    // Offsets count from the buffer start: in "aabababab" the first "abab" begins at 1, and the
    // case with an embedded zero byte shows the search runs over the given length instead of
    // stopping at a terminator.
    EXPECT_EQ(FastSearch_Find(&search, c.text.data(), int64_t(c.text.size()), &position), c.found) << c.pattern;
    if (c.found) {
      EXPECT_EQ(position, c.position) << c.pattern;
    }
  }
}

TEST(FastSearch, PatternLengthIsBounded) {
  FastSearch search;
  EXPECT_EQ(FastSearch_Init(&search, "", FASTSEARCH_CASE_SENSITIVE), 0);
  EXPECT_EQ(FastSearch_Init(&search, std::string(255, 'a').c_str(), FASTSEARCH_CASE_SENSITIVE), 0);
  // Accepted pattern lengths run from 1 to 254 characters.
  EXPECT_EQ(FastSearch_Init(&search, std::string(254, 'a').c_str(), FASTSEARCH_CASE_SENSITIVE), 1);
}

}  // namespace
