/*
 * Exercises the content layer end to end. A fixture writes sample files, builds a torrent over
 * them with MakeTorrent, and wires a Content to a Cache and a Storage whose root is the save
 * folder and whose partial extension is ".partial". Tests then follow the usual order of calls:
 * Load, then Content_CheckExisting to learn which pieces are present, then Content_LayOutFiles to
 * size and name files, then Content_Write and Content_AuthenticatePiece per piece. They compare
 * the have bitfield, bytes left and disk snapshots against hand-traced piece numbers. They also
 * cover working names, ranged reads, pad files, erasing, stopping, long paths, list memory and a
 * failed write-back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "corelib/memory.h"
#include "corelib/sha1.h"
#include "corelib/thread.h"
#include "tests/testutil.h"
#include "tests/torrentutil.h"

namespace {

// Three files whose boundaries fall inside pieces, a 16 KiB piece length.
std::vector<SourceFile> SampleFiles() {
  // Sizes total 87001 bytes, so at kPiece there are five full pieces and a last one of 87001 - 5 *
  // 16384 = 5081 bytes. a.bin ends at 40000 inside piece 2 and sub/b.bin ends at 70001 inside
  // piece 4, so several pieces span two files.
  return {{"a.bin", RandomBytes(40000, 1)}, {"sub/b.bin", RandomBytes(30001, 2)}, {"c.bin", RandomBytes(17000, 3)}};
}
// Serves both as the torrent's piece length in Load and as the stride WriteAllBlocks uses to find
// a piece's bytes in the joined data, so the two must agree.
constexpr int kPiece = 16384;

// folder and torrentFolder are built from dir in declaration order, so dir must stay declared
// before them.
struct VerifyFixture : testing::Test {
  TempDir dir;
  Storage* storage = nullptr;
  Cache* cache = nullptr;
  Content* content = nullptr;
  std::vector<SourceFile> files = SampleFiles();
  std::string folder = dir / "save/";
  std::string torrentFolder = folder + "t/";

  // The cache is given the storage before any Content exists, and torrentFolder is created up
  // front so tests can write files into it before Load.
  void SetUp() override {
    Storage_Create(&storage);
    Storage_SetRoot(storage, folder.c_str());
    Storage_SetPartialExtension(storage, ".partial");
    Cache_Create(&cache);
    Cache_SetStorage(cache, storage);
    std::filesystem::create_directories(torrentFolder);
  }
  // Content goes first because Load hands it the cache and storage through Content_SetIo; they are
  // destroyed after it.
  void TearDown() override {
    Content_Destroy(&content);
    Cache_Destroy(&cache);
    Storage_Destroy(&storage);
  }
  // Builds the torrent from the current files vector, so tests that change files do so before
  // calling this, and tests that load again destroy the previous content first.
  void Load() {
    std::string torrent = dir / "t.torrent";
    WriteWholeFile(torrent, MakeTorrent("t", files, kPiece));
    Content_Create(&content);
    Content_SetSource(content, SOURCE_FILE, torrent.c_str());
    ASSERT_EQ(Content_Load(content), 1);
    Content_SetIo(content, cache, storage);
    Content_SetDirectoryName(content, torrentFolder.c_str());
  }
  // Pad members are skipped, so their bytes are never written to disk under their names.
  void WriteOriginals() {
    for (const SourceFile& f : files) {
      if (f.pad) continue;
      std::filesystem::create_directories(std::filesystem::path(torrentFolder + f.path).parent_path());
      WriteWholeFile(torrentFolder + f.path, f.bytes);
    }
  }
  // A piece counts as missing when its bit in the have bitfield is clear, so the result lists the
  // indexes that no check or authentication has confirmed.
  std::vector<int32_t> Missing() {
    std::vector<int32_t> missing;
    for (int32_t piece = 0; piece < Content_GetPieceCount(content); piece++)
      if (!Bitfield_Test(Content_GetHave(content), piece)) missing.push_back(piece);
    return missing;
  }
  FileMember* FirstMember() {
    FileMember* member = nullptr;
    FileList_First(Content_GetFileList(content), &member);
    return member;
  }
  // Sums every member including pad files, which gives the content length the torrent describes.
  int64_t TotalSize() {
    int64_t total = 0;
    for (const SourceFile& f : files) total += int64_t(f.bytes.size());
    return total;
  }
};

TEST_F(VerifyFixture, CompleteDataChecksAsComplete) {
  WriteOriginals();
  Load();
  // The argument 1 makes the check scan in the same call; the stop-event test shows that 0 leaves
  // the scan to Content_ScanExisting.
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_TRUE(Missing().empty());
  EXPECT_EQ(Content_GetBytesLeft(content), 0);
  // After a full scan the scan position has passed every piece.
  EXPECT_EQ(Content_GetScanPosition(content), Content_GetPieceCount(content));
  for (const SourceFile& f : files) EXPECT_EQ(ReadWholeFile(torrentFolder + f.path), f.bytes);
}

// XOR with 0x40 always changes the byte, so the piece holding it fails its hash.
void FlipByte(const std::string& path, int64_t at) {
  std::string bytes = ReadWholeFile(path);
  bytes[size_t(at)] ^= 0x40;
  WriteWholeFile(path, bytes);
}

// Content offsets 0, 32773, 40000 and 87000 lie in pieces 0, 2, 2 and 5 (the last, 5081 bytes).
TEST_F(VerifyFixture, FlippedBytesMissExactlyTheirPieces) {
  WriteOriginals();
  FlipByte(torrentFolder + "a.bin", 0);
  FlipByte(torrentFolder + "a.bin", 32773);
  FlipByte(torrentFolder + "sub/b.bin", 0);
  // c.bin starts at content offset 70001, so 87000 - 70001 = 16999 is its final byte, which lies
  // in piece 5.
  FlipByte(torrentFolder + "c.bin", 87000 - 70001);
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_EQ(Missing(), (std::vector<int32_t>{0, 2, 5}));
  // Pieces 0 and 2 are full and piece 5 is the 5081-byte last piece: 32768 + 5081 = 37849 bytes
  // left.
  EXPECT_EQ(Content_GetBytesLeft(content), 2 * kPiece + 5081);
  // Piece 1 (16384 to 32767) lies wholly in a.bin between the two flipped bytes, so it verifies
  // while piece 0 does not.
  EXPECT_EQ(Content_VerifyPiece(content, 1), 1);
  EXPECT_EQ(Content_VerifyPiece(content, 0), 0);
}

// Every file on disk with its size and bytes, and the folders.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // A folder that does not exist gives an empty map, so a snapshot of a deleted tree equals only
  // another empty one.
  std::map<std::string, std::string> found;
  if (!std::filesystem::exists(folder)) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    found[entry.path().string()] = entry.is_directory() ? "<folder>" : ReadWholeFile(entry.path().string());
  return found;
}

// An over-long, a missing and a short file: the check reads what is there and changes nothing.
TEST_F(VerifyFixture, CheckOnlyReadsAndCountsMissingOrShortDataAsMissing) {
  WriteOriginals();
  std::filesystem::remove(torrentFolder + "sub/b.bin");
  WriteWholeFile(torrentFolder + "c.bin", files[2].bytes.substr(0, 100));
  WriteWholeFile(torrentFolder + "a.bin", files[0].bytes + std::string(1000, 'z'));
  // Traced: pieces 0 and 1 lie in the first 32768 bytes of a.bin, which stay intact despite the
  // 1000 extra bytes. Piece 2 reaches the removed sub/b.bin at 40000, pieces 3 and 4 need it too,
  // and piece 5 needs c.bin past its 100 bytes.
  auto before = Snapshot(folder);
  // The write time shows the over-long a.bin is not rewritten, which the content comparison alone
  // would miss if the same bytes were written back.
  auto stamp = std::filesystem::last_write_time(torrentFolder + "a.bin");
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_EQ(Missing(), (std::vector<int32_t>{2, 3, 4, 5}));
  EXPECT_EQ(Snapshot(folder), before);
  EXPECT_EQ(std::filesystem::last_write_time(torrentFolder + "a.bin"), stamp);
}

// Complete data under partial names counts, and keeps its names; a missing folder stays missing.
TEST_F(VerifyFixture, CheckRenamesAndCreatesNothing) {
  WriteOriginals();
  // Every file is moved to its working name; the check must accept data there without moving it
  // back.
  for (const SourceFile& f : files)
    std::filesystem::rename(torrentFolder + f.path, torrentFolder + f.path + ".partial");
  auto before = Snapshot(folder);
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_TRUE(Missing().empty());
  EXPECT_EQ(Snapshot(folder), before);
  // Removing the whole save folder and loading afresh shows that a check over no data marks all
  // six pieces missing and does not create the folder.
  std::filesystem::remove_all(folder);
  Content_Destroy(&content);
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_EQ(Missing().size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(VerifyFixture, LayOutGivesFilesTheirLengthsKeepingData) {
  WriteOriginals();
  std::filesystem::remove(torrentFolder + "sub/b.bin");
  WriteWholeFile(torrentFolder + "c.bin", files[2].bytes.substr(0, 100));
  WriteWholeFile(torrentFolder + "a.bin", files[0].bytes + std::string(1000, 'z'));
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  // Lay-out cuts a.bin back to 40000 bytes, creates the missing sub/b.bin under its working name
  // at full length, and extends c.bin to 17000 bytes with its first 100 bytes kept. Files already
  // there keep their own names.
  ASSERT_EQ(Content_LayOutFiles(content), 1);
  EXPECT_EQ(ReadWholeFile(torrentFolder + "a.bin"), files[0].bytes);
  EXPECT_EQ(std::filesystem::file_size(torrentFolder + "sub/b.bin.partial"), 30001u);
  std::string c = ReadWholeFile(torrentFolder + "c.bin");
  ASSERT_EQ(c.size(), 17000u);
  EXPECT_EQ(c.substr(0, 100), files[2].bytes.substr(0, 100));
  EXPECT_EQ(Missing(), (std::vector<int32_t>{2, 3, 4, 5}));
  // Only pieces 0 and 1 are present, so everything but 2 * 16384 bytes is still to fetch.
  EXPECT_EQ(Content_GetBytesLeft(content), TotalSize() - 2 * kPiece);
}

// Empty files hold no piece: the layout makes them under their final names, in a fresh folder
// and beside data already there.
TEST_F(VerifyFixture, LayOutMakesEmptyFilesUnderTheirFinalNames) {
  // Placed after a.bin so an empty file sits between files with data; another goes at the end of
  // the list.
  files.insert(files.begin() + 1, {"sub/empty", ""});
  files.push_back({"last-empty", ""});
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  ASSERT_EQ(Content_LayOutFiles(content), 1);
  for (const char* path : {"sub/empty", "last-empty"}) {
    ASSERT_TRUE(std::filesystem::exists(torrentFolder + path)) << path;
    EXPECT_EQ(std::filesystem::file_size(torrentFolder + path), 0u) << path;
    EXPECT_FALSE(std::filesystem::exists(torrentFolder + path + ".partial")) << path;
  }
  // a.bin has no data on disk here, so it is laid out under its working name, unlike the empty
  // files.
  EXPECT_TRUE(std::filesystem::exists(torrentFolder + "a.bin.partial"));
}

// Writes every 4000-byte block in random order; a piece is authenticated when its last block lands.
void WriteAllBlocks(Content* content, const std::string& all, unsigned seed) {
  // One write unit: a piece index, an offset inside that piece and a length of at most 4000.
  struct Block {
    int32_t piece, offset, length;
  };
  std::vector<Block> blocks;
  // A full 16384-byte piece splits into four 4000-byte blocks and a 384-byte tail; the 5081-byte
  // last piece splits into 4000 and 1081.
  for (int32_t piece = 0; piece < Content_GetPieceCount(content); piece++)
    for (int32_t offset = 0; offset < Content_GetPieceSize(content, piece); offset += 4000)
      blocks.push_back({piece, offset, std::min(4000, Content_GetPieceSize(content, piece) - offset)});
  // The seed makes the order repeatable per call, so a failing order can be replayed.
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(seed));
  std::vector<int32_t> written(size_t(Content_GetPieceCount(content)), 0);
  for (const Block& b : blocks) {
    // The source offset assumes every piece before b.piece is kPiece long, which holds because
    // only the last piece is shorter.
    ASSERT_EQ(Content_Write(content, all.data() + int64_t(b.piece) * kPiece + b.offset, b.piece, b.offset, b.length), 1);
    written[size_t(b.piece)] += b.length;
    // Each block is written once, so the running sum reaches the piece size on its last block, and
    // each piece is authenticated exactly once.
    if (written[size_t(b.piece)] < Content_GetPieceSize(content, b.piece)) continue;
    int failed = -1;
    ASSERT_EQ(Content_AuthenticatePiece(content, b.piece, &failed), 1);
    EXPECT_EQ(failed, 0);
  }
}

TEST_F(VerifyFixture, RandomOrderBlocksRebuildTheFilesWithPartialNamesUntilDone) {
  std::string all;
  for (const SourceFile& f : files) all += f.bytes;
  // Zero, the smallest buffer the cache constants allow, and 64 MiB: the same rebuild must hold
  // across buffer sizes.
  for (int64_t cacheSize : {int64_t(0), int64_t(CACHE_MIN_BLOCKS) * CACHE_DEFAULT_BLOCK_SIZE, int64_t(64) << 20}) {
    // Each round starts from an empty torrent folder and a new Content, so the check finds no data
    // left by the previous round.
    std::filesystem::remove_all(torrentFolder);
    std::filesystem::create_directories(torrentFolder);
    ASSERT_EQ(Cache_SetBufferSize(cache, cacheSize), 1);
    Content_Destroy(&content);
    Load();
    ASSERT_EQ(Content_CheckExisting(content, 1), 1);
    ASSERT_EQ(Content_LayOutFiles(content), 1);
    for (const SourceFile& f : files) EXPECT_TRUE(std::filesystem::exists(torrentFolder + f.path + ".partial"));
    // The buffer size doubles as the shuffle seed, giving each round a different block order.
    WriteAllBlocks(content, all, unsigned(cacheSize));
    EXPECT_EQ(Content_GetBytesLeft(content), 0) << cacheSize;
    for (const SourceFile& f : files) {
      EXPECT_EQ(ReadWholeFile(torrentFolder + f.path), f.bytes) << f.path << " cache " << cacheSize;
      EXPECT_FALSE(std::filesystem::exists(torrentFolder + f.path + ".partial"));
    }
  }
}

// A file's working name is its name and ".partial" unless the torrent holds that name as a file or
// a folder: then a number follows, the first the torrent does not hold. No name is ever cut.
TEST_F(VerifyFixture, WorkingNamesAreNoneOfTheTorrentsNames) {
  struct Case {
    std::vector<std::string> names, working;
  };
  // Each case lists torrent names and the expected working name of each, in list order. In the
  // second case, x would take x.partial, which the torrent holds, then x.partial-1, also held, so
  // it gets x.partial-2. In the sixth case, sub.partial is a folder through sub.partial/z, so sub
  // gets sub.partial-1. The last case shows names are compared within a folder: the top-level x
  // still gets x.partial.
  const Case cases[] = {
      {{"x", "x.partial"}, {"x.partial-1", "x.partial.partial"}},
      {{"x", "x.partial", "x.partial-1"}, {"x.partial-2", "x.partial.partial", "x.partial-1.partial"}},
      {{"x.partial", "x.partial.partial"}, {"x.partial.partial-1", "x.partial.partial.partial"}},
      {{"..partial", "...partial"}, {"..partial.partial", "...partial.partial"}},
      {{"a", "a.partial.txt", "b.partial"}, {"a.partial", "a.partial.txt.partial", "b.partial.partial"}},
      {{"sub", "sub.partial/z"}, {"sub.partial-1", "sub.partial/z.partial"}},
      {{"d/x", "d/x.partial", "x"}, {"d/x.partial-1", "d/x.partial.partial", "x.partial"}},
  };
  for (const Case& c : cases) {
    files.clear();
    for (const std::string& name : c.names) files.push_back({name, "data"});
    Content_Destroy(&content);
    Load();
    FileList* list = Content_GetFileList(content);
    std::vector<std::string> working[2];
    for (FileMember* m = FirstMember(); m; FileList_Next(list, &m)) {
      char text[FILE_NAME_SIZE];
      for (int dot = 0; dot < 2; dot++) {
        // The extension is passed with and without its leading dot; both must give the same names,
        // with one dot either way.
        ASSERT_EQ(FileList_GetWorkingName(list, m, dot ? ".partial" : "partial", text, sizeof text), 1);
        working[dot].push_back(text);
      }
    }
    EXPECT_EQ(working[0], c.working) << c.names[0];
    EXPECT_EQ(working[1], c.working) << c.names[0];
  }
}

// Files named like working names: until complete each file is under a working name that is none of
// the torrent's names, then under its own name with its own bytes, nothing else left.
TEST_F(VerifyFixture, NamesEndingInTheExtensionDownloadUnderTheirOwnNames) {
  // Every name here collides with another file's plain working name, as in the cases above.
  files = {{"x", RandomBytes(40000, 1)},       {"x.partial", RandomBytes(30001, 2)},
           {"sub", RandomBytes(5000, 3)},      {"sub.partial/z", RandomBytes(17000, 4)},
           {"..partial", RandomBytes(100, 5)}, {"...partial", RandomBytes(9000, 6)}};
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  ASSERT_EQ(Content_LayOutFiles(content), 1);
  std::map<std::string, std::string> laidOut;
  for (const char* working : {"x.partial-1", "x.partial.partial", "sub.partial-1", "sub.partial/z.partial",
                              "..partial.partial", "...partial.partial"})
    laidOut[torrentFolder + working] = "";
  // sub.partial is a real folder because sub.partial/z lives in it.
  laidOut[torrentFolder + "sub.partial"] = "<folder>";
  // File contents are blanked, so the comparison checks only which paths exist after lay-out: each
  // file under a working name and none under its own.
  auto sizes = Snapshot(folder);
  for (auto& [path, bytes] : sizes)
    if (bytes != "<folder>") bytes.clear();
  // The recursive listing includes the torrent folder itself, named without a trailing slash.
  laidOut[folder + "t"] = "<folder>";
  EXPECT_EQ(sizes, laidOut);

  std::string all;
  for (const SourceFile& f : files) all += f.bytes;
  WriteAllBlocks(content, all, 5);
  EXPECT_EQ(Content_GetBytesLeft(content), 0);
  // After the last piece every working name is gone, and sub.partial remains only as the folder of
  // sub.partial/z.
  std::map<std::string, std::string> expected{{folder + "t", "<folder>"}, {torrentFolder + "sub.partial", "<folder>"}};
  for (const SourceFile& f : files) expected[torrentFolder + f.path] = f.bytes;
  EXPECT_EQ(Snapshot(folder), expected);
}

// Data a previous run left under the working names is found by the check and takes the own names.
TEST_F(VerifyFixture, DataUnderWorkingNamesIsResumed) {
  files = {{"x", RandomBytes(40000, 1)}, {"x.partial", RandomBytes(30001, 2)}, {"plain.bin", RandomBytes(17000, 3)}};
  // Each file's bytes go under the working name derived for it above, including x under
  // x.partial-1 because x.partial is taken.
  WriteWholeFile(torrentFolder + "x.partial-1", files[0].bytes);
  WriteWholeFile(torrentFolder + "x.partial.partial", files[1].bytes);
  WriteWholeFile(torrentFolder + "plain.bin.partial", files[2].bytes);
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_TRUE(Missing().empty());
  // With every piece present, lay-out moves each file to its own name, so the expected map holds
  // no working name.
  ASSERT_EQ(Content_LayOutFiles(content), 1);
  std::map<std::string, std::string> expected{{folder + "t", "<folder>"}};
  for (const SourceFile& f : files) expected[torrentFolder + f.path] = f.bytes;
  EXPECT_EQ(Snapshot(folder), expected);
}

TEST_F(VerifyFixture, AuthenticationRefusesBadDataAndCountsGoodDataOnce) {
  // No original files are written, so every piece starts missing and only written blocks can
  // supply data.
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  std::string wrong(kPiece, 'w');
  ASSERT_EQ(Content_Write(content, wrong.data(), 0, 0, kPiece), 1);
  int failed = 0;
  // failed is set to 1 for the refused attempt, and the content keeps a running failure count.
  EXPECT_EQ(Content_AuthenticatePiece(content, 0, &failed), 0);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(Content_GetFailedCount(content), 1);
  ASSERT_EQ(Content_Write(content, files[0].bytes.data(), 0, 0, kPiece), 1);
  EXPECT_EQ(Content_AuthenticatePiece(content, 0, &failed), 1);
  int64_t left = Content_GetBytesLeft(content);
  // Authenticating a piece that is already present must not subtract its size again.
  EXPECT_EQ(Content_AuthenticatePiece(content, 0, &failed), 1);
  EXPECT_EQ(Content_GetBytesLeft(content), left);
  EXPECT_EQ(left, TotalSize() - kPiece);
  // 16374 + 11 = 16385, which reaches one byte past the 16384-byte piece.
  EXPECT_EQ(Content_Write(content, wrong.data(), 0, kPiece - 10, 11), 0) << "a block may not pass its piece";
  // Pieces are numbered 0 to 5, so 6 is out of range.
  EXPECT_EQ(Content_Write(content, wrong.data(), 6, 0, 1), 0) << "nor name a piece past the end";
}

TEST_F(VerifyFixture, StopEventEndsTheScanAndKeepsWhatItFound) {
  WriteOriginals();
  Load();
  Event* stop = nullptr;
  Event_Create(&stop);
  Content_SetStopEvent(content, stop);
  // With 0 the check prepares the content but leaves scanning to Content_ScanExisting, so the stop
  // event can be set between the two calls.
  ASSERT_EQ(Content_CheckExisting(content, 0), 1);
  Event_Set(stop, 1);
  // A set event ends the scan before any piece is marked, and a check that scans gives the same
  // refusal.
  EXPECT_EQ(Content_ScanExisting(content), 0);
  EXPECT_EQ(Bitfield_Count(Content_GetHave(content)), 0);
  EXPECT_EQ(Content_CheckExisting(content, 1), 0);
  Event_Set(stop, 0);
  // Clearing the event lets the same content scan to the end.
  EXPECT_EQ(Content_ScanExisting(content), 1);
  EXPECT_TRUE(Missing().empty());
  // The content is detached before the event is destroyed, so it refers to no freed event.
  Content_SetStopEvent(content, nullptr);
  Event_Destroy(&stop);
}

// Empty and one-byte files between others: every range reads the joined bytes.
TEST_F(VerifyFixture, RangesAcrossEmptyAndTinyFilesReadTheJoinedBytes) {
  // The joined length is 5000 + 1 + 20000 = 25001, and b.bin's single byte sits at offset 5000
  // between empty files.
  files = {{"a.bin", RandomBytes(5000, 5)}, {"e1", ""},   {"b.bin", RandomBytes(1, 6)},
           {"e2", ""},                      {"e3", ""},   {"c.bin", RandomBytes(20000, 7)},
           {"e4", ""}};
  WriteOriginals();
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_TRUE(Missing().empty());
  std::string all;
  for (const SourceFile& f : files) all += f.bytes;
  FileList* list = Content_GetFileList(content);
  for (int64_t offset : {0, 1, 4999, 5000, 5001, 12345, 25000}) {
    for (int64_t length : {0, 1, 2, 3, 7000, 25000}) {
      std::string bytes(size_t(length), '\0');
      // A read succeeds only when it ends inside the content: at offset 25000 a length of 1 fits
      // and 2 does not, and length 0 fits at each listed offset. For example, 4999 + 3 takes
      // a.bin's last byte, b.bin's byte and c.bin's first byte, passing three empty files.
      int fits = offset + length <= int64_t(all.size());
      ASSERT_EQ(FileList_Read(list, bytes.data(), offset, length), fits) << offset << "+" << length;
      if (!fits) continue;
      EXPECT_EQ(bytes, all.substr(size_t(offset), size_t(length))) << offset << "+" << length;
    }
  }
}

// Paths well past the old fixed buffers, up to what the system takes, are checked as any other.
TEST_F(VerifyFixture, LongPathsWork) {
  std::string deep;
  // Twelve folders of 200 characters each give a path over 2400 characters, while no single
  // component exceeds 200.
  for (int level = 0; level < 12; level++) deep += std::string(200, char('a' + level)) + "/";
  files = {{deep + "long.bin", RandomBytes(30000, 8)}, {"short.bin", RandomBytes(100, 9)}};
  WriteOriginals();
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_TRUE(Missing().empty());
  // The member name must come back whole, not cut to any buffer size.
  EXPECT_EQ(std::string(FileList_GetMemberName(Content_GetFileList(content), FirstMember())), deep + "long.bin");
}

// A list of 20,000 files holds little more than their names.
TEST(FileListMemory, LoadingCostsTheNamesNotAFixedBufferPerFile) {
  constexpr int kFiles = 20000;
  std::string list;
  int64_t nameBytes = 0;
  for (int i = 0; i < kFiles; i++) {
    std::string name = std::string("f").append(std::to_string(i));
    // Each entry is a one-byte file under the folder dir, written by hand in bencode; nameBytes is
    // the name allowance that the bound below uses.
    list += "d6:lengthi1e4:pathl3:dir" + Str(name) + "ee";
    nameBytes += int64_t(name.size()) + 5;
  }
  std::string torrent = "d4:infod5:filesl" + list + "e4:name1:t12:piece lengthi16384e6:pieces20:" +
                        std::string(20, 'h') + "ee";
  MetaFile* meta = nullptr;
  FileList* files = nullptr;
  MetaFile_Create(&meta);
  FileList_Create(&files);
  ASSERT_EQ(MetaFile_ParseBuffer(meta, torrent.data(), int64_t(torrent.size())), 1);
  // Bytes in use are measured around FileList_Load alone, so parsing the metafile is not counted.
  int64_t before = Memory_GetBytesInUse();
  ASSERT_EQ(FileList_Load(files, meta), 1);
  int64_t used = Memory_GetBytesInUse() - before;
  EXPECT_EQ(FileList_GetCount(files), kFiles);
  // Beyond the names, each file may cost at most 32 bytes; on failure the message prints the
  // actual cost per file.
  EXPECT_LE(used, nameBytes + int64_t(kFiles) * 32) << used / kFiles << " bytes a file";
  FileList_Destroy(&files);
  MetaFile_Destroy(&meta);
}

// Pad files align the next file: their bytes are zeros whatever a file of their name holds, and
// neither the check, the lay-out nor a write touches one on disk.
TEST_F(VerifyFixture, PadFilesAreZerosAndNeverOnDisk) {
  // a.bin plus the first pad ends at 16384, so b.bin starts piece 1. b.bin ends at 36384, and the
  // second pad, under the same name but 12768 bytes long, ends at 49152, so c.bin starts piece 3.
  files = {{"a.bin", RandomBytes(10000, 10)},
           {".pad/6384", std::string(6384, '\0'), true},
           {"b.bin", RandomBytes(20000, 11)},
           {".pad/6384", std::string(12768, '\0'), true},
           {"c.bin", RandomBytes(5000, 12)}};
  WriteOriginals();
  std::filesystem::create_directories(torrentFolder + ".pad");
  // A real file at the pad's path holds 100 'x' bytes, which the content must neither read nor
  // change.
  WriteWholeFile(torrentFolder + ".pad/6384", std::string(100, 'x'));
  auto before = Snapshot(folder);
  Load();
  FileList* list = Content_GetFileList(content);
  std::vector<int> pads;
  for (FileMember* m = FirstMember(); m; FileList_Next(list, &m)) pads.push_back(FileList_IsMemberPad(list, m));
  EXPECT_EQ(pads, (std::vector<int>{0, 1, 0, 1, 0}));
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_TRUE(Missing().empty());
  char bytes[16];
  // Offset 10000 is the start of the first pad, so the read yields zeros rather than the 'x' bytes
  // on disk.
  ASSERT_EQ(FileList_Read(list, bytes, 10000, sizeof bytes), 1);
  EXPECT_EQ(std::string(bytes, sizeof bytes), std::string(sizeof bytes, '\0'));
  ASSERT_EQ(Content_LayOutFiles(content), 1);
  std::string piece(kPiece, 'w');
  // Piece 0 covers a.bin and the first pad; writing it with 'w' must leave the pad's file alone.
  ASSERT_EQ(Content_Write(content, piece.data(), 0, 0, kPiece), 1);
  auto after = Snapshot(folder);
  EXPECT_EQ(after[torrentFolder + ".pad/6384"], std::string(100, 'x'));
  // Equal entry counts show that lay-out and the write added no file or folder.
  EXPECT_EQ(after.size(), before.size());
}

TEST_F(VerifyFixture, MemberReadsStayInsideTheirFile) {
  WriteOriginals();
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  FileList* list = Content_GetFileList(content);
  FileMember* member = nullptr;
  FileList_First(list, &member);
  // The second member is sub/b.bin, 30001 bytes long.
  FileList_Next(list, &member);
  char bytes[10];
  // 29991 + 10 = 30001 ends exactly at the file's end; starting one byte further, or at a negative
  // offset, is refused.
  ASSERT_EQ(FileList_ReadMember(list, member, bytes, 29991, 10), 1);
  EXPECT_EQ(std::string(bytes, 10), files[1].bytes.substr(29991));
  EXPECT_EQ(FileList_ReadMember(list, member, bytes, 29992, 10), 0);
  EXPECT_EQ(FileList_ReadMember(list, member, bytes, -1, 1), 0);
}

TEST_F(VerifyFixture, EraseRemovesTheFilesAndOnlyTheFoldersItEmptied) {
  // The folder deeper holds only this torrent's file, while sub also gets a foreign file.
  files.push_back({"sub/deeper/d.bin", RandomBytes(100, 4)});
  WriteOriginals();
  std::filesystem::remove(torrentFolder + "c.bin");
  WriteWholeFile(torrentFolder + "sub/keep.txt", "not ours");
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  // c.bin was removed, so lay-out recreates it as c.bin.partial and erase must find it under that
  // name.
  ASSERT_EQ(Content_LayOutFiles(content), 1);
  ASSERT_TRUE(std::filesystem::exists(torrentFolder + "c.bin.partial"));
  EXPECT_EQ(FileList_Erase(Content_GetFileList(content)), 1);
  EXPECT_FALSE(std::filesystem::exists(torrentFolder + "a.bin"));
  EXPECT_FALSE(std::filesystem::exists(torrentFolder + "c.bin.partial"));
  // sub/deeper is emptied by erasing d.bin and is removed; sub still holds keep.txt, so it must
  // stay.
  EXPECT_FALSE(std::filesystem::exists(torrentFolder + "sub/deeper"));
  EXPECT_EQ(ReadWholeFile(torrentFolder + "sub/keep.txt"), "not ours");
}

// A file size limit makes the write-back of piece 1 fail: the piece must not count as present.
TEST_F(VerifyFixture, FailedWriteBackLeavesItsPieceMissing) {
  // A 64 MiB buffer keeps piece 1 in the cache, so its write to disk happens during
  // authentication, where the limit makes it fail.
  ASSERT_EQ(Cache_SetBufferSize(cache, int64_t(64) << 20), 1);
  Load();
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which would end the process; with the signal
  // ignored, the write fails with an error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = 20000;
  // Piece 1 covers a.bin bytes 16384 to 32767; under a 20000-byte limit the part past 20000 cannot
  // be written.
  setrlimit(RLIMIT_FSIZE, &limited);
  ASSERT_EQ(Content_Write(content, files[0].bytes.data() + kPiece, 1, 0, kPiece), 1);
  int failed = -1;
  int authenticated = Content_AuthenticatePiece(content, 1, &failed);
  // The limit is restored before any assertion, so an assertion that stops the test cannot leave
  // it in place.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(authenticated, 0);
  EXPECT_FALSE(Bitfield_Test(Content_GetHave(content), 1));
  EXPECT_EQ(Content_GetBytesLeft(content), TotalSize());
  // Piece 0 ends at 16383, below the limit, and is written after the limit is restored, showing
  // the content still accepts good pieces.
  ASSERT_EQ(Content_Write(content, files[0].bytes.data(), 0, 0, kPiece), 1);
  EXPECT_EQ(Content_AuthenticatePiece(content, 0, &failed), 1);
}

}  // namespace
