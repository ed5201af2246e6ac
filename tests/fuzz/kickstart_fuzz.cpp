// libFuzzer target: the resume record reader against a torrent whose files are on disk with fixed
// times, so that a record can match. Every input is checked without a fatal check or a leak; an
// accepted one must name the torrent's info hash, and its pieces are then what the content holds.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/kickstrt.h"
#include "BASE/storage.h"
#include "corelib/debug.h"
#include "corelib/sha1.h"
#include "corelib/text.h"
#include "tests/fuzz/fuzz_file.h"
#include "tests/testutil.h"
#include "tests/torrentutil.h"

namespace {

const char kTarget[] = "kickstart";
// Fixed, so that the committed seeds name the same folder and times in every run.
const char kRoot[] = "/tmp/plaveth-kickstart-fuzz/";
constexpr int kPiece = 2048;

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

struct World {
  Storage* storage = nullptr;
  Cache* cache = nullptr;
  Content* content = nullptr;
  Kickstart* kickstart = nullptr;
  std::string hashText;  // the info hash as a record writes it
};

World* Build() {
  namespace fs = std::filesystem;
  std::vector<SourceFile> files = {
      {"a.bin", RandomBytes(5000, 1)}, {"sub/b<&>'\".bin", RandomBytes(3001, 2)}, {"c.bin", RandomBytes(100, 3)}};
  std::string folder = std::string(kRoot) + "save/t/";
  fs::create_directories(folder + "sub");
  auto stamp = fs::file_time_type(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  for (const SourceFile& f : files) {
    WriteWholeFile(folder + f.path, f.bytes);
    fs::last_write_time(folder + f.path, stamp);
  }
  std::string torrent = std::string(kRoot) + "t.torrent";
  WriteWholeFile(torrent, MakeTorrent("t", files, kPiece));
  auto* w = new World;
  Storage_Create(&w->storage);
  Storage_SetRoot(w->storage, (std::string(kRoot) + "save/").c_str());
  Storage_SetPartialExtension(w->storage, ".partial");
  Cache_Create(&w->cache);
  Cache_SetStorage(w->cache, w->storage);
  Content_Create(&w->content);
  Content_SetSource(w->content, SOURCE_FILE, torrent.c_str());
  Require(Content_Load(w->content) == 1, "the torrent does not load");
  Content_SetIo(w->content, w->cache, w->storage);
  Content_SetDirectoryName(w->content, folder.c_str());
  Require(Content_CheckExisting(w->content, 0) == 1, "the files are not found");
  Kickstart_Create(&w->kickstart);
  Kickstart_SetDirectory(w->kickstart, (std::string(kRoot) + "records").c_str());
  Kickstart_SetOn(w->kickstart, 1);
  uint8_t hash[SHA1_DIGEST_SIZE];
  char text[64];
  Content_GetInfoHash(w->content, hash, sizeof hash);
  Text_Base64Encode(hash, sizeof hash, text, sizeof text);
  w->hashText = text;
  // The record of this torrent as written must be accepted (it is the seed to start from).
  Bitfield_Set(Content_GetHave(w->content), 1);
  Require(Kickstart_SaveBase(w->kickstart, w->content) == 1, "the record cannot be saved");
  Bitfield_ClearAll(Content_GetHave(w->content));
  Require(Kickstart_LoadBase(w->kickstart, w->content) == 1, "the record as written is refused");
  Require(Bitfield_Count(Content_GetHave(w->content)) == 1, "the record's pieces were not taken");
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = [] {
    FuzzFile_Start(kTarget, "kick");
    Debug_Configure(nullptr, 0);
    return Build();
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // a record is text up to its first zero
  Bitfield* have = Content_GetHave(world->content);
  Bitfield_ClearAll(have);
  Content_RecomputeTotals(world->content);
  int64_t before = Content_GetBytesLeft(world->content);
  // An accelerator of its own per input, so that what its document keeps between uses counts too.
  FuzzMemoryMark mark = FuzzFile_MarkMemory();
  Kickstart* kickstart = nullptr;
  Kickstart_Create(&kickstart);
  int accepted = Kickstart_ApplyText(kickstart, world->content, text.c_str());
  Kickstart_Destroy(&kickstart);
  FuzzFile_CheckMemory(kTarget, mark);
  if (!accepted) {
    Require(Bitfield_Count(have) == 0 && Content_GetBytesLeft(world->content) == before,
            "a refused record changed the content");
    return 0;
  }
  // The reader may drop line breaks and blanks inside a value; the rest must be there as written.
  std::string packed;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') packed += c;
  Require(packed.find(world->hashText) != std::string::npos, "a record without the info hash was accepted");
  Require(packed.find("<File>") != std::string::npos, "a record without file entries was accepted");
  int64_t left = 0;
  for (int32_t piece = 0; piece < Content_GetPieceCount(world->content); piece++)
    if (!Bitfield_Test(have, piece)) left += Content_GetPieceSize(world->content, piece);
  Require(Content_GetBytesLeft(world->content) == left, "the totals do not follow the record's pieces");
  return 0;
}
