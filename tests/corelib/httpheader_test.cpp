/*
 * Tests the raw header helpers against tables of inputs. The helpers find where a header ends,
 * read the status line, look up named lines and pull parameters out of a value. Each row checks
 * both the return value and every output, and a failing row is reported by its own input text.
 */
#include "corelib/httpheader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Offsets are into the whole text. headerEnd is where the empty line starts and bodyStart is just
// past it, so "A: 1\r\n\r\nbody" gives 6 and 8. The line end before the empty line must lie at or
// after `from`, so the last row, searched from 6, finds nothing. A lone trailing CR does not yet
// end the header.
TEST(HttpHeader, EndIsTheFirstEmptyLineInEitherSpelling) {
  struct Case {
    std::string text;
    int64_t from;
    int found;
    int64_t headerEnd;
    int64_t bodyStart;
  } cases[] = {
      {"A: 1\r\n\r\nbody", 0, 1, 6, 8},       {"A: 1\n\nbody", 0, 1, 5, 6},
      {"A: 1\n\r\nbody", 0, 1, 5, 7},         {"A: 1\r\n\nB: 2\r\n\r\n", 0, 1, 6, 7},
      {"A: 1\r\nB: 2\r\n\r\n", 7, 1, 12, 14}, {"A: 1\r\nB: 2\r\n\r", 0, 0, 0, 0},
      {"A: 1\r\n\r\n", 6, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t headerEnd = 0, bodyStart = 0;
    EXPECT_EQ(HttpHeader_FindEnd(reinterpret_cast<const uint8_t*>(c.text.data()), c.from, int64_t(c.text.size()),
                                 &headerEnd, &bodyStart),
              c.found)
        << c.text;
    EXPECT_EQ(headerEnd, c.headerEnd) << c.text;
    EXPECT_EQ(bodyStart, c.bodyStart) << c.text;
  }
}

// The version is written even when the line is refused, as the "HTTP/1.1" rows show. The code must
// be exactly three digits from 100 to 599 and stand on its own, while extra spaces before it are
// allowed.
TEST(HttpHeader, StatusLines) {
  struct Case {
    const char* text;
    int usable;
    double version;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 1, 1.1, 200},
      {"http/1.0 404\r\n", 1, 1.0, 404},
      {"HTTP/1.1   599 x", 1, 1.1, 599},
      {"HTTP/1.1 600 x", 0, 1.1, 0},
      {"HTTP/1.1 099 x", 0, 1.1, 0},
      {"HTTP/1.1 20 x", 0, 1.1, 0},
      {"HTTP/1.1 2000", 0, 1.1, 0},
      {"HTTP/1.1 20x", 0, 1.1, 0},
      {"HTTP/1.1", 0, 1.1, 0},
      {"SPAM 200 OK", 0, 0, 0},
  };
  for (const Case& c : cases) {
    double version = 0;
    int status = 0;
    EXPECT_EQ(HttpHeader_ParseStatus(c.text, &version, &status), c.usable) << c.text;
    EXPECT_DOUBLE_EQ(version, c.version) << c.text;
    EXPECT_EQ(status, c.status) << c.text;
  }
}

// Names match whole and without regard to case, but only at the start of a line after the status
// line. The value skips leading blanks and stops at a control byte.
TEST(HttpHeader, LinesAreFoundByNameAtTheStartOfALine) {
  std::string header =
      "HTTP/1.1 200 OK\r\nX-Content-Type: no\r\ncontent-type: \t text/plain; a=1\x01tail\r\nSet-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\nEmpty:\r\nContent-Length: 5\r\n";
  struct Case {
    const char* name;
    int found;
    const char* value;
  } cases[] = {
      {"Content-Type", 1, "text/plain; a=1"},
      {"set-cookie", 1, "a=1"},
      {"Empty", 1, ""},
      {"Type", 0, ""},
      {"OK", 0, ""},
      {"Content-Length", 1, "5"},
  };
  for (const Case& c : cases) {
    // Seeded with text so that a miss can be seen to clear the buffer to an empty string.
    char value[64] = "unchanged";
    EXPECT_EQ(HttpHeader_GetLine(header.data(), int64_t(header.size()), c.name, value, sizeof value), c.found)
        << c.name;
    EXPECT_STREQ(value, c.value) << c.name;
  }
  const char first[] = "Content-Length: 5\r\n";  // the first line is the status line, never a header line
  char unused[8];
  EXPECT_EQ(HttpHeader_GetLine(first, int64_t(sizeof first - 1), "Content-Length", unused, sizeof unused), 0);
  char cut[4];
  // A value longer than the buffer is cut to fit and still counts as found.
  EXPECT_EQ(HttpHeader_GetLine(header.data(), int64_t(header.size()), "Content-Type", cut, sizeof cut), 1);
  EXPECT_STREQ(cut, "tex");
  std::string names;
  int64_t from = 0, value = 0, length = 0;
  while (HttpHeader_FindLine(header.data(), int64_t(header.size()), "Set-Cookie", from, &value, &length)) {
    names += header.substr(size_t(value), size_t(length)) + ";";
    // Restarting just past the previous value finds the next line of the same name, in header
    // order.
    from = value + length;
  }
  EXPECT_EQ(names, "a=1;b=2;");
  // A 251-character name is refused outright.
  EXPECT_EQ(
      HttpHeader_FindLine(header.data(), int64_t(header.size()), std::string(251, 'N').c_str(), 0, &value, &length), 0);
}

TEST(HttpHeader, ParametersOfAValue) {
  // Parameters are split at ';' and empty ones are skipped. Names match whole and without case,
  // blanks around '=' and at the ends are trimmed, and inner blanks and quotes stay.
  struct Case {
    const char* value;
    const char* name;
    int found;
    const char* out;
  } cases[] = {
      {"text/xml; Charset=utf-8; q=1", "charset", 1, "utf-8"},
      {";; q = 1 ;x=  two words  ", "x", 1, "two words"},
      {"attachment; filename=\"a b\"", "filename", 1, "\"a b\""},
      {"a=1; ab=2", "ab", 1, "2"},
      {"ab=2", "a", 0, ""},
      {"a", "a", 0, ""},
      {"", "a", 0, ""},
      {"a=0123456789abcdefgh", "a", 0, ""},
  };
  for (const Case& c : cases) {
    // A miss, or an 18-character value that cannot fit in 16 bytes, leaves the output empty.
    char out[16] = "unchanged";
    EXPECT_EQ(HttpHeader_GetParameter(c.value, c.name, out, sizeof out), c.found) << c.value;
    EXPECT_STREQ(out, c.out) << c.value;
  }
}

}  // namespace
