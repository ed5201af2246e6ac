#include "BASE/filelist.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/path.h"
#include "corelib/pool.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/filelist";
DEBUG_CLASS(FileList_Class, "BASE/filelist");

namespace {
constexpr int32_t kDefaultPieceLength = 65536;
}

struct FileMember {
  char originalPath[FILELIST_NAME_SIZE];
  char name[FILELIST_NAME_SIZE];
  int64_t length;
  int32_t selected;
  int32_t completed;
  int64_t start;
  int32_t firstPiece;
  int32_t lastPiece;
  int64_t found;  // bytes of its file on disk at the last search, 0 when missing
  FileMember* next;
};

struct FileList {
  const char* classHandle;
  File* file;
  Cache* cache;
  Storage* storage;
  int locked;
  int32_t pieceLength;
  int eraseDirectory;
  Pool* pool;
  FileMember* head;
  FileMember* tail;
  int count;
  char torrentName[FILELIST_NAME_SIZE];
  char activePath[FILELIST_NAME_SIZE];
  int64_t total;
};

namespace {

const char* TextOf(MetaFile* meta, MetaMember* member) {
  const char* text;
  int length;
  MetaFile_GetData(meta, member, &text, &length);
  return text;
}

int TypeOf(MetaFile* meta, MetaMember* member) {
  int type = 0;
  MetaFile_GetType(meta, member, &type);
  return type;
}

void LogUnknown(MetaFile* meta, const char* format, MetaMember* key, MetaMember* value) {
  const char* text;
  int length;
  MetaFile_GetData(meta, key, &text, &length);
  Debug_Print(format, TypeOf(meta, value), length, text);
}

bool ReadLength(MetaFile* meta, MetaMember* value, int64_t* length) {
  if (MetaFile_GetInteger(meta, value, length) && *length >= 0) return true;
  Debug_PrintError("Invalid file length [%s]\n", TextOf(meta, value));
  return false;
}

bool AddLength(FileList* list, int64_t length) {
  if (length > INT64_MAX - list->total) {
    Debug_PrintError("Total size overflows (%I64d + %I64d)\n", list->total, length);
    return false;
  }
  list->total += length;
  return true;
}

void AppendMember(FileList* list, const char* path, int64_t length, int64_t start) {
  auto* member = static_cast<FileMember*>(Pool_Alloc(list->pool, sizeof(FileMember), THIS_MODULE, __LINE__));
  std::memset(member, 0, sizeof *member);
  Text_Copy(member->originalPath, path, FILELIST_NAME_SIZE);
  Text_Copy(member->name, path, FILELIST_NAME_SIZE);
  member->length = length;
  member->selected = 1;
  member->start = start;
  member->firstPiece = int32_t(start / list->pieceLength);
  member->lastPiece = int32_t((start + length - 1) / list->pieceLength);
  if (list->tail)
    list->tail->next = member;
  else
    list->head = member;
  list->tail = member;
  list->count++;
}

bool IsSafeName(const char* text, int length) {
  return Path_IsSafeComponent(text, length) && Text_Length(text) == length;
}

// Joins the checked components of a "path" list with '/'.
bool ReadPath(MetaFile* meta, MetaMember* pathList, char* out, int size) {
  MetaMember* part = nullptr;
  if (TypeOf(meta, pathList) != MEMBER_LIST || !MetaFile_GetChild(meta, pathList, &part)) {
    Debug_PrintError("File path is not a list of names\n");
    return false;
  }
  for (; part; MetaFile_GetNext(meta, part, &part)) {
    const char* text;
    int length;
    MetaFile_GetData(meta, part, &text, &length);
    if (TypeOf(meta, part) != MEMBER_STRING || !IsSafeName(text, length)) {
      Debug_PrintError("Unsafe file path component [%s]\n", text);
      return false;
    }
  }
  if (!MetaFile_GetPath(meta, pathList, out, size)) {
    Debug_PrintError("File path too long\n");
    return false;
  }
  return true;
}

bool LoadFileEntry(FileList* list, MetaFile* meta, MetaMember* entry) {
  MetaMember *key, *value;
  if (TypeOf(meta, entry) != MEMBER_DICTIONARY || !MetaFile_FirstPair(meta, entry, &key, &value)) {
    Debug_PrintError("Unable to get child for file list\n");
    return false;
  }
  char path[FILELIST_NAME_SIZE] = {};
  int64_t length = -1;
  do {
    if (MetaFile_IsNamed(meta, key, "length")) {
      if (!ReadLength(meta, value, &length)) return false;
    } else if (MetaFile_IsNamed(meta, key, "md5sum")) {
      Debug_Print("MD5 Sum %d:[%s]\n", Text_Length(TextOf(meta, value)), TextOf(meta, value));
    } else if (MetaFile_IsNamed(meta, key, "path")) {
      if (!ReadPath(meta, value, path, sizeof path)) return false;
      Debug_Print("Path name [%s]\n", path);
    } else {
      LogUnknown(meta, "Unknown files field [T:%d] %d:[%s]\n", key, value);
    }
  } while (MetaFile_NextPair(meta, &key, &value));
  if (length < 0 || !path[0]) {
    Debug_PrintError("File entry without %s\n", length < 0 ? "length" : "path");
    return false;
  }
  int64_t start = list->total;
  if (!AddLength(list, length)) return false;
  AppendMember(list, path, length, start);
  return true;
}

bool LoadFiles(FileList* list, MetaFile* meta, MetaMember* files) {
  MetaMember* entry = nullptr;
  if (TypeOf(meta, files) != MEMBER_LIST || !MetaFile_GetChild(meta, files, &entry)) {
    Debug_PrintError("Unable to get child for file list\n");
    return false;
  }
  for (; entry; MetaFile_GetNext(meta, entry, &entry))
    if (!LoadFileEntry(list, meta, entry)) return false;
  return true;
}

// Two members may not map to one path, nor may one member's path be another's folder.
bool PathsAreDistinct(FileList* list) {
  std::vector<std::string> paths;
  for (FileMember* m = list->head; m; m = m->next) paths.emplace_back(m->name);
  std::sort(paths.begin(), paths.end());
  for (size_t i = 1; i < paths.size(); i++) {
    const std::string& a = paths[i - 1];
    const std::string& b = paths[i];
    if (a == b || (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/')) {
      Debug_PrintError("Two files map to one path [%s] [%s]\n", a.c_str(), b.c_str());
      return false;
    }
  }
  return true;
}

bool LoadInfo(FileList* list, MetaFile* meta, MetaMember* info) {
  MetaMember *key, *value;
  if (TypeOf(meta, info) != MEMBER_DICTIONARY || !MetaFile_FirstPair(meta, info, &key, &value)) {
    Debug_PrintError("Unable to get child for peer list\n");
    return false;
  }
  MetaMember* files = nullptr;
  int64_t singleLength = -1;
  do {
    const char* text = TextOf(meta, value);
    if (MetaFile_IsNamed(meta, key, "piece length") || MetaFile_IsNamed(meta, key, "pieces") ||
        MetaFile_IsNamed(meta, key, "private")) {
      continue;
    } else if (MetaFile_IsNamed(meta, key, "length")) {
      if (!ReadLength(meta, value, &singleLength)) return false;
      Debug_Print("File Length %d:[%s]\n", Text_Length(text), text);
    } else if (MetaFile_IsNamed(meta, key, "md5sum")) {
      Debug_Print("MD5 Sum %d:[%s]\n", Text_Length(text), text);
    } else if (MetaFile_IsNamed(meta, key, "name")) {
      int length = 0;
      MetaFile_GetData(meta, value, &text, &length);
      if (TypeOf(meta, value) != MEMBER_STRING || !IsSafeName(text, length) ||
          !Text_Copy(list->torrentName, text, sizeof list->torrentName)) {
        Debug_PrintError("Unsafe torrent name [%s]\n", text);
        return false;
      }
      Debug_Print("File name %d:[%s]\n", length, text);
    } else if (MetaFile_IsNamed(meta, key, "files")) {
      files = value;
    } else {
      LogUnknown(meta, "Unknown info field [T:%d] %d:[%s]\n", key, value);
    }
  } while (MetaFile_NextPair(meta, &key, &value));
  if (!list->torrentName[0]) {
    Debug_PrintError("Torrent has no name\n");
    return false;
  }
  if (files) {
    if (!LoadFiles(list, meta, files) || !PathsAreDistinct(list)) return false;
    Text_Format(list->activePath, sizeof list->activePath, "%s/", list->torrentName);
    list->eraseDirectory = 1;
    return true;
  }
  if (singleLength < 0) {
    Debug_PrintError("Torrent has neither length nor files\n");
    return false;
  }
  AddLength(list, singleLength);
  AppendMember(list, list->torrentName, singleLength, 0);
  return true;
}

bool FullName(FileList* list, FileMember* member, char* out, int size) {
  if (Text_Format(out, size, "%s%s", list->activePath, member->name) < Text_Length(list->activePath) +
                                                                          Text_Length(member->name)) {
    Debug_PrintError("Path too long [%s%s]\n", list->activePath, member->name);
    return false;
  }
  return true;
}

bool PiecesPresent(Bitfield* have, const FileMember* member) {
  for (int32_t piece = member->firstPiece; piece <= member->lastPiece; piece++)
    if (piece >= 0 && !Bitfield_Test(have, piece)) return false;
  return true;
}

bool HoldsPiece(const FileList* list, const FileMember* member, int32_t piece) {
  int64_t start = int64_t(piece) * list->pieceLength;
  return member->start < start + list->pieceLength && start < member->start + member->length;
}

// Sets one member's file to its length, keeping what it holds; 1 when the file was there with data.
int PrepareMember(FileList* list, FileMember* member, const char* name, bool* ok) {
  int64_t size = 0;
  bool present = Storage_GetSize(list->storage, name, &size) == 1;
  if (present && size == member->length) return member->length > 0 ? 1 : 0;
  if ((member->length > 0 || present) && !Storage_SetLength(list->storage, name, member->length)) {
    Debug_PrintError("Failure writing to [%s]\n", name);
    *ok = false;
  }
  return present && size > 0 && member->length > 0 ? 1 : 0;
}

void CloseAll(FileList* list) {
  for (FileMember* member = list->head; member && list->storage; member = member->next) {
    char name[FILELIST_NAME_SIZE];
    if (!FullName(list, member, name, sizeof name)) continue;
    Cache_FlushFile(list->cache, name);
    Storage_Close(list->storage, name, 0);
  }
}

enum class Direction { kRead, kWrite };

int Transfer(FileList* list, Direction direction, uint8_t* buffer, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0 || length > list->total - offset) {
    Debug_PrintError("Location exceeds total size (%I64d > %I64d)\n", offset + length, list->total);
    return 0;
  }
  FileMember* member = list->head;
  while (member && offset >= member->start + member->length) member = member->next;
  if (!member) {
    if (length == 0) return 1;
    Debug_PrintError("Unable to find member for IO (%I64d:%I64d)\n", offset, length);
    return 0;
  }
  int64_t within = offset - member->start;
  while (length > 0) {
    int64_t chunk = member->length - within < length ? member->length - within : length;
    char name[FILELIST_NAME_SIZE];
    if (chunk > 0) {
      if (!FullName(list, member, name, sizeof name)) return 0;
      int done = direction == Direction::kRead ? Cache_Read(list->cache, name, within, buffer, chunk)
                                               : Cache_Write(list->cache, name, within, buffer, chunk);
      if (!done) {
        Debug_PrintError("I/O failed (%s) (%I64d)\n", member->name, chunk);
        return 0;
      }
    }
    buffer += chunk;
    length -= chunk;
    within = 0;
    member = member->next;
    if (length > 0 && !member) {
      Debug_PrintError("Unable to move to next member (%I64d)\n", length);
      return 0;
    }
  }
  return 1;
}

// Removes the empty folders between a member's folder and the active path, deepest first.
void EraseFolders(FileList* list, char* folder) {
  int activeLength = Text_Length(list->activePath);
  for (int cut = Text_FindLastChar(folder, '/'); cut >= activeLength; cut = Text_FindLastChar(folder, '/')) {
    folder[cut] = 0;
    Debug_Print("Erase path [%s]\n", folder);
    if (!File_Erase(list->file, folder)) return;
  }
}

}  // namespace

int FileList_Create(FileList** list) {
  CHECK_POINTER(list);
  auto* made = static_cast<FileList*>(MEMORY_ALLOC(sizeof(FileList)));
  made->classHandle = FileList_Class;
  made->pieceLength = kDefaultPieceLength;
  made->locked = 1;
  File_Create(&made->file);
  Pool_Create(&made->pool, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(made->pool, sizeof(FileMember));
  Pool_SetBlockCount(made->pool, 10);
  *list = made;
  return 1;
}

int FileList_Destroy(FileList** list) {
  CHECK_POINTER(list);
  if (!*list) return 1;
  FileList_Reset(*list);
  Pool_Destroy(&(*list)->pool);
  File_Destroy(&(*list)->file);
  *list = static_cast<FileList*>(MEMORY_FREE(*list, sizeof(FileList)));
  return 1;
}

int FileList_Reset(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  CloseAll(list);
  Pool_Reset(list->pool);
  list->head = list->tail = nullptr;
  list->count = 0;
  list->total = 0;
  list->eraseDirectory = 0;
  list->locked = 1;
  list->pieceLength = kDefaultPieceLength;
  list->torrentName[0] = 0;
  list->activePath[0] = 0;
  return 1;
}

int FileList_SetPieceLength(FileList* list, int32_t pieceLength) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_ASSERT(pieceLength > 0, "Invalid piece length (%d)\n", pieceLength);
  list->pieceLength = pieceLength;
  return 1;
}

int FileList_SetIo(FileList* list, Cache* cache, Storage* storage) {
  CHECK_OBJECT(list, FileList_Class);
  CloseAll(list);
  list->cache = cache;
  list->storage = storage;
  return 1;
}

int FileList_SetActivePath(FileList* list, const char* path) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(path);
  char absolute[FILELIST_NAME_SIZE] = {};
  if (path[0] && !File_AbsoluteFolder(path, absolute, sizeof absolute)) {
    Debug_PrintError("Unable to resolve folder [%s]\n", path);
    return 0;
  }
  Text_Copy(list->activePath, absolute, sizeof list->activePath);
  list->eraseDirectory = 0;
  return 1;
}

int FileList_CreateFiles(FileList* list, Event* stop, int* existing) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(existing);
  CHECK_POINTER(list->storage);
  *existing = 0;
  bool ok = true;
  for (FileMember* member = list->head; member; member = member->next) {
    int signalled = 0;
    if (stop && Event_Wait(stop, &signalled, 0, THIS_MODULE, __LINE__) && signalled) {
      Debug_Print("FileList creation aborted\n");
      return 0;
    }
    char name[FILELIST_NAME_SIZE];
    if (!FullName(list, member, name, sizeof name)) return 0;
    *existing += PrepareMember(list, member, name, &ok);
    Cache_SetFile(list->cache, name, member->length, list->pieceLength);
  }
  return ok ? 1 : 0;
}

int FileList_FindExisting(FileList* list, Event* stop, int* existing) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(existing);
  CHECK_POINTER(list->storage);
  *existing = 0;
  for (FileMember* member = list->head; member; member = member->next) {
    int signalled = 0;
    if (stop && Event_Wait(stop, &signalled, 0, THIS_MODULE, __LINE__) && signalled) {
      Debug_Print("FileList search aborted\n");
      return 0;
    }
    char name[FILELIST_NAME_SIZE];
    int found = 0;
    if (!FullName(list, member, name, sizeof name) || !Storage_Locate(list->storage, name, &found, &member->found))
      return 0;
    if (member->found > 0 && member->length > 0) (*existing)++;
  }
  return 1;
}

int FileList_HasData(FileList* list, int64_t offset, int64_t length) {
  CHECK_OBJECT(list, FileList_Class);
  int64_t end = offset + length;
  for (FileMember* member = list->head; member && member->start < end; member = member->next) {
    int64_t memberEnd = member->start + member->length;
    if (memberEnd > offset && member->found < std::min(memberEnd, end) - member->start) return 0;
  }
  return 1;
}

int FileList_Read(FileList* list, void* buffer, int64_t offset, int64_t length) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(buffer);
  return Transfer(list, Direction::kRead, static_cast<uint8_t*>(buffer), offset, length);
}

int FileList_Write(FileList* list, const void* buffer, int64_t offset, int64_t length) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(buffer);
  return Transfer(list, Direction::kWrite, static_cast<uint8_t*>(const_cast<void*>(buffer)), offset, length);
}

int FileList_ReadMember(FileList* list, FileMember* member, void* buffer, int64_t offset, int64_t length) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(buffer);
  if (offset < 0 || length < 0 || length > member->length - offset) {
    Debug_PrintError("Length beyond file size (%I64d > (%I64d - %I64d)\n", length, member->length, offset);
    return 0;
  }
  return Transfer(list, Direction::kRead, static_cast<uint8_t*>(buffer), member->start + offset, length);
}

int FileList_Erase(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(list->storage);
  int result = 1;
  char name[FILELIST_NAME_SIZE], mapped[FILELIST_NAME_SIZE], previous[FILELIST_NAME_SIZE] = "";
  for (FileMember* member = list->head; member; member = member->next) {
    if (!FullName(list, member, name, sizeof name)) return 0;
    Cache_RemoveFile(list->cache, name);
    Storage_Close(list->storage, name, 0);
    if (!Storage_MapName(list->storage, name, mapped, sizeof mapped) || !File_Exists(list->file, mapped)) continue;
    Debug_Print("Erase file [%s]\n", mapped);
    if (!File_Erase(list->file, mapped)) result = 0;
  }
  for (FileMember* member = list->head; member; member = member->next) {
    if (!FullName(list, member, name, sizeof name)) return 0;
    name[Text_FindLastChar(name, '/') + 1] = 0;
    if (Text_Length(name) <= Text_Length(list->activePath) || Text_Compare(name, previous) == 0) continue;
    Text_Copy(previous, name, sizeof previous);
    EraseFolders(list, name);
  }
  if (list->eraseDirectory && list->activePath[0]) {
    Debug_Print("Erase directory [%s]\n", list->activePath);
    if (!File_Erase(list->file, list->activePath)) result = 0;
  }
  return result;
}

int FileList_MarkCompleted(FileList* list, Bitfield* have, int onlyPiece, int32_t piece) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(have);
  int result = 1;
  for (FileMember* member = list->head; member; member = member->next) {
    if (!member->selected || member->completed) continue;
    if (onlyPiece && !HoldsPiece(list, member, piece)) continue;
    if (!PiecesPresent(have, member)) continue;
    char name[FILELIST_NAME_SIZE];
    if (!FullName(list, member, name, sizeof name)) return 0;
    bool written = Cache_FlushFile(list->cache, name) == 1;
    if (!written || !Storage_Close(list->storage, name, 1)) {
      Debug_PrintError("File [%s] not completed: %s failed\n", member->name, written ? "rename" : "write");
      result = 0;
      continue;
    }
    Debug_Print("File [%s] now marked as completed\n", member->name);
    member->completed = 1;
  }
  return result;
}

int FileList_FlushPiece(FileList* list, int32_t piece) {
  CHECK_OBJECT(list, FileList_Class);
  int64_t start = int64_t(piece) * list->pieceLength;
  int result = 1;
  for (FileMember* member = list->head; member; member = member->next) {
    if (!HoldsPiece(list, member, piece) || member->length == 0) continue;
    char name[FILELIST_NAME_SIZE];
    if (!FullName(list, member, name, sizeof name)) return 0;
    int64_t from = start > member->start ? start - member->start : 0;
    int64_t to = start + list->pieceLength - member->start;
    if (!Cache_FlushRange(list->cache, name, from, to < member->length ? to : member->length)) result = 0;
  }
  return result;
}

int FileList_SetLocked(FileList* list, int state) {
  CHECK_OBJECT(list, FileList_Class);
  if (state == list->locked) return 1;
  CloseAll(list);
  list->locked = state;
  Debug_Print("All files %s\n", state == 1 ? "Locked" : "Unlocked");
  return 1;
}

int FileList_GetWriteFailures(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  int failures = 0;
  for (FileMember* member = list->head; member && list->cache; member = member->next) {
    char name[FILELIST_NAME_SIZE];
    if (FullName(list, member, name, sizeof name)) failures += Cache_GetWriteFailures(list->cache, name);
  }
  return failures;
}

int FileList_TakeFailedRange(FileList* list, int64_t* offset, int64_t* length) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(offset);
  CHECK_POINTER(length);
  for (FileMember* member = list->head; member && list->cache; member = member->next) {
    char name[FILELIST_NAME_SIZE];
    if (!FullName(list, member, name, sizeof name)) continue;
    if (Cache_TakeFailedRange(list->cache, name, offset, length)) {
      *offset += member->start;
      return 1;
    }
  }
  return 0;
}

int FileList_Load(FileList* list, MetaFile* meta) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(meta);
  int32_t pieceLength = list->pieceLength;
  FileList_Reset(list);
  list->pieceLength = pieceLength;
  MetaMember *root = nullptr, *key, *value;
  if (!MetaFile_GetRoot(meta, &root)) {
    Debug_PrintError("Unable to get first member from buffer\n");
    return 0;
  }
  if (TypeOf(meta, root) != MEMBER_DICTIONARY) {
    Debug_PrintError("Unexpected first member type [%d]\n", TypeOf(meta, root));
    return 0;
  }
  if (!MetaFile_FirstPair(meta, root, &key, &value)) {
    Debug_PrintError("Unable to get child\n");
    return 0;
  }
  MetaMember* info = nullptr;
  do {
    if (MetaFile_IsNamed(meta, key, "info")) info = value;
  } while (MetaFile_NextPair(meta, &key, &value));
  if (!info) {
    Debug_PrintError("Metainfo has no info dictionary\n");
    return 0;
  }
  if (LoadInfo(list, meta, info)) return 1;
  FileList_Reset(list);
  list->pieceLength = pieceLength;
  return 0;
}

int FileList_Print(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  if (list->activePath[0]) Debug_Print("Active path: %s\n", list->activePath);
  Debug_Print("Files:\n");
  int position = 1;
  for (FileMember* m = list->head; m; m = m->next)
    Debug_Print("%3d %d:[%6d - %6d] [%6d] [%I64d] %s\n", position++, m->selected, m->firstPiece, m->lastPiece,
                m->lastPiece - m->firstPiece + 1, m->length, m->name);
  Debug_Print("Total: %I64dM (%d files)\n\n", list->total / (1024 * 1024), list->count);
  return 1;
}

int FileList_GetCount(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  return list->count;
}

int64_t FileList_GetTotalSize(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  return list->total;
}

int FileList_GetTorrentName(FileList* list, char* out, int size) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, list->torrentName, size);
}

int FileList_GetActivePath(FileList* list, char* out, int size) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, list->activePath, size);
}

int FileList_First(FileList* list, FileMember** member) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  *member = list->head;
  return *member ? 1 : 0;
}

int FileList_Next(FileList* list, FileMember** member) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(*member);
  *member = (*member)->next;
  return *member ? 1 : 0;
}

const char* FileList_GetMemberName(FileList* list, FileMember* member) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  return member->name;
}

int64_t FileList_GetMemberLength(FileList* list, FileMember* member) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  return member->length;
}

int64_t FileList_GetMemberStart(FileList* list, FileMember* member) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  return member->start;
}

int FileList_IsMemberCompleted(FileList* list, FileMember* member) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  return member->completed;
}

int FileList_SetMemberName(FileList* list, FileMember* member, const char* name) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(name);
  if (!IsSafeName(name, Text_Length(name))) {
    Debug_PrintError("Unsafe file name [%s]\n", name);
    return 0;
  }
  return Text_Copy(member->name, name, FILELIST_NAME_SIZE);
}

int FileList_GetMemberPieces(FileList* list, FileMember* member, int32_t* first, int32_t* last) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(first);
  CHECK_POINTER(last);
  *first = member->firstPiece;
  *last = member->lastPiece;
  return 1;
}
