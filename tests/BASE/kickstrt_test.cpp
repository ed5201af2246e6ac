/*
 * Exercises Kickstart records, which save the pieces a torrent's content has along with its files'
 * sizes and modification times. On a later start the record is loaded instead of scanning the
 * data. Each Open builds a fresh storage, cache and content over a folder under save/, and
 * TearDown destroys them. SaveWith marks pieces directly and saves a record. The tests check that
 * a matching record is believed without reading data, that any single mismatch discards the whole
 * record, that names are escaped, and that saving replaces the record in place.
 */
#include "BASE/kickstrt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/storage.h"
#include "tests/testutil.h"
#include "tests/torrentutil.h"

namespace {

namespace fs = std::filesystem;
// The files total 40000 + 30001 + 17000 = 87001 bytes, which at 16384 per piece makes six pieces.
// The last piece holds 87001 - 81920 = 5081 bytes.
constexpr int kPiece = 16384;

// Three files whose boundaries fall inside pieces (six pieces), saved under save/t/.
struct KickstartFixture : testing::Test {
  TempDir dir;
  std::vector<SourceFile> files = {
      {"a.bin", RandomBytes(40000, 1)}, {"sub/b.bin", RandomBytes(30001, 2)}, {"c.bin", RandomBytes(17000, 3)}};
  std::string torrentFolder = dir / "save/t/";
  std::string records = dir / "records";
  // Every Open below shares this Kickstart, which writes its records under `records`.
  Kickstart* kick = nullptr;
  struct Opened {
    Storage* storage = nullptr;
    Cache* cache = nullptr;
    Content* content = nullptr;
  };
  // Every opened stack is kept until TearDown, so contents handed out stay valid for the whole
  // test.
  std::vector<Opened> opened;

  void SetUp() override {
    Kickstart_Create(&kick);
    Kickstart_SetDirectory(kick, records.c_str());
    Kickstart_SetOn(kick, 1);
  }
  void TearDown() override {
    // Each content is destroyed before its cache and storage.
    for (Opened& o : opened) {
      Content_Destroy(&o.content);
      Cache_Destroy(&o.cache);
      Storage_Destroy(&o.storage);
    }
    Kickstart_Destroy(&kick);
  }
  void WriteOriginals() {
    for (const SourceFile& f : files) {
      fs::create_directories(fs::path(torrentFolder + f.path).parent_path());
      WriteWholeFile(torrentFolder + f.path, f.bytes);
    }
  }
  // A content of the torrent over the folder with its files looked for, as at a start.
  Content* Open(const std::string& folder) {
    Opened o;
    Storage_Create(&o.storage);
    Storage_SetRoot(o.storage, (dir / "save/").c_str());
    Storage_SetPartialExtension(o.storage, ".partial");
    Cache_Create(&o.cache);
    Cache_SetStorage(o.cache, o.storage);
    std::string torrent = dir / "t.torrent";
    // The torrent is rebuilt from `files` at each Open, so a test that replaces `files` gets a
    // matching torrent.
    WriteWholeFile(torrent, MakeTorrent("t", files, kPiece));
    Content_Create(&o.content);
    Content_SetSource(o.content, SOURCE_FILE, torrent.c_str());
    EXPECT_EQ(Content_Load(o.content), 1);
    Content_SetIo(o.content, o.cache, o.storage);
    Content_SetDirectoryName(o.content, folder.c_str());
    // Opened this way a content has no pieces yet. The mismatch cases rely on that when they
    // expect nothing present after a refused load.
    EXPECT_EQ(Content_CheckExisting(o.content, 0), 1);
    opened.push_back(o);
    return o.content;
  }
  // A run that had the given pieces saves its record.
  void SaveWith(const std::vector<int32_t>& pieces) {
    Content* content = Open(torrentFolder);
    // The pieces are marked without any hash check, so the record holds exactly the pieces given.
    for (int32_t piece : pieces) Bitfield_Set(Content_GetHave(content), piece);
    ASSERT_EQ(Kickstart_SaveBase(kick, content), 1);
  }
  std::string RecordPath() {
    char path[1200];
    // The path is asked for the first opened content, so it needs one Open beforehand.
    EXPECT_EQ(Kickstart_GetPath(kick, opened.front().content, path, sizeof path), 1);
    return path;
  }
  static std::vector<int32_t> Present(Content* content) {
    std::vector<int32_t> present;
    for (int32_t piece = 0; piece < Content_GetPieceCount(content); piece++)
      if (Bitfield_Test(Content_GetHave(content), piece)) present.push_back(piece);
    return present;
  }
};

void Replace(std::string& text, const std::string& from, const std::string& to) {
  // A failed ASSERT here returns from this helper only. The failure is still recorded for the
  // test.
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << text;
  text.replace(at, from.size(), to);
}

// The bytes change but not the time or size: the record is believed, so no scan ran.
TEST_F(KickstartFixture, RoundTripImportsThePiecesWithoutReadingTheData) {
  WriteOriginals();
  SaveWith({0, 2, 3, 5});
  std::string a = torrentFolder + "a.bin";
  auto stamp = fs::last_write_time(a);
  std::string bytes = files[0].bytes;
  // The first byte changes while the size and the restored time stay the same. Piece 0 is still
  // reported present, which a scan of the data would have rejected.
  bytes[0] ^= 1;
  WriteWholeFile(a, bytes);
  fs::last_write_time(a, stamp);

  Content* content = Open(torrentFolder);
  Content_SetKickstart(content, kick);
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_EQ(Present(content), (std::vector<int32_t>{0, 2, 3, 5}));
  // Pieces 1 and 4 are missing, and both are full pieces, so 2 * 16384 bytes remain.
  EXPECT_EQ(Content_GetBytesLeft(content), 2 * kPiece);
  // Kept after use, and read the same by the next start.
  ASSERT_TRUE(fs::exists(RecordPath()));
  Content* again = Open(torrentFolder);
  EXPECT_EQ(Kickstart_LoadBase(kick, again), 1);
  EXPECT_EQ(Present(again), (std::vector<int32_t>{0, 2, 3, 5}));
}

TEST_F(KickstartFixture, SwitchedOffOrWithoutRecordTheDataIsScanned) {
  WriteOriginals();
  Content* content = Open(torrentFolder);
  Content_SetKickstart(content, kick);
  // With no record saved yet, loading gives 0 and the scan finds all six pieces on disk.
  EXPECT_EQ(Kickstart_LoadBase(kick, content), 0);
  ASSERT_EQ(Content_CheckExisting(content, 1), 1);
  EXPECT_EQ(Present(content).size(), 6u);
  SaveWith({});
  // With Kickstart off, the empty record just saved is ignored, so the scan still finds all six
  // pieces.
  Kickstart_SetOn(kick, 0);
  Content* off = Open(torrentFolder);
  Content_SetKickstart(off, kick);
  ASSERT_EQ(Content_CheckExisting(off, 1), 1);
  EXPECT_EQ(Present(off).size(), 6u);
}

TEST_F(KickstartFixture, AnyMismatchRejectsTheWholeRecord) {
  struct Case {
    const char* name;
    std::function<void(KickstartFixture*, std::string& record)> change;
    std::string folder = "";  // the next start's folder when not the same
  };
  std::string b = "sub/b.bin";
  auto disk = [](std::function<void(const std::string& folder)> f) {
    return [f](KickstartFixture* t, std::string&) { f(t->torrentFolder); };
  };
  const Case cases[] = {
      {"info hash", [](KickstartFixture*, std::string& r) {
         // The first hash character is swapped between 'A' and 'B', so it changes whatever it was.
         size_t at = r.find("<InfoHash>") + 10;
         r[at] = r[at] == 'A' ? 'B' : 'A';
       }},
      {"info hash left out",
       [](KickstartFixture*, std::string& r) { r.erase(r.find("  <InfoHash>"), r.find("</InfoHash>") + 12 - r.find("  <InfoHash>")); }},
      {"info hash of another length", [](KickstartFixture*, std::string& r) { Replace(r, "<InfoHash>", "<InfoHash>AAAA"); }},
      {"folder recorded differently", [](KickstartFixture* t, std::string& r) {
         Replace(r, "<OutputPath>" + t->torrentFolder, "<OutputPath>" + t->torrentFolder + "x/");
       }},
      {"folder of another letter case", [](KickstartFixture* t, std::string& r) {
         std::string upper = t->torrentFolder;
         // The character before the trailing slash of ".../save/t/" is the 't', which becomes 'T'.
         upper[upper.size() - 2] = 'T';
         Replace(r, "<OutputPath>" + t->torrentFolder, "<OutputPath>" + upper);
       }},
      {"started in another folder", [](KickstartFixture*, std::string&) {}, "u/"},
      {"file touched", disk([](const std::string& f) {
         // The modification time moves 1 ms later while the content stays the same.
         fs::last_write_time(f + "sub/b.bin", fs::last_write_time(f + "sub/b.bin") + std::chrono::milliseconds(1));
       })},
      {"file resized, time kept", disk([](const std::string& f) {
         auto stamp = fs::last_write_time(f + "c.bin");
         // The file shrinks by one byte and its old time is put back.
         fs::resize_file(f + "c.bin", 16999);
         fs::last_write_time(f + "c.bin", stamp);
       })},
      {"file removed", disk([](const std::string& f) { fs::remove(f + "c.bin"); })},
      {"file entry left out", [](KickstartFixture*, std::string& r) {
         // The search starts 40 characters before b.bin's name, so it finds the File element that
         // holds it.
         size_t start = r.find("  <File>", r.find("sub/b.bin") - 40);
         r.erase(start, r.find("</File>", start) + 8 - start);
       }},
      {"extra file entry", [](KickstartFixture*, std::string& r) {
         size_t start = r.find("  <File>");
         // The first File element is inserted again in front of itself.
         r.insert(start, r.substr(start, r.find("</File>") + 8 - start));
       }},
      {"file entries without their times", [](KickstartFixture*, std::string& r) {
         for (size_t at; (at = r.find("<Modified>")) != std::string::npos;) r.erase(at, r.find("</Modified>") + 11 - at);
       }},
      {"forged without file entries", [](KickstartFixture*, std::string& r) {
         r.erase(r.find("  <File>"), r.rfind("</File>") + 8 - r.find("  <File>"));
       }},
      {"file named in another letter case", [](KickstartFixture*, std::string& r) { Replace(r, ">c.bin<", ">C.bin<"); }},
      {"size recorded unlike the torrent", [](KickstartFixture*, std::string& r) { Replace(r, ">17000<", ">17001<"); }},
      {"size not a number", [](KickstartFixture*, std::string& r) { Replace(r, ">17000<", ">17000x<"); }},
      {"unknown member", [](KickstartFixture*, std::string& r) { Replace(r, "</Base>", "<Extra>1</Extra></Base>"); }},
      {"unknown file member", [](KickstartFixture*, std::string& r) { Replace(r, "<Size>", "<Colour/><Size>"); }},
      {"bit field of a wrong size", [](KickstartFixture*, std::string& r) {
         // The declared size and the encoded bits change together.
         Replace(r, "Size=\"1\"", "Size=\"2\"");
         size_t at = r.find("\">", r.find("<BitField")) + 2;
         r.replace(at, r.find("</BitField>") - at, "AAA=");
       }},
      {"bit field shorter than its size", [](KickstartFixture*, std::string& r) {
         size_t at = r.find("\">", r.find("<BitField")) + 2;
         r.replace(at, r.find("</BitField>") - at, "");
       }},
      {"bit field with spare bits set", [](KickstartFixture*, std::string& r) {
         size_t at = r.find("\">", r.find("<BitField")) + 2;
         r.replace(at, r.find("</BitField>") - at, "/w==");
       }},
      {"bit field left out", [](KickstartFixture*, std::string& r) {
         r.erase(r.find("  <BitField"), r.find("</BitField>") + 12 - r.find("  <BitField"));
       }},
      {"not a record", [](KickstartFixture*, std::string& r) { r = "<Other/>"; }},
      {"cut short", [](KickstartFixture*, std::string& r) { r.resize(r.size() / 2); }},
  };
  // Each case starts from fresh files and a fresh record of pieces 0 to 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "save");
    fs::remove_all(records);
    WriteOriginals();
    SaveWith({0, 1, 2, 3, 4});
    std::string record = ReadWholeFile(RecordPath());
    {
      // The unchanged record is accepted: each case fails by its own change alone.
      Content* control = Open(torrentFolder);
      // The control load succeeds, so each case fails by its own change alone.
      ASSERT_EQ(Kickstart_LoadBase(kick, control), 1);
    }
    c.change(this, record);
    WriteWholeFile(RecordPath(), record);
    std::string folder = torrentFolder;
    if (!c.folder.empty()) {
      folder = dir / "save/" + c.folder;
      // A copy does not reliably keep modification times, so they are restored from the originals.
      // That way only the folder differs.
      fs::copy(torrentFolder, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      for (const SourceFile& f : files)
        fs::last_write_time(folder + f.path, fs::last_write_time(torrentFolder + f.path));
    }
    Content* content = Open(folder);
    int64_t left = Content_GetBytesLeft(content);
    // A refused record must leave no pieces and the bytes left unchanged, so no partial import
    // happened.
    EXPECT_EQ(Kickstart_LoadBase(kick, content), 0);
    EXPECT_TRUE(Present(content).empty());
    EXPECT_EQ(Content_GetBytesLeft(content), left);
  }
}

TEST_F(KickstartFixture, NamesWithMarkupCharactersAreEscapedAndReadBack) {
  files = {{"a<b&c\".bin", RandomBytes(20000, 4)}, {"it's >x.bin", RandomBytes(9000, 5)}};
  WriteOriginals();
  SaveWith({1});
  std::string record = ReadWholeFile(RecordPath());
  // The raw markup characters must not appear in the record, only their escaped forms.
  EXPECT_EQ(record.find("a<b"), std::string::npos) << record;
  EXPECT_NE(record.find("a&lt;b&amp;c"), std::string::npos) << record;
  Content* content = Open(torrentFolder);
  EXPECT_EQ(Kickstart_LoadBase(kick, content), 1);
  EXPECT_EQ(Present(content), (std::vector<int32_t>{1}));
}

TEST_F(KickstartFixture, SavingReplacesTheRecordWithoutATemporaryLeftBeside) {
  WriteOriginals();
  SaveWith({0});
  SaveWith({0, 4});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(records)) names.push_back(entry.path().string());
  // After two saves the records folder holds just the one record file. The second save replaced
  // the first.
  EXPECT_EQ(names, (std::vector<std::string>{RecordPath()}));
  Content* content = Open(torrentFolder);
  EXPECT_EQ(Kickstart_LoadBase(kick, content), 1);
  EXPECT_EQ(Present(content), (std::vector<int32_t>{0, 4}));
}

}  // namespace
