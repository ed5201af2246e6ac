/*
 * Tests the file wrapper and its path helpers against a real temporary folder. The fixture makes a
 * fresh folder and one File object per test, a second object on demand for sharing cases, and
 * afterwards destroys both and removes the folder. Open takes a numeric mode, and the cases show
 * how each mode used behaves and which pairs of openers may share a file; transfers report the
 * byte count through an out parameter that is set to 0 on failure. Path helpers are checked for
 * normalising, name parts, absolute folders, length limits and free space.
 */
#include "corelib/file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "corelib/os_file.h"
#include "corelib/stamp.h"

namespace fs = std::filesystem;

namespace {

// Steady-clock seconds since start, so wall-clock changes cannot skew the timing limits.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buffer[FILE_NAME_SIZE];
    ASSERT_EQ(Os_DirectoryCreateTemp(buffer, sizeof buffer), 1);
    root_ = buffer;
    ASSERT_EQ(File_Create(&file_), 1);
  }
  void TearDown() override {
    // Only objects still held are destroyed, since a test may destroy file_ itself and Destroy
    // clears the pointer.
    if (file_) File_Destroy(&file_);
    if (other_) File_Destroy(&other_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string ReadText(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void MakeOther() { ASSERT_EQ(File_Create(&other_), 1); }

  std::string root_;
  File* file_ = nullptr;
  File* other_ = nullptr;
};

TEST_F(FileTest, DefaultsAndDestroyClearsPointer) {
  EXPECT_EQ(File_IsOpen(file_), 0);
  EXPECT_EQ(File_GetSize(file_), 0u);
  File* made = nullptr;
  ASSERT_EQ(File_Create(&made), 1);
  ASSERT_EQ(File_Destroy(&made), 1);
  EXPECT_EQ(made, nullptr);
}

TEST_F(FileTest, WriteOpenInMissingTreeFollowsCreateDirs) {
  struct Case {
    int createDirs;
    int opened;
  };
  // With create-dirs 1 the missing folders are made and the file opens; with 0 the open fails and
  // nothing is created. The tree name differs per case so the second cannot reuse the first case's
  // folders.
  for (Case c : {Case{1, 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.createDirs);
    std::string name = "tree" + std::to_string(c.createDirs) + "/a/b/out.bin";
    File_SetCreateDirs(file_, c.createDirs);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(File_Open(file_, Path(name).c_str(), 0x12), c.opened);
    // A missing folder is not retried like a held file, so the call returns within a second.
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_EQ(File_IsOpen(file_), c.opened);
    EXPECT_EQ(fs::exists(Path(name)), c.opened == 1);
    File_Close(file_);
  }
}

TEST_F(FileTest, MissingFileForReadFailsWithoutWaiting) {
  auto start = std::chrono::steady_clock::now();
  // The read open must neither wait nor create the file.
  EXPECT_EQ(File_Open(file_, Path("missing").c_str(), 0x41), 0);
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(FileTest, SharingBetweenOpeners) {
  struct Case {
    int first, second, opened;
  };
  const Case cases[] = {
      {0x41, 0x41, 1}, {0xC1, 0x11, 1}, {0x41, 0x02, 0},
      {0x02, 0x41, 0}, {0x03, 0xC1, 0}, {0x22, 0x32, 0},
  };
  WriteText("shared", "0123456789");
  MakeOther();
  // One attempt keeps each refused row from waiting through retry pauses.
  File_SetAttempts(other_, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    ASSERT_EQ(File_Open(file_, Path("shared").c_str(), c.first), 1);
    EXPECT_EQ(File_Open(other_, Path("shared").c_str(), c.second), c.opened);
    File_Close(other_);
    File_Close(file_);
  }
}

TEST_F(FileTest, ExclusivelyHeldFileFailsAfterAttempts) {
  WriteText("held", "x");
  MakeOther();
  ASSERT_EQ(File_Open(file_, Path("held").c_str(), 0x02), 1);
  File_SetAttempts(other_, 3);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(File_Open(other_, Path("held").c_str(), 0x41), 0);
  EXPECT_GE(SecondsSince(start), 0.15);  // two pauses between three attempts
  EXPECT_EQ(File_IsOpen(other_), 0);
  // Destroying the holder closes it and frees the file.
  ASSERT_EQ(File_Destroy(&file_), 1);
  // Once the holder is gone, the same object opens, so the earlier failure left it usable.
  EXPECT_EQ(File_Open(other_, Path("held").c_str(), 0x41), 1);
}

TEST_F(FileTest, WriteOnlyEmptiesAndAppendKeeps) {
  struct Case {
    int mode;
    const char* expected;
  };
  // Mode 0x02 empties the file so only "XY" remains; 0x22 keeps the ten bytes and writes after
  // them.
  for (Case c : {Case{0x02, "XY"}, Case{0x22, "0123456789XY"}}) {
    SCOPED_TRACE(c.mode);
    WriteText("ten", "0123456789");
    ASSERT_EQ(File_Open(file_, Path("ten").c_str(), c.mode), 1);
    EXPECT_EQ(File_GetSize(file_), 10u);  // information from before the open
    int64_t done = -1;
    EXPECT_EQ(File_Write(file_, "XY", 2, &done), 1);
    EXPECT_EQ(done, 2);
    ASSERT_EQ(File_Close(file_), 1);
    EXPECT_EQ(ReadText("ten"), c.expected);
  }
}

TEST_F(FileTest, SecondOpenFailsAndKeepsFirst) {
  ASSERT_EQ(File_Open(file_, Path("first").c_str(), 0x02), 1);
  // While a file is open, a new Open and SetName both fail and the first file stays in use, as the
  // write to "first" shows.
  EXPECT_EQ(File_Open(file_, Path("second").c_str(), 0x02), 0);
  EXPECT_EQ(File_SetName(file_, Path("second").c_str()), 0);
  int64_t done = 0;
  EXPECT_EQ(File_Write(file_, "abc", 3, &done), 1);
  EXPECT_EQ(File_Close(file_), 1);
  EXPECT_EQ(File_Close(file_), 1);  // nothing open
  EXPECT_EQ(ReadText("first"), "abc");
  EXPECT_FALSE(fs::exists(Path("second")));
}

TEST_F(FileTest, ReadAtEndFailsWithZeroBytes) {
  WriteText("three", "abc");
  ASSERT_EQ(File_Open(file_, Path("three").c_str(), 0x41), 1);
  char buffer[10] = {};
  int64_t done = -1;
  // Ten bytes asked of a three-byte file give 1 with a short count; only the next read, with
  // nothing left, returns 0.
  EXPECT_EQ(File_Read(file_, buffer, sizeof buffer, &done), 1);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  done = -1;
  EXPECT_EQ(File_Read(file_, buffer, sizeof buffer, &done), 0);
  EXPECT_EQ(done, 0);
}

TEST_F(FileTest, TransfersWithoutOpenFileFail) {
  char buffer[4] = {};
  int64_t done = -1;
  EXPECT_EQ(File_Read(file_, buffer, 4, &done), 0);
  EXPECT_EQ(done, 0);
  done = -1;
  EXPECT_EQ(File_Write(file_, buffer, 4, &done), 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(File_Print(file_, "x"), 0);
  int64_t position = -1;
  EXPECT_EQ(File_Tell(file_, &position), 0);
  // Tell also sets the position to 0 when nothing is open.
  EXPECT_EQ(position, 0);
  EXPECT_EQ(File_Seek(file_, 0, FILE_SEEK_START), 0);
  EXPECT_EQ(File_Flush(file_), 0);
}

TEST_F(FileTest, WriteToReadOnlyOpenFails) {
  WriteText("readonly", "abc");
  ASSERT_EQ(File_Open(file_, Path("readonly").c_str(), 0x41), 1);
  int64_t done = -1;
  EXPECT_EQ(File_Write(file_, "xyz", 3, &done), 0);
  EXPECT_EQ(done, 0);
  done = -1;
  EXPECT_EQ(File_WriteAt(file_, 0, "xyz", 3, &done), 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(File_Print(file_, "%d", 42), 0);
  File_Close(file_);
  EXPECT_EQ(ReadText("readonly"), "abc");
}

TEST_F(FileTest, PrintCutsAt4095Characters) {
  std::string text(5000, 'p');
  ASSERT_EQ(File_Open(file_, Path("print").c_str(), 0x12), 1);
  EXPECT_EQ(File_Print(file_, "%s", text.c_str()), 1);
  EXPECT_EQ(File_Print(file_, "[%d]", 7), 1);
  File_Close(file_);
  // Each Print writes at most 4095 characters of its result; the next one starts fresh, so "[7]"
  // follows straight after the cut.
  EXPECT_EQ(ReadText("print"), text.substr(0, 4095) + "[7]");
}

TEST_F(FileTest, PositionedIoLeavesPositionAlone) {
  ASSERT_EQ(File_Open(file_, Path("at").c_str(), 0x03), 1);
  int64_t done = 0;
  ASSERT_EQ(File_Write(file_, "head", 4, &done), 1);
  // Writing at 100 while the end is at 4 leaves a gap read back as zero bytes, seen as the two
  // zeros before "hello".
  ASSERT_EQ(File_WriteAt(file_, 100, "hello", 5, &done), 1);
  EXPECT_EQ(done, 5);
  int64_t position = -1;
  EXPECT_EQ(File_Tell(file_, &position), 1);
  EXPECT_EQ(position, 4);
  char buffer[16] = {};
  EXPECT_EQ(File_ReadAt(file_, 98, buffer, sizeof buffer, &done), 1);
  EXPECT_EQ(done, 7);  // stops at the end
  EXPECT_EQ(std::string(buffer, 7), std::string("\0\0hello", 7));
  // Offset 105 is the end, so a positioned read there gives 0 and no bytes.
  EXPECT_EQ(File_ReadAt(file_, 105, buffer, 4, &done), 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(File_Tell(file_, &position), 1);
  EXPECT_EQ(position, 4);
  EXPECT_EQ(File_Flush(file_), 1);
  File_Close(file_);
  // The highest write ended at 100 + 5, which sets the length.
  EXPECT_EQ(fs::file_size(Path("at")), 105u);
}

TEST_F(FileTest, SeekTruncateAndSetLength) {
  WriteText("cut", "0123456789");
  ASSERT_EQ(File_Open(file_, Path("cut").c_str(), 0x03), 1);
  // SeekEnd with -4 on ten bytes lands at 6; Truncate then cuts the file there, leaving "012345".
  ASSERT_EQ(File_SeekEnd(file_, -4), 1);
  int64_t position = 0;
  EXPECT_EQ(File_Tell(file_, &position), 1);
  EXPECT_EQ(position, 6);
  EXPECT_EQ(File_Truncate(file_), 1);
  // From 6, moving back 10 would go before the start, so Seek refuses.
  EXPECT_EQ(File_Seek(file_, -10, FILE_SEEK_CURRENT), 0);
  ASSERT_EQ(File_SeekStart(file_), 1);
  char buffer[8] = {};
  int64_t done = 0;
  EXPECT_EQ(File_Read(file_, buffer, sizeof buffer, &done), 1);
  EXPECT_EQ(std::string(buffer, done), "012345");
  EXPECT_EQ(File_SetLength(file_, 1 << 20), 1);
  File_Close(file_);
  EXPECT_EQ(fs::file_size(Path("cut")), 1u << 20);
}

TEST_F(FileTest, PathLengthLimit) {
  // Builds a path of exactly the given length from short directory levels.
  auto pathOfLength = [&](size_t length) {
    std::string path = root_;
    while (path.size() + 42 < length) path += "/" + std::string(40, 'd');
    path += "/";
    // Levels of "/" plus 40 characters are added while more than 42 characters remain, so the
    // final name takes between 1 and 41 characters and the total equals length exactly.
    path += std::string(length - path.size(), 'f');
    return path;
  };
  std::string fits = pathOfLength(FILE_NAME_SIZE - 1);
  std::string tooLong = pathOfLength(FILE_NAME_SIZE);
  // FILE_NAME_SIZE - 1 is the longest accepted path; Open, SetName and CreatePath all refuse one
  // more character.
  EXPECT_EQ(File_Open(file_, tooLong.c_str(), 0x02), 0);
  EXPECT_EQ(File_SetName(file_, tooLong.c_str()), 0);
  EXPECT_EQ(File_CreatePath(tooLong.c_str(), 0), 0);
  std::error_code unreachable;
  EXPECT_FALSE(fs::exists(tooLong, unreachable));
  EXPECT_EQ(File_Open(file_, fits.c_str(), 0x02), 1);
  File_Close(file_);
  EXPECT_TRUE(fs::exists(fits));
}

TEST_F(FileTest, AbsoluteFolderTakesAnySpelling) {
  std::string current = fs::current_path().string();
  std::string parent = fs::current_path().parent_path().string();
  struct Case {
    std::string given, expected;
  };
  // Results always end in one "/", with "." and repeated separators folded and ".." at the root
  // staying there; relative input is resolved against the current folder, and backslashes and
  // spaces stay ordinary characters.
  const Case cases[] = {
      {"/a/b", "/a/b/"},          {"/a/b/", "/a/b/"},      {"/a//b///", "/a/b/"},
      {"/a/./b/.", "/a/b/"},      {"/a/x/../b", "/a/b/"},  {"/..", "/"},
      {"/a/../../b", "/b/"},      {"/", "/"},              {".", current + "/"},
      {"./", current + "/"},      {"..", parent == "/" ? "/" : parent + "/"},
      {"d", current + "/d/"},     {"d/../e/", current + "/e/"},
      {"/a b/c\\d", "/a b/c\\d/"},
  };
  char out[FILE_NAME_SIZE];
  for (const Case& c : cases) {
    ASSERT_EQ(File_AbsoluteFolder(c.given.c_str(), out, sizeof out), 1) << c.given;
    EXPECT_EQ(std::string(out), c.expected) << c.given;
  }
  EXPECT_EQ(File_AbsoluteFolder("", out, sizeof out), 0);
  // "/abcdef/" needs nine bytes with its terminator, more than the eight given.
  EXPECT_EQ(File_AbsoluteFolder("/abcdef", out, 8), 0);
}

TEST_F(FileTest, ProbeTellsMissingFromUnreachable) {
  WriteText("five", "12345");
  struct Case {
    std::string path;
    int result, exists;
  };
  // Result 1 means the question was answered: a missing path, even under a missing folder, gives 1
  // with exists 0, while a path through a regular file or an over-long name or path gives 0.
  const Case cases[] = {{Path("five"), 1, 1},
                        {Path("absent"), 1, 0},
                        {Path("absent/deeper"), 1, 0},
                        {Path("five/under"), 0, 0},
                        {Path(std::string(300, 'n')), 0, 0},
                        {std::string(FILE_NAME_SIZE, 'n'), 0, 0}};
  for (const Case& c : cases) {
    int exists = -1;
    EXPECT_EQ(File_Probe(file_, c.path.c_str(), &exists), c.result) << c.path;
    EXPECT_EQ(exists, c.exists) << c.path;
  }
  int exists = 0;
  ASSERT_EQ(File_Probe(file_, Path("five").c_str(), &exists), 1);
  // A successful probe also loads size and folder information for the getters below.
  EXPECT_EQ(File_GetSize(file_), 5u);
  EXPECT_EQ(File_IsFolder(file_), 0);
  ASSERT_EQ(File_Probe(file_, root_.c_str(), &exists), 1);
  EXPECT_EQ(File_IsFolder(file_), 1);
}

TEST_F(FileTest, RenameNeverReplaces) {
  WriteText("a", "AAA");
  WriteText("b", "BB");
  ASSERT_EQ(File_CreatePath(Path("dir").c_str(), 0), 1);
  // Rename refuses an existing target, file or folder, and leaves both sides untouched; a new name
  // inside a folder succeeds.
  EXPECT_EQ(File_Rename(file_, Path("a").c_str(), Path("b").c_str()), 0);
  EXPECT_EQ(File_Rename(file_, Path("a").c_str(), Path("dir").c_str()), 0);
  EXPECT_EQ(ReadText("a"), "AAA");
  EXPECT_EQ(ReadText("b"), "BB");
  EXPECT_EQ(File_Rename(file_, Path("a").c_str(), Path("dir/c").c_str()), 1);
  EXPECT_FALSE(fs::exists(Path("a")));
  EXPECT_EQ(ReadText("dir/c"), "AAA");
}

TEST_F(FileTest, ExistsSizeAndErase) {
  WriteText("five", "12345");
  ASSERT_EQ(File_CreatePath(Path("sub").c_str(), 0), 1);
  EXPECT_EQ(File_Exists(file_, Path("five").c_str()), 1);
  EXPECT_EQ(File_GetSize(file_), 5u);
  // Expected stamp: minutes since the Unix epoch plus 1440, compared with two minutes of slack.
  int32_t now = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::minutes>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() +
      1440);
  EXPECT_NEAR(File_GetModifiedStamp(file_), now, 2);
  EXPECT_EQ(File_Exists(file_, Path("sub/").c_str()), 1);
  EXPECT_EQ(File_SetName(file_, Path("five").c_str()), 1);
  EXPECT_EQ(File_Erase(file_, Path("five").c_str()), 1);
  EXPECT_EQ(File_Erase(file_, Path("sub").c_str()), 1);
  EXPECT_EQ(File_Erase(file_, Path("sub").c_str()), 0);
  EXPECT_EQ(File_Exists(file_, Path("five").c_str()), 0);
  // The failed Exists also clears the size kept from the earlier call.
  EXPECT_EQ(File_GetSize(file_), 0u);
  EXPECT_FALSE(fs::exists(Path("sub")));
}

TEST_F(FileTest, CreatePath) {
  WriteText("plain", "x");
  struct Case {
    const char* name;
    int created;
  };
  const Case cases[] = {
      {"x/y/z", 1}, {"x/y/z/", 1}, {"x\\w", 1}, {"plain", 0}, {"plain/sub", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both separators are accepted and existing folders count as success; a name held by a regular
    // file, or anything below it, fails.
    EXPECT_EQ(File_CreatePath(Path(c.name).c_str(), 1), c.created);
  }
  EXPECT_TRUE(fs::is_directory(Path("x/y/z")));
  EXPECT_TRUE(fs::is_directory(Path("x/w")));
  EXPECT_EQ(File_CreatePath("", 0), 1);
}

TEST(FileNormalizePath, Cases) {
  struct Case {
    const char* input;
    int size;
    int trailing;
    int result;
    const char* expected;
  };
  // With trailing 0, "a\b\" loses its end separator while "a/b//" keeps one; with trailing 1 one
  // slash is ensured except on an empty path. The size includes the terminator: "ab/c/" needs
  // exactly 6, "ab/cd/" would need 7, so that call returns 0 and leaves the buffer as given.
  const Case cases[] = {
      {"a\\b\\c", 32, 0, 1, "a/b/c"},   {"a\\b\\", 32, 0, 1, "a/b"},
      {"a/b//", 32, 0, 1, "a/b/"},      {"a\\b", 32, 1, 1, "a/b/"},
      {"a/b/", 32, 1, 1, "a/b/"},       {"", 32, 1, 1, ""},
      {"", 32, 0, 1, ""},               {"ab\\c", 6, 1, 1, "ab/c/"},
      {"ab\\cd", 6, 1, 0, "ab\\cd"},    {"/", 32, 0, 1, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    char buffer[32] = {};
    std::strcpy(buffer, c.input);
    EXPECT_EQ(File_NormalizePath(buffer, c.size, c.trailing), c.result);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(FileNamePart, Cases) {
  struct Case {
    const char* path;
    int size;
    int strip;
    int result;
    const char* expected;
  };
  // Strip 1 removes only the last extension, "C:" ends a prefix like a separator, a path ending in
  // a separator gives an empty name, and at size 5 the name is cut to four characters with 0
  // returned.
  const Case cases[] = {
      {"dir\\name.tar.gz", 32, 1, 1, "name.tar"}, {"dir\\name.tar.gz", 32, 0, 1, "name.tar.gz"},
      {"a/b/c.txt", 32, 0, 1, "c.txt"},           {"C:file.bin", 32, 1, 1, "file"},
      {"plain", 32, 1, 1, "plain"},               {"dir/", 32, 0, 1, ""},
      {"a/longname", 5, 0, 0, "long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char out[32] = {};
    EXPECT_EQ(File_NamePart(c.path, out, c.size, c.strip), c.result);
    EXPECT_STREQ(out, c.expected);
  }
}


TEST_F(FileTest, FreeSpaceOfAPathNotYetMadeIsThatOfItsNearestFolder) {
  uint64_t here = 0, deeper = 0;
  ASSERT_EQ(Os_GetFreeSpace(root_.c_str(), &here), 1);
  ASSERT_EQ(Os_GetFreeSpace(Path("not/yet//made/").c_str(), &deeper), 1);
  uint64_t measured = fs::space(root_).available;
  // Other writers on the same disk may change free space between readings, so values are compared
  // within 256 MiB.
  constexpr uint64_t kOtherWriters = 256ull << 20;
  EXPECT_GT(here, 0u);
  EXPECT_LT(here > measured ? here - measured : measured - here, kOtherWriters);
  EXPECT_LT(here > deeper ? here - deeper : deeper - here, kOtherWriters);
  uint64_t untouched = 7;
  WriteText("plain", "x");
  // A path below a regular file has no folder to measure, and an empty path fails too; neither
  // failure touches the output.
  EXPECT_EQ(Os_GetFreeSpace(Path("plain/below").c_str(), &untouched), 0);
  EXPECT_EQ(Os_GetFreeSpace("", &untouched), 0);
  EXPECT_EQ(untouched, 7u);
}

}  // namespace

TEST_F(FileTest, ModifiedTimeKeepsTheFileSystemsFullPrecision) {
  WriteText("stamp", "x");
  // A nanosecond part is added so that a value rounded to whole seconds would show in the last
  // check.
  fs::file_time_type set = fs::file_time_type::clock::now() - std::chrono::hours(3) + std::chrono::nanoseconds(123456789);
  fs::last_write_time(Path("stamp"), set);
  ASSERT_EQ(File_Exists(file_, Path("stamp").c_str()), 1);
  // The expected value is read back from the file system and converted to nanoseconds since the
  // epoch on the system clock, so any rounding the file system applies is on both sides.
  auto expected = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::file_clock::to_sys(fs::last_write_time(Path("stamp"))).time_since_epoch())
                      .count();
  EXPECT_EQ(File_GetModifiedTime(file_), int64_t(expected));
  EXPECT_EQ(File_GetModifiedTime(file_) % 1000000000 != 0, true);
}
