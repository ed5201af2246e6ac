/*
 * Exercises a ScriptList, which replaces tokens of the form class.keyword written between two
 * delimiters with text from providers registered under that pair. ScriptList_Process copies
 * everything else to a bounded output and reports how many input bytes it consumed and how many
 * output bytes it produced. The providers at the top each hand a fixed or caller-derived text to
 * ScriptList_FormatValue, which applies the token's argument, so every case checks both the lookup
 * and the formatting. ScriptFixture registers these providers before each test, with braces as
 * delimiters. Its Process helper fills the output with '#' beforehand so that bytes left unwritten
 * show up.
 */
#include "UI/script.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corelib/crc.h"
#include "tests/loopback.h"

namespace {

// Copies the token's keyword into a SCRIPT_NAME_SIZE buffer and returns it as a string; wildcard
// providers use it to learn which keyword the token carried.
std::string KeywordName(const ScriptToken* token) {
  char name[SCRIPT_NAME_SIZE];
  ScriptList_GetKeywordName(token, name, sizeof name);
  return name;
}

// Fixed-value providers pass a constant through ScriptList_FormatValue so the token's argument
// still applies, for example -Precision3 turns 5.1 into 5.100.
int Speed(ScriptList*, const ScriptToken*, const char* argument, void*, char* output, int room) {
  return ScriptList_FormatValue("5.1", argument, output, room);
}

int Percent(ScriptList*, const ScriptToken*, const char* argument, void*, char* output, int room) {
  return ScriptList_FormatValue("42", argument, output, room);
}

// Writes the keyword the token asked for.
int Echo(ScriptList*, const ScriptToken* token, const char* argument, void*, char* output, int room) {
  return ScriptList_FormatValue(KeywordName(token).c_str(), argument, output, room);
}

// Writes the caller's user value, a text.
int UserText(ScriptList*, const ScriptToken*, const char* argument, void* user, char* output, int room) {
  // The user pointer is whatever the caller passed to ScriptList_Process; the only test using this
  // provider passes a char array, and the cast relies on that.
  return ScriptList_FormatValue(static_cast<const char*>(user), argument, output, room);
}

int Braces(ScriptList*, const ScriptToken*, const char* argument, void*, char* output, int room) {
  // Returns text shaped like a token, so the tests can show that provider output is copied without
  // a second substitution pass.
  return ScriptList_FormatValue("{Transfer.Speed}", argument, output, room);
}

int Long(ScriptList*, const ScriptToken*, const char* argument, void*, char* output, int room) {
  // Returns 300 characters, more than a 64-byte output can hold, so clipping and the room limit
  // can be seen.
  return ScriptList_FormatValue(std::string(300, 'x').c_str(), argument, output, room);
}

// Writes a value but returns 0; the tests expect processing to end at this token with none of that
// value in the output.
int Stop(ScriptList*, const ScriptToken*, const char*, void*, char* output, int room) {
  ScriptList_FormatValue("dropped", "", output, room);
  return 0;
}

// Result of one Process call; the counts start at -1 so that a count the library never wrote stays
// visible.
struct Processed {
  std::string text;
  int consumed, produced;
};

struct ScriptFixture : testing::Test {
  ScriptList* list = nullptr;
  void SetUp() override {
    ScriptList_Create(&list);
    ScriptList_SetDelimiters(list, '{', '}');
    // With these switches an unknown keyword of a known class is logged and an unknown class is
    // not; the reporting test swaps them.
    ScriptList_SetMessages(list, 0, 1);
    ASSERT_EQ(ScriptList_Add(list, "Transfer", "Speed", SCRIPT_TYPE_PROVIDER, Speed), 1);
    ASSERT_EQ(ScriptList_Add(list, "Overall", "Percent", SCRIPT_TYPE_PROVIDER, Percent), 1);
    // The wildcard makes class User answer any keyword through Echo, which is also why a later Add
    // under User is refused.
    ASSERT_EQ(ScriptList_Add(list, "User", SCRIPT_WILDCARD, SCRIPT_TYPE_PROVIDER, Echo), 1);
    ASSERT_EQ(ScriptList_Add(list, "Raw", "Braces", SCRIPT_TYPE_PROVIDER, Braces), 1);
    ASSERT_EQ(ScriptList_Add(list, "Raw", "Long", SCRIPT_TYPE_PROVIDER, Long), 1);
    ASSERT_EQ(ScriptList_Add(list, "Raw", "Stop", SCRIPT_TYPE_PROVIDER, Stop), 1);
    ASSERT_EQ(ScriptList_Add(list, "Raw", "User", SCRIPT_TYPE_PROVIDER, UserText), 1);
  }
  // ScriptList_Destroy takes the pointer's address and, as the default-delimiter test checks,
  // leaves it null.
  void TearDown() override { ScriptList_Destroy(&list); }

  // size is the output room and length bounds the input, with -1 meaning read to the terminating
  // zero; user is handed to each provider.
  Processed Process(const std::string& input, int size = 256, int length = -1, void* user = nullptr) {
    // At least one byte is allocated so data() is usable when size is 0; in that case nothing is
    // written and no terminator exists, so text stays empty.
    std::vector<char> out(size_t(size > 0 ? size : 1), '#');
    Processed p{"", -1, -1};
    // Every case expects a return of 1, even when the room runs out or a provider stops the
    // processing.
    EXPECT_EQ(ScriptList_Process(list, user, input.c_str(), length, &p.consumed, out.data(), size, &p.produced), 1);
    if (size > 0) p.text = out.data();
    return p;
  }
};

TEST_F(ScriptFixture, TokensAreReplacedAndEverythingElsePassesThrough) {
  // 5 + 75 = 80 characters, the longest span between delimiters that the cases below still treat
  // as a token.
  std::string eighty = "User." + std::string(75, 'k');
  struct Case {
    std::string input;
    std::string output;
  } cases[] = {
      {"Speed: {Transfer.Speed} now", "Speed: 5.1 now"},
      {"{transfer.SPEED}", "5.1"},  // names are case-blind
      {"{Transfer.Speed}{Overall.Percent}", "5.142"},
      {"{Transfer.Speed-Precision3}%", "5.100%"},
      {"{User.Anything}", "Anything"},
      {"{User.Dotted.Name-YESNO}", "No"},
      // Not tokens: no '.', an empty class or keyword, a blank or a byte above 0x7F inside.
      {"a{b}c", "a{b}c"},
      {"{.x}", "{.x}"},
      {"{Transfer.}", "{Transfer.}"},
      {"{Transfer.-Clip2}", "{Transfer.-Clip2}"},
      {"{Transfer. Speed}", "{Transfer. Speed}"},
      {"{Transfer.Sp\xc3\xa9" "ed}", "{Transfer.Sp\xc3\xa9" "ed}"},
      // Unbalanced delimiters: whatever stops a token leaves its open delimiter as text.
      {"{Transfer.Speed", "{Transfer.Speed"},
      {"Transfer.Speed}", "Transfer.Speed}"},
      {"}{Transfer.Speed}{", "}5.1{"},
      {"{{Transfer.Speed}}", "{5.1}"},
      {"{A.{Transfer.Speed}}", "{A.5.1}"},
      {"{Transfer.Speed {Overall.Percent}", "{Transfer.Speed 42"},
      // Names that are not registered stay as they were, argument included.
      {"{Transfer.Nothing-Comma}", "{Transfer.Nothing-Comma}"},
      {"{Nope.Speed} {Nope.x-y}", "{Nope.Speed} {Nope.x-y}"},
      // 80 characters between the delimiters count; 81 do not.
      {"{" + eighty + "}", eighty.substr(5)},
      {"{" + eighty + "k}", "{" + eighty + "k}"},
      // A provider's text is not processed again.
      {"{Raw.Braces}", "{Transfer.Speed}"},
      // A provider that returns 0 ends the processing there.
      {"before {Raw.Stop} after {Transfer.Speed}", "before "},
  };
  for (const Case& c : cases) {
    // Each case uses the default room of 256 and reads to the terminator, so only the substitution
    // rules decide the output.
    Processed p = Process(c.input);
    EXPECT_EQ(p.text, c.output) << c.input;
    EXPECT_EQ(p.produced, int(c.output.size())) << c.input;
  }
  // Processing stops at Raw.Stop after the 7 bytes of "before ", so the stopping token is not
  // counted as consumed.
  EXPECT_EQ(Process("before {Raw.Stop} after").consumed, 7);
  // 16 token bytes plus '!' make 17: a completed token is consumed whole.
  EXPECT_EQ(Process("{Transfer.Speed}!").consumed, 17);
}

// The cases below trace the bounds. "abcdef" in room 4 keeps 3 characters plus the terminator.
// With room 3 the speed token is consumed whole (16 bytes) and its value is cut to "5.". An
// unknown token copied as text is cut like any other text, and an embedded zero ends the input
// before length 19 does.
TEST_F(ScriptFixture, TheOutputAndTheInputLengthBoundEverything) {
  struct Case {
    std::string input;
    int size, length;
    std::string output;
    int consumed;
  } cases[] = {
      {"abcdef", 4, -1, "abc", 3},
      {"{Transfer.Speed}xyz", 3, -1, "5.", 16},
      {"ab{Nope.Speed}", 6, -1, "ab{No", 5},
      {"{Raw.Long}", 64, -1, std::string(63, 'x'), 10},
      {"{Raw.Long-Clip5}!", 64, -1, "xxxxx...!", 17},
      {"abc{Transfer.Speed}", 64, 3, "abc", 3},
      {"abc{Transfer.Speed}", 64, 10, "abc{Transf", 10},  // the input's end cuts the token
      {"abc{Transfer.Speed}", 64, 19, "abc5.1", 19},
      {"ab\0{Transfer.Speed}", 64, 19, "ab", 2},
      {"{Transfer.Speed}", 1, -1, "", 0},
      {"{Transfer.Speed}", 0, -1, "", 0},
  };
  for (const Case& c : cases) {
    // c.length is passed through unchanged, so -1 reads to the terminator and any other value caps
    // the bytes read.
    Processed p = Process(c.input, c.size, c.length);
    EXPECT_EQ(p.text, c.output) << c.input << " in " << c.size;
    EXPECT_EQ(p.produced, int(c.output.size())) << c.input << " in " << c.size;
    EXPECT_EQ(p.consumed, c.consumed) << c.input << " in " << c.size;
  }
}

TEST_F(ScriptFixture, TheUserValueReachesTheProviderUnchanged) {
  char text[] = "from the caller";
  // Clip4 keeps four characters of the caller's text and appends "...", giving [from...].
  EXPECT_EQ(Process("[{Raw.User-Clip4}]", 64, -1, text).text, "[from...]");
}

TEST_F(ScriptFixture, UnknownTokensAreReportedAsTheSwitchesSay) {
  {
    LogCapture log;
    // Under the fixture's switches only the keyword under the known class Transfer is logged,
    // quoting class, keyword and argument.
    EXPECT_EQ(Process("{Transfer.Nothing-Comma} {Nope.Speed}").text, "{Transfer.Nothing-Comma} {Nope.Speed}");
    EXPECT_TRUE(log.Has("Unknown keyword = 'Transfer':'Nothing':'-Comma'\n")) << log.Text();
    EXPECT_FALSE(log.Has("Unknown class")) << log.Text();
  }
  // The first switch now turns class reports on and the second turns keyword reports off.
  ScriptList_SetMessages(list, 1, 0);
  LogCapture log;
  Process("{Transfer.Nothing-Comma} {Nope.Speed}");
  EXPECT_TRUE(log.Has("Unknown class = 'Nope':'Speed':''\n")) << log.Text();
  EXPECT_FALSE(log.Has("Unknown keyword")) << log.Text();
}

TEST_F(ScriptFixture, ARegistrationIsRefusedWhenItsNameIsAlreadyAnswered) {
  LogCapture log;
  // Names compare case-blindly; the log line shows the duplicate was found by matching quick CRCs
  // and lengths, then text.
  EXPECT_EQ(ScriptList_Add(list, "overall", "PERCENT", SCRIPT_TYPE_PROVIDER, Speed), 0);
  EXPECT_TRUE(log.Has("Matching quick CRC's and lengths (PERCENT) and (Percent)\n")) << log.Text();
  EXPECT_EQ(Process("{Overall.Percent}").text, "42");  // the first registration stays
  // A class with a wildcard answers every keyword, so it takes no further one.
  EXPECT_EQ(ScriptList_Add(list, "User", "Port", SCRIPT_TYPE_PROVIDER, Speed), 0);
  EXPECT_EQ(Process("{User.Port}").text, "Port");
  // 2 is not SCRIPT_TYPE_PROVIDER, so the Add is refused with a log line naming the type.
  EXPECT_EQ(ScriptList_Add(list, "Overall", "Other", 2, Speed), 0);
  EXPECT_TRUE(log.Has("Unknown ScriptList Add type (2)\n"));
  // Names that no token could reach are refused with a line, never a fatal check.
  std::string eighty(80, 'n');
  // An 80-character name is refused as class or keyword, and so is an empty one; the 79-character
  // pair below is the longest accepted.
  EXPECT_EQ(ScriptList_Add(list, eighty.c_str(), "Speed", SCRIPT_TYPE_PROVIDER, Speed), 0);
  EXPECT_EQ(ScriptList_Add(list, "Overall", eighty.c_str(), SCRIPT_TYPE_PROVIDER, Speed), 0);
  EXPECT_EQ(ScriptList_Add(list, "", "Speed", SCRIPT_TYPE_PROVIDER, Speed), 0);
  EXPECT_EQ(ScriptList_Add(list, "Overall", "", SCRIPT_TYPE_PROVIDER, Speed), 0);
  EXPECT_TRUE(log.Has("Class keyword too long")) << log.Text();
  EXPECT_TRUE(log.Has("Script keyword too long")) << log.Text();
  std::string longest(79, 'n');
  EXPECT_EQ(ScriptList_Add(list, longest.c_str(), longest.c_str(), SCRIPT_TYPE_PROVIDER, Speed), 1);
}

TEST_F(ScriptFixture, ClearDropsEveryClassAndKeyword) {
  // After Clear, no class answers, including the wildcard class User.
  ScriptList_Clear(list);
  EXPECT_EQ(Process("{Transfer.Speed} {User.X}").text, "{Transfer.Speed} {User.X}");
  // A name dropped by Clear can be registered again, here with a different provider.
  ASSERT_EQ(ScriptList_Add(list, "Transfer", "Speed", SCRIPT_TYPE_PROVIDER, Percent), 1);
  EXPECT_EQ(Process("{Transfer.Speed}").text, "42");
}

TEST(ScriptList, TheDefaultDelimitersAreAmpersandAndSemicolon) {
  ScriptList* list = nullptr;
  ScriptList_Create(&list);
  ScriptList_Add(list, "Transfer", "Speed", SCRIPT_TYPE_PROVIDER, Speed);
  char out[64];
  int consumed = 0, produced = 0;
  // No SetDelimiters call was made, so & and ; mark tokens and the braces stay plain text.
  ScriptList_Process(list, nullptr, "&Transfer.Speed; {Transfer.Speed}", -1, &consumed, out, sizeof out, &produced);
  EXPECT_STREQ(out, "5.1 {Transfer.Speed}");
  ScriptList_Destroy(&list);
  EXPECT_EQ(list, nullptr);
}

// Pairs of equal length whose case-blind CRC-32 is the same.
TEST(ScriptList, NamesWithTheSameCrcAndLengthAreTellApartByTheirText) {
  const char* collisions[][2] = {{"ECYLWTXZ", "EPDNNDZU"}, {"LWHUXOIJ", "TCFIEJIN"}};
  // Each pair is first checked to collide under Crc_ComputeName, so the test's meaning depends on
  // that function and not on these particular strings.
  for (auto& pair : collisions) ASSERT_EQ(Crc_ComputeName(pair[0], 0), Crc_ComputeName(pair[1], 0)) << pair[0];
  ScriptList* list = nullptr;
  ScriptList_Create(&list);
  ScriptList_SetDelimiters(list, '{', '}');
  EXPECT_EQ(ScriptList_Add(list, "Values", "ECYLWTXZ", SCRIPT_TYPE_PROVIDER, Speed), 1);
  EXPECT_EQ(ScriptList_Add(list, "Values", "EPDNNDZU", SCRIPT_TYPE_PROVIDER, Percent), 1);
  EXPECT_EQ(ScriptList_Add(list, "LWHUXOIJ", "Name", SCRIPT_TYPE_PROVIDER, Speed), 1);
  EXPECT_EQ(ScriptList_Add(list, "TCFIEJIN", "Name", SCRIPT_TYPE_PROVIDER, Percent), 1);
  char out[128];
  int consumed = 0, produced = 0;
  // Lower case in epdnndzu shows that the text comparison after a CRC match is also case-blind.
  ScriptList_Process(list, nullptr, "{Values.ECYLWTXZ} {Values.epdnndzu} {LWHUXOIJ.Name} {TCFIEJIN.Name}", -1,
                     &consumed, out, sizeof out, &produced);
  EXPECT_STREQ(out, "5.1 42 5.1 42");
  // A colliding name that is not registered is not answered by the one that is.
  ScriptList_Clear(list);
  ScriptList_Add(list, "Values", "ECYLWTXZ", SCRIPT_TYPE_PROVIDER, Speed);
  ScriptList_Add(list, "LWHUXOIJ", "Name", SCRIPT_TYPE_PROVIDER, Speed);
  ScriptList_Process(list, nullptr, "{Values.EPDNNDZU} {TCFIEJIN.Name}", -1, &consumed, out, sizeof out, &produced);
  EXPECT_STREQ(out, "{Values.EPDNNDZU} {TCFIEJIN.Name}");
  ScriptList_Destroy(&list);
}

// The keyword a wildcard answers belongs to each call, so threads processing at once never see
// each other's.
int SlowEcho(ScriptList*, const ScriptToken* token, const char*, void*, char* output, int room) {
  // The keyword is read twice around a yield; if a concurrent call changed it in between, "mixed"
  // is written and the test counts a mismatch.
  std::string first = KeywordName(token);
  std::this_thread::yield();
  std::string second = KeywordName(token);
  return ScriptList_FormatValue(first == second ? first.c_str() : "mixed", "", output, room);
}

TEST(ScriptList, TheWildcardsKeywordIsKeptPerCall) {
  ScriptList* list = nullptr;
  ScriptList_Create(&list);
  ScriptList_SetDelimiters(list, '{', '}');
  ScriptList_Add(list, "User", SCRIPT_WILDCARD, SCRIPT_TYPE_PROVIDER, SlowEcho);
  // Atomic because both threads count mismatches into it.
  std::atomic<int> wrong{0};
  auto run = [&](const char* keyword) {
    std::string input = std::string("{User.") + keyword + "}";
    char out[64];
    int consumed = 0, produced = 0;
    // 5000 rounds per thread give the two calls many chances to interleave.
    for (int i = 0; i < 5000; i++) {
      ScriptList_Process(list, nullptr, input.c_str(), -1, &consumed, out, sizeof out, &produced);
      if (std::string(out) != keyword) wrong++;
    }
  };
  std::thread a(run, "Alpha"), b(run, "Beta");
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  ScriptList_Destroy(&list);
}

// The helper expects 1 from FormatValue; with room 0 it returns the untouched one-byte buffer,
// "#", so any write there would show.
std::string Format(const std::string& value, const std::string& argument, int room = 128) {
  std::vector<char> out(size_t(room > 0 ? room : 1), '#');
  EXPECT_EQ(ScriptList_FormatValue(value.c_str(), argument.c_str(), out.data(), room), 1);
  return room > 0 ? std::string(out.data()) : std::string(out.begin(), out.end());
}

// SizeConvert takes the source unit, then the target unit, then the precision, with a lowercase b
// meaning bits. For example 8192 bits gives 8192 / 8 / 1024 = 1.0 K, 3 M gives 3 * 1024 * 8 =
// 24576 bits, and an unknown source letter is read as bytes, so 2048 xK3 gives 2.000. Left gives
// 100 minus the value, and at the 64-bit minimum the result stays at the 64-bit maximum instead of
// wrapping.
TEST(ScriptListFormat, EachArgumentGivesItsText) {
  struct Case {
    const char* value;
    const char* argument;
    const char* output;
  } cases[] = {
      {"as is", "", "as is"},
      {"as is", "Precision2", "as is"},  // without '-' the argument changes nothing
      {"Blue", "-CheckedBLUE", "CHECKED"},
      {"Blue", "-checkedRed", ""},
      {"Red", "-SelectedRed", "SELECTED"},
      {"Red", "-Selected", ""},
      {"say \"hi\" C:\\x", "-ESC", "say \\\"hi\\\" C:\\\\x"},
      {"a b&c/d", "-CGI", "a+b%26c%2Fd"},
      {"<b> www.example.org", "-HTML", "&lt;b&gt; <A href=\"http://www.example.org\">www.example.org</A>"},
      {"1", "-YESNO", "Yes"},
      {"0", "-yesno", "No"},
      {"1", "-YESNOx", "1"},  // YESNO must be the whole argument: unknown, copied
      {"10", "-ONOFF", "On"},
      {"", "-ONOFF", "Off"},
      {"", "-IsEmpty", "Yes"},
      {" ", "-IsEmpty", "No"},
      {"abcde", "-Clip5", "abcde..."},
      {"abcd", "-Clip5", "abcd"},
      {"abc", "-Clip", "..."},
      {"abc", "-Clip-3", "..."},  // a negative length counts as 0
      {"abc", "-Clip99999999999999999999", "abc"},
      {"30", "-Left", "70"},
      {"130.5", "-Left", "-30"},
      {"-9223372036854775808", "-Left", "9223372036854775807"},
      {"8192", "-SizeConvertbK1", "1.0"},
      {"1536", "-SizeConvertKM2", "1.50"},
      {"3", "-SizeConvertMk", "24576"},
      {"1", "-SizeConvertTb", "8796093022208"},
      {"2048", "-SizeConvert", "2048"},
      {"2048", "-SizeConvertK", "2097152"},
      {"2048", "-SizeConvertxK3", "2.000"},
      {"3.14159", "-Precision1", "3.1"},
      {"3.14159", "-Precision9", "3.141590000"},
      {"3.5", "-Precision", "4"},
      {"3.5", "-PrecisionX", "4"},
      {"1234", "-Approx", "1,200"},
      {"149", "-Approx", "100"},
      {"150", "-Approx", "200"},
      {"2499999", "-Approx", "2,500,000"},
      {"99", "-Approx", "100"},
      {"24", "-Approx", "0"},
      {"-80", "-Approx", "-50"},
      {"+5123", "-Approx", "+5,000"},
      {"9223372036854775807", "-Approx", "9,223,372,036,855,000,000"},
      {"1234567.89", "-Comma", "1,234,568"},
      {"+1234", "-Comma", "+1,234"},
      {"12", "-Bogus", "12"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.value, c.argument), c.output) << c.value << " " << c.argument;
}

TEST(ScriptListFormat, TheRoomBoundsEveryFormat) {
  // Covers each argument kind once, plus the empty argument and an unknown one.
  const char* arguments[] = {"", "-CheckedX", "-ESC", "-CGI", "-HTML", "-YESNO", "-Clip2", "-Left",
                             "-SizeConvertbT9", "-Precision9", "-Approx", "-Comma", "-Bogus"};
  // The value mixes a sign, a quote, a backslash, a space, a link-like word and 200 digits, so
  // every format has something to escape, clip or group.
  std::string value = "+1\"2\\3 www.x.org " + std::string(200, '9');
  for (const char* argument : arguments) {
    std::string whole = Format(value, argument, 4096);
    // Every cut output must be a prefix of the whole output and hold at most room - 1 characters,
    // keeping a byte for the terminator.
    for (int room = 0; room <= 8; room++) {
      std::string cut = Format(value, argument, room);
      if (room == 0) {
        EXPECT_EQ(cut, "#") << argument;  // nothing written
        continue;
      }
      EXPECT_LE(int(cut.size()), room - 1) << argument << " in " << room;
      EXPECT_EQ(whole.compare(0, cut.size(), cut), 0) << argument << " in " << room << ": " << cut;
    }
  }
  // An escaped pair is never cut in two.
  EXPECT_EQ(Format("ab\"c", "-ESC", 4), "ab");
  // Clip6 gives abcdef..., which room 5 cuts to its first four characters.
  EXPECT_EQ(Format("abcdefgh", "-Clip6", 5), "abcd");
  // Clip2 gives ab..., which room 5 cuts to ab.. with the terminator.
  EXPECT_EQ(Format("abcdefgh", "-Clip2", 5), "ab..");
}

}  // namespace
