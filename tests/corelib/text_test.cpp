/*
 * Exercises the text library through its public calls: bounded printf-style formatting, copying
 * and appending, ASCII case mapping, comparison and search, hex and Base64 conversion, parsing
 * numbers and flags, duration formatting and quoted-field splitting. Most tests loop over case
 * tables whose failure messages name the input. Format and FormatQuiet wrap the va_list entry
 * points so tests can pass arguments directly.
 */
#include "corelib/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Formats into a 256-byte stack buffer and copies the result out, so every case here must fit or
// only the cut text is compared.
std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  Text_FormatV(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Forwards to the quiet variant, which reports through overflowed whether output was cut, and
// returns the characters written.
int FormatQuiet(char* buffer, int size, int* overflowed, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = Text_FormatQuietV(buffer, size, format, args, overflowed);
  va_end(args);
  return length;
}

struct FormatCase {
  const char* call;
  std::string actual;
  const char* expected;
};

// Stringizes the format and its arguments into call, so a failing row prints the exact call that
// produced it.
#define FORMAT_CASE(expected, ...) \
  FormatCase { #__VA_ARGS__, Format(__VA_ARGS__), expected }

TEST(TextFormat, Conversions) {
  const FormatCase cases[] = {
      FORMAT_CASE("-42", "%d", -42),
      FORMAT_CASE("   42|42   |", "%5d|%-5d|", 42, 42),
      FORMAT_CASE("-0042", "%05d", -42),
      FORMAT_CASE("+7 0007", "%+d %.4d", 7, 7),
      FORMAT_CASE("   7|7   |", "%*d|%*d|", 4, 7, -4, 7),
      FORMAT_CASE("1,234,567 -1,234,567 123 1,000", "%'d %'d %'d %'d", 1234567, -1234567, 123, 1000),
      FORMAT_CASE("-2147483648", "%i", INT_MIN),
      FORMAT_CASE("4294967295", "%u", 4294967295u),
      FORMAT_CASE("10 010 ff 0XFF FF", "%o %#o %x %#X %X", 8u, 8u, 255u, 255u, 255u),
      FORMAT_CASE("101 00000101", "%b %08b", 5u, 5u),
      FORMAT_CASE("-9223372036854775808", "%lld", (long long)INT64_MIN),
      FORMAT_CASE("-9223372036854775808", "%I64d", (long long)INT64_MIN),
      FORMAT_CASE("-9,223,372,036,854,775,808", "%'I64d", (long long)INT64_MIN),
      FORMAT_CASE("123456789abcdef0", "%I64x", 0x123456789ABCDEF0ull),
      FORMAT_CASE("18446744073709551615", "%llu", (unsigned long long)UINT64_MAX),
      FORMAT_CASE("5000000000", "%zu", size_t(5000000000ull)),
      FORMAT_CASE("-3 5", "%ld %lu", -3L, 0x100000005ul),
      FORMAT_CASE("A|  b|c  |", "%c|%3c|%-3c|", 'A', 'b', 'c'),
      FORMAT_CASE("abc|ab|ab   |  abc|ABC", "%s|%.2s|%-5.*s|%5s|%S", "abc", "abc", 2, "abc", "abc", "abc"),
      FORMAT_CASE("NULL", "%s", (const char*)nullptr),
      FORMAT_CASE("1.500000 3.14 0.500000000", "%f %.2f %.20f", 1.5, 3.14159, 0.5),
      FORMAT_CASE("1,234,567.8 +2.0 -1.25 0.0", "%'.1f %+.1f %.2f %.1f", 1234567.75, 2.0, -1.25, -0.04),
      FORMAT_CASE("-0001.50|1.5  |", "%08.2f|%-5.1f|", -1.5, 1.5),
      FORMAT_CASE("1.500000 -0.500000 3.250000", "%a %a %a", 0x00018000, int(0xFFFF8000), 0x00034000),
      FORMAT_CASE("0x1234ABCD", "%p", reinterpret_cast<void*>(uintptr_t(0x1234ABCD))),
      FORMAT_CASE("% q", "%% %q"),
      FORMAT_CASE("ab  c", "ab\tc"),
      FORMAT_CASE("abcd    e", "abcd\te"),
      FORMAT_CASE("    x", "\tx"),
      FORMAT_CASE("12345   |x", "%d\t|x", 12345),  // tab stops count from the start of the output
  };
  for (const FormatCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.call;
}

TEST(TextFormat, PointerShowsLowThirtyTwoBits) {
  // A pointer narrower than 64 bits cannot hold the test value, so the test runs only where it
  // can.
  if (sizeof(void*) < 8) GTEST_SKIP();
  void* pointer = reinterpret_cast<void*>(uintptr_t(0x123456789ABCDEF0ull));
  EXPECT_EQ(Format("%p", pointer), "0x9ABCDEF0");
}

// Numeric fields are capped at 55 characters whatever width or precision asks, even INT_MAX
// through *; %s fields are not, so a 100-wide string plus the bar gives 101.
TEST(TextFormat, NumberFieldsNeverExceedFiftyFiveCharacters) {
  EXPECT_EQ(Format("%100d", 1).size(), 55u);
  EXPECT_EQ(Format("%0100d", 1).size(), 55u);
  EXPECT_EQ(Format("%*d", INT_MAX, 1).size(), 55u);
  EXPECT_EQ(Format("%.100d", 1).size(), 55u);
  EXPECT_LE(Format("%'.9f", 1e300).size(), 55u);
  EXPECT_EQ(Format("%-100s|", "x").size(), 101u);  // text fields are bounded by the buffer only
}

// size counts the terminator, so at most size-1 characters are kept, and overflowed is 1 when
// anything was dropped, even part of a tab's padding. The sentinel at buffer[size] shows nothing
// is written past size. 123456 feeds only the %d row, which keeps 1234 in five bytes.
TEST(TextFormat, CutsAtTheBufferEnd) {
  struct Case {
    int size;
    const char* format;
    const char* expected;
    int overflowed;
  } cases[] = {
      {4, "abc", "abc", 0},
      {3, "abc", "ab", 1},
      {1, "abc", "", 1},
      {5, "%d", "1234", 1},
      {6, "ab\tc", "ab  c", 0},
      {4, "ab\tc", "ab ", 1},
  };
  for (const Case& c : cases) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    int overflowed = -1;
    int length = FormatQuiet(buffer, c.size, &overflowed, c.format, 123456);
    EXPECT_STREQ(buffer, c.expected) << c.format << " in " << c.size;
    EXPECT_EQ(length, int(std::strlen(c.expected))) << c.format << " in " << c.size;
    EXPECT_EQ(overflowed, c.overflowed) << c.format << " in " << c.size;
    EXPECT_EQ(buffer[c.size], '#') << c.format << " in " << c.size;
  }
}

TEST(TextFormat, ReportingVariantCutsTheSameWay) {
  char buffer[8];
  // Returns the 7 characters actually written, not the 10 the full output needs as snprintf would.
  EXPECT_EQ(Text_Format(buffer, sizeof buffer, "%s", "0123456789"), 7);
  EXPECT_STREQ(buffer, "0123456");
}

// Both calls return 1 when the whole source fit and 0 when it was cut, terminating either way;
// Append's size is the whole buffer, so ab, cd and ef in six bytes keep abcde.
TEST(TextCopy, CutsAndTellsWhetherItFit) {
  char buffer[8];
  EXPECT_EQ(Text_Copy(buffer, "0123456789", sizeof buffer), 0);
  EXPECT_STREQ(buffer, "0123456");
  EXPECT_EQ(Text_Copy(buffer, "0123456", sizeof buffer), 1);
  EXPECT_STREQ(buffer, "0123456");

  char joined[6] = "ab";
  EXPECT_EQ(Text_Append(joined, "cd", sizeof joined), 1);
  EXPECT_STREQ(joined, "abcd");
  EXPECT_EQ(Text_Append(joined, "ef", sizeof joined), 0);
  EXPECT_STREQ(joined, "abcde");
  EXPECT_EQ(Text_Append(joined, "", sizeof joined), 1);
}

// Case mapping touches only ASCII letters, leaving byte 0xE9 alone, and reversal works byte by
// byte.
TEST(TextCase, UpperLowerReverse) {
  char text[] = "aBc-Z9\xE9";
  Text_Upper(text);
  EXPECT_STREQ(text, "ABC-Z9\xE9");
  Text_Lower(text);
  EXPECT_STREQ(text, "abc-z9\xE9");
  Text_Reverse(text);
  EXPECT_STREQ(text, "\xE9" "9z-cba");
}

// Compare results are checked only by sign.
int Sign(int value) { return (value > 0) - (value < 0); }

// count limits the N variants, so abc and abd match over 2; lowercase sorts above uppercase when
// exact; 0xE9 sorts above a, so bytes compare unsigned; a count past both terminators still stops
// there.
TEST(TextCompare, OrdersLikeStrcmp) {
  struct Case {
    const char* a;
    const char* b;
    int count;
    int exact, noCase, exactN, noCaseN;
  } cases[] = {
      {"abc", "abc", 3, 0, 0, 0, 0},
      {"abc", "abd", 2, -1, -1, 0, 0},
      {"abc", "ABC", 3, 1, 0, 1, 0},
      {"ab", "abc", 3, -1, -1, -1, -1},
      {"abcX", "ABCy", 3, 1, -1, 1, 0},
      {"\xE9", "a", 1, 1, 1, 1, 1},
      {"", "", 5, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(Text_Compare(c.a, c.b)), c.exact) << c.a << " " << c.b;
    EXPECT_EQ(Sign(Text_CompareNoCase(c.a, c.b)), c.noCase) << c.a << " " << c.b;
    EXPECT_EQ(Sign(Text_CompareN(c.a, c.b, c.count)), c.exactN) << c.a << " " << c.b;
    EXPECT_EQ(Sign(Text_CompareNNoCase(c.a, c.b, c.count)), c.noCaseN) << c.a << " " << c.b;
  }
  // A prefix or suffix longer than the text never matches.
  EXPECT_EQ(Text_BeginsWithNoCase("Hello world", "HELLO"), 1);
  EXPECT_EQ(Text_BeginsWithNoCase("Hell", "hello"), 0);
  EXPECT_EQ(Text_EndsWithNoCase("file.TORRENT", ".torrent"), 1);
  EXPECT_EQ(Text_EndsWithNoCase("rent", "torrent"), 0);
}

// Positions are zero-based with -1 for absent; FindLast gives where the last match starts, and an
// empty needle is found at 0.
TEST(TextFind, FirstAndLast) {
  const char* text = "Hello world, hello";
  EXPECT_EQ(Text_FindChar(text, 'o'), 4);
  EXPECT_EQ(Text_FindLastChar(text, 'o'), 17);
  EXPECT_EQ(Text_FindChar(text, 'z'), -1);
  EXPECT_EQ(Text_FindLastChar(text, 'z'), -1);
  EXPECT_EQ(Text_Find(text, "hello"), 13);
  EXPECT_EQ(Text_FindNoCase(text, "HELLO"), 0);
  EXPECT_EQ(Text_FindLast(text, "Hello"), 0);
  EXPECT_EQ(Text_FindLastNoCase(text, "HELLO"), 13);
  EXPECT_EQ(Text_Find(text, "hellos"), -1);
  EXPECT_EQ(Text_FindLast(text, "lo!"), -1);
  EXPECT_EQ(Text_Find(text, ""), 0);
  EXPECT_EQ(Text_Find("", "a"), -1);
}

// A match needs the word, in any case, bounded on each side by a text end, the separator, a space
// or a tab; betabeta beta shows a whole occurrence is still found after a partial one, and an
// empty word never matches.
TEST(TextFind, HasWord) {
  struct Case {
    const char* text;
    char separator;
    const char* word;
    int expected;
  } cases[] = {
      {"alpha,beta,gamma", ',', "BETA", 1},
      {"alpha,beta,gamma", ',', "alpha", 1},
      {"alpha,beta,gamma", ',', "gamma", 1},
      {"alphabet", ',', "alpha", 0},
      {"x betaz", ',', "beta", 0},
      {"a beta\tb", ';', "beta", 1},
      {"betabeta beta", ' ', "beta", 1},
      {"betabeta;xbeta", ';', "beta", 0},
      {"beta", ',', "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Text_HasWord(c.text, c.separator, c.word), c.expected) << c.text;
}

// Output is held to size-2 digits, so seven bytes keep five and end in half a byte; the return is
// the digit count.
TEST(TextHex, ToHexCutsTwoShortOfTheBuffer) {
  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  char text[8];
  EXPECT_EQ(Text_ToHex(bytes, 3, text, 8), 6);
  EXPECT_STREQ(text, "01ABFF");
  EXPECT_EQ(Text_ToHexLower(bytes, 3, text, 8), 6);
  EXPECT_STREQ(text, "01abff");
  EXPECT_EQ(Text_ToHex(bytes, 3, text, 7), 5);
  EXPECT_STREQ(text, "01ABF");
  EXPECT_EQ(Text_ToHex(bytes, 3, text, 1), 0);
  EXPECT_STREQ(text, "");
}

// An optional 0x prefix is skipped and either case is read; length bounds characters read and size
// bytes written, a lone trailing digit is dropped, and 011G22 stops at the pair holding G.
TEST(TextHex, FromHex) {
  struct Case {
    const char* text;
    int length;
    int size;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"0x01AbfF", 8, 8, {0x01, 0xAB, 0xFF}},
      {"01AB", 4, 1, {0x01}},
      {"01AB", 3, 8, {0x01}},
      {"G1", 2, 8, {0x01}},
      {"011G22", 6, 8, {0x01}},
      {"0x", 2, 8, {}},
      {"12", 8, 8, {0x12}},
  };
  for (const Case& c : cases) {
    uint8_t bytes[8] = {};
    int written = Text_FromHex(c.text, c.length, bytes, c.size);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + written), c.expected) << c.text;
  }
}

// Rejected characters sit just outside each digit range; 0xC1 checks that a high byte is not taken
// as a digit.
TEST(TextHex, HexDigitTakesEitherCaseOnly) {
  const char digits[] = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (int i = 0; digits[i]; i++) EXPECT_EQ(Text_HexDigit(digits[i]), values[i]) << digits[i];
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', char(0xC1)}) EXPECT_EQ(Text_HexDigit(c), -1) << int(c);
}

// Takes an optional sign or 0x prefix, stops at the first non-digit, gives 0 when no digits are
// read, and saturates at INT64_MAX or INT64_MIN instead of wrapping.
TEST(TextNumbers, ToInteger) {
  const std::string zeros68(68, '0');
  const std::string ones100(100, '1');
  struct Case {
    std::string text;
    int64_t expected;
  } cases[] = {
      {"0x1F", 31},
      {"0XfF", 255},
      {"-42abc", -42},
      {"+17", 17},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999", INT64_MIN},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"0xFFFFFFFFFFFFFFFFFF", INT64_MAX},
      {zeros68 + "12", 1},  // only the first 69 characters are read
      {ones100, INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(Text_ToInteger(c.text.c_str()), c.expected) << c.text;
}

// Reading stops at a second point or any non-digit, and only 69 characters count: in the last row
// the 5 is the 70th, leaving 1e-67.
TEST(TextNumbers, ToFloat) {
  struct Case {
    std::string text;
    double expected;
  } cases[] = {
      {"1.5", 1.5},     {"-2.25", -2.25}, {"3.1.4", 3.1}, {".5", 0.5}, {"12abc", 12},
      {"abc", 0},       {"0.1", 0.1},     {"123.456", 123.456},
      {"1" + std::string(68, '0') + "5", 1e68},  // the 70th character is not read
      {"0." + std::string(66, '0') + "15", 1e-67},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(Text_ToFloat(c.text.c_str()), c.expected) << c.text;
}

// The text must equal a word whole, in any case, so yess and FALSEFALSE fall back to the default.
TEST(TextNumbers, ToFlag) {
  struct Case {
    const char* text;
    int defaultValue;
    int expected;
  } cases[] = {
      {"1", 0, 1},  {"true", 0, 1},  {"Yes", 0, 1},    {"ON", 0, 1},   {"0", 1, 0},
      {"False", 1, 0}, {"no", 1, 0}, {"off", 1, 0},    {"maybe", 1, 1}, {"maybe", 0, 0},
      {"", 7, 7},   {"yess", 0, 0},  {"FALSEFALSE", 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Text_ToFlag(c.text, c.defaultValue), c.expected) << c.text;
}

// Decimals outside 0 to 8 act as 0, as 9 and -1 show; trim drops trailing zeros then a bare point;
// the last check shows the text, commas included, is cut to the buffer.
TEST(TextNumbers, FromFloat) {
  struct Case {
    double value;
    int decimals;
    int trim;
    const char* expected;
  } cases[] = {
      {1234567.891, 2, 0, "1,234,567.89"},
      {-1234.5, 1, 0, "-1,234.5"},
      {1.5, 3, 1, "1.5"},
      {2.0, 2, 1, "2"},
      {100.0, 0, 1, "100"},
      {1.25, 9, 0, "1"},
      {1.25, -1, 0, "1"},
      {0.125, 8, 0, "0.12500000"},
  };
  for (const Case& c : cases) {
    char text[32];
    int length = Text_FromFloat(c.value, c.decimals, c.trim, text, sizeof text);
    EXPECT_STREQ(text, c.expected) << c.value << " " << c.decimals;
    EXPECT_EQ(length, int(std::strlen(c.expected)));
  }
  char small[4];
  EXPECT_EQ(Text_FromFloat(1234.0, 0, 0, small, sizeof small), 3);
  EXPECT_STREQ(small, "1,2");
}

// Selected units appear largest first, zero units omitted unless DURATION_ZEROS; SHORT adds a
// letter, LONG a singular or plural word and wins over SHORT. Without CARRY the largest selected
// unit keeps only its remainder, so 15 days under DAYS alone is 1d; CARRY folds larger units in
// for 15d. Seconds round first, so 59.6 is a minute; negatives show zero.
TEST(TextDuration, Formats) {
  const uint32_t hms = DURATION_HOURS | DURATION_MINUTES | DURATION_SECONDS;
  struct Case {
    double seconds;
    uint32_t flags;
    const char* expected;
  } cases[] = {
      {3725, hms | DURATION_SHORT, " 1h  2m  5s"},
      {3725, hms, " 1  2  5"},
      {3725, hms | DURATION_SHORT | DURATION_ZEROPAD, "01h 02m 05s"},
      {3605, hms | DURATION_SHORT, " 1h  5s"},
      {3605, hms | DURATION_SHORT | DURATION_ZEROS, " 1h  0m  5s"},
      {90061, DURATION_DAYS | hms | DURATION_LONG, "1 day  1 hour  1 minute  1 second"},
      {2 * 90061, DURATION_DAYS | hms | DURATION_LONG | DURATION_SHORT, "2 days  2 hours  2 minutes  2 seconds"},
      {1209600 + 86400, DURATION_WEEKS | DURATION_DAYS | DURATION_LONG, " 2 weeks 1 day"},
      {1209600 + 86400, DURATION_DAYS | DURATION_SHORT, "1d"},
      {1209600 + 86400, DURATION_DAYS | DURATION_SHORT | DURATION_CARRY, "15d"},
      {3725, DURATION_MINUTES | DURATION_SECONDS | DURATION_SHORT | DURATION_CARRY, "62m  5s"},
      {1.25, DURATION_SECONDS | DURATION_MS | DURATION_SHORT, " 1s 0250ms"},
      {1.25, DURATION_MS | DURATION_SHORT | DURATION_CARRY, "1250ms"},
      {1.001, DURATION_MS | DURATION_LONG, "0001 millisecond"},
      {59.6, hms | DURATION_SHORT, " 1m"},
      {-5, DURATION_SECONDS | DURATION_SHORT | DURATION_ZEROS, " 0s"},
      {3725, 0, ""},
  };
  for (const Case& c : cases) {
    char text[64];
    int length = Text_FormatDuration(c.seconds, c.flags, text, sizeof text);
    EXPECT_STREQ(text, c.expected) << c.seconds << " flags " << std::hex << c.flags;
    EXPECT_EQ(length, int(std::strlen(c.expected)));
  }
}

// Encoded size is 4 * (n / 3 + 1), so 0 to 2 bytes reserve 4 and 3 bytes reserve 8; decoded size
// gives 3 bytes per whole 4-character group, ignoring a partial one.
TEST(TextBase64, Sizes) {
  const int64_t encoded[][2] = {{0, 4}, {1, 4}, {2, 4}, {3, 8}, {4, 8}, {6, 12}};
  for (const auto& row : encoded) EXPECT_EQ(Text_Base64EncodedSize(row[0]), row[1]) << row[0];
  const int64_t decoded[][2] = {{0, 0}, {4, 3}, {7, 3}, {8, 6}};
  for (const auto& row : decoded) EXPECT_EQ(Text_Base64DecodedSize(row[0]), row[1]) << row[0];
}

}  // namespace

// Fields split on spaces, tabs, CR and LF; quotes group text even mid-field, a doubled quote
// inside them is literal, and an empty pair is an empty field. An unclosed quote, or a field that
// cannot fit with its terminator, ends with TEXT_FIELD_BAD; empty input ends without it.
TEST(TextField, FieldsAreBlankSeparatedWithQuotesGroupingThem) {
  struct Case {
    const char* text;
    std::vector<std::string> fields;
    bool bad;
  };
  const Case cases[] = {
      {"  one\ttwo\r\nthree ", {"one", "two", "three"}, false},
      {"\"a b\" c", {"a b", "c"}, false},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}, false},
      {"x\"y z\"w", {"xy zw"}, false},
      {"\"\"", {""}, false},
      {"ok \"open", {"ok"}, true},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    const char* cursor = c.text;
    char field[32];
    std::vector<std::string> got;
    TextField read;
    while ((read = Text_NextField(&cursor, field, sizeof field)) == TEXT_FIELD_READ) got.push_back(field);
    EXPECT_EQ(got, c.fields) << c.text;
    EXPECT_EQ(read == TEXT_FIELD_BAD, c.bad) << c.text;
  }
  const char* cursor = "abcdefgh";
  char small[8];
  EXPECT_EQ(Text_NextField(&cursor, small, sizeof small), TEXT_FIELD_BAD) << "a field that does not fit";
}

// Encode returns 0 when text plus terminator would not fit, as foo in four bytes shows. Decode
// accepts only canonical padded text: missing or misplaced padding, whitespace, foreign
// characters, nonzero leftover bits (Zh==, Zm9=) and output larger than the buffer all return 0.
TEST(TextBase64, RoundTripsRfcVectorsAndRefusesMalformedText) {
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& row : vectors) {
    char text[16];
    auto* plain = reinterpret_cast<const uint8_t*>(row[0]);
    ASSERT_EQ(Text_Base64Encode(plain, int64_t(std::strlen(row[0])), text, sizeof text), 1) << row[0];
    EXPECT_STREQ(text, row[1]);
    uint8_t bytes[16];
    int64_t length = -1;
    ASSERT_EQ(Text_Base64Decode(row[1], bytes, sizeof bytes, &length), 1) << row[1];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size_t(length)), row[0]);
  }
  char small[4];
  EXPECT_EQ(Text_Base64Encode(reinterpret_cast<const uint8_t*>("foo"), 3, small, sizeof small), 0);
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zg==Zg==", "Zm=v", "Zm9*", " Zm9v", "=Zm9", "Zh==", "Zm9="}) {
    uint8_t bytes[16];
    int64_t length = 0;
    EXPECT_EQ(Text_Base64Decode(bad, bytes, sizeof bytes, &length), 0) << bad;
  }
  uint8_t two[2];
  int64_t length = 0;
  EXPECT_EQ(Text_Base64Decode("Zm9v", two, sizeof two, &length), 0);
}
