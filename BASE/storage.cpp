#include "BASE/storage.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "BASE/tracked.h"
#include "corelib/crc.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/path.h"
#include "corelib/stamp.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/storage";
DEBUG_CLASS(Storage_Class, "BASE/storage");

namespace {
constexpr int kModeRead = 1;
constexpr int kModeWrite = 2;
constexpr int kOpenAttempts = 2;
constexpr int kRenameRetries = 5;
constexpr int kRenameRetryMs = 10;
constexpr int64_t kUnknownPosition = -1;

using Text = std::basic_string<char, std::char_traits<char>, TrackedAllocator<char>>;
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
// Working names other than name + extension, by final name.
using WorkingNames =
    std::unordered_map<Text, Text, TextHash, std::equal_to<>, TrackedAllocator<std::pair<const Text, Text>>>;
}  // namespace

struct StorageMember {
  int open;
  int partial;
  int mode;
  char name[STORAGE_NAME_SIZE];
  uint32_t key;
  int64_t position;
  int64_t size;
  int32_t stamp;
  File* file;
  double lastUse;
  uint64_t useSerial;  // orders members by last use where the clock cannot tell them apart
  StorageMember* next;
};

struct Storage {
  const char* classHandle = Storage_Class;
  Mutex* mutex = nullptr;
  File* file = nullptr;
  char root[STORAGE_NAME_SIZE] = {};
  char extension[STORAGE_EXTENSION_SIZE] = {};
  WorkingNames working;
  int memberCount = 0;
  int openCount = 0;
  uint64_t useSerial = 0;
  StorageMember* members = nullptr;
};

namespace {

struct StorageLock {
  Mutex* mutex;
  explicit StorageLock(Storage* storage) : mutex(storage->mutex) { MUTEX_LOCK(mutex); }
  ~StorageLock() { MUTEX_UNLOCK(mutex); }
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Every component is a plain name; one leading separator (an absolute name) is allowed.
bool ComponentsAreSafe(const char* name, int length) {
  if (length <= 0) return false;
  int start = IsSeparator(name[0]) ? 1 : 0;
  for (int i = start; i <= length; i++) {
    if (i < length && !IsSeparator(name[i])) continue;
    if (!Path_IsSafeComponent(name + start, i - start)) return false;
    start = i + 1;
  }
  return true;
}

// Under a root only the part below it is checked: the root is the user's own choice. Room is left
// for the extension after a final name.
bool NameIsAllowed(Storage* storage, const char* name, bool final = true) {
  int length = Text_Length(name);
  if (length + (final ? Text_Length(storage->extension) : 0) >= STORAGE_NAME_SIZE) {
    Debug_PrintError("File name too long [%s]\n", name);
    return false;
  }
  int rootLength = Text_Length(storage->root);
  bool underRoot = length > rootLength && Text_CompareN(name, storage->root, rootLength) == 0 &&
                   !IsSeparator(name[rootLength]);
  if (rootLength ? !underRoot || !ComponentsAreSafe(name + rootLength, length - rootLength)
                 : !ComponentsAreSafe(name, length)) {
    Debug_PrintError("Unsafe file name refused [%s]\n", name);
    return false;
  }
  return true;
}

// The name on disk of a file that is not complete.
bool WorkingName(Storage* storage, const char* name, char* out, int size) {
  auto other = storage->working.find(std::string_view(name));
  if (other != storage->working.end()) return Text_Copy(out, other->second.c_str(), size) == 1;
  return Text_Copy(out, name, size) && Text_Append(out, storage->extension, size);
}

bool MapName(Storage* storage, const char* name, char* mapped, int size, int* partial) {
  *partial = 0;
  if (!NameIsAllowed(storage, name)) return false;
  if (!storage->extension[0] || File_Exists(storage->file, name)) return Text_Copy(mapped, name, size) == 1;
  *partial = 1;
  return WorkingName(storage, name, mapped, size);
}

bool RangeIsValid(const char* name, int64_t offset, int64_t length) {
  if (offset >= 0 && length >= 0 && offset <= INT64_MAX - length) return true;
  Debug_PrintError("Invalid file range (%s) (%I64d:%I64d)\n", name, offset, length);
  return false;
}

StorageMember* MakeMember() {
  auto* member = static_cast<StorageMember*>(MEMORY_ALLOC(sizeof(StorageMember)));
  File_Create(&member->file);
  File_SetAttempts(member->file, kOpenAttempts);
  File_SetCreateDirs(member->file, 1);
  member->position = kUnknownPosition;
  return member;
}

bool CloseMember(Storage* storage, StorageMember* member) {
  bool closed = File_Close(member->file) == 1;
  if (!closed) Debug_PrintError("Unable to close member (%s) (%d)\n", member->name, storage->openCount);
  member->name[0] = 0;
  member->key = 0;
  member->position = kUnknownPosition;
  member->open = 0;
  member->partial = 0;
  storage->openCount--;
  return closed;
}

void FreeMember(Storage* storage, StorageMember* member) {
  if (member->open) CloseMember(storage, member);
  File_Destroy(&member->file);
  MEMORY_FREE(member, sizeof(StorageMember));
}

// Size and time stamp of the open file, read at their first use.
void LoadInfo(StorageMember* member) {
  if (member->size >= 0) return;
  member->size = int64_t(File_GetSize(member->file));
  member->stamp = File_GetModifiedStamp(member->file);
}

// A reader opens the final name, else the partial one, without looking the names up first.
bool OpenForReading(Storage* storage, File* file, const char* name, char* mapped, int* partial) {
  constexpr int kReadMode = FILE_READ | FILE_SHARE_READ;
  *partial = 0;
  if (!NameIsAllowed(storage, name)) return false;
  Text_Copy(mapped, name, STORAGE_NAME_SIZE);
  if (File_Open(file, mapped, kReadMode)) return true;
  if (!storage->extension[0]) return false;
  *partial = 1;
  return WorkingName(storage, name, mapped, STORAGE_NAME_SIZE) && File_Open(file, mapped, kReadMode) == 1;
}

bool OpenMember(Storage* storage, StorageMember* member, const char* name, int mode) {
  char mapped[STORAGE_NAME_SIZE];
  int partial = 0;
  // One member per name serves the whole process; writers take no exclusive lock.
  constexpr int kWriteMode = FILE_READ | FILE_WRITE | FILE_SHARE_READ;
  bool opened = mode == kModeWrite ? MapName(storage, name, mapped, sizeof mapped, &partial) &&
                                         File_Open(member->file, mapped, kWriteMode)
                                   : OpenForReading(storage, member->file, name, mapped, &partial);
  if (!opened) {
    Debug_PrintError("Unable to open (%d) member (%s) for %s\n", storage->openCount, name,
                     mode == kModeWrite ? "writing" : "reading");
    return false;
  }
  Text_Copy(member->name, name, sizeof member->name);
  member->key = Crc_ComputeName(name, 1);
  member->size = -1;
  if (mode == kModeWrite) LoadInfo(member);
  member->position = kUnknownPosition;
  member->mode = mode;
  member->partial = partial;
  member->open = 1;
  storage->openCount++;
  return true;
}

StorageMember* FindOpen(Storage* storage, const char* name) {
  if (!storage->openCount) return nullptr;
  uint32_t key = Crc_ComputeName(name, 1);
  for (StorageMember* m = storage->members; m; m = m->next)
    if (m->open && m->key == key && Text_Compare(m->name, name) == 0) return m;
  return nullptr;
}

// A closed member before any open one, else the one used longest ago.
StorageMember* PickVictim(Storage* storage) {
  StorageMember* victim = storage->members;
  for (StorageMember* m = storage->members; m; m = m->next) {
    if (!victim->open) break;
    if (!m->open || m->useSerial < victim->useSerial) victim = m;
  }
  return victim;
}

StorageMember* FindMember(Storage* storage, const char* name, int mode) {
  StorageMember* member = FindOpen(storage, name);
  if (member && member->mode < mode) CloseMember(storage, member);
  if (!member) {
    member = PickVictim(storage);
    if (member->open) CloseMember(storage, member);
  }
  if (!member->open && !OpenMember(storage, member, name, mode)) return nullptr;
  member->useSerial = ++storage->useSerial;
  member->lastUse = Time_Seconds();
  return member;
}

// After the close: the partial-named file, if any, takes the final name. A file of the final name
// is the one used all along, unless this run was writing the partial one; a folder never is.
bool GiveFinalName(Storage* storage, const char* name, bool openedPartial) {
  char partialName[STORAGE_NAME_SIZE];
  if (!NameIsAllowed(storage, name) || !WorkingName(storage, name, partialName, sizeof partialName)) return false;
  if (!File_Exists(storage->file, partialName)) return true;
  if (!openedPartial && File_Exists(storage->file, name) && !File_IsFolder(storage->file)) return true;
  for (int retry = 0;; retry++) {
    if (File_Rename(storage->file, partialName, name)) return true;
    if (retry == kRenameRetries) break;
    Debug_Print("Rename %s to %s failed, retrying [%d:%d]\n", partialName, name, retry, kRenameRetries);
    Thread_Sleep(kRenameRetryMs);
  }
  Debug_PrintError("File [%s] keeps its partial name\n", name);
  return false;
}

}  // namespace

int Storage_Create(Storage** storage) {
  CHECK_POINTER(storage);
  Storage* made = MEMORY_NEW(Storage);
  Mutex_Create(&made->mutex);
  File_Create(&made->file);
  File_SetCreateDirs(made->file, 1);
  *storage = made;
  return Storage_SetMemberCount(made, STORAGE_DEFAULT_MEMBERS);
}

int Storage_Destroy(Storage** storage) {
  CHECK_POINTER(storage);
  if (!*storage) return 1;
  Storage* s = *storage;
  CHECK_OBJECT(s, Storage_Class);
  while (StorageMember* member = s->members) {
    s->members = member->next;
    FreeMember(s, member);
  }
  File_Destroy(&s->file);
  Mutex_Destroy(&s->mutex);
  MEMORY_DELETE(*storage);
  return 1;
}

int Storage_SetRoot(Storage* storage, const char* folder) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(folder);
  StorageLock lock(storage);
  char root[STORAGE_NAME_SIZE] = {};
  if (folder[0] && !File_AbsoluteFolder(folder, root, sizeof root)) {
    Debug_PrintError("Unable to resolve folder [%s]\n", folder);
    return 0;
  }
  Text_Copy(storage->root, root, sizeof storage->root);
  return 1;
}

int Storage_SetPartialExtension(Storage* storage, const char* text) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(text);
  StorageLock lock(storage);
  char extension[STORAGE_EXTENSION_SIZE] = {};
  if (text[0] && !Text_Format(extension, sizeof extension, text[0] == '.' ? "%s" : ".%s", text)) return 0;
  int length = Text_Length(extension);
  bool fits = !text[0] || Text_Length(text) + (text[0] == '.' ? 0 : 1) == length;
  if (!fits || (length > 1 && !Path_IsSafeComponent(extension + 1, length - 1))) {
    Debug_PrintError("Partial extension refused [%s]\n", text);
    return 0;
  }
  Text_Copy(storage->extension, extension, sizeof storage->extension);
  return 1;
}

int Storage_SetWorkingName(Storage* storage, const char* name, const char* working) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(working);
  StorageLock lock(storage);
  if (!working[0]) {
    storage->working.erase(Text(name));
    return 1;
  }
  if (!NameIsAllowed(storage, name) || !NameIsAllowed(storage, working, false)) return 0;
  storage->working.insert_or_assign(Text(name), Text(working));
  return 1;
}

int Storage_GetPartialExtension(Storage* storage, char* out, int size) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(out);
  StorageLock lock(storage);
  return Text_Copy(out, storage->extension, size);
}

int Storage_SetMemberCount(Storage* storage, int count) {
  CHECK_OBJECT(storage, Storage_Class);
  StorageLock lock(storage);
  if (count < 1 || count > STORAGE_MAX_MEMBERS) {
    int clamped = count < 1 ? 1 : STORAGE_MAX_MEMBERS;
    Debug_PrintError("Open file count %d out of range, using %d\n", count, clamped);
    count = clamped;
  }
  for (; storage->memberCount < count; storage->memberCount++) {
    StorageMember* member = MakeMember();
    member->next = storage->members;
    storage->members = member;
  }
  for (; storage->memberCount > count; storage->memberCount--) {
    StorageMember* member = storage->members;
    storage->members = member->next;
    FreeMember(storage, member);
  }
  return 1;
}

int Storage_GetMemberCount(Storage* storage) {
  CHECK_OBJECT(storage, Storage_Class);
  StorageLock lock(storage);
  return storage->memberCount;
}

int Storage_GetOpenCount(Storage* storage) {
  CHECK_OBJECT(storage, Storage_Class);
  StorageLock lock(storage);
  return storage->openCount;
}

int Storage_IsOpen(Storage* storage, const char* name) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(name);
  StorageLock lock(storage);
  return FindOpen(storage, name) ? 1 : 0;
}

int Storage_MapName(Storage* storage, const char* name, char* mapped, int size) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(mapped);
  StorageLock lock(storage);
  int partial = 0;
  return MapName(storage, name, mapped, size, &partial) ? 1 : 0;
}

namespace {

// Whole-length positioned transfer through the member that holds the name in the mode asked for.
int Transfer(Storage* storage, const char* name, int64_t offset, void* buffer, int64_t length, int mode) {
  StorageLock lock(storage);
  if (!RangeIsValid(name, offset, length)) return 0;
  if (!length) return 1;
  StorageMember* member = FindMember(storage, name, mode);
  if (!member) return 0;
  int64_t done = 0;
  bool writing = mode == kModeWrite;
  bool ok = writing ? File_WriteAt(member->file, offset, buffer, length, &done)
                    : File_ReadAt(member->file, offset, buffer, length, &done);
  if (!ok || done != length) {
    Debug_PrintError(writing ? "Write failed (%s) (%I64d / %I64d)\n" : "Read failed (%s) (%I64d / %I64d)\n", name,
                     length, done);
    member->position = kUnknownPosition;
    return 0;
  }
  member->position = offset + length;
  if (writing) {
    if (member->position > member->size) member->size = member->position;
    member->stamp = Time_NowMinuteStamp();
  }
  return 1;
}

}  // namespace

int Storage_Write(Storage* storage, const char* name, int64_t offset, const void* buffer, int64_t length) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(buffer);
  return Transfer(storage, name, offset, const_cast<void*>(buffer), length, kModeWrite);
}

int Storage_Read(Storage* storage, const char* name, int64_t offset, void* buffer, int64_t length) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(buffer);
  return Transfer(storage, name, offset, buffer, length, kModeRead);
}

int Storage_SetLength(Storage* storage, const char* name, int64_t length) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(name);
  StorageLock lock(storage);
  if (!RangeIsValid(name, 0, length)) return 0;
  StorageMember* member = FindMember(storage, name, kModeWrite);
  if (!member) return 0;
  member->position = kUnknownPosition;
  if (!File_SetLength(member->file, length)) {
    Debug_PrintError("Unable to set length (%s) (%I64d)\n", name, length);
    return 0;
  }
  member->size = length;
  member->stamp = Time_NowMinuteStamp();
  return 1;
}

int Storage_Close(Storage* storage, const char* name, int finalize) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(name);
  StorageLock lock(storage);
  StorageMember* member = FindOpen(storage, name);
  bool openedPartial = member && member->partial;
  bool closed = member && CloseMember(storage, member);
  if (!finalize) return member ? 1 : 0;
  if (member && !closed) return 0;
  if (!storage->extension[0]) return 1;
  return GiveFinalName(storage, name, openedPartial) ? 1 : 0;
}

namespace {

// Looks the file up under its final name, then its partial one; its information is left in the
// storage's file object. 0 when the name is refused or cannot be looked at.
bool LookUp(Storage* storage, const char* name, int* found) {
  *found = 0;
  if (!NameIsAllowed(storage, name) || !File_Probe(storage->file, name, found)) return false;
  if (*found || !storage->extension[0]) return true;
  char partialName[STORAGE_NAME_SIZE];
  return WorkingName(storage, name, partialName, sizeof partialName) &&
         File_Probe(storage->file, partialName, found) == 1;
}

// A file's size and stamp: an open file's as its member keeps them, else as looked up.
bool ReadInfo(Storage* storage, const char* name, int64_t* size, int32_t* stamp) {
  if (StorageMember* member = FindOpen(storage, name)) {
    LoadInfo(member);
    *size = member->size;
    *stamp = member->stamp;
    return true;
  }
  int found = 0;
  if (!LookUp(storage, name, &found) || !found) return false;
  *size = int64_t(File_GetSize(storage->file));
  *stamp = File_GetModifiedStamp(storage->file);
  return true;
}

}  // namespace

int Storage_Locate(Storage* storage, const char* name, int* found, int64_t* size) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(found);
  CHECK_POINTER(size);
  StorageLock lock(storage);
  *size = 0;
  if (!LookUp(storage, name, found)) return 0;
  if (*found && File_IsFolder(storage->file)) {
    Debug_PrintError("A folder stands where a file belongs [%s]\n", name);
    return 0;
  }
  if (*found) *size = int64_t(File_GetSize(storage->file));
  return 1;
}

int Storage_GetSize(Storage* storage, const char* name, int64_t* size) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(size);
  StorageLock lock(storage);
  *size = 0;
  int32_t stamp = 0;
  return ReadInfo(storage, name, size, &stamp) ? 1 : 0;
}

int Storage_GetTime(Storage* storage, const char* name, int32_t* stamp) {
  CHECK_OBJECT(storage, Storage_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(stamp);
  StorageLock lock(storage);
  *stamp = 0;
  int64_t size = 0;
  return ReadInfo(storage, name, &size, stamp) ? 1 : 0;
}

int Storage_Print(Storage* storage) {
  CHECK_OBJECT(storage, Storage_Class);
  StorageLock lock(storage);
  Debug_Print("Storage active (%d/%d):\n", storage->openCount, storage->memberCount);
  double now = Time_Seconds();
  for (StorageMember* m = storage->members; m; m = m->next) {
    if (!m->key) {
      Debug_Print(" -- Member Unused\n");
      continue;
    }
    Debug_Print(" -- Member [%c:%c] (%.8X:%s) %I64d (%.2f)\n", m->open ? 'O' : 'C', m->mode == kModeRead ? 'R' : 'W',
                m->key, m->name, m->position, now - m->lastUse);
  }
  return 1;
}
