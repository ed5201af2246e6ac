/*
 * Tests the debug log module, whose settings are process-wide: each test configures a path and
 * flags, prints, then calls Debug_Configure(nullptr, 0) so the next test starts with output off.
 * Option parsing turns command-line words into flags, printing goes to a file or stderr according
 * to them, and the fatal helpers end the process with exit code 1, so they run inside death tests.
 * The last-error text and the .err file keep failures even when normal output is off.
 */
#include "corelib/debug.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testutil.h"

static const char THIS_MODULE[] = "tests/debug";
// Gives Test_ClassA a handle named "tests/a"; a failed CHECK_OBJECT prints that name, as the last
// death test expects.
DEBUG_CLASS(Test_ClassA, "tests/a");

namespace {

// Minimal object for CHECK_OBJECT; the death test gives it a matching and a non-matching class
// handle.
struct Record {
  const char* classHandle;
};

// Sends the log to a file of a fresh folder and turns output off again afterwards.
struct LogToFile {
  TempDir dir;
  std::string path = dir / "debug.log";
  explicit LogToFile(uint32_t flags) { Debug_Configure(path.c_str(), flags); }
  ~LogToFile() { Debug_Configure(nullptr, 0); }
  std::string Text() const { return ReadWholeFile(path); }
};

// Only whole words after a dash or slash count, in any case: "xdebug", "-debugger" and a bare
// "debug" set nothing.
TEST(DebugOptions, WordsAfterDashOrSlashOnly) {
  struct Case {
    const char* line;
    uint32_t flags;
  } cases[] = {
      {"", 0},
      {"-DEBUG", DEBUG_FILE | DEBUG_VERBOSE},
      {"x /debug", DEBUG_FILE | DEBUG_VERBOSE},
      {"xdebug -debugger debug", 0},
      {"-unique", DEBUG_FILE | DEBUG_VERBOSE | DEBUG_APPEND | DEBUG_UNIQUE},
      {"-window /Timestamp -append", DEBUG_CONSOLE | DEBUG_TIMESTAMP | DEBUG_APPEND},
  };
  for (const Case& c : cases) EXPECT_EQ(Debug_ParseOptions(c.line), c.flags) << c.line;
}

TEST(DebugLog, NothingWithoutOutputFlags) {
  TempDir dir;
  std::string path = dir / "debug.log";
  Debug_Configure(path.c_str(), DEBUG_ERRORLOG);
  Debug_Print("hidden %d\n", 1);
  EXPECT_FALSE(std::filesystem::exists(path));
  Debug_Configure(nullptr, 0);
}

TEST(DebugLog, LinesReachTheFileAsTheyArePrinted) {
  LogToFile log(DEBUG_FILE);
  Debug_Print("value %d and %s\n", 42, "text");
  // Indent level 2 puts eight spaces before the text.
  Debug_PrintIndent(2, "indented\n");
  EXPECT_EQ(log.Text(), "value 42 and text\n        indented\n");
}

TEST(DebugLog, TimestampPrefixesEveryFileLine) {
  LogToFile log(DEBUG_FILE | DEBUG_TIMESTAMP);
  Debug_Print("stamped\n");
  std::string text = log.Text();
  // The prefix "MM/DD/YYYY hh:mm:ss " is 20 characters, so the message begins at offset 20.
  ASSERT_EQ(text.size(), std::string("MM/DD/YYYY hh:mm:ss stamped\n").size());
  EXPECT_EQ(text[2], '/');
  EXPECT_EQ(text.substr(20), "stamped\n");
}

TEST(DebugLog, UniqueNameCarriesTheDateAndAppends) {
  TempDir dir;
  std::string path = dir / "debug.log";
  WriteWholeFile(path, "");
  Debug_Configure(path.c_str(), DEBUG_FILE | DEBUG_UNIQUE | DEBUG_APPEND);
  Debug_Print("first\n");
  // Configuring again with the same flags reopens the same dated file and appends, so both lines
  // land in one file; the empty debug.log is skipped in the count.
  Debug_Configure(path.c_str(), DEBUG_FILE | DEBUG_UNIQUE | DEBUG_APPEND);
  Debug_Print("second\n");
  char name[320];
  Debug_GetLogPath(name, sizeof name);
  Debug_Configure(nullptr, 0);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    std::string file = entry.path().filename().string();
    if (file == "debug.log") continue;
    files++;
    EXPECT_EQ(file.size(), std::string("debug-MMDDYY.log").size()) << file;
    EXPECT_EQ(ReadWholeFile(entry.path().string()), "first\nsecond\n");
  }
  EXPECT_EQ(files, 1);
}

TEST(DebugLog, OverlongLineIsCutWithAMarker) {
  LogToFile log(DEBUG_FILE);
  std::string big(10000, 'x');
  Debug_Print("%s\n", big.c_str());
  Debug_Print("after\n");
  std::string text = log.Text();
  // Ten thousand characters exceed the print buffer: the written text stays under
  // DEBUG_BUFFER_SIZE, ends in the cut marker, and the next print starts on its own line.
  EXPECT_LT(text.size(), size_t(DEBUG_BUFFER_SIZE));
  EXPECT_NE(text.find("[line cut]\nafter\n"), std::string::npos);
}

TEST(DebugLog, UnwritableLogIsReportedOnceAndOutputStops) {
  TempDir dir;
  std::string path = dir / "missing-folder/debug.log";
  Debug_Configure(path.c_str(), DEBUG_FILE);
  testing::internal::CaptureStderr();
  Debug_Print("one\n");
  Debug_Print("two\n");
  std::string reports = testing::internal::GetCapturedStderr();
  Debug_Configure(nullptr, 0);
  // find equals rfind only when the report occurs once, while the failed print's text is still
  // echoed in brackets.
  EXPECT_EQ(reports.find("Unable to create log file"), reports.rfind("Unable to create log file"));
  EXPECT_NE(reports.find("[one\n]"), std::string::npos);
}

TEST(DebugLog, BannerIsSeventyNineCharactersWide) {
  LogToFile log(DEBUG_FILE);
  Debug_PrintBanner(std::string(100, 't').c_str());
  Debug_PrintBanner("Memory Init");
  std::string text = log.Text();
  std::string first = text.substr(0, text.find('\n') + 1);
  EXPECT_EQ(first.size(), 80u);
  EXPECT_EQ(first.substr(0, 5), "====[");
  std::string second = text.substr(80);
  // An over-long title still yields 79 characters plus newline; a short one is framed as
  // "====[title]" and padded with '=' to 79.
  EXPECT_EQ(second, "====[Memory Init]" + std::string(79 - 17, '=') + "\n");
}

TEST(DebugLog, HexDumpShowsCharactersThenDigits) {
  LogToFile log(DEBUG_FILE);
  const unsigned char bytes[] = {'A', 0x01, 'z', 0xFF};
  Debug_PrintHex(1, bytes, sizeof bytes);
  // Each byte takes two columns on both lines: a printable byte shows as itself and a space, any
  // other as two spaces, above its two hex digits.
  EXPECT_EQ(log.Text(), "A   z   \n41017AFF\n");
}

TEST(DebugLog, LastErrorKeepsTheFormattedFailure) {
  Debug_ClearLastError();
  Debug_PrintError("Unable to open [%s] (%d)\n", "x.torrent", 2);
  char text[100];
  Debug_GetLastError(text, sizeof text);
  EXPECT_STREQ(text, "Unable to open [x.torrent] (2)");
}

TEST(DebugFatalDeathTest, AbortEndsTheProcessWithLocation) {
  EXPECT_EXIT(
      {
        Debug_SetLocation("tests/here", 77);
        Debug_Abort("broken %d\n", 5);
      },
      testing::ExitedWithCode(1), "ABORT: broken 5\n       \\(tests/here/77\\)");
}

TEST(DebugFatalDeathTest, FatalLinesGoToTheErrorLog) {
  TempDir dir;
  std::string path = dir / "debug.log";
  EXPECT_EXIT(
      {
        Debug_Configure(path.c_str(), DEBUG_ERRORLOG);
        CHECK_ASSERT(1 == 2, "numbers differ\n");
      },
      testing::ExitedWithCode(1), "ASSERT:numbers differ");
  // Fatal text goes to debug.err beside the configured name, while debug.log is never created
  // since no output flag was set.
  std::string text = ReadWholeFile(dir / "debug.err");
  EXPECT_NE(text.find("ASSERT:numbers differ\n       (tests/debug/"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DebugFatalDeathTest, ChecksCatchNullAndWrongClass) {
  Record good{Test_ClassA};
  CHECK_OBJECT(&good, Test_ClassA);
  Record* none = nullptr;
  EXPECT_EXIT(CHECK_POINTER(none), testing::ExitedWithCode(1), "Pointer is NULL");
  static const char other[] = "tests/other";
  Record wrong{other};
  // The pattern expects the wrong object reported as Unknown, then eight hex digits and the
  // expected class name.
  EXPECT_EXIT(CHECK_OBJECT(&wrong, Test_ClassA), testing::ExitedWithCode(1), ":Unknown != [0-9A-F]{8}:tests/a");
}

}  // namespace
