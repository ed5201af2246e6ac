/*
 * Checks Torrent_Prepare, which takes a command line naming a metainfo with /MetaFile, plus
 * optional /Path and /Filename, and makes a manager member whose content has its folder and file
 * name fixed. Along the way it puts overwrite, space and duplicate questions to the message hook
 * and shows dialogs through the location hook from the settings. Each fixture test works in a
 * fresh temporary folder, with defaults, prompting off and a save folder whose name holds a blank.
 * A member left by a test is released with Torrent_Finish, the same call the autodelete rules are
 * tested through. Outcomes are read from the return value, Torrent_GetPrepareError and the debug
 * module's last error.
 */
#include "CLIENT/torrent_prepare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/os_file.h"
#include "corelib/text.h"
#include "tests/loopback.h"
#include "tests/testutil.h"
#include "tests/torrentutil.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPiece = 16384;

// A single-file metainfo; the piece hashes are of the bytes when given, else arbitrary.
std::string SingleTorrent(const std::string& name, int64_t length, const std::string& bytes = "",
                          int pieceLength = kPiece) {
  // One 20-byte SHA-1 digest per piece, with a short last piece: 20000 bytes at 16384 give two
  // digests, of 16384 and 3616 bytes. Without bytes, each digest stays as initialised.
  std::string hashes;
  for (int64_t at = 0; at < length; at += pieceLength) {
    uint8_t digest[SHA1_DIGEST_SIZE] = {};
    if (!bytes.empty()) Sha1_Compute(bytes.data() + at, std::min<int64_t>(length - at, pieceLength), digest);
    hashes.append(reinterpret_cast<char*>(digest), SHA1_DIGEST_SIZE);
  }
  // The keys length, name, piece length and pieces are written in sorted order, as bencoding
  // requires of a dictionary.
  return "d4:infod6:lengthi" + std::to_string(length) + "e4:name" + Str(name) + "12:piece lengthi" +
         std::to_string(pieceLength) + "e6:pieces" + Str(hashes) + "ee";
}

// What the message hook was asked, and its answer.
struct Answers {
  // NO unless a case sets another answer.
  int answer = TORRENT_ANSWER_NO;
  int asked = 0;
  uint32_t style = 0;
  std::string text;
};

// Counts the questions and keeps the style and text of the last one; the answer is whatever the
// test put in.
int Hook(void*, const char* text, const char*, uint32_t style, void* value) {
  auto* answers = static_cast<Answers*>(value);
  answers->asked++;
  answers->style = style;
  answers->text = text;
  return answers->answer;
}

// The dialogs' titles, as the location hook is given them.
constexpr char kSaveTitle[] = "Please select the name/location for the downloaded file to be saved in:";
constexpr char kBrowseTitle[] = "Please select the path downloads should be placed in:";
constexpr char kLocationTitle[] = "Please select the location for the downloaded files to be saved in:";

// The location hook's answers, taken in turn (past the last: cancelled), and what it was shown.
struct Locations {
  std::vector<std::string> answers;
  std::vector<std::pair<std::string, std::string>> asked;  // title, suggested path
};

// Each call takes the next answer, turn 0 first; past the last answer it returns 0, which counts
// as cancelled. The answer is copied into the caller's buffer within size.
int LocationHook(void*, const char* title, char* path, int size, void* value) {
  auto* locations = static_cast<Locations*>(value);
  locations->asked.emplace_back(title, path);
  size_t turn = locations->asked.size() - 1;
  return turn < locations->answers.size() && Text_Copy(path, locations->answers[turn].c_str(), size);
}

using Asked = std::vector<std::pair<std::string, std::string>>;

struct TorrentPrepare : ::testing::Test {
  TempDir dir;
  LogCapture log;
  Manager* manager = nullptr;
  TorrentSettings settings;
  Answers answers;
  Locations locations;
  ManagerMember* member = nullptr;
  // Fixed seeds make the contents the same in every run.
  std::string one = RandomBytes(20000, 1), two = RandomBytes(5000, 2);

  void SetUp() override {
    ASSERT_EQ(Manager_Create(&manager), 1);
    Torrent_SetDefaults(&settings);
    // With prompting off, no dialog is shown unless a check calls for one.
    settings.promptForSaveLocation = 0;
    SetSavePath(dir / "save dir/");
  }
  void TearDown() override {
    // Releases whatever member a test left, even after a failed assertion.
    if (member) Torrent_Finish(manager, &member, &settings);
    Manager_Destroy(&manager);
  }
  void SetSavePath(const std::string& path) { Text_Copy(settings.savePath, path.c_str(), sizeof settings.savePath); }
  // The dialogs go to the fake hook with these answers.
  void Choose(std::vector<std::string> chosen) {
    locations = Locations{std::move(chosen)};
    settings.locationHook = LocationHook;
    settings.locationHookValue = &locations;
  }
  std::string Write(const std::string& name, const std::string& metainfo) {
    WriteWholeFile(dir / name, metainfo);
    // The first word stands for the program; the path is quoted because it holds blanks.
    return "Dravik /MetaFile \"" + dir / name + "\"";
  }
  std::string SingleCommand() { return Write("single file.torrent", SingleTorrent("data.bin", 20000, one)); }
  std::string MultiCommand() {
    return Write("multi.torrent", MakeTorrent("album", {{"a.bin", one}, {"sub/b.bin", two}}, kPiece));
  }
  int Prepare(const std::string& command, bool withHook = true) {
    // The first argument is null, and the message hook goes in only when asked for, so a question
    // without a hook cannot reach Answers.
    return Torrent_Prepare(nullptr, command.c_str(), manager, &settings, withHook ? Hook : nullptr, &answers,
                           &member);
  }
  Content* Prepared() { return Base_GetContent(Manager_GetBase(manager, member)); }
  std::string Folder() {
    char text[FILE_NAME_SIZE];
    Content_GetDirectoryName(Prepared(), text, sizeof text);
    return text;
  }
  std::string FileName() {
    char text[FILE_NAME_SIZE];
    Content_GetFileName(Prepared(), text, sizeof text);
    return text;
  }
};

TEST_F(TorrentPrepare, SingleFileGoesIntoTheSaveFolderWithoutQuestions) {
  ASSERT_EQ(Prepare(SingleCommand()), 1);
  EXPECT_EQ(Torrent_GetPrepareError(), 0);
  EXPECT_EQ(Folder(), dir / "save dir/");
  EXPECT_EQ(FileName(), "data.bin");
  EXPECT_EQ(answers.asked, 0);
  // 20000 bytes are logged as 19k, the quotient by 1024 with the fraction dropped.
  EXPECT_TRUE(log.Has("Save space [19k] ["));
}

TEST_F(TorrentPrepare, SingleFileSaveDialogCannotBeShown) {
  settings.promptForSaveLocation = 1;
  // Prompting with no location hook cannot show the save dialog, so the preparation is cancelled
  // and no member is made.
  EXPECT_EQ(Prepare(SingleCommand()), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_CANCELLED);
  EXPECT_EQ(member, nullptr);
}

struct ExistingCase {
  const char* name;  // under the save folder
  size_t size;
  bool hook;
  int answer;
  int result;
  int asked;
};

// A file under its final name of another length is the user's; one under its working (partial)
// name is ours, resumed whatever its length.
TEST_F(TorrentPrepare, ExistingSingleFileIsOverwrittenOnlyOnYes) {
  // Only a file under the final name with a length other than 20000 is asked about, and only YES
  // takes it; NO, OK and NONE all cancel. A working-name file of any length is taken without a
  // question, even with no hook.
  const ExistingCase cases[] = {
      {"data.bin", 20000, true, TORRENT_ANSWER_NO, 1, 0},
      {"data.bin.partial", 20000, true, TORRENT_ANSWER_NO, 1, 0},
      {"data.bin", 123, true, TORRENT_ANSWER_NO, 0, 1},
      {"data.bin", 123, true, TORRENT_ANSWER_YES, 1, 1},
      {"data.bin", 0, true, TORRENT_ANSWER_OK, 0, 1},
      {"data.bin", 123, true, TORRENT_ANSWER_NONE, 0, 1},
      {"data.bin.partial", 30000, false, TORRENT_ANSWER_YES, 1, 0},
      {"data.bin.partial", 1, true, TORRENT_ANSWER_NO, 1, 0},
  };
  for (const ExistingCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size) + " answer " + std::to_string(c.answer));
    fs::create_directories(dir / "save dir");
    // At 20000 bytes the file holds the torrent's real data; at any other size, filler.
    std::string bytes = c.size == one.size() ? one : std::string(c.size, 'x');
    WriteWholeFile(dir / "save dir/" + c.name, bytes);
    answers = Answers{c.answer};
    Debug_ClearLastError();
    EXPECT_EQ(Prepare(SingleCommand(), c.hook), c.result);
    EXPECT_EQ(Torrent_GetPrepareError(), c.result ? 0 : TORRENT_ERROR_CANCELLED);
    char reason[DEBUG_LINE_MAX];
    Debug_GetLastError(reason, sizeof reason);
    // A refusal names the file kept.
    std::string named = dir / "save dir/data.bin" + " holds " + std::to_string(c.size) + " bytes, not the torrent's 20000";
    // A refusal reason names the path of the final name, even when the file was the partial one.
    EXPECT_EQ(reason, c.result ? "" : named);
    EXPECT_EQ(answers.asked, c.asked);
    EXPECT_EQ(answers.style, c.asked ? TORRENT_STYLE_OVERWRITE : 0u);
    // The file is unchanged in every case, YES included, because preparing writes no data.
    EXPECT_EQ(ReadWholeFile(dir / "save dir/" + c.name), bytes);
    if (member) Torrent_Finish(manager, &member, &settings);
    fs::remove_all(dir / "save dir");
  }
}

TEST_F(TorrentPrepare, ChosenNameLosesThePartialExtensionInAnyCase) {
  settings.promptForSaveLocation = 1;
  // The chosen name ends in ".PARTIAL" in capitals, and the given path ends in "/..".
  std::string command = SingleCommand() + " /Filename \"my data.bin.PARTIAL\" /Path \"" + dir / "chosen/.." + "\"";
  ASSERT_EQ(Prepare(command), 1);
  // The extension is dropped whatever its case, and "chosen/.." resolves to the temporary folder
  // even though "chosen" was never made.
  EXPECT_EQ(FileName(), "my data.bin");
  EXPECT_EQ(Folder(), dir.path.string() + "/");
}

// The torrent's own name is taken whole, whatever it ends in; a user's file of the name without
// the extension is not looked at.
TEST_F(TorrentPrepare, TorrentNamesEndingInThePartialExtensionAreKeptWhole) {
  fs::create_directories(dir / "save dir");
  // A user's file named as the torrent's name minus ".partial".
  WriteWholeFile(dir / "save dir/report", "the user's own file");
  for (const char* name : {"report.partial", "..partial", "...partial", "x.PARTIAL"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Prepare(Write("named.torrent", SingleTorrent(name, 20000, one))), 1);
    // The whole name is kept, including odd ones like "..partial", and "report" is never compared,
    // so nothing is asked.
    EXPECT_EQ(FileName(), name);
    EXPECT_EQ(answers.asked, 0);
    Torrent_Finish(manager, &member, &settings);
  }
  EXPECT_EQ(ReadWholeFile(dir / "save dir/report"), "the user's own file");
}

TEST_F(TorrentPrepare, MultiFileTargetIsMadeUnderTheSaveFolder) {
  ASSERT_EQ(Prepare(MultiCommand()), 1);
  // The torrent's name "album" is appended to the save folder, which is made as a directory.
  EXPECT_EQ(Folder(), dir / "save dir/album/");
  EXPECT_TRUE(fs::is_directory(dir / "save dir/album"));
  EXPECT_EQ(answers.asked, 0);
}

TEST_F(TorrentPrepare, MultiFileWithoutTopLevelDirectory) {
  settings.appendTopLevelDirectory = 0;
  fs::create_directories(dir / "save dir");
  // With appendTopLevelDirectory 0 the save folder itself is the target; it is made beforehand.
  ASSERT_EQ(Prepare(MultiCommand()), 1);
  EXPECT_EQ(Folder(), dir / "save dir/");
}

TEST_F(TorrentPrepare, CancelledPromptRemovesOnlyTheEmptyFoldersItMade) {
  settings.promptForSaveLocation = 1;
  SetSavePath(dir / "new/deeper/");
  // Both levels of new/deeper made for the target are removed on cancel, and the temporary folder
  // survives.
  EXPECT_EQ(Prepare(MultiCommand()), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_CANCELLED);
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_TRUE(fs::exists(dir.path));

  fs::create_directories(dir / "kept");
  SetSavePath(dir / "kept/");
  // A folder that already existed stays; only the target made inside it goes.
  EXPECT_EQ(Prepare(MultiCommand()), 0);
  EXPECT_TRUE(fs::is_directory(dir / "kept"));
  EXPECT_FALSE(fs::exists(dir / "kept/album"));
}

struct TargetCase {
  const char* what;
  std::vector<std::pair<std::string, size_t>> files;  // under the target
  bool foreign;  // one of the torrent's files is there with another length: asked first
  std::string kept = "";  // the reason of a refusal, after the target's folder
};

// An existing target is taken as it is (there is no browser to choose another); files of the
// torrent with other lengths there are overwritten only on Yes. Nothing is written before.
TEST_F(TorrentPrepare, ExistingTargetIsTakenAskingFirstAboutFilesOfOtherLengths) {
  // Only a file under our final name with the wrong length is foreign; working-name files of any
  // length and files of other names never trigger the question.
  const TargetCase cases[] = {
      {"empty", {}, false},
      {"own files, one partial, one missing", {{"a.bin.partial", 20000}}, false},
      {"own files complete", {{"a.bin", 20000}, {"sub/b.bin", 5000}}, false},
      {"files of other names", {{"notes.txt", 77}, {"sub/c.bin", 5}}, false},
      {"one of ours of another length",
       {{"a.bin", 20000}, {"sub/b.bin", 4999}},
       true,
       "sub/b.bin holds 4999 bytes, not the torrent's 5000"},
      {"a partial of another length (ours)", {{"a.bin.partial", 1}, {"sub/b.bin.partial", 9999}}, false},
      {"two of ours of other lengths",
       {{"a.bin", 1}, {"sub/b.bin", 4999}},
       true,
       "a.bin holds 1 bytes, not the torrent's 20000 (and 1 more files of other lengths)"},
  };
  for (int answer : {TORRENT_ANSWER_YES, TORRENT_ANSWER_NO}) {
    for (const TargetCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (answer == TORRENT_ANSWER_YES ? ", Yes" : ", No"));
      fs::create_directories(dir / "save dir/album/sub");
      for (const auto& [name, size] : c.files) WriteWholeFile(dir / "save dir/album/" + name, std::string(size, 'x'));
      answers = Answers{answer};
      // Taken unless a foreign file is there and the answer is NO.
      int taken = !c.foreign || answer == TORRENT_ANSWER_YES;
      Debug_ClearLastError();
      EXPECT_EQ(Prepare(MultiCommand()), taken);
      EXPECT_EQ(Torrent_GetPrepareError(), taken ? 0 : TORRENT_ERROR_CANCELLED);
      char reason[DEBUG_LINE_MAX];
      Debug_GetLastError(reason, sizeof reason);
      // A refusal names the first file kept, and how many more there are.
      EXPECT_EQ(reason, taken ? "" : dir / "save dir/album/" + c.kept);
      EXPECT_EQ(answers.asked, c.foreign ? 1 : 0);
      // No file's length changes under either answer.
      for (const auto& [name, size] : c.files) EXPECT_EQ(fs::file_size(dir / "save dir/album/" + name), size);
      if (member) Torrent_Finish(manager, &member, &settings);
      fs::remove_all(dir / "save dir");
    }
  }
}

TEST_F(TorrentPrepare, GivenFolderWithForeignLengthsNeedsYes) {
  fs::create_directories(dir / "given/sub");
  WriteWholeFile(dir / "given/sub/b.bin", "short");
  std::string command = MultiCommand() + " /Path \"" + dir / "given" + "\"";
  // The default answer is NO, so the first attempt is refused after one question whose text starts
  // with the overwrite line.
  EXPECT_EQ(Prepare(command), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_CANCELLED);
  EXPECT_EQ(answers.asked, 1);
  EXPECT_EQ(answers.text.find("You are about to overwrite files\n"), 0u);
  answers = Answers{TORRENT_ANSWER_YES};
  ASSERT_EQ(Prepare(command), 1);
  // A folder given by /Path is the target itself, without the torrent's name, and the short file
  // stays until data is written.
  EXPECT_EQ(Folder(), dir / "given/");
  EXPECT_EQ(ReadWholeFile(dir / "given/sub/b.bin"), "short");
}

TEST_F(TorrentPrepare, FailuresWithAndWithoutCodes) {
  // A missing file and an info entry that is an integer, not a dictionary, both give
  // TORRENT_ERROR_METAINFO.
  EXPECT_EQ(Prepare("Dravik /MetaFile \"" + dir / "missing.torrent" + "\""), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_METAINFO);
  EXPECT_EQ(Prepare(Write("bad.torrent", "d4:infoi3ee")), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_METAINFO);
  // With no /MetaFile the failure has no code, only a log line.
  EXPECT_EQ(Prepare("Dravik /Port 7000"), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), 0);
  EXPECT_TRUE(log.Has("No source specified\n"));
  // An exponent of 40 also fails without a code, and leaves the manager without members.
  settings.blockSizeExponent = 40;
  EXPECT_EQ(Prepare(SingleCommand()), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), 0);
  EXPECT_EQ(member, nullptr);
  ManagerMember* first = nullptr;
  EXPECT_EQ(Manager_FirstMember(manager, &first), 0);
}

TEST_F(TorrentPrepare, SecondMemberWithTheSameInfoHash) {
  ASSERT_EQ(Prepare(SingleCommand()), 1);
  ManagerMember* kept = member;
  member = nullptr;
  SetSavePath(dir / "elsewhere/");
  // The same metainfo saved elsewhere is refused as a duplicate; "member" is restored so TearDown
  // releases the first one.
  EXPECT_EQ(Prepare(SingleCommand()), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_DUPLICATE);
  member = kept;
}

TEST_F(TorrentPrepare, SecondMemberSavingTheSameFile) {
  ASSERT_EQ(Prepare(SingleCommand()), 1);
  ManagerMember* kept = member;
  member = nullptr;
  std::string other = Write("other.torrent", SingleTorrent("data.bin", 5000, two));
  // Another torrent saving the same data.bin gets a warning; with no location hook, OK still
  // cancels.
  answers = Answers{TORRENT_ANSWER_OK};
  EXPECT_EQ(Prepare(other), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_CANCELLED);
  EXPECT_EQ(answers.style, TORRENT_STYLE_WARNING);
  member = kept;
}

TEST_F(TorrentPrepare, TooLittleSpaceWarnsAndCancels) {
  // 2^44 bytes in the largest pieces; the test is skipped where the temporary folder could hold
  // that much.
  constexpr int64_t kHuge = int64_t(1) << 44;  // 16 TiB in pieces of 128 MiB
  uint64_t available = 0;
  ASSERT_EQ(Os_GetFreeSpace(dir.path.c_str(), &available), 1);
  if (available >= uint64_t(kHuge)) GTEST_SKIP() << "the temporary folder holds 16 TiB";
  std::string command = Write("huge.torrent", SingleTorrent("huge.bin", kHuge, "", CONTENT_MAX_PIECE_LENGTH));
  for (int answer : {TORRENT_ANSWER_OK, TORRENT_ANSWER_NONE}) {
    answers = Answers{answer};
    EXPECT_EQ(Prepare(command), 0);
    EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_CANCELLED);
    EXPECT_EQ(answers.style, TORRENT_STYLE_WARNING);
    // Nothing is there: the whole size is needed, and the free space is said beside it.
    EXPECT_NE(answers.text.find("\tTotal filesize:\t17,179,869,184k\n\tSpace needed:\t17,179,869,184k\n\tFree space:\t"),
              std::string::npos)
        << answers.text;
  }
}

TEST(TorrentSpace, EnoughWhenFreeHoldsWhatIsMissing) {
  struct {
    uint64_t free;
    int64_t total, existing;
    int enough;
  } cases[] = {
      {100, 100, 0, 1}, {99, 100, 0, 0},   {50, 100, 50, 1},          {49, 100, 50, 0},
      {0, 100, 100, 1}, {0, 100, 150, 1},  {0, 0, 0, 1},              {UINT64_MAX, INT64_MAX, 0, 1},
      {0, 1, 0, 0},     {uint64_t(INT64_MAX) - 1, INT64_MAX, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.free) + " " + std::to_string(c.total) + " " + std::to_string(c.existing));
    EXPECT_EQ(Torrent_HasEnoughSpace(c.free, c.total, c.existing), c.enough);
  }
}

TEST(TorrentSpace, FreeSpaceOnlyForAbsolutePaths) {
  LogCapture log;
  TempDir dir;
  uint64_t bytes = 1;
  // A relative path is refused, its result is set to 0 and the path is logged.
  EXPECT_EQ(Torrent_GetFreeSpace("relative/folder/", &bytes), 0);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(log.Has("Path is invalid (relative/folder/)\n"));
  // An absolute folder that does not exist yet still yields some free space.
  EXPECT_EQ(Torrent_GetFreeSpace((dir / "not yet/made/").c_str(), &bytes), 1);
  EXPECT_GT(bytes, 0u);
}

TEST(TorrentFolder, RemovedOnlyWhenEmpty) {
  TempDir dir;
  fs::create_directories(dir / "full");
  WriteWholeFile(dir / "full/keep.txt", "k");
  fs::create_directories(dir / "empty");
  // A folder with a file in it is left with its file; only the empty one is removed.
  EXPECT_EQ(Torrent_RemoveFolder((dir / "full/").c_str()), 0);
  EXPECT_EQ(ReadWholeFile(dir / "full/keep.txt"), "k");
  EXPECT_EQ(Torrent_RemoveFolder((dir / "empty/").c_str()), 1);
  EXPECT_FALSE(fs::exists(dir / "empty"));
}

TEST_F(TorrentPrepare, FinishWithDefaultsDeletesNothing) {
  fs::create_directories(dir / "save dir/album/sub");
  WriteWholeFile(dir / "save dir/album/a.bin", one);
  WriteWholeFile(dir / "save dir/album/sub/b.bin", two);
  std::string command = MultiCommand();
  // Defaults are applied again, so Finish runs with the stock autodelete settings.
  Torrent_SetDefaults(&settings);
  settings.promptForSaveLocation = 0;
  SetSavePath(dir / "save dir/");
  ASSERT_EQ(Prepare(command), 1);
  ASSERT_EQ(Torrent_Finish(manager, &member, &settings), 1);
  EXPECT_EQ(member, nullptr);
  EXPECT_TRUE(log.Has("Transfer stop\n"));
  // The logged test decides against deleting, and the torrent's files and the metainfo stay.
  EXPECT_TRUE(log.Has("Autodelete test (2/0:0)[0 < 0]\n"));
  EXPECT_FALSE(log.Has("Autodelete activated"));
  EXPECT_EQ(ReadWholeFile(dir / "save dir/album/a.bin"), one);
  EXPECT_EQ(ReadWholeFile(dir / "save dir/album/sub/b.bin"), two);
  EXPECT_TRUE(fs::exists(dir / "multi.torrent"));
}

TEST_F(TorrentPrepare, FinishBelowTheThresholdErasesTheTorrentsFilesOnly) {
  fs::create_directories(dir / "save dir/album/sub");
  WriteWholeFile(dir / "save dir/album/a.bin.partial", one);
  WriteWholeFile(dir / "save dir/album/sub/b.bin", two);
  WriteWholeFile(dir / "save dir/album/notes.txt", "mine");
  ASSERT_EQ(Prepare(MultiCommand()), 1);
  // Threshold 1 triggers autodelete. The torrent's files are erased, including a working-name one,
  // and the emptied "sub" folder goes, while the user's notes.txt and the metainfo stay.
  settings.autoDeleteThreshold = 1;
  settings.deleteMetainfoOnSuccess = 1;
  ASSERT_EQ(Torrent_Finish(manager, &member, &settings), 1);
  EXPECT_TRUE(log.Has("Autodelete activated\n"));
  EXPECT_FALSE(fs::exists(dir / "save dir/album/a.bin.partial"));
  EXPECT_FALSE(fs::exists(dir / "save dir/album/sub"));
  EXPECT_EQ(ReadWholeFile(dir / "save dir/album/notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(dir / "multi.torrent"));
}

TEST_F(TorrentPrepare, FinishErasesTheEmptiedTorrentFolder) {
  fs::create_directories(dir / "save dir/album/sub");
  WriteWholeFile(dir / "save dir/album/a.bin", one);
  ASSERT_EQ(Prepare(MultiCommand()), 1);
  // With autoDeleteWhenNothing the torrent's folder goes with its file, but the save folder stays.
  settings.autoDeleteWhenNothing = 1;
  ASSERT_EQ(Torrent_Finish(manager, &member, &settings), 1);
  EXPECT_FALSE(fs::exists(dir / "save dir/album"));
  EXPECT_TRUE(fs::is_directory(dir / "save dir"));
}

}  // namespace

namespace {

struct SaveCase {
  std::vector<std::string> answers;  // after the temporary folder
  int result;
  std::string folder, name;  // after the temporary folder
  size_t asked;
};

// The save-file dialog's answer is a whole path: the folder is made absolute and normal once; a
// path naming a folder keeps the torrent's name; a name ending in the partial extension loses it;
// an answer that names nothing is asked again; a cancel ends the preparation.
TEST_F(TorrentPrepare, SaveDialogPlacesTheSingleFile) {
  // Cases: a file path, a folder path that normalises to /picked/ and keeps data.bin, an existing
  // folder named without a slash, a doubled slash with ".Partial", an empty answer asked again
  // before "/picked/..", and no answer at all, which cancels.
  const SaveCase cases[] = {
      {{"/picked/mine.bin"}, 1, "/picked/", "mine.bin", 1},
      {{"/picked/./deeper/../"}, 1, "/picked/", "data.bin", 1},
      {{"/save dir"}, 1, "/save dir/", "data.bin", 1},
      {{"/picked//mine.bin.Partial"}, 1, "/picked/", "mine.bin", 1},
      {{"", "/picked/.."}, 1, "/", "data.bin", 2},
      {{}, 0, "", "", 1},
  };
  settings.promptForSaveLocation = 1;
  fs::create_directories(dir / "save dir");
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.folder + c.name);
    std::vector<std::string> chosen;
    // An empty answer stays empty; only real answers get the temporary folder in front.
    for (const std::string& answer : c.answers) chosen.push_back(answer.empty() ? "" : dir.path.string() + answer);
    Choose(chosen);
    EXPECT_EQ(Prepare(SingleCommand()), c.result);
    EXPECT_EQ(Torrent_GetPrepareError(), c.result ? 0 : TORRENT_ERROR_CANCELLED);
    ASSERT_EQ(locations.asked.size(), c.asked);
    // The first dialog always suggests the save folder plus the torrent's file name.
    EXPECT_EQ(locations.asked[0], std::make_pair(std::string(kSaveTitle), dir / "save dir/data.bin"));
    if (!member) continue;
    EXPECT_EQ(Folder(), dir.path.string() + c.folder);
    EXPECT_EQ(FileName(), c.name);
    Torrent_Finish(manager, &member, &settings);
  }
  // No placement here calls for a message.
  EXPECT_EQ(answers.asked, 0);
}

// Refusing to overwrite, or too little space, shows the save-file dialog again over the last
// choice; the new place is checked in its turn.
TEST_F(TorrentPrepare, RefusedSingleFileIsPlacedAgain) {
  fs::create_directories(dir / "save dir");
  WriteWholeFile(dir / "save dir/data.bin", "the user's");
  // The first answer is the occupied spot again, so it is refused a second time before "other/" is
  // taken.
  Choose({dir / "save dir/data.bin", dir / "other/"});
  ASSERT_EQ(Prepare(SingleCommand()), 1);
  // Two overwrite questions, one for the default spot and one for the same spot chosen again; the
  // second dialog suggests the last choice, which is the same path.
  EXPECT_EQ(answers.asked, 2);
  EXPECT_EQ(locations.asked, (Asked{{kSaveTitle, dir / "save dir/data.bin"}, {kSaveTitle, dir / "save dir/data.bin"}}));
  EXPECT_EQ(Folder(), dir / "other/");
  EXPECT_EQ(FileName(), "data.bin");
  EXPECT_EQ(ReadWholeFile(dir / "save dir/data.bin"), "the user's");
  Torrent_Finish(manager, &member, &settings);

  Choose({});
  Debug_ClearLastError();
  // After one refusal the dialog gets no answer, so the user's file is kept and the preparation is
  // cancelled.
  EXPECT_EQ(Prepare(SingleCommand()), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_CANCELLED);
  EXPECT_EQ(locations.asked.size(), 1u);
  EXPECT_EQ(ReadWholeFile(dir / "save dir/data.bin"), "the user's");
}

TEST_F(TorrentPrepare, TooLittleSpaceOffersTheDialogUntilCancelled) {
  constexpr int64_t kHuge = int64_t(1) << 44;
  uint64_t available = 0;
  ASSERT_EQ(Os_GetFreeSpace(dir.path.c_str(), &available), 1);
  if (available >= uint64_t(kHuge)) GTEST_SKIP() << "the temporary folder holds 16 TiB";
  std::string command = Write("huge.torrent", SingleTorrent("huge.bin", kHuge, "", CONTENT_MAX_PIECE_LENGTH));
  answers = Answers{TORRENT_ANSWER_OK};
  Choose({dir / "elsewhere/big.bin"});
  // The first warning leads to the dialog; the chosen place is too small as well, so a second
  // warning follows, and the second dialog, now suggesting elsewhere/big.bin, has no answer left.
  EXPECT_EQ(Prepare(command), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_CANCELLED);
  EXPECT_EQ(answers.asked, 2);
  EXPECT_EQ(locations.asked, (Asked{{kSaveTitle, dir / "save dir/huge.bin"}, {kSaveTitle, dir / "elsewhere/big.bin"}}));
}

struct FolderCase {
  std::string answer;  // after the temporary folder; empty: cancelled
  int result;
  std::string folder;  // after the temporary folder
  bool suggestedKept;
};

// A multi-file torrent's new target is suggested in the browser (made first so that it shows); a
// folder other than it gets the torrent's directory, and the suggested folder goes unless it is used.
TEST_F(TorrentPrepare, FolderBrowserPlacesANewTarget) {
  // Answering the suggested folder or its parent both give new/deeper/album/ and keep "new". Any
  // other folder gets "album" appended, and the unused suggestion is removed, as it is on cancel.
  const FolderCase cases[] = {
      {"/new/deeper/album", 1, "/new/deeper/album/", true},
      {"/new/deeper/", 1, "/new/deeper/album/", true},
      {"/elsewhere", 1, "/elsewhere/album/", false},
      {"", 0, "", false},
  };
  settings.promptForSaveLocation = 1;
  SetSavePath(dir / "new/deeper/");
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.answer);
    Choose(c.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{dir.path.string() + c.answer});
    EXPECT_EQ(Prepare(MultiCommand()), c.result);
    EXPECT_EQ(Torrent_GetPrepareError(), c.result ? 0 : TORRENT_ERROR_CANCELLED);
    EXPECT_EQ(locations.asked, (Asked{{kLocationTitle, dir / "new/deeper/album/"}}));
    EXPECT_EQ(fs::exists(dir / "new"), c.suggestedKept);
    if (member) {
      EXPECT_EQ(Folder(), dir.path.string() + c.folder);
      Torrent_Finish(manager, &member, &settings);
    }
    fs::remove_all(dir / "new");
  }
}

// An existing target goes to the browser when prompting, or when a file stands in its place; the
// chosen folder is used as it is. Without prompting an existing folder is taken.
TEST_F(TorrentPrepare, FolderBrowserOverAnExistingTarget) {
  fs::create_directories(dir / "save dir/album");
  Choose({dir / "chosen"});
  // Without prompting, an existing target is taken and no dialog opens.
  ASSERT_EQ(Prepare(MultiCommand()), 1);
  EXPECT_TRUE(locations.asked.empty());
  EXPECT_EQ(Folder(), dir / "save dir/album/");
  Torrent_Finish(manager, &member, &settings);

  settings.promptForSaveLocation = 1;
  Choose({dir / "chosen"});
  ASSERT_EQ(Prepare(MultiCommand()), 1);
  // With prompting, the browser suggests the existing target, and the chosen folder is used
  // without the torrent's name.
  EXPECT_EQ(locations.asked, (Asked{{kBrowseTitle, dir / "save dir/album/"}}));
  EXPECT_EQ(Folder(), dir / "chosen/");
  Torrent_Finish(manager, &member, &settings);

  settings.promptForSaveLocation = 0;
  fs::remove_all(dir / "save dir/album");
  // A file standing where the target folder should be opens the browser even without prompting.
  WriteWholeFile(dir / "save dir/album", "a file");
  Choose({dir / "chosen"});
  ASSERT_EQ(Prepare(MultiCommand()), 1);
  EXPECT_EQ(locations.asked, (Asked{{kBrowseTitle, dir / "save dir/album/"}}));
  EXPECT_EQ(Folder(), dir / "chosen/");
  Torrent_Finish(manager, &member, &settings);

  Choose({});
  EXPECT_EQ(Prepare(MultiCommand()), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_CANCELLED);
}

// The folder check offers the browser when overwriting is refused; the chosen folder is checked in
// its turn, and a cancel keeps the files.
TEST_F(TorrentPrepare, FolderCheckBrowsesAfterARefusedOverwrite) {
  fs::create_directories(dir / "given/sub");
  fs::create_directories(dir / "also/sub");
  WriteWholeFile(dir / "given/sub/b.bin", "short");
  WriteWholeFile(dir / "also/sub/b.bin", "short too");
  std::string command = MultiCommand() + " /Path \"" + dir / "given" + "\"";
  Choose({dir / "also", dir / "fresh/."});
  // given/ is refused, the browser suggests it, also/ is refused too, and the browser suggests
  // that; "fresh/." is taken and normalised to fresh/.
  ASSERT_EQ(Prepare(command), 1);
  EXPECT_EQ(answers.asked, 2);
  EXPECT_EQ(locations.asked, (Asked{{kBrowseTitle, dir / "given/"}, {kBrowseTitle, dir / "also/"}}));
  EXPECT_EQ(Folder(), dir / "fresh/");
  Torrent_Finish(manager, &member, &settings);

  Choose({});
  // Cancelling the browser after the refusal leaves both short files as they were.
  EXPECT_EQ(Prepare(command), 0);
  EXPECT_EQ(Torrent_GetPrepareError(), TORRENT_ERROR_CANCELLED);
  EXPECT_EQ(ReadWholeFile(dir / "given/sub/b.bin"), "short");
  EXPECT_EQ(ReadWholeFile(dir / "also/sub/b.bin"), "short too");
}

}  // namespace

namespace {

// A second member saving the same file: after the warning, the save-file dialog places it anew.
TEST_F(TorrentPrepare, SecondMemberSavingTheSameFileIsPlacedAgain) {
  ASSERT_EQ(Prepare(SingleCommand()), 1);
  ManagerMember* kept = member;
  member = nullptr;
  // OK answers the warning about the shared file, and the save dialog then offers the same default
  // spot.
  answers = Answers{TORRENT_ANSWER_OK};
  Choose({dir / "second/"});
  ASSERT_EQ(Prepare(Write("other.torrent", SingleTorrent("data.bin", 5000, two))), 1);
  EXPECT_EQ(answers.style, TORRENT_STYLE_WARNING);
  EXPECT_EQ(locations.asked, (Asked{{kSaveTitle, dir / "save dir/data.bin"}}));
  EXPECT_EQ(Folder(), dir / "second/");
  // The first member is released here; TearDown releases the second through "member".
  Torrent_Finish(manager, &kept, &settings);
}

}  // namespace
