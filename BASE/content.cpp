/*
 * Loads a metainfo description from a file or URL and parses its root and info dictionaries into
 * tracker and reliable URL lists, piece hashes and flags. It then binds the result to a file list
 * whose total size must match the piece count. After Content_Load, Content_CheckExisting finds
 * files already on disk and either takes a resume record or hashes every wanted piece with worker
 * threads, applying the verdicts in piece order. During transfer, Content_Read and Content_Write
 * map piece offsets onto the file list, and Content_AuthenticatePiece or Content_AcceptPiece move
 * verified pieces into the have bitfield and keep bytesLeft in step. Write failures reported by
 * the file list take pieces back out of the have set.
 */
#include "BASE/content.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/filelist.h"
#include "BASE/kickstrt.h"
#include "BASE/metafile.h"
#include "BASE/urllist.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/os_clock.h"
#include "corelib/sha1.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"
#include "corelib/webget.h"

static const char THIS_MODULE[] = "BASE/content";
DEBUG_CLASS(Content_Class, "BASE/content");

namespace {
// Upper bound on the bytes LoadFromUrl accepts for a metainfo body: 64 << 20 = 67108864 bytes.
constexpr int64_t kMaxMetainfoDownload = 64 << 20;
// Starting slice size, 0x4000 = 16384 bytes; Setup lowers it to the piece length when pieces are
// smaller.
constexpr int32_t kDefaultSlice = 0x4000;
// Piece length in force until a metainfo supplies one, 0x40000 = 262144 bytes; ResetLoaded
// restores it before each load.
constexpr int32_t kDefaultPieceLength = 0x40000;
constexpr int kHashText = 2 * SHA1_DIGEST_SIZE + 2;  // hex conversion keeps room for two more
}  // namespace

// State of one content item; every public function checks classHandle against Content_Class before
// touching the rest. The URL lists, bitfields, file list and metafile are created in
// Content_Create and destroyed in Content_Destroy, while stop and kickstart are only stored and
// are never released here.
struct Content {
  const char* classHandle;
  // Text of the most recent Content_Log call, read back by Content_GetLastLog.
  char lastLog[CONTENT_TEXT_SIZE];
  int logCount;
  int verbose;
  UrlList* trackers;
  UrlList* reliable;
  int closed;
  int isPrivate;
  uint8_t infoHash[SHA1_DIGEST_SIZE];
  // SHA-1 of the 20-byte infoHash itself, computed at the end of a successful Content_Load.
  uint8_t infoHashDigest[SHA1_DIGEST_SIZE];
  // Hex form of infoHash, filled in ProcessInfo and emptied by ResetLoaded.
  char infoHashText[kHashText];
  char fileName[FILE_NAME_SIZE];
  char directoryName[FILE_NAME_SIZE];
  char sourceName[CONTENT_TEXT_SIZE];
  // As given to Content_SetSource; LoadSource loads only SOURCE_FILE and SOURCE_URL and refuses
  // SOURCE_DIRECTORY or any other value.
  int sourceType;
  char sourcePath[CONTENT_TEXT_SIZE];
  char userAgent[CONTENT_AGENT_SIZE];
  const uint8_t* pieceHashes;  // the "pieces" text in the metainfo, which stays parsed while loaded
  // Byte length of the pieces text; Setup divides it by SHA1_DIGEST_SIZE to get pieceCount.
  int64_t pieceHashesSize;
  int32_t sliceSize;
  int32_t pieceLength;
  int32_t pieceCount;
  FileList* files;
  MetaFile* meta;
  // One bit per piece, set once its hash has matched; wanted marks the pieces to fetch and check,
  // and Setup sets all of them.
  Bitfield* have;
  Bitfield* wanted;
  // Bytes in pieces that are wanted but not held, with the last piece counted at its real,
  // possibly shorter size.
  int64_t bytesLeft;
  // Hash mismatches counted by Content_AcceptPiece; the existing-data scan keeps its own separate
  // count.
  int failedCount;
  int32_t scanPosition;  // read by progress displays on other threads
  // Optional event, polled with a zero wait by the scan and passed on to the file list's searches.
  Event* stop;
  // Allocated on first use with pieceLength bytes for Content_VerifyPiece; it is freed whenever
  // pieceLength changes, because that field is the only record of its size.
  uint8_t* pieceBuffer;
  Kickstart* kickstart;
};

namespace {

// Returns a member's raw data pointer and stores its length; callers check the member's type
// themselves where it matters.
const char* TextOf(MetaFile* meta, MetaMember* member, int* length) {
  const char* text;
  MetaFile_GetData(meta, member, &text, length);
  return text;
}

// Adds the URL text to the list in the given tier.
void AddUrl(UrlList* list, MetaFile* meta, MetaMember* value, const char* format, int tier = 0) {
  int length;
  const char* text = TextOf(meta, value, &length);
  // Only string members are added, so a number or container in a URL slot adds nothing.
  if (MetaFile_TypeOf(meta, value) != MEMBER_STRING) return;
  char shown[CONTENT_TEXT_SIZE];
  // Secrets are masked only in the logged copy; the unmasked text is what goes to the list.
  Url_MaskSecrets(text, shown, sizeof shown);
  Debug_Print(format, length, shown);
  UrlEntry* added = nullptr;
  // The tier is applied only when the add succeeded, and then to the entry at the end of the list.
  if (UrlList_Add(list, text) && UrlList_Last(list, &added)) UrlList_SetTier(list, added, tier);
}

// Drops members whose text begins with a terminator, so empty strings never reach the list.
void AddUrlUnlessEmpty(UrlList* list, MetaFile* meta, MetaMember* value, const char* format, int tier = 0) {
  int length;
  if (TextOf(meta, value, &length)[0]) AddUrl(list, meta, value, format, tier);
}

// A list of lists of URLs (tiers) in order, each URL keeping the position of its tier ("announce"
// joins the first); empty tiers, tiers that are not lists and entries that are not URL texts are
// skipped with a log line.
void AddTieredUrls(UrlList* list, MetaFile* meta, MetaMember* value, const char* format, const char* missing) {
  MetaMember* tier = nullptr;
  // A list with no tiers logs the missing message, and the loop below does not run.
  if (!MetaFile_GetChild(meta, value, &tier)) Debug_Print("%s", missing);
  // position advances for skipped tiers too, so a URL in the third inner list gets tier 2 even
  // when the second list was bad.
  for (int position = 0; tier; MetaFile_GetNext(meta, tier, &tier), position++) {
    MetaMember* url = nullptr;
    if (MetaFile_TypeOf(meta, tier) != MEMBER_LIST || !MetaFile_GetChild(meta, tier, &url)) {
      Debug_Print("%s", missing);
      continue;
    }
    for (; url; MetaFile_GetNext(meta, url, &url)) AddUrlUnlessEmpty(list, meta, url, format, position);
  }
}

// "url-list" is one URL text or a list of them.
void AddWebSeeds(Content* content, MetaFile* meta, MetaMember* value) {
  const char* format = "Reliable URL %d:[%s]\n";
  // A value that is not a list is treated as one URL; AddUrl then drops it unless it is a
  // non-empty string.
  if (MetaFile_TypeOf(meta, value) != MEMBER_LIST) return AddUrlUnlessEmpty(content->reliable, meta, value, format);
  MetaMember* url = nullptr;
  for (MetaFile_GetChild(meta, value, &url); url; MetaFile_GetNext(meta, url, &url))
    AddUrlUnlessEmpty(content->reliable, meta, url, format);
}

// Pairs ids with reliable URLs by position: each inner list of reliable-list-id is walked against
// the reliable list from its first entry, so the n-th id in every tier names the n-th reliable
// URL. Non-string ids still advance the entry, and ids beyond the end of the list are ignored.
void AssignReliableIds(Content* content, MetaFile* meta, MetaMember* value) {
  MetaMember* tier = nullptr;
  for (MetaFile_GetChild(meta, value, &tier); tier; MetaFile_GetNext(meta, tier, &tier)) {
    UrlEntry* entry = nullptr;
    UrlList_First(content->reliable, &entry);
    MetaMember* id = nullptr;
    for (MetaFile_GetChild(meta, tier, &id); id && entry; MetaFile_GetNext(meta, id, &id)) {
      int length;
      if (MetaFile_TypeOf(meta, id) == MEMBER_STRING)
        UrlList_SetId(content->reliable, entry, TextOf(meta, id, &length));
      UrlList_Next(content->reliable, &entry);
    }
  }
}

// Only logs the stamp, converted to local calendar time; (month + 11) % 12 turns month 1 into
// index 0 (Jan) and month 12 into 11 (Dec), and weekday % 7 keeps the day index inside its table.
void LogCreationDate(MetaFile* meta, MetaMember* value) {
  int64_t stamp = 0;
  MetaFile_GetInteger(meta, value, &stamp);
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  OsCalendar when;
  Os_LocalTimeOf(stamp, &when);
  Debug_Print("Creation date set to %d (%s %s %d %.2d:%.2d:%.2d %d)\n", int32_t(stamp), days[when.weekday % 7],
              months[(when.month + 11) % 12], when.day, when.hour, when.minute, when.second, when.year);
}

// Accepts an integer from 1 to CONTENT_MAX_PIECE_LENGTH inclusive. On success the length goes
// through Content_SetPieceLength, which also frees the piece buffer and passes the length to the
// file list.
bool ReadPieceLength(Content* content, MetaFile* meta, MetaMember* value) {
  int length;
  const char* text = TextOf(meta, value, &length);
  Debug_Print("Piece Length %d:[%s]\n", length, text);
  int64_t pieceLength = 0;
  if (!MetaFile_GetInteger(meta, value, &pieceLength) || pieceLength <= 0 ||
      pieceLength > CONTENT_MAX_PIECE_LENGTH) {
    Debug_PrintError("Piece length invalid [%s] (1 to %d)\n", text, CONTENT_MAX_PIECE_LENGTH);
    return false;
  }
  Content_SetPieceLength(content, int32_t(pieceLength));
  return true;
}

// Keeps a pointer into the parsed pieces string rather than a copy. Its length must be a multiple
// of SHA1_DIGEST_SIZE: 80 bytes give 4 piece hashes, while 81 bytes fail. An empty string is
// accepted here with a null pointer, and Setup then rejects the metainfo for having no piece
// hashes.
bool ReadPieces(Content* content, MetaFile* meta, MetaMember* value) {
  int length;
  const char* hashes = TextOf(meta, value, &length);
  Debug_Print("Hash (%d pieces)\n", length / SHA1_DIGEST_SIZE);
  if (MetaFile_TypeOf(meta, value) != MEMBER_STRING || length % SHA1_DIGEST_SIZE != 0) {
    Debug_PrintError("Hash lookup size invalid (%d mod %d)\n", length, SHA1_DIGEST_SIZE);
    return false;
  }
  content->pieceHashes = length > 0 ? reinterpret_cast<const uint8_t*>(hashes) : nullptr;
  content->pieceHashesSize = length;
  return true;
}

// An integer counts by its value (i01e is set); a text by its yes/no word.
int ReadFlag(MetaFile* meta, MetaMember* value, const char* format) {
  int length;
  const char* text = TextOf(meta, value, &length);
  int64_t number = 0;
  // A member that is not an integer falls back to Text_ToFlag, with 0 as the default flag.
  int flag = MetaFile_GetInteger(meta, value, &number) ? number != 0 : Text_ToFlag(text, 0);
  Debug_Print(format, length, text, flag);
  return flag;
}

// Runs after the whole root has been walked, so info keys are handled wherever "info" appears in
// the root. Unknown keys are ignored. Only a missing piece length fails at the end; missing pieces
// are caught later by Setup.
bool ProcessInfo(Content* content, MetaFile* meta, MetaMember* info) {
  bool pieceLengthSeen = false;
  MetaFile_GetHash(meta, info, content->infoHash, SHA1_DIGEST_SIZE);
  Text_ToHex(content->infoHash, SHA1_DIGEST_SIZE, content->infoHashText, kHashText);
  MetaMember *key, *value;
  // The value must be a dictionary with at least one pair, so an empty dictionary fails here.
  if (MetaFile_TypeOf(meta, info) != MEMBER_DICTIONARY || !MetaFile_FirstPair(meta, info, &key, &value)) {
    Debug_PrintError("Unable to get child for peer list\n");
    return false;
  }
  // A dictionary whose encoding ends early is refused before any key is read.
  if (!MetaFile_IsComplete(meta, info)) {
    Debug_PrintError("Info dictionary is cut off\n");
    return false;
  }
  do {
    if (MetaFile_IsNamed(meta, key, "piece length")) {
      if (!ReadPieceLength(content, meta, value)) return false;
      pieceLengthSeen = true;
    } else if (MetaFile_IsNamed(meta, key, "pieces")) {
      if (!ReadPieces(content, meta, value)) return false;
    } else if (MetaFile_IsNamed(meta, key, "private")) {
      content->isPrivate = ReadFlag(meta, value, "Private %d:[%s (%d)]\n");
    } else if (MetaFile_IsNamed(meta, key, "closed")) {
      content->closed = ReadFlag(meta, value, "Closed %d:[%s (%d)]\n");
    }
  } while (MetaFile_NextPair(meta, &key, &value));
  if (!pieceLengthSeen) {
    Debug_PrintError("Metainfo has no piece length\n");
    return false;
  }
  return true;
}

// Handles one root key and returns false only for a second "info" key. The info member is handed
// back through info so that ProcessMeta can process it once the loop is done.
bool ProcessRootPair(Content* content, MetaFile* meta, MetaMember* key, MetaMember* value, MetaMember** info) {
  int length;
  const char* text = TextOf(meta, value, &length);
  if (MetaFile_IsNamed(meta, key, "announce")) {
    // An empty announce text adds no tracker.
    if (length > 0) AddUrl(content->trackers, meta, value, "Announce URL %d:[%s]\n");
  } else if (MetaFile_IsNamed(meta, key, "reliable")) {
    AddUrl(content->reliable, meta, value, "Reliable URL %d:[%s]\n");
  } else if (MetaFile_IsNamed(meta, key, "reliable-id")) {
    UrlEntry* last = nullptr;
    if (length > 0 && UrlList_Last(content->reliable, &last)) {
      UrlList_SetId(content->reliable, last, text);
      char shown[CONTENT_TEXT_SIZE];
      Url_MaskSecrets(UrlList_GetUrl(content->reliable, last), shown, sizeof shown);
      Debug_Print("Reliable URL %d:[%s] id[%s]\n", length, shown, text);
    }
  } else if (MetaFile_IsNamed(meta, key, "creation date")) {
    LogCreationDate(meta, value);
  } else if (MetaFile_IsNamed(meta, key, "comment")) {
    Debug_Print("Comment %d:[%s]\n", length, text);
  } else if (MetaFile_IsNamed(meta, key, "created by")) {
    Debug_Print("Created By %d:[%s]\n", length, text);
  } else if (MetaFile_IsNamed(meta, key, "announce-list")) {
    // Values of the tier keys that are not lists are ignored without a log line.
    if (MetaFile_TypeOf(meta, value) == MEMBER_LIST)
      AddTieredUrls(content->trackers, meta, value, "Announcement List URL %d:[%s]\n",
                    "Unable to get child for announce list\n");
  } else if (MetaFile_IsNamed(meta, key, "reliable-list")) {
    if (MetaFile_TypeOf(meta, value) == MEMBER_LIST)
      AddTieredUrls(content->reliable, meta, value, "Reliable List URL %d:[%s]\n",
                    "Unable to get child for reliable list\n");
  } else if (MetaFile_IsNamed(meta, key, "reliable-list-id")) {
    if (MetaFile_TypeOf(meta, value) == MEMBER_LIST) AssignReliableIds(content, meta, value);
  } else if (MetaFile_IsNamed(meta, key, "url-list")) {
    AddWebSeeds(content, meta, value);
  } else if (MetaFile_IsNamed(meta, key, "info")) {
    if (*info) {
      Debug_PrintError("Metainfo has two info dictionaries\n");
      return false;
    }
    *info = value;
  } else {
    int keyLength;
    const char* keyText = TextOf(meta, key, &keyLength);
    Debug_Print("Unknown root field [T:%d] %d:[%s]\n", MetaFile_TypeOf(meta, value), keyLength, keyText);
  }
  return true;
}

// Walks the root dictionary key by key, then the info dictionary. Both URL lists are cleared
// first, so loading the same content twice does not duplicate trackers or reliable URLs.
bool ProcessMeta(Content* content) {
  MetaFile* meta = content->meta;
  MetaFile_List(meta);
  UrlList_Clear(content->trackers);
  UrlList_Clear(content->reliable);
  MetaMember *root = nullptr, *key, *value, *info = nullptr;
  if (!MetaFile_GetRoot(meta, &root)) {
    Debug_PrintError("Unable to get first member from buffer\n");
    return false;
  }
  if (MetaFile_TypeOf(meta, root) != MEMBER_DICTIONARY) {
    Debug_PrintError("Unexpected first member type [%d]\n", MetaFile_TypeOf(meta, root));
    return false;
  }
  if (!MetaFile_FirstPair(meta, root, &key, &value)) {
    Debug_PrintError("Unable to get child\n");
    return false;
  }
  do {
    if (!ProcessRootPair(content, meta, key, value, &info)) return false;
  } while (MetaFile_NextPair(meta, &key, &value));
  // A root without an "info" key fails even if it supplied URLs.
  if (!info) {
    Debug_PrintError("Metainfo has no info dictionary\n");
    return false;
  }
  return ProcessInfo(content, meta, info);
}

// Derives pieceCount from the hash table and checks it against the file sizes: needed is the total
// size divided by the piece length, rounded up. For 1000000 bytes in 262144-byte pieces, 3 full
// pieces cover 786432 bytes and the remaining 213568 need a fourth, so the pieces text must be
// exactly 80 bytes.
bool Setup(Content* content) {
  content->pieceCount = int32_t(content->pieceHashesSize / SHA1_DIGEST_SIZE);
  if (content->pieceCount < 1) {
    Debug_PrintError("Metainfo has no piece hashes\n");
    return false;
  }
  // A slice cannot exceed a piece, so 16384-byte slices with 8192-byte pieces become 8192.
  if (content->pieceLength < content->sliceSize) content->sliceSize = content->pieceLength;
  Debug_Print("Slice size set to %d\n", content->sliceSize);
  if (!FileList_Load(content->files, content->meta)) return false;
  FileList_Print(content->files);
  int64_t total = FileList_GetTotalSize(content->files);
  int64_t needed = total / content->pieceLength + (total % content->pieceLength ? 1 : 0);
  if (needed != content->pieceCount) {
    Debug_PrintError("Mismatch on partial left [%I64d != %d]\n", needed, content->pieceCount);
    return false;
  }
  // Fresh load state: every piece wanted and none held, so RecomputeTotals makes bytesLeft equal
  // to the total size.
  Bitfield_SetSize(content->have, content->pieceCount);
  Bitfield_SetSize(content->wanted, content->pieceCount);
  Bitfield_SetAll(content->wanted);
  Bitfield_ClearAll(content->have);
  Content_RecomputeTotals(content);
  // A non-empty active path becomes the directory name and clears the file name; otherwise the
  // file name comes from FileList_GetTorrentName.
  FileList_GetActivePath(content->files, content->directoryName, sizeof content->directoryName);
  if (content->directoryName[0])
    content->fileName[0] = 0;
  else
    FileList_GetTorrentName(content->files, content->fileName, sizeof content->fileName);
  return true;
}

// Must run while pieceLength still holds the size the buffer was allocated with.
void FreePieceBuffer(Content* content) {
  if (content->pieceBuffer) MEMORY_FREE(content->pieceBuffer, content->pieceLength);
  content->pieceBuffer = nullptr;
}

// Returns every per-load field to its empty state before a load, so a failed load keeps no piece
// hashes, bitfield bits or flags from the previous one. Names, source, slice size and URL lists
// are left alone here.
void ResetLoaded(Content* content) {
  content->pieceHashes = nullptr;
  content->pieceHashesSize = 0;
  FreePieceBuffer(content);
  Bitfield_SetSize(content->have, 0);
  Bitfield_SetSize(content->wanted, 0);
  content->scanPosition = 0;
  content->failedCount = 0;
  FileList_Reset(content->files);
  content->pieceLength = kDefaultPieceLength;
  content->pieceCount = 0;
  content->isPrivate = content->closed = 0;
  std::memset(content->infoHash, 0, sizeof content->infoHash);
  content->infoHashText[0] = 0;
}

// Fetches at most kMaxMetainfoDownload bytes into memory; the fetch also fills sourceName, which
// then names the metafile. The body is released right after parsing whether or not parsing worked,
// and only a parse result of exactly 1 counts as success.
bool LoadFromUrl(Content* content) {
  uint8_t* body = nullptr;
  int64_t length = 0;
  int status = 0;
  char statusText[192];
  if (!WebGet_FetchToMemory(content->sourcePath, content->userAgent, kMaxMetainfoDownload, &body, &length, content->sourceName,
                            CONTENT_TEXT_SIZE, &status, statusText, sizeof statusText)) {
    char shown[CONTENT_TEXT_SIZE];
    // The URL is masked so that secrets in the path do not reach the log.
    Url_MaskSecrets(content->sourcePath, shown, sizeof shown);
    Debug_PrintError("Unable to retrieve URL [%s] [%d:%s]\n", shown, status, statusText);
    return false;
  }
  MetaFile_SetName(content->meta, content->sourceName);
  int parsed = MetaFile_ParseBuffer(content->meta, body, length);
  WebGet_FreeBody(&body, length);
  if (!parsed) Debug_PrintError("Unable to load meta buffer\n");
  return parsed == 1;
}

// Fills the metafile from sourcePath according to sourceType. For a file, sourceName becomes the
// name part of the path before loading; for a URL it comes from the fetch.
bool LoadSource(Content* content) {
  switch (content->sourceType) {
    case SOURCE_FILE:
      File_NamePart(content->sourcePath, content->sourceName, CONTENT_TEXT_SIZE, 0);
      if (!MetaFile_LoadFile(content->meta, content->sourcePath)) {
        Debug_Print("Unable to load meta file [%s]\n", content->sourcePath);
        return false;
      }
      return true;
    case SOURCE_URL:
      return LoadFromUrl(content);
    case SOURCE_DIRECTORY:
      Debug_PrintError("You cannot initialize from a directory\n");
      return false;
    default:
      Debug_PrintError("Unknown source type (%d)\n", content->sourceType);
      return false;
  }
}

}  // namespace

// Allocates the object and the helpers it owns, with sliceSize and pieceLength at their defaults.
int Content_Create(Content** content) {
  CHECK_POINTER(content);
  auto* made = static_cast<Content*>(MEMORY_ALLOC(sizeof(Content)));
  made->classHandle = Content_Class;
  made->sliceSize = kDefaultSlice;
  made->pieceLength = kDefaultPieceLength;
  Bitfield_Create(&made->have);
  Bitfield_Create(&made->wanted);
  UrlList_Create(&made->trackers);
  UrlList_Create(&made->reliable);
  FileList_Create(&made->files);
  MetaFile_Create(&made->meta);
  *content = made;
  return 1;
}

// A null *content is accepted and reported as success. The piece buffer is freed while pieceLength
// still matches it; stop and kickstart are not destroyed. *content receives the result of
// MEMORY_FREE.
int Content_Destroy(Content** content) {
  CHECK_POINTER(content);
  if (!*content) return 1;
  Content* c = *content;
  CHECK_OBJECT(c, Content_Class);
  FreePieceBuffer(c);
  Bitfield_Destroy(&c->have);
  Bitfield_Destroy(&c->wanted);
  UrlList_Destroy(&c->trackers);
  UrlList_Destroy(&c->reliable);
  FileList_Destroy(&c->files);
  MetaFile_Destroy(&c->meta);
  *content = static_cast<Content*>(MEMORY_FREE(c, sizeof(Content)));
  return 1;
}

int Content_SetVerbose(Content* content, int verbose) {
  CHECK_OBJECT(content, Content_Class);
  // Stored as 0 or 1; Content_Log prints messages only when it is 1.
  content->verbose = verbose ? 1 : 0;
  return 1;
}

int Content_SetUserAgent(Content* content, const char* agent) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(agent);
  // When the copy does not fit, the agent is dropped entirely: the stored text is emptied and 0
  // returned.
  if (Text_Copy(content->userAgent, agent, CONTENT_AGENT_SIZE)) return 1;
  content->userAgent[0] = 0;
  Debug_Print("User agent too long, not kept [%s]\n", agent);
  return 0;
}

int Content_SetSource(Content* content, int type, const char* path) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(path);
  // When the path does not fit, the stored path is emptied and the type is left unchanged; for a
  // URL the error log shows the masked form.
  if (!Text_Copy(content->sourcePath, path, CONTENT_TEXT_SIZE)) {
    content->sourcePath[0] = 0;
    char shown[CONTENT_TEXT_SIZE];
    Url_MaskSecrets(path, shown, sizeof shown);
    Debug_PrintError("Source path too long [%s]\n", type == SOURCE_URL ? shown : path);
    return 0;
  }
  content->sourceType = type;
  // sourceName is cleared so the next load sets it afresh.
  content->sourceName[0] = 0;
  // File and directory paths are normalized in place, and the result of that normalization becomes
  // the return value.
  if (type == SOURCE_DIRECTORY) return File_NormalizePath(content->sourcePath, CONTENT_TEXT_SIZE, 1);
  if (type == SOURCE_FILE) return File_NormalizePath(content->sourcePath, CONTENT_TEXT_SIZE, 0);
  return 1;
}

int Content_GetSource(Content* content, int* type, char* path, int size) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(type);
  CHECK_POINTER(path);
  *type = content->sourceType;
  return Text_Copy(path, content->sourcePath, size);
}

int Content_SetSliceSize(Content* content, int32_t bytes) {
  CHECK_OBJECT(content, Content_Class);
  // Accepts CONTENT_MIN_SLICE through CONTENT_MAX_SLICE inclusive; a later Setup can still lower
  // the slice to the piece length.
  if (bytes < CONTENT_MIN_SLICE || bytes > CONTENT_MAX_SLICE) {
    Debug_PrintError("Slice size is invalid (%d | %d | %d)\n", CONTENT_MIN_SLICE, bytes, CONTENT_MAX_SLICE);
    return 0;
  }
  content->sliceSize = bytes;
  return 1;
}

int32_t Content_GetSliceSize(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->sliceSize;
}

// Full load sequence: clear per-load state, read the source, parse the root and info dictionaries,
// bind the file list and size the bitfields, then hash the info hash into infoHashDigest. Any
// failure returns 0 and keeps what the earlier steps did; failures in the last two steps also go
// to Content_Log.
int Content_Load(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  ResetLoaded(content);
  if (!LoadSource(content)) return 0;
  Debug_Print("Source filename set to %d:[%s]\n", content->sourceType, content->sourceName);
  if (!ProcessMeta(content)) {
    Content_Log(content, "Unable to process meta info");
    return 0;
  }
  if (!Setup(content)) {
    Content_Log(content, "Unable to setup filesystem");
    return 0;
  }
  Sha1_Compute(content->infoHash, SHA1_DIGEST_SIZE, content->infoHashDigest);
  return 1;
}

// Copies exactly SHA1_DIGEST_SIZE bytes; an output smaller than that is refused with 0 rather than
// partly filled.
static int CopyDigest(const uint8_t* digest, uint8_t* out, int size) {
  CHECK_POINTER(out);
  if (size < SHA1_DIGEST_SIZE) return 0;
  std::memcpy(out, digest, SHA1_DIGEST_SIZE);
  return 1;
}

int Content_GetInfoHash(Content* content, uint8_t* out, int size) {
  CHECK_OBJECT(content, Content_Class);
  return CopyDigest(content->infoHash, out, size);
}

int Content_GetInfoHashDigest(Content* content, uint8_t* out, int size) {
  CHECK_OBJECT(content, Content_Class);
  return CopyDigest(content->infoHashDigest, out, size);
}

int Content_GetInfoHashText(Content* content, char* out, int size) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, content->infoHashText, size);
}

int32_t Content_GetPieceCount(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->pieceCount;
}

int32_t Content_GetPieceLength(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->pieceLength;
}

// Asserts a positive length. The piece buffer is freed first because it was allocated at the old
// pieceLength; the next Content_VerifyPiece allocates one at the new size.
int Content_SetPieceLength(Content* content, int32_t length) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_ASSERT(length > 0, "Invalid piece length (%d)\n", length);
  FreePieceBuffer(content);
  content->pieceLength = length;
  return FileList_SetPieceLength(content->files, length);
}

// Every piece has pieceLength bytes except the last, which gets what remains of the total. With
// 1000000 bytes in 262144-byte pieces, piece 3 starts at 786432 and has 213568 bytes. Out-of-range
// pieces give 0.
int32_t Content_GetPieceSize(Content* content, int32_t piece) {
  CHECK_OBJECT(content, Content_Class);
  if (piece < 0 || piece >= content->pieceCount) return 0;
  int64_t total = FileList_GetTotalSize(content->files);
  int64_t start = int64_t(piece) * content->pieceLength;
  int64_t left = total - start;
  return int32_t(left < content->pieceLength ? left : content->pieceLength);
}

// Points at the piece's slice of the pieces text, piece * SHA1_DIGEST_SIZE bytes in, so it stays
// valid only while that text stays loaded.
const uint8_t* Content_GetPieceHash(Content* content, int32_t piece) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_ASSERT(piece >= 0 && piece < content->pieceCount, "Piece out of range (%d / %d)\n", piece,
               content->pieceCount);
  return content->pieceHashes + int64_t(piece) * SHA1_DIGEST_SIZE;
}

int Content_GetFileCount(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return FileList_GetCount(content->files);
}

int64_t Content_GetTotalSize(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return FileList_GetTotalSize(content->files);
}

int Content_GetSourceName(Content* content, char* out, int size) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, content->sourceName, size);
}

int Content_GetPrivate(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->isPrivate;
}

int Content_GetClosed(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->closed;
}

int Content_GetFileName(Content* content, char* out, int size) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, content->fileName, size);
}

int Content_GetDirectoryName(Content* content, char* out, int size) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, content->directoryName, size);
}

int Content_GetLastLog(Content* content, char* out, int size) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, content->lastLog, size);
}

UrlList* Content_GetTrackerList(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->trackers;
}

UrlList* Content_GetReliableList(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->reliable;
}

MetaFile* Content_GetMetaFile(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->meta;
}

FileList* Content_GetFileList(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->files;
}

// Formats into lastLog and counts the call. In verbose mode the message is printed after the
// source name, cut to fit the 10-byte prefix buffer and right-aligned in ten columns.
int Content_Log(Content* content, const char* format, ...) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(format);
  va_list args;
  va_start(args, format);
  Text_FormatV(content->lastLog, CONTENT_TEXT_SIZE, format, args);
  va_end(args);
  content->logCount++;
  if (content->verbose) {
    char prefix[10];
    Text_Copy(prefix, content->sourceName, sizeof prefix);
    Debug_Print("%10s: %s\n", prefix, content->lastLog);
  }
  return 1;
}

namespace {

// Per-piece states in ScanShared::results; kPending is the starting value that AwaitResult waits
// to see replaced.
enum ScanResult : uint8_t { kPending, kPass, kFail, kSkip };
// Number of worker threads Content_ScanExisting tries to start.
constexpr int kScanWorkers = 2;

int64_t PieceStart(Content* content, int32_t piece) { return int64_t(piece) * content->pieceLength; }

// Reads the whole piece into buffer and hashes only its real size, so a short last piece is not
// hashed together with leftover bytes past its end. buffer must hold at least pieceLength bytes.
bool HashInto(Content* content, int32_t piece, uint8_t* buffer, uint8_t digest[SHA1_DIGEST_SIZE]) {
  if (!Content_ReadPiece(content, buffer, piece)) return false;
  Sha1_Compute(buffer, Content_GetPieceSize(content, piece), digest);
  return true;
}

bool Matches(Content* content, int32_t piece, const uint8_t digest[SHA1_DIGEST_SIZE]) {
  return std::memcmp(digest, Content_GetPieceHash(content, piece), SHA1_DIGEST_SIZE) == 0;
}

// The workers claim pieces in order and post each verdict; the applying thread blocks until the
// verdict it needs next is posted or the scan is stopped.
struct ScanShared {
  Content* content;
  // Next piece to claim; the atomic post-increment hands each piece number to exactly one worker.
  std::atomic<int32_t> next{0};
  std::mutex mutex;
  std::condition_variable posted;
  // Setting it while holding the mutex keeps a waiter from checking its predicate, missing the
  // change and then sleeping through the notify.
  std::atomic<bool> stop{false};  // set under the mutex
  // One ScanResult per piece, all kPending when the scan starts.
  std::vector<uint8_t> results;   // guarded by the mutex
};

// True when a stop event is set and the zero-timeout wait either fails or reports it signalled;
// with no event it is always false.
bool StopRequested(Content* content) {
  int signalled = 0;
  return content->stop && (!Event_Wait(content->stop, &signalled, 0, THIS_MODULE, __LINE__) || signalled);
}

// The notify comes after the lock is released, so woken waiters can take the mutex at once.
void Post(ScanShared* shared, int32_t piece, uint8_t result) {
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->results[size_t(piece)] = result;
  }
  shared->posted.notify_all();
}

void StopScan(ScanShared* shared) {
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->stop = true;
  }
  shared->posted.notify_all();
}

// Unwanted pieces are skipped without I/O. A piece whose range the file list reports as lacking
// data fails without being read; any other piece passes only if it reads in full and its hash
// matches.
uint8_t Verdict(Content* content, int32_t piece, uint8_t* buffer) {
  if (!Bitfield_Test(content->wanted, piece)) return kSkip;
  uint8_t digest[SHA1_DIGEST_SIZE];
  bool onDisk = FileList_HasData(content->files, PieceStart(content, piece), Content_GetPieceSize(content, piece));
  return onDisk && HashInto(content, piece, buffer, digest) && Matches(content, piece, digest) ? kPass : kFail;
}

// Claims pieces until none remain or the scan stops, posting each verdict. Each worker hashes into
// its own pieceLength buffer, so workers never share the content's pieceBuffer. When no thread
// starts, the caller runs this itself first, so every verdict is posted before the apply loop
// begins.
void ScanWorker(void* argument) {
  auto* shared = static_cast<ScanShared*>(argument);
  Content* content = shared->content;
  auto* buffer = static_cast<uint8_t*>(MEMORY_ALLOC(content->pieceLength));
  // A claimed number at or past pieceCount ends the loop, and the stop flag is checked before each
  // claimed piece is used.
  for (int32_t piece = shared->next++; piece < content->pieceCount && !shared->stop; piece = shared->next++) {
    // A signalled stop event halts every worker and the waiting thread, not only this worker.
    if (StopRequested(content)) {
      StopScan(shared);
      break;
    }
    Post(shared, piece, Verdict(content, piece, buffer));
  }
  MEMORY_FREE(buffer, content->pieceLength);
}

// Waits for the verdict on one piece; false when a stop was asked for meanwhile.
bool AwaitResult(Content* content, ScanShared& shared, int32_t piece, uint8_t* result) {
  // The stop event is checked once before blocking; a stop during the wait is seen only through
  // shared.stop, which a worker sets.
  if (StopRequested(content)) return false;
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.posted.wait(lock, [&] { return shared.stop || shared.results[size_t(piece)] != kPending; });
  *result = shared.results[size_t(piece)];
  // A verdict that was already posted is still discarded once the scan has been stopped.
  return !shared.stop;
}

// Runs only on the thread that called Content_ScanExisting, in piece order, so have, bytesLeft and
// scanPosition need no lock. A pass for a piece already held changes nothing, which keeps
// bytesLeft from being reduced twice.
void ApplyScanResult(Content* content, int32_t piece, uint8_t result, int* failed) {
  const char* verdict = result == kPass ? "Pass" : result == kFail ? "Failed" : "Skip";
  Debug_Print("Check block: %5d/%d -- %s\n", piece, content->pieceCount, verdict);
  if (result == kPass && !Bitfield_Test(content->have, piece)) {
    Bitfield_Set(content->have, piece);
    content->bytesLeft -= Content_GetPieceSize(content, piece);
  }
  if (result == kFail) (*failed)++;
  // Relaxed atomic store for progress readers; the value is the count of pieces applied so far.
  std::atomic_ref<int32_t>(content->scanPosition).store(piece + 1, std::memory_order_relaxed);
}

// Checks piece, offset and length against the piece's real size, with the sum taken in 64 bits so
// offset + length cannot overflow. For a 213568-byte last piece, offset 200000 with length 16384
// is refused because it ends at 216384.
bool PieceRangeValid(Content* content, int32_t piece, int32_t offset, int32_t length) {
  int32_t size = Content_GetPieceSize(content, piece);
  if (piece < 0 || piece >= content->pieceCount || offset < 0 || length < 0 || int64_t(offset) + length > size) {
    Debug_PrintError("Block outside piece (%d:%d:%d)\n", piece, offset, length);
    return false;
  }
  return true;
}

}  // namespace

int Content_SetIo(Content* content, Cache* cache, Storage* storage) {
  CHECK_OBJECT(content, Content_Class);
  return FileList_SetIo(content->files, cache, storage);
}

int Content_SetDirectoryName(Content* content, const char* folder) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(folder);
  // Stays empty for an empty folder, so the stored directory name is cleared; any other folder is
  // stored in absolute form or refused.
  char absolute[FILE_NAME_SIZE] = {};
  if (folder[0] && !File_AbsoluteFolder(folder, absolute, sizeof absolute)) {
    Debug_PrintError("Unable to resolve folder [%s]\n", folder);
    return 0;
  }
  return Text_Copy(content->directoryName, absolute, sizeof content->directoryName);
}

int Content_SetFileName(Content* content, const char* name) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(name);
  if (!Text_Copy(content->fileName, name, sizeof content->fileName)) {
    content->fileName[0] = 0;
    Debug_PrintError("File name too long [%s]\n", name);
    return 0;
  }
  return 1;
}

int Content_SetStopEvent(Content* content, Event* stop) {
  CHECK_OBJECT(content, Content_Class);
  // Stored, not owned; null turns off the stop checks in the scan.
  content->stop = stop;
  return 1;
}

Bitfield* Content_GetHave(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->have;
}

Bitfield* Content_GetWanted(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->wanted;
}

int64_t Content_GetBytesLeft(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->bytesLeft;
}

int Content_GetFailedCount(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->failedCount;
}

int32_t Content_GetScanPosition(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return std::atomic_ref<int32_t>(content->scanPosition).load(std::memory_order_relaxed);
}

// bytesLeft is missing pieces times pieceLength, less the shortfall of the last piece when it is
// among the missing. With 262144-byte pieces, a 213568-byte last piece and two missing pieces
// including the last: 524288 - 48576 = 475712.
int Content_RecomputeTotals(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  int32_t missing = Bitfield_CountExcept(content->wanted, content->have);
  content->bytesLeft = int64_t(missing) * content->pieceLength;
  int32_t last = content->pieceCount - 1;
  if (missing > 0 && Bitfield_Test(content->wanted, last) && !Bitfield_Test(content->have, last))
    content->bytesLeft -= content->pieceLength - Content_GetPieceSize(content, last);
  return 1;
}

// Offsets within a piece become absolute content offsets, piece * pieceLength + offset, and the
// result of FileList_Read is returned.
int Content_Read(Content* content, void* buffer, int32_t piece, int32_t offset, int32_t length) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(buffer);
  if (!PieceRangeValid(content, piece, offset, length)) return 0;
  return FileList_Read(content->files, buffer, PieceStart(content, piece) + offset, length);
}

int Content_Write(Content* content, const void* data, int32_t piece, int32_t offset, int32_t length) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(data);
  if (!PieceRangeValid(content, piece, offset, length)) return 0;
  return FileList_Write(content->files, data, PieceStart(content, piece) + offset, length);
}

// Reads the piece's real size, so buffer needs at most pieceLength bytes.
int Content_ReadPiece(Content* content, void* buffer, int32_t piece) {
  CHECK_OBJECT(content, Content_Class);
  return Content_Read(content, buffer, piece, 0, Content_GetPieceSize(content, piece));
}

// Returns 1 only on a hash match. A failed read or out-of-range piece returns 0 with an error
// print; a mismatch returns 0 and logs both hashes in hex. failedCount is not changed here;
// Content_AcceptPiece does that.
int Content_CheckPieceInto(Content* content, int32_t piece, uint8_t* buffer) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(buffer);
  uint8_t digest[SHA1_DIGEST_SIZE];
  if (piece < 0 || piece >= content->pieceCount || !HashInto(content, piece, buffer, digest)) {
    Debug_PrintError("Unable to get hash value for index [%d]\n", piece);
    return 0;
  }
  if (Matches(content, piece, digest)) return 1;
  char expected[kHashText], computed[kHashText];
  Text_ToHex(Content_GetPieceHash(content, piece), SHA1_DIGEST_SIZE, expected, kHashText);
  Text_ToHex(digest, SHA1_DIGEST_SIZE, computed, kHashText);
  Content_Log(content, "Piece failed (%d) integrity check [%d] [%s != %s]", content->failedCount, piece, expected,
              computed);
  return 0;
}

int Content_VerifyPiece(Content* content, int32_t piece) {
  CHECK_OBJECT(content, Content_Class);
  // Allocated on first use and reused afterwards; it is freed when the piece length changes or the
  // object is destroyed.
  if (!content->pieceBuffer) content->pieceBuffer = static_cast<uint8_t*>(MEMORY_ALLOC(content->pieceLength));
  return Content_CheckPieceInto(content, piece, content->pieceBuffer);
}

// Applies a hash verdict. Out-of-range pieces and mismatches set *failed, and only mismatches add
// to failedCount; a piece already held returns 1 without changing totals. On a match the piece is
// added, bytesLeft drops by its size and the piece is flushed.
int Content_AcceptPiece(Content* content, int32_t piece, int matched, int* failed) {
  CHECK_OBJECT(content, Content_Class);
  CHECK_POINTER(failed);
  *failed = 0;
  if (piece < 0 || piece >= content->pieceCount) {
    Debug_PrintError("Piece out of range (%d / %d)\n", piece, content->pieceCount);
    *failed = 1;
    return 0;
  }
  if (Bitfield_Test(content->have, piece)) {
    Content_Log(content, "Piece authenticated already [%d]", piece);
    return 1;
  }
  if (!matched) {
    content->failedCount++;
    *failed = 1;
    return 0;
  }
  Bitfield_Set(content->have, piece);
  content->bytesLeft -= Content_GetPieceSize(content, piece);
  Content_Log(content, "Piece passes authentication [%d] [%d left] [%I64dk]", piece,
              Bitfield_CountClear(content->have), content->bytesLeft >> 10);
  FileList_FlushPiece(content->files, piece);
  // The flush can report failed writes, which may take this piece back out of have; the final bit
  // test reports that as 0.
  Content_ApplyWriteFailures(content);
  FileList_MarkCompleted(content->files, content->have, 1, piece);
  return Bitfield_Test(content->have, piece);
}

// Hashes only pieces that are in range and not yet held. Every other piece reaches
// Content_AcceptPiece with matched 0, which sorts it into the out-of-range, already-held or failed
// case.
int Content_AuthenticatePiece(Content* content, int32_t piece, int* failed) {
  CHECK_OBJECT(content, Content_Class);
  bool missing = piece >= 0 && piece < content->pieceCount && !Bitfield_Test(content->have, piece);
  int matched = missing && Content_VerifyPiece(content, piece);
  return Content_AcceptPiece(content, piece, matched, failed);
}

// Hashes every wanted piece on disk with up to kScanWorkers threads while this thread applies the
// verdicts strictly in piece order as they arrive. Returns 0 when the stop event ended it, with
// have already updated for the pieces applied before the stop.
int Content_ScanExisting(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  ScanShared shared{content};
  // Sized before any worker starts, so workers index it without resizing.
  shared.results.assign(size_t(content->pieceCount), kPending);
  Thread* workers[kScanWorkers] = {};
  int started = 0;
  for (auto& worker : workers) started += Thread_Start(&worker, &shared, ScanWorker) == 1;
  // With no thread started, the whole scan runs here before the apply loop.
  if (!started) ScanWorker(&shared);
  int failed = 0;
  bool stopped = false;
  for (int32_t piece = 0; piece < content->pieceCount && !stopped; piece++) {
    uint8_t result = kPending;
    stopped = !AwaitResult(content, shared, piece, &result);
    if (!stopped) ApplyScanResult(content, piece, result, &failed);
  }
  // Needed when the apply loop ended on its own stop check: workers would otherwise keep hashing
  // the remaining pieces before they could be joined.
  StopScan(&shared);
  for (auto& worker : workers) {
    if (!worker) continue;
    Thread_Wait(worker, THREAD_WAIT_FOREVER);
    Thread_Close(&worker);
  }
  if (stopped) {
    Debug_Print("Content scan aborted\n");
    return 0;
  }
  Debug_Print("Completed - (%d failed check)\n", failed);
  return 1;
}

namespace {
// A resume record counts only when a kickstart is set, switched on and its base loads into this
// content; the scan is then skipped.
bool ResumeRecordUsed(Content* content) {
  if (!content->kickstart || !Kickstart_IsOn(content->kickstart) || !Kickstart_LoadBase(content->kickstart, content))
    return false;
  Debug_Print("Resume record used: %d of %d pieces present, no scan\n", Bitfield_Count(content->have),
              content->pieceCount);
  return true;
}
}  // namespace

int Content_SetKickstart(Content* content, Kickstart* kickstart) {
  CHECK_OBJECT(content, Content_Class);
  content->kickstart = kickstart;
  return 1;
}

Kickstart* Content_GetKickstart(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  return content->kickstart;
}

// Points the file list at directoryName, gives a lone file the name in fileName when one is set,
// then looks for files already present. Pieces are credited only when some files exist, either
// from a resume record, from a scan, or with scan 0 by RecomputeTotals over the current bitfields.
// scanPosition is then set to pieceCount so progress readers show the check as done.
int Content_CheckExisting(Content* content, int scan) {
  CHECK_OBJECT(content, Content_Class);
  double started = Time_PreciseSeconds();
  FileMember* single = nullptr;
  if (!FileList_SetActivePath(content->files, content->directoryName)) return 0;
  if (content->fileName[0] && FileList_GetCount(content->files) == 1 && FileList_First(content->files, &single) &&
      !FileList_SetMemberName(content->files, single, content->fileName))
    return 0;
  int existing = 0;
  if (!FileList_FindExisting(content->files, content->stop, &existing)) return 0;
  if (existing > 0) {
    if (scan && ResumeRecordUsed(content)) scan = 0;
    if (scan && !Content_ScanExisting(content)) return 0;
    if (!scan) Content_RecomputeTotals(content);
  }
  std::atomic_ref<int32_t>(content->scanPosition).store(content->pieceCount, std::memory_order_relaxed);
  Content_Log(content, "Already/Total: %d/%d (%d existing/%I64d) (%.2f secs)", Bitfield_Count(content->have),
              content->pieceCount, existing, content->bytesLeft, Time_PreciseSeconds() - started);
  return 1;
}

// Creates the files on disk, then hands the have set to FileList_MarkCompleted.
int Content_LayOutFiles(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  int existing = 0;
  if (!FileList_CreateFiles(content->files, content->stop, &existing)) return 0;
  return FileList_MarkCompleted(content->files, content->have, 0, 0);
}

// Drains every failed range from the file list and takes each covered piece out of have. Bytes
// offset to offset + length - 1 map to pieces: offset 500000 with length 100000 and 262144-byte
// pieces covers pieces 1 to 2, and a zero length counts as one byte. After recomputing bytesLeft,
// returns 0 if any held piece was lost.
int Content_ApplyWriteFailures(Content* content) {
  CHECK_OBJECT(content, Content_Class);
  int64_t offset = 0, length = 0;
  bool lost = false;
  while (FileList_TakeFailedRange(content->files, &offset, &length)) {
    int32_t first = int32_t(offset / content->pieceLength);
    int32_t last = int32_t((offset + (length > 0 ? length : 1) - 1) / content->pieceLength);
    // Pieces past the end are ignored, and pieces not held need no change.
    for (int32_t piece = first; piece <= last && piece < content->pieceCount; piece++) {
      if (!Bitfield_Test(content->have, piece)) continue;
      Content_Log(content, "Piece lost to a failed write [%d]", piece);
      Bitfield_Clear(content->have, piece);
      lost = true;
    }
  }
  if (lost) Content_RecomputeTotals(content);
  return lost ? 0 : 1;
}
