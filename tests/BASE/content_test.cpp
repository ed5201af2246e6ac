/*
 * Checks how Content loads bencoded metainfo. Small helpers build the bencoded text, and the
 * fixture writes it to one file, points Content at it and loads it again each time, clearing the
 * last error first so a refusal's reason belongs to that load. The tests cover the info hash over
 * the raw bytes, piece geometry and bytes left, and piece hashes. They also cover refusal reasons,
 * tracker merging with tiers, web seeds, the private flag, slice size bounds, folder names, and
 * when UTF-8 names are chosen over plain ones.
 */
#include "BASE/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/filelist.h"
#include "BASE/urllist.h"
#include "corelib/debug.h"
#include "corelib/sha1.h"
#include "tests/testutil.h"

namespace {

// Bencoded string: byte length, colon, bytes, so "x" becomes "1:x".
std::string Str(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// Each piece hash takes 20 bytes, so count pieces need count × 20 bytes.
std::string Hashes(int count) { return Str(std::string(size_t(count) * 20, 'h')); }

// A single-file info dictionary; fields may be replaced to build bad variants.
std::string SingleInfo(int64_t length, int pieceLength, int pieces, const std::string& extra = "") {
  // The keys appear in sorted order, and extra is placed after "pieces" so that a key such as
  // "private" keeps that order.
  return "d6:lengthi" + std::to_string(length) + "e4:name" + Str("file.bin") + "12:piece lengthi" +
         std::to_string(pieceLength) + "e6:pieces" + Hashes(pieces) + extra + "e";
}

struct ContentFixture : testing::Test {
  TempDir dir;
  Content* content = nullptr;
  void SetUp() override { Content_Create(&content); }
  void TearDown() override { Content_Destroy(&content); }

  // Each call overwrites the same file and reloads the same Content, so state from an earlier load
  // must be replaced.
  int Load(const std::string& bytes) {
    std::string path = dir / "test.torrent";
    WriteWholeFile(path, bytes);
    Content_SetSource(content, SOURCE_FILE, path.c_str());
    Debug_ClearLastError();
    return Content_Load(content);
  }
  std::string LastError() {
    char text[320];
    Debug_GetLastError(text, sizeof text);
    return text;
  }
  std::vector<std::string> Urls(UrlList* list) {
    std::vector<std::string> urls;
    UrlEntry* entry = nullptr;
    for (int more = UrlList_First(list, &entry); more; more = UrlList_Next(list, &entry))
      urls.push_back(UrlList_GetUrl(list, entry));
    return urls;
  }
};

// "0016384" has leading zeros that a re-encoding would drop. The expected digest is taken over the
// info bytes exactly as written, and the piece length still parses as 16384. The text form has 40
// characters, two hex digits for each of the 20 digest bytes.
TEST_F(ContentFixture, InfoHashIsTheDigestOfTheInfoBytesAsFound) {
  std::string info = "d6:lengthi5e4:name1:x12:piece lengthi0016384e6:pieces" + Hashes(1) + "e";
  ASSERT_EQ(Load("d4:info" + info + "e"), 1) << LastError();
  uint8_t expected[20], got[20];
  Sha1_Compute(info.data(), int64_t(info.size()), expected);
  Content_GetInfoHash(content, got, sizeof got);
  EXPECT_EQ(std::string((char*)got, 20), std::string((char*)expected, 20));
  EXPECT_EQ(Content_GetPieceLength(content), 16384);
  char text[41];
  Content_GetInfoHashText(content, text, sizeof text);
  EXPECT_EQ(std::string(text).size(), 40u);
}

TEST_F(ContentFixture, GeometryFollowsTheTotalSize) {
  // 1048577 = 4 × 262144 + 1, so there are 5 pieces, the last holding 1 byte. Piece index 5 is out
  // of range and reports size 0.
  ASSERT_EQ(Load("d4:info" + SingleInfo(1048577, 262144, 5) + "e"), 1) << LastError();
  EXPECT_EQ(Content_GetPieceCount(content), 5);
  EXPECT_EQ(Content_GetPieceSize(content, 0), 262144);
  EXPECT_EQ(Content_GetPieceSize(content, 4), 1);
  EXPECT_EQ(Content_GetPieceSize(content, 5), 0);
  EXPECT_EQ(Content_GetTotalSize(content), 1048577);
  char name[320];
  Content_GetFileName(content, name, sizeof name);
  EXPECT_STREQ(name, "file.bin");
}

// Pieces 0 to 3 hold 262,144 bytes and piece 4 one byte.
TEST_F(ContentFixture, BytesLeftAreTheWantedPiecesNotHad) {
  ASSERT_EQ(Load("d4:info" + SingleInfo(1048577, 262144, 5) + "e"), 1) << LastError();
  EXPECT_EQ(Content_GetBytesLeft(content), 1048577);
  struct Case {
    std::vector<int32_t> had, unwanted;
    int64_t left;
  } cases[] = {
      {{4}, {}, 1048576},    {{}, {4}, 1048576},       {{0}, {1}, 524289},
      {{0, 1, 2, 3}, {}, 1}, {{}, {0, 1, 2, 3, 4}, 0}, {{0, 1, 2, 3, 4}, {}, 0},
  };
  // These are Content's own bitfields, changed in place. RecomputeTotals must run after each
  // change before bytes left is read.
  Bitfield* have = Content_GetHave(content);
  Bitfield* wanted = Content_GetWanted(content);
  for (const Case& c : cases) {
    Bitfield_ClearAll(have);
    Bitfield_SetAll(wanted);
    for (int32_t piece : c.had) Bitfield_Set(have, piece);
    for (int32_t piece : c.unwanted) Bitfield_Clear(wanted, piece);
    // For had {0} and unwanted {1}: pieces 2 and 3 give 524288 bytes, plus 1 byte for piece 4, for
    // a total of 524289.
    Content_RecomputeTotals(content);
    EXPECT_EQ(Content_GetBytesLeft(content), c.left)
        << "had " << testing::PrintToString(c.had) << ", unwanted " << testing::PrintToString(c.unwanted);
  }
}

// Each piece's hash is its 20 bytes of "pieces", also after the next load replaced them.
TEST_F(ContentFixture, PieceHashesAreThoseOfTheLoadedMetainfo) {
  // The second pass loads different hashes into the same Content, so any stale hashes would fail
  // the comparison.
  for (char first : {'a', 'k'}) {
    std::string hashes;
    for (char piece = 0; piece < 3; piece++) hashes += std::string(20, char(first + piece));
    std::string info = "d6:lengthi40000e4:name1:x12:piece lengthi16384e6:pieces" + Str(hashes) + "e";
    ASSERT_EQ(Load("d4:info" + info + "e"), 1) << LastError();
    ASSERT_EQ(Content_GetPieceCount(content), 3);
    for (int32_t piece = 0; piece < 3; piece++)
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(Content_GetPieceHash(content, piece)), 20),
                hashes.substr(size_t(piece) * 20, 20));
  }
}

// Examples: 1048577 bytes need 5 pieces but only 4 hashes are given. 41 bytes of hashes is not a
// multiple of 20. Piece length must be 1 to 134217728. The last case ends before the info
// dictionary's closing "e".
TEST_F(ContentFixture, UnusableMetainfoIsRefusedWithItsReason) {
  struct Case {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"l4:spame", "Unexpected first member type [4]"},
      {"d8:announce1:xe", "Metainfo has no info dictionary"},
      {"d4:info" + SingleInfo(1048577, 262144, 4) + "e", "Mismatch on partial left [5 != 4]"},
      {"d4:infod6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces41:" + std::string(41, 'h') + "ee",
       "Hash lookup size invalid (41 mod 20)"},
      {"d4:info" + SingleInfo(10, 0, 1) + "e", "Piece length invalid [0] (1 to 134217728)"},
      {"d4:info" + SingleInfo(10, 268435456, 1) + "e", "Piece length invalid [268435456] (1 to 134217728)"},
      {"d4:info" + SingleInfo(-1, 16384, 1) + "e", "Invalid file length [-1]"},
      {"d4:infod6:lengthi5e12:piece lengthi16384e6:pieces" + Hashes(1) + "ee", "Torrent has no name"},
      {"d4:infod4:name1:x12:piece lengthi16384e6:pieces" + Hashes(1) + "ee", "Torrent has neither length nor files"},
      {"d4:infod6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces0:ee", "Metainfo has no piece hashes"},
      {"d4:infod6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces" + Hashes(1), "Info dictionary is cut off"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Load(c.bytes), 0) << c.reason;
    EXPECT_EQ(LastError(), c.reason);
  }
}

TEST_F(ContentFixture, TrackersMergeInOrderWithoutDuplicates) {
  std::string root = "d8:ANNOUNCE" + Str("http://a/announce") + "13:announce-listll" + Str("http://a/announce") +
                     Str("http://b/announce") + "el" + Str("http://c/announce") + "i5eee4:info" +
                     SingleInfo(5, 16384, 1) + "e";
  ASSERT_EQ(Load(root), 1) << LastError();
  std::vector<std::string> expected = {"http://a/announce", "http://b/announce", "http://c/announce"};
  EXPECT_EQ(Urls(Content_GetTrackerList(content)), expected);
}

// Each URL keeps the position of its tier; "announce" joins the first, skipped tiers keep their place.
TEST_F(ContentFixture, TrackersKeepTheirTiers) {
  std::string root = "d8:announce" + Str("http://x/announce") + "13:announce-listll" + Str("http://a/announce") +
                     Str("udp://b:80") + "ei7el" + Str("http://c/announce") + "el" + Str("http://x/announce") +
                     Str("http://d/announce") + "ee4:info" + SingleInfo(5, 16384, 1) + "e";
  ASSERT_EQ(Load(root), 1) << LastError();
  UrlList* list = Content_GetTrackerList(content);
  std::vector<std::pair<std::string, int>> found;
  UrlEntry* entry = nullptr;
  for (int more = UrlList_First(list, &entry); more; more = UrlList_Next(list, &entry))
    found.emplace_back(UrlList_GetUrl(list, entry), UrlList_GetTier(list, entry));
  std::vector<std::pair<std::string, int>> expected = {
      {"http://x/announce", 0}, {"http://a/announce", 0}, {"udp://b:80", 0}, {"http://c/announce", 2},
      {"http://d/announce", 3}};
  EXPECT_EQ(found, expected);
}

// An empty announce string adds no tracker, but an empty "reliable" string still becomes one
// entry.
TEST_F(ContentFixture, EmptyAnnounceAddsNothingAndEmptyReliableAddsAnEntry) {
  ASSERT_EQ(Load("d8:announce0:8:reliable0:4:info" + SingleInfo(5, 16384, 1) + "e"), 1) << LastError();
  EXPECT_EQ(UrlList_Count(Content_GetTrackerList(content)), 0);
  EXPECT_EQ(Urls(Content_GetReliableList(content)), std::vector<std::string>{""});
}

TEST_F(ContentFixture, WebSeedsComeFromUrlListTextOrList) {
  ASSERT_EQ(Load("d4:info" + SingleInfo(5, 16384, 1) + "8:url-list" + Str("http://w/1") + "e"), 1);
  EXPECT_EQ(Urls(Content_GetReliableList(content)), std::vector<std::string>{"http://w/1"});
  // The second load's two-entry list replaces, and does not add to, the first load's entry.
  ASSERT_EQ(Load("d4:info" + SingleInfo(5, 16384, 1) + "8:url-listl" + Str("http://w/1") + Str("http://w/2") + "ee"),
            1);
  EXPECT_EQ(Urls(Content_GetReliableList(content)), (std::vector<std::string>{"http://w/1", "http://w/2"}));
}

TEST_F(ContentFixture, PrivateFlagIsKept) {
  ASSERT_EQ(Load("d4:info" + SingleInfo(5, 16384, 1, "7:privatei1e") + "e"), 1) << LastError();
  EXPECT_EQ(Content_GetPrivate(content), 1);
  // Loading metainfo without the key resets the flag to 0.
  ASSERT_EQ(Load("d4:info" + SingleInfo(5, 16384, 1) + "e"), 1);
  EXPECT_EQ(Content_GetPrivate(content), 0);
}

TEST_F(ContentFixture, SliceSizeIsBoundedAndFollowsSmallPieces) {
  // Slice sizes outside 4096 to 131072 are refused. After loading 32768-byte pieces, the 65536
  // slice size drops to the piece length.
  EXPECT_EQ(Content_SetSliceSize(content, 4095), 0);
  EXPECT_EQ(Content_SetSliceSize(content, 131073), 0);
  ASSERT_EQ(Content_SetSliceSize(content, 65536), 1);
  ASSERT_EQ(Load("d4:info" + SingleInfo(5, 32768, 1) + "e"), 1);
  EXPECT_EQ(Content_GetSliceSize(content), 32768);
}

TEST_F(ContentFixture, FilesListMakesAFolderEvenForOneFile) {
  // The name becomes a folder "top/" with the trailing slash, and the single-file name is left
  // empty.
  std::string info = "d5:filesld6:lengthi5e4:pathl3:sub1:aeee4:name3:top12:piece lengthi16384e6:pieces" +
                     Hashes(1) + "e";
  ASSERT_EQ(Load("d4:info" + info + "e"), 1) << LastError();
  char name[320];
  Content_GetDirectoryName(content, name, sizeof name);
  EXPECT_STREQ(name, "top/");
  Content_GetFileName(content, name, sizeof name);
  EXPECT_STREQ(name, "");
}

// A well-formed, safe UTF-8 name is taken before the plain one; a broken or unsafe one is passed over.
TEST_F(ContentFixture, Utf8NamesArePreferredWhenUsable) {
  auto entry = [](const std::string& path, const std::string& utf8Path) {
    return "d6:lengthi1e4:pathl" + path + "e10:path.utf-8l" + utf8Path + "ee";
  };
  auto info = [&](const std::string& names, const std::string& files) {
    return "d4:infod5:filesl" + files + "e" + names + "12:piece lengthi16384e6:pieces" + Hashes(1) + "ee";
  };
  // a.bin takes its valid two-byte UTF-8 name, b.bin keeps its plain name because "\xFF" is not
  // valid UTF-8, and c.bin keeps its plain name because ".." is unsafe. The fourth file's plain
  // path contains "..", but its UTF-8 path is safe, so that one is used, joined with "/".
  std::string files = entry(Str("a.bin"), Str("\xC3\xA4.bin")) + entry(Str("b.bin"), Str("\xFF.bin")) +
                      entry(Str("c.bin"), Str("..")) + entry(Str("..") + Str("x"), Str("d") + Str("e.bin"));
  ASSERT_EQ(Load(info("4:name1:t10:name.utf-8" + Str("t\xC3\xBC"), files)), 1) << LastError();
  FileList* list = Content_GetFileList(content);
  char name[64];
  FileList_GetTorrentName(list, name, sizeof name);
  EXPECT_STREQ(name, "t\xC3\xBC");
  std::vector<std::string> names;
  FileMember* member = nullptr;
  for (int more = FileList_First(list, &member); more; more = FileList_Next(list, &member))
    names.push_back(FileList_GetMemberName(list, member));
  EXPECT_EQ(names, (std::vector<std::string>{"\xC3\xA4.bin", "b.bin", "c.bin", "d/e.bin"}));

  // A truncated UTF-8 sequence, a name containing "/", and an integer in place of a string all
  // leave the plain name "t".
  for (const std::string& badUtf8 : {Str("t\xC3"), Str("a/b"), std::string("i5e")}) {
    ASSERT_EQ(Load(info("4:name1:t10:name.utf-8" + badUtf8, entry(Str("a.bin"), Str("a.bin")))), 1) << badUtf8;
    FileList_GetTorrentName(list, name, sizeof name);
    EXPECT_STREQ(name, "t") << badUtf8;
  }
  // When neither the plain nor the UTF-8 form is usable, the whole load is refused, for a path
  // component or for the torrent name.
  EXPECT_EQ(Load(info("4:name1:t", entry(Str(".."), Str("\xFF")))), 0);
  EXPECT_NE(LastError().find("Unsafe file path component"), std::string::npos) << LastError();
  EXPECT_EQ(Load(info("4:name2:..10:name.utf-8" + Str("\xFF"), entry(Str("a"), Str("a")))), 0);
  EXPECT_NE(LastError().find("Unsafe torrent name"), std::string::npos) << LastError();
}

}  // namespace
