#include "BASE/storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corelib/debug.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;

struct StorageFixture : testing::Test {
  TempDir dir;
  Storage* storage = nullptr;
  void SetUp() override { Storage_Create(&storage); }
  void TearDown() override { Storage_Destroy(&storage); }

  int Write(const std::string& name, int64_t offset, const std::string& bytes) {
    return Storage_Write(storage, name.c_str(), offset, bytes.data(), int64_t(bytes.size()));
  }
  std::string Read(const std::string& name, int64_t offset, int64_t length) {
    std::string bytes(size_t(length), '\0');
    if (!Storage_Read(storage, name.c_str(), offset, bytes.data(), length)) return "<failed>";
    return bytes;
  }
  std::string Mapped(const std::string& name) {
    char mapped[STORAGE_NAME_SIZE];
    if (!Storage_MapName(storage, name.c_str(), mapped, sizeof mapped)) return "<refused>";
    return mapped;
  }
  std::string LastError() {
    char text[400];
    Debug_GetLastError(text, sizeof text);
    return text;
  }
};

TEST_F(StorageFixture, PartialExtensionGetsOneLeadingDot) {
  char text[STORAGE_EXTENSION_SIZE];
  for (const char* given : {"partial", ".partial"}) {
    ASSERT_EQ(Storage_SetPartialExtension(storage, given), 1);
    Storage_GetPartialExtension(storage, text, sizeof text);
    EXPECT_STREQ(text, ".partial") << given;
  }
  const std::string tooLong(81, 'e');
  for (const char* bad : {"a/b", "..", ".x\\y", "\x01", tooLong.c_str()}) {
    EXPECT_EQ(Storage_SetPartialExtension(storage, bad), 0) << bad;
    Storage_GetPartialExtension(storage, text, sizeof text);
    EXPECT_STREQ(text, ".partial");
  }
  ASSERT_EQ(Storage_SetPartialExtension(storage, ""), 1);
  Storage_GetPartialExtension(storage, text, sizeof text);
  EXPECT_STREQ(text, "");
}

TEST_F(StorageFixture, MapNameUsesTheFinalNameOnlyWhenItExists) {
  std::string present = dir / "present.bin";
  std::string absent = dir / "absent.bin";
  WriteWholeFile(present, "x");
  EXPECT_EQ(Mapped(absent), absent);
  Storage_SetPartialExtension(storage, "partial");
  EXPECT_EQ(Mapped(absent), absent + ".partial");
  EXPECT_EQ(Mapped(present), present);
}

TEST_F(StorageFixture, NamesThatCouldLeaveTheirFolderAreRefused) {
  std::string base = dir.path.string();
  const std::string escaped = "plaveth-escaped";
  const std::string refused[] = {"",
                                 "../" + escaped,
                                 base + "/../" + escaped,
                                 base + "/a/../../" + escaped,
                                 base + "//" + escaped,
                                 base + "/./" + escaped,
                                 base + "/" + escaped + "/",
                                 base + "/a\\..\\..\\" + escaped,
                                 "..",
                                 base + "/a\x01",
                                 std::string(STORAGE_NAME_SIZE, 'n')};
  for (const std::string& name : refused) {
    Debug_ClearLastError();
    EXPECT_EQ(Mapped(name), "<refused>") << name;
    EXPECT_EQ(Write(name, 0, "data"), 0) << name;
    EXPECT_NE(LastError(), "") << name;
  }
  EXPECT_FALSE(fs::exists(dir.path.parent_path() / escaped));
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST_F(StorageFixture, RootConfinesEveryName) {
  std::string root = dir / "save";
  ASSERT_EQ(Storage_SetRoot(storage, root.c_str()), 1);
  EXPECT_EQ(Write(root + "/a/b.bin", 0, "inside"), 1);
  EXPECT_EQ(ReadWholeFile(root + "/a/b.bin"), "inside");
  for (const std::string& name : {dir / "other.bin", root + "x.bin", root, std::string("relative.bin")})
    EXPECT_EQ(Write(name, 0, "outside"), 0) << name;
  EXPECT_FALSE(fs::exists(dir / "other.bin"));
  EXPECT_FALSE(fs::exists(dir / "savex.bin"));
  for (const std::string& name : {root + "/../other.bin", root + "//x.bin", root + "/./x.bin"})
    EXPECT_EQ(Write(name, 0, "outside"), 0) << name;
  ASSERT_EQ(Storage_SetRoot(storage, ""), 1);
  EXPECT_EQ(Write(dir / "other.bin", 0, "free"), 1);
}

// The root is the user's own folder: any spelling of it works, only the names below it are checked.
TEST_F(StorageFixture, RootIsTakenInAnySpelling) {
  std::string root = dir / "save";
  fs::create_directories(root + "/inner");
  const std::string spellings[] = {root + "/",
                                   root + "//",
                                   dir / "./save",
                                   dir / "x/../save",
                                   root + "/inner/..",
                                   fs::relative(root, fs::current_path()).string(),
                                   dir.path.string() + "//save/."};
  for (const std::string& spelling : spellings) {
    ASSERT_EQ(Storage_SetRoot(storage, spelling.c_str()), 1) << spelling;
    EXPECT_EQ(Write(root + "/a/b.bin", 0, spelling), 1) << spelling;
    EXPECT_EQ(Read(root + "/a/b.bin", 0, int64_t(spelling.size())), spelling);
    EXPECT_EQ(Write(dir / "outside.bin", 0, "x"), 0) << spelling;
    Storage_Close(storage, (root + "/a/b.bin").c_str(), 0);
  }
  EXPECT_FALSE(fs::exists(dir / "outside.bin"));
}

TEST_F(StorageFixture, WritesAndReadsArePositionedAndWhole) {
  std::string name = dir / "sub/dir/data.bin";
  ASSERT_EQ(Write(name, 10, "world"), 1);
  ASSERT_EQ(Write(name, 0, "hello"), 1);
  EXPECT_EQ(Read(name, 0, 5), "hello");
  EXPECT_EQ(Read(name, 10, 5), "world");
  EXPECT_EQ(Read(name, 5, 5), std::string(5, '\0'));
  EXPECT_EQ(Read(name, 0, 15).size(), 15u);
  EXPECT_EQ(Read(name, 11, 5), "<failed>");
  EXPECT_EQ(Read(name, 15, 1), "<failed>");
  EXPECT_EQ(Read(name, 15, 0), "");
  char byte = 0;
  EXPECT_EQ(Storage_Read(storage, name.c_str(), -1, &byte, 1), 0);
  EXPECT_EQ(Write(name, INT64_MAX, "x"), 0);
  EXPECT_EQ(Read(dir / "missing.bin", 0, 1), "<failed>");
  EXPECT_FALSE(fs::exists(dir / "missing.bin"));
}

TEST_F(StorageFixture, NamesCompareExactly) {
  ASSERT_EQ(Write(dir / "Case.bin", 0, "upper"), 1);
  ASSERT_EQ(Write(dir / "case.bin", 0, "lower"), 1);
  EXPECT_EQ(Read(dir / "Case.bin", 0, 5), "upper");
  EXPECT_EQ(Read(dir / "case.bin", 0, 5), "lower");
  EXPECT_EQ(Storage_GetOpenCount(storage), 2);
}

TEST_F(StorageFixture, LeastRecentlyUsedFileIsClosedForAnEleventh) {
  ASSERT_EQ(Storage_GetMemberCount(storage), 10);
  std::vector<std::string> names;
  for (int i = 0; i < 11; i++) names.push_back(dir / std::string("f").append(std::to_string(i)));
  for (int i = 0; i < 10; i++) ASSERT_EQ(Write(names[i], 0, "abc"), 1);
  EXPECT_EQ(Read(names[0], 0, 3), "abc");
  ASSERT_EQ(Write(names[10], 0, "xyz"), 1);
  EXPECT_EQ(Storage_GetOpenCount(storage), 10);
  EXPECT_EQ(Storage_IsOpen(storage, names[1].c_str()), 0);
  for (int i : {0, 2, 9, 10}) EXPECT_EQ(Storage_IsOpen(storage, names[i].c_str()), 1) << i;
  EXPECT_EQ(Read(names[1], 0, 3), "abc");
  EXPECT_EQ(Storage_IsOpen(storage, names[2].c_str()), 0);
}

TEST_F(StorageFixture, MemberCountClampsAndShrinkCloses) {
  for (int i = 0; i < 5; i++) ASSERT_EQ(Write(dir / std::string("g").append(std::to_string(i)), 0, "x"), 1);
  EXPECT_EQ(Storage_GetOpenCount(storage), 5);
  Storage_SetMemberCount(storage, 2);
  EXPECT_LE(Storage_GetOpenCount(storage), 2);
  EXPECT_EQ(Storage_GetMemberCount(storage), 2);
  Storage_SetMemberCount(storage, 0);
  EXPECT_EQ(Storage_GetMemberCount(storage), 1);
  Storage_SetMemberCount(storage, 100000);
  EXPECT_EQ(Storage_GetMemberCount(storage), STORAGE_MAX_MEMBERS);
  EXPECT_EQ(Read(dir / "g4", 0, 1), "x");
}

TEST_F(StorageFixture, ReadMemberIsReopenedForWriting) {
  std::string name = dir / "existing.bin";
  WriteWholeFile(name, "0123456789");
  EXPECT_EQ(Read(name, 2, 3), "234");
  ASSERT_EQ(Write(name, 2, "abc"), 1);
  EXPECT_EQ(Read(name, 0, 10), "01abc56789");
  EXPECT_EQ(Storage_GetOpenCount(storage), 1);
}

TEST_F(StorageFixture, PartialNameIsRenamedWhenFinalized) {
  Storage_SetPartialExtension(storage, "partial");
  std::string name = dir / "movie/part1.bin";
  ASSERT_EQ(Write(name, 0, "content"), 1);
  EXPECT_TRUE(fs::exists(name + ".partial"));
  EXPECT_FALSE(fs::exists(name));
  int64_t size = 0;
  ASSERT_EQ(Storage_GetSize(storage, name.c_str(), &size), 1);
  EXPECT_EQ(size, 7);

  EXPECT_EQ(Storage_Close(storage, name.c_str(), 1), 1);
  EXPECT_FALSE(fs::exists(name + ".partial"));
  EXPECT_EQ(ReadWholeFile(name), "content");
  EXPECT_EQ(Mapped(name), name);
  EXPECT_EQ(Read(name, 0, 7), "content");
  EXPECT_EQ(Storage_Close(storage, name.c_str(), 0), 1);
  EXPECT_EQ(Storage_Close(storage, name.c_str(), 0), 0);
  EXPECT_EQ(Storage_Close(storage, name.c_str(), 1), 1);
}

TEST_F(StorageFixture, ExistingFinalNameIsUsedAndNotReplaced) {
  Storage_SetPartialExtension(storage, ".partial");
  std::string name = dir / "kept.bin";
  WriteWholeFile(name, "old data");
  ASSERT_EQ(Write(name, 0, "new"), 1);
  EXPECT_FALSE(fs::exists(name + ".partial"));
  EXPECT_EQ(Storage_Close(storage, name.c_str(), 1), 1);
  EXPECT_EQ(ReadWholeFile(name), "new data");
  EXPECT_FALSE(fs::exists(name + ".partial"));
}

TEST_F(StorageFixture, FailedRenameIsReportedAndTriedAgain) {
  Storage_SetPartialExtension(storage, ".partial");
  std::string name = dir / "blocked.bin";
  ASSERT_EQ(Write(name, 0, "payload"), 1);
  fs::create_directory(name);
  Debug_ClearLastError();
  EXPECT_EQ(Storage_Close(storage, name.c_str(), 1), 0);
  EXPECT_NE(LastError().find("keeps its partial name"), std::string::npos) << LastError();
  EXPECT_EQ(ReadWholeFile(name + ".partial"), "payload");
  EXPECT_TRUE(fs::is_directory(name));
  EXPECT_EQ(Storage_Close(storage, name.c_str(), 1), 0) << "a folder is never the file used all along";
  EXPECT_EQ(ReadWholeFile(name + ".partial"), "payload");

  fs::remove(name);
  EXPECT_EQ(Storage_Close(storage, name.c_str(), 1), 1);
  EXPECT_EQ(ReadWholeFile(name), "payload");
  EXPECT_FALSE(fs::exists(name + ".partial"));
}

// A name given its own working name is written, found, read and renamed under that one alone;
// taking it back returns the name to the extension.
TEST_F(StorageFixture, WorkingNameSetForANameReplacesNamePlusExtension) {
  Storage_SetPartialExtension(storage, ".partial");
  std::string name = dir / "x", other = dir / "x.partial-1";
  ASSERT_EQ(Storage_SetWorkingName(storage, name.c_str(), other.c_str()), 1);
  EXPECT_EQ(Mapped(name), other);
  ASSERT_EQ(Write(name, 0, "bytes of x"), 1);
  Storage_Close(storage, name.c_str(), 0);
  EXPECT_EQ(ReadWholeFile(other), "bytes of x");
  EXPECT_FALSE(fs::exists(name + ".partial"));
  int found = 0;
  int64_t size = 0;
  ASSERT_EQ(Storage_Locate(storage, name.c_str(), &found, &size), 1);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(Read(name, 0, 5), "bytes");
  EXPECT_EQ(Storage_Close(storage, name.c_str(), 1), 1);
  EXPECT_EQ(ReadWholeFile(name), "bytes of x");
  EXPECT_FALSE(fs::exists(other));

  std::string y = dir / "y";
  ASSERT_EQ(Storage_SetWorkingName(storage, y.c_str(), (dir / "y.partial-1").c_str()), 1);
  ASSERT_EQ(Storage_SetWorkingName(storage, y.c_str(), ""), 1);
  EXPECT_EQ(Mapped(y), y + ".partial");
  for (const std::string& bad : {dir / "a/../../escaped", std::string("x\x01"), std::string(STORAGE_NAME_SIZE, 'w')})
    EXPECT_EQ(Storage_SetWorkingName(storage, y.c_str(), bad.c_str()), 0) << bad;
  EXPECT_EQ(Mapped(y), y + ".partial");
}

TEST_F(StorageFixture, FinalizeWithoutAnyFileReportsNothingLeftPartial) {
  Storage_SetPartialExtension(storage, ".partial");
  EXPECT_EQ(Storage_Close(storage, (dir / "never.bin").c_str(), 1), 1);
  EXPECT_FALSE(fs::exists(dir / "never.bin"));
}

TEST_F(StorageFixture, SetLengthGrowsSparselyAndShrinks) {
  Storage_SetPartialExtension(storage, ".partial");
  std::string name = dir / "sized.bin";
  ASSERT_EQ(Write(name, 0, "head"), 1);
  const int64_t big = int64_t(1) << 32;
  ASSERT_EQ(Storage_SetLength(storage, name.c_str(), big), 1);
  int64_t size = 0;
  Storage_GetSize(storage, name.c_str(), &size);
  EXPECT_EQ(size, big);
  EXPECT_EQ(fs::file_size(name + ".partial"), uint64_t(big));
  EXPECT_EQ(Read(name, 0, 4), "head");
  EXPECT_EQ(Read(name, big - 2, 2), std::string(2, '\0'));
  ASSERT_EQ(Storage_SetLength(storage, name.c_str(), 2), 1);
  EXPECT_EQ(Read(name, 0, 2), "he");
  EXPECT_EQ(Read(name, 0, 3), "<failed>");
  EXPECT_EQ(Storage_SetLength(storage, name.c_str(), -1), 0);
}

TEST_F(StorageFixture, LocateFindsFinalThenPartialNamesAndChangesNothing) {
  Storage_SetPartialExtension(storage, ".partial");
  WriteWholeFile(dir / "final.bin", "12345");
  WriteWholeFile(dir / "half.bin.partial", "123");
  WriteWholeFile(dir / "both.bin", "1");
  WriteWholeFile(dir / "both.bin.partial", "12");
  fs::create_directory(dir / "folder.bin");
  struct Case {
    std::string name;
    int result, found;
    int64_t size;
  };
  const Case cases[] = {{dir / "final.bin", 1, 1, 5},      {dir / "half.bin", 1, 1, 3},
                        {dir / "both.bin", 1, 1, 1},       {dir / "none.bin", 1, 0, 0},
                        {dir / "none/deeper.bin", 1, 0, 0}, {dir / "final.bin/under", 0, 0, 0},
                        {dir / "folder.bin", 0, 1, 0},     {dir / std::string(300, 'n'), 0, 0, 0},
                        {dir / "a/../b", 0, 0, 0}};
  for (const Case& c : cases) {
    Debug_ClearLastError();
    int found = -1;
    int64_t size = -1;
    EXPECT_EQ(Storage_Locate(storage, c.name.c_str(), &found, &size), c.result) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(LastError().empty(), c.result == 1) << c.name << ": " << LastError();
  }
  EXPECT_EQ(Storage_GetOpenCount(storage), 0);
  EXPECT_FALSE(fs::exists(dir / "none.bin.partial"));
  EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST_F(StorageFixture, ReadsFindThePartialNameWhenTheFinalIsMissing) {
  Storage_SetPartialExtension(storage, ".partial");
  WriteWholeFile(dir / "half.bin.partial", "partial data");
  EXPECT_EQ(Read(dir / "half.bin", 8, 4), "data");
  int64_t size = 0;
  ASSERT_EQ(Storage_GetSize(storage, (dir / "half.bin").c_str(), &size), 1);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(Read(dir / "none.bin", 0, 1), "<failed>");
  EXPECT_FALSE(fs::exists(dir / "none.bin.partial"));
}

TEST_F(StorageFixture, SizeAndTimeComeFromTheOpenMemberOrTheDisk) {
  Storage_SetPartialExtension(storage, ".partial");
  std::string name = dir / "timed.bin";
  int64_t size = -1;
  int32_t stamp = -1;
  EXPECT_EQ(Storage_GetSize(storage, name.c_str(), &size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(Storage_GetTime(storage, name.c_str(), &stamp), 0);
  ASSERT_EQ(Write(name, 100, "x"), 1);
  ASSERT_EQ(Storage_GetSize(storage, name.c_str(), &size), 1);
  EXPECT_EQ(size, 101);
  Storage_Close(storage, name.c_str(), 0);
  ASSERT_EQ(Storage_GetSize(storage, name.c_str(), &size), 1);
  EXPECT_EQ(size, 101);
  ASSERT_EQ(Storage_GetTime(storage, name.c_str(), &stamp), 1);
  EXPECT_GT(stamp, 1440 * 365 * 50);
}

}  // namespace
