// libFuzzer target: bencode parse/walk/encode round trip and metainfo loading through Content.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/metafile.h"
#include "BASE/urllist.h"
#include "corelib/sha1.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

const char kTarget[] = "metainfo";

// The tree checks cost much per member; larger inputs (the corpus's limit cases) are parsed and loaded only.
constexpr size_t kTreeCheckLimit = 1 << 20;

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

const char* const kNames[] = {"info", "files", "path", "pieces", "name", "length", "announce-list", "url-list"};

// Checks GetPath on a list against the expected join of its string children.
void CheckPath(MetaFile* meta, MetaMember* list) {
  std::string expected;
  bool allStrings = true;
  MetaMember* part = nullptr;
  for (MetaFile_GetChild(meta, list, &part); part; MetaFile_GetNext(meta, part, &part)) {
    int type = 0;
    MetaFile_GetType(meta, part, &type);
    if (type != MEMBER_STRING) allStrings = false;
    const char* data;
    int length;
    MetaFile_GetData(meta, part, &data, &length);
    // The separator goes between components once some text is written (an empty first part adds none).
    if (allStrings) {
      if (!expected.empty()) expected += '/';
      expected.append(data, size_t(length));
    }
  }
  char small[8];
  if (MetaFile_GetPath(meta, list, small, sizeof small)) {
    Require(allStrings && expected.size() < sizeof small, "GetPath fitted a path that does not fit");
    Require(std::memcmp(small, expected.data(), expected.size()) == 0 && small[expected.size()] == 0,
            "GetPath text differs (small buffer)");
  }
  std::vector<char> out(expected.size() + 1 + 64);
  int ok = MetaFile_GetPath(meta, list, out.data(), int(out.size()));
  Require(ok == (allStrings ? 1 : 0), "GetPath result differs from the list's member types");
  if (ok)
    Require(std::memcmp(out.data(), expected.data(), expected.size()) == 0 && out[expected.size()] == 0,
            "GetPath text differs");
}

// Independent canonical encoder: dictionary pairs stably sorted by key bytes. Sets odd when some
// dictionary ends on a key without a value; dropLone leaves such keys out.
void ReferenceEncode(MetaFile* meta, MetaMember* member, bool chain, bool dropLone, std::string& out, bool& odd) {
  for (; member; MetaFile_GetNext(meta, member, &member)) {
    int type = 0;
    MetaFile_GetType(meta, member, &type);
    const char* data;
    int length;
    MetaFile_GetData(meta, member, &data, &length);
    MetaMember* child = nullptr;
    MetaFile_GetChild(meta, member, &child);
    if (type == MEMBER_STRING) {
      out += std::to_string(length) + ':';
      out.append(data, size_t(length));
    } else if (type == MEMBER_INTEGER) {
      out += 'i';
      out.append(data, size_t(length));
      out += 'e';
    } else if (type == MEMBER_LIST) {
      out += 'l';
      ReferenceEncode(meta, child, true, dropLone, out, odd);
      out += 'e';
    } else if (type == MEMBER_DICTIONARY) {
      std::vector<std::pair<std::string, std::string>> pairs;  // key bytes, encoded pair
      while (child) {
        MetaMember* value = nullptr;
        MetaFile_GetNext(meta, child, &value);
        MetaFile_GetData(meta, child, &data, &length);
        if (!value) {
          odd = true;
          if (dropLone) break;
        }
        std::string bytes;
        ReferenceEncode(meta, child, false, dropLone, bytes, odd);
        if (value) ReferenceEncode(meta, value, false, dropLone, bytes, odd);
        pairs.emplace_back(std::string(data, size_t(length)), std::move(bytes));
        child = nullptr;
        if (value) MetaFile_GetNext(meta, value, &child);
      }
      std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      out += 'd';
      for (const auto& pair : pairs) out += pair.second;
      out += 'e';
    }
    if (!chain) break;
  }
}

void Walk(MetaFile* meta, MetaMember* member, int depth, bool canonical) {
  Require(depth <= METAFILE_MAX_DEPTH + 1, "tree deeper than the nesting limit");
  for (; member; MetaFile_GetNext(meta, member, &member)) {
    int type = 0;
    MetaFile_GetType(meta, member, &type);
    Require(type >= MEMBER_STRING && type <= MEMBER_LIST, "member of unknown type");
    const char* data = nullptr;
    int length = -1;
    MetaFile_GetData(meta, member, &data, &length);
    Require(data != nullptr && length >= 0, "member without data");
    if (type == MEMBER_STRING || type == MEMBER_INTEGER) Require(data[length] == 0, "member data not terminated");
    int64_t value;
    MetaFile_GetInteger(meta, member, &value);
    uint8_t hash[SHA1_DIGEST_SIZE];
    MetaFile_GetHash(meta, member, hash, sizeof hash);
    if (type == MEMBER_DICTIONARY || type == MEMBER_LIST) {
      int complete = MetaFile_IsComplete(meta, member);
      if (canonical) {
        // Parsed from canonical bytes: each container's digest is the SHA-1 of its own encoding.
        Require(complete == 1, "container of a canonical encoding is not complete");
        std::string own;
        bool odd = false;
        ReferenceEncode(meta, member, false, false, own, odd);
        uint8_t expected[SHA1_DIGEST_SIZE];
        Sha1_Compute(own.data(), int64_t(own.size()), expected);
        if (!odd) Require(std::memcmp(expected, hash, sizeof hash) == 0, "container digest differs from its bytes");
      }
      MetaMember* child = nullptr;
      int children = 0;
      for (MetaFile_GetChild(meta, member, &child); child; MetaFile_GetNext(meta, child, &child)) children++;
      if (type == MEMBER_LIST) CheckPath(meta, member);
      if (type == MEMBER_DICTIONARY) {
        MetaMember *key, *pairValue;
        int pairs = 0;
        if (MetaFile_FirstPair(meta, member, &key, &pairValue)) {
          do {
            pairs++;
            for (const char* name : kNames)
              if (MetaFile_IsNamed(meta, key, name)) {
                int keyType = 0;
                MetaFile_GetType(meta, key, &keyType);
                Require(keyType == MEMBER_STRING, "IsNamed matched a member that is not a string");
              }
          } while (MetaFile_NextPair(meta, &key, &pairValue));
        }
        Require(pairs == children / 2, "pair walk count differs from the children");
      }
      MetaMember* first = nullptr;
      MetaFile_GetChild(meta, member, &first);
      Walk(meta, first, depth + 1, canonical);
    }
  }
}

void CheckFind(MetaFile* meta) {
  for (const char* name : kNames) {
    MetaMember* found = nullptr;
    if (!MetaFile_FindMember(meta, name, METAFILE_MAX_DEPTH, 0, nullptr, &found)) continue;
    Require(found && MetaFile_IsNamed(meta, found, name), "FindMember returned a member with another name");
    MetaMember* again = nullptr;
    if (MetaFile_FindMember(meta, name, 3, 1, found, &again))
      Require(again != found && MetaFile_IsNamed(meta, again, name), "FindMember (skip first) is wrong");
  }
}

std::vector<uint8_t> Encode(MetaFile* meta, int64_t inputLength) {
  std::vector<uint8_t> out(size_t(inputLength) + 4096);
  int64_t length = 0;
  Require(MetaFile_Encode(meta, out.data(), int64_t(out.size()), &length) == 1, "Encode failed with ample room");
  Require(length > 0 && length <= int64_t(out.size()), "Encode length out of range");
  out.resize(size_t(length));
  return out;
}

void CheckRoundTrip(MetaFile* lenient, int strictResult, MetaFile* strict, int64_t size) {
  MetaMember* root = nullptr;
  if (!MetaFile_GetRoot(lenient, &root)) return;
  std::string reference, pairsOnly;
  bool odd = false;
  ReferenceEncode(lenient, root, true, false, reference, odd);
  ReferenceEncode(lenient, root, true, true, pairsOnly, odd);
  std::vector<uint8_t> first = Encode(lenient, size);
  if (!odd)
    Require(first.size() == reference.size() && std::memcmp(first.data(), reference.data(), first.size()) == 0,
            "encoding differs from the reference encoder");

  MetaFile* again = nullptr;
  MetaFile_Create(&again);
  MetaFile_SetStrict(again, 1);
  Require(MetaFile_ParseBuffer(again, first.data(), int64_t(first.size())) == 1, "canonical encoding fails to parse");
  MetaMember* againRoot = nullptr;
  MetaFile_GetRoot(again, &againRoot);
  std::string reparsed;
  bool reparsedOdd = false;
  ReferenceEncode(again, againRoot, true, true, reparsed, reparsedOdd);
  Require(reparsed == pairsOnly, "encoding changed which value belongs to which key");
  Walk(again, againRoot, 0, true);

  Require(Encode(lenient, size) == first, "encoding the same tree twice differs");
  if (strictResult) Require(Encode(strict, size) == first, "strict and lenient trees encode differently");
  Require(Encode(again, int64_t(first.size())) == first, "encoding is not a fixed point");
  MetaFile_Destroy(&again);
}

bool IsSafeRelative(const char* name) {
  size_t length = std::strlen(name);
  if (length == 0 || name[0] == '/') return false;
  size_t start = 0;
  for (size_t i = 0; i <= length; i++) {
    if (i < length && name[i] != '/') {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c == 0x7F || c == '\\') return false;
      continue;
    }
    size_t part = i - start;
    if (part == 0) return false;
    if (part == 1 && name[start] == '.') return false;
    if (part == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    bool letter = (name[start] | 0x20) >= 'a' && (name[start] | 0x20) <= 'z';
    if (part >= 2 && letter && name[start + 1] == ':') return false;  // drive
    start = i + 1;
  }
  return true;
}

struct Summary {
  uint8_t infoHash[SHA1_DIGEST_SIZE];
  int32_t pieceCount;
  int32_t pieceLength;
  int fileCount;
  int64_t total;
};

Summary CheckContent(Content* content) {
  Summary s{};
  Content_GetInfoHash(content, s.infoHash, sizeof s.infoHash);
  s.pieceCount = Content_GetPieceCount(content);
  s.pieceLength = Content_GetPieceLength(content);
  s.fileCount = Content_GetFileCount(content);
  s.total = Content_GetTotalSize(content);
  Require(s.pieceCount >= 1, "loaded without pieces");
  Require(s.pieceLength >= 1 && s.pieceLength <= CONTENT_MAX_PIECE_LENGTH, "piece length out of range");
  Require(s.total > 0 && (s.total - 1) / s.pieceLength + 1 == s.pieceCount, "piece count does not cover the size");
  int32_t last = Content_GetPieceSize(content, s.pieceCount - 1);
  Require(Content_GetPieceSize(content, 0) > 0 && last > 0 && last <= s.pieceLength, "piece size out of range");
  Require(int64_t(s.pieceCount - 1) * s.pieceLength + last == s.total, "piece sizes do not add up");
  Require(Content_GetPieceSize(content, s.pieceCount) == 0, "piece past the end has a size");
  volatile uint8_t sink = Content_GetPieceHash(content, 0)[0] ^ Content_GetPieceHash(content, s.pieceCount - 1)[19];
  (void)sink;
  Require(Content_GetSliceSize(content) <= s.pieceLength, "slice larger than a piece");

  char text[CONTENT_TEXT_SIZE];
  Require(Content_GetInfoHashText(content, text, sizeof text) && std::strlen(text) == 2 * SHA1_DIGEST_SIZE,
          "info hash text has the wrong length");
  char fileName[CONTENT_TEXT_SIZE], directory[CONTENT_TEXT_SIZE];
  Content_GetFileName(content, fileName, sizeof fileName);
  Content_GetDirectoryName(content, directory, sizeof directory);
  Require((fileName[0] != 0) != (directory[0] != 0), "exactly one of file and folder name expected");
  if (fileName[0]) Require(IsSafeRelative(fileName) && !std::strchr(fileName, '/'), "unsafe single file name");
  if (directory[0]) {
    size_t n = std::strlen(directory);
    Require(directory[n - 1] == '/', "folder name without trailing separator");
    directory[n - 1] = 0;
    Require(IsSafeRelative(directory) && !std::strchr(directory, '/'), "unsafe folder name");
  }

  FileList* files = Content_GetFileList(content);
  FileMember* member = nullptr;
  int count = 0;
  int64_t position = 0;
  for (FileList_First(files, &member); member; FileList_Next(files, &member)) {
    count++;
    const char* name = FileList_GetMemberName(files, member);
    Require(IsSafeRelative(name), "unsafe file member name");
    int64_t length = FileList_GetMemberLength(files, member);
    Require(length >= 0, "negative file length");
    Require(FileList_GetMemberStart(files, member) == position, "file start is not the running total");
    position += length;
    int32_t firstPiece, lastPiece;
    FileList_GetMemberPieces(files, member, &firstPiece, &lastPiece);
    if (length > 0)
      Require(firstPiece >= 0 && firstPiece <= lastPiece && lastPiece < s.pieceCount, "file piece range is wrong");
  }
  Require(count == s.fileCount, "file count differs from the members");
  Require(position == s.total, "file lengths do not add up to the total");

  UrlList* lists[] = {Content_GetTrackerList(content), Content_GetReliableList(content)};
  for (UrlList* list : lists) {
    UrlEntry* entry = nullptr;
    int urls = 0;
    for (UrlList_First(list, &entry); entry; UrlList_Next(list, &entry)) {
      urls++;
      Require(std::strlen(UrlList_GetUrl(list, entry)) < URL_SIZE, "URL longer than its slot");
    }
    Require(urls == UrlList_Count(list), "URL count differs from the entries");
  }
  return s;
}

void CheckLoad(const uint8_t* data, size_t size) {
  FuzzFile_Write(kTarget, data, size);
  Content* content = nullptr;
  Content_Create(&content);
  Require(Content_SetSource(content, SOURCE_FILE, gFuzzFilePath) == 1, "cannot set the source");
  if (Content_Load(content)) {
    Summary first = CheckContent(content);
    Require(Content_Load(content) == 1, "second load of the same file failed");
    Summary second = CheckContent(content);
    Require(std::memcmp(&first, &second, sizeof first) == 0, "second load differs from the first");
  }
  Content_Destroy(&content);
}

}  // namespace

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzFile_Start(kTarget, "torrent");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryMark before = FuzzFile_MarkMemory();
  {
    MetaFile* lenient = nullptr;
    MetaFile* strict = nullptr;
    MetaFile_Create(&lenient);
    MetaFile_Create(&strict);
    MetaFile_SetStrict(strict, 1);
    int lenientResult = MetaFile_ParseBuffer(lenient, data, int64_t(size));
    int strictResult = MetaFile_ParseBuffer(strict, data, int64_t(size));
    if (strictResult) Require(lenientResult == 1, "strict parse accepts what lenient parse rejects");
    if (size <= kTreeCheckLimit) {
      MetaMember* root = nullptr;
      MetaFile_GetRoot(lenient, &root);
      Walk(lenient, root, 0, false);
      CheckFind(lenient);
      CheckRoundTrip(lenient, strictResult, strict, int64_t(size));
    }
    MetaFile_Destroy(&strict);
    MetaFile_Destroy(&lenient);
  }
  CheckLoad(data, size);
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
