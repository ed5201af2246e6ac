// The packed container (FFS): opening with header, bounds and CRC checks, member lookup and reads.
#include "corelib/ffs.h"

#include <cstring>
#include <mutex>

#include "corelib/crc.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/ffs";

DEBUG_CLASS(Container_Class, "corelib/ffs");

namespace {

constexpr int VERIFY_PIECE = 512;
constexpr int PEEK_SIZE = 16;
constexpr int64_t MAX_MEMBER_SIZE = int64_t(1) << 30;  // stored or decoded, never more in memory

struct CodecEntry {
  char name[CONTAINER_CODEC_NAME_SIZE];
  char version[CONTAINER_CODEC_NAME_SIZE];
  ContainerCodecCreate create;
  ContainerCodecDestroy destroy;
  ContainerCodecDecompress decompress;
  ContainerCodecSize size;
  ContainerCodecTagTest tagTest;
  void* state;
};

struct DirectoryEntry {
  uint32_t key;
  uint32_t offset;
};
static_assert(sizeof(DirectoryEntry) == CONTAINER_ENTRY_SIZE);

// Where a member's stored bytes are.
struct MemberPlace {
  int64_t data;
  int64_t storedSize;
};

uint32_t Little32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

struct Container {
  const char* classHandle = Container_Class;
  std::mutex lock;  // one file position: one lookup or read at a time
  File* file = nullptr;
  int open = 0;
  char name[FILE_NAME_SIZE] = {};
  uint32_t flags = 0;
  int64_t length = 0;  // the verified length L
  int64_t count = 0;
  int64_t start = 0;
  int64_t membersStart = 0;  // after the directory
  int64_t membersEnd = 0;    // where the CRC is
  DirectoryEntry* directory = nullptr;
  int64_t position = 0;  // where an in-order read finds the next member
  CodecEntry codecs[CONTAINER_MAX_CODECS] = {};
  int codecCount = 0;
};

int Container_Create(Container** container) {
  CHECK_POINTER(container);
  *container = MEMORY_NEW(Container);
  File_Create(&(*container)->file);
  return 1;
}

int Container_Destroy(Container** container) {
  CHECK_POINTER(container);
  CHECK_OBJECT(*container, Container_Class);
  Container_Close(*container);
  File_Destroy(&(*container)->file);
  MEMORY_DELETE(*container);
  return 1;
}

static Container* defaultContainer = nullptr;
static std::mutex defaultLock;

Container* Container_GetDefault() {
  std::lock_guard<std::mutex> guard(defaultLock);
  if (!defaultContainer) Container_Create(&defaultContainer);
  return defaultContainer;
}

void Container_DestroyDefault() {
  std::lock_guard<std::mutex> guard(defaultLock);
  if (defaultContainer) Container_Destroy(&defaultContainer);
}

// Exactly count bytes at offset; a short read is a failure without a report.
static int ReadExactly(File* file, int64_t offset, void* buffer, int64_t count) {
  int64_t done = 0;
  return File_ReadAt(file, offset, buffer, count, &done) && done == count;
}

static int HasTagAt(File* file, int64_t offset, int64_t fileSize) {
  uint8_t tag[4];
  return offset + 4 <= fileSize && ReadExactly(file, offset, tag, 4) && std::memcmp(tag, CONTAINER_TAG, 4) == 0;
}

// The container's start, or -1 when the file has no tag at 0 and its trailer points nowhere.
// *pointed is the trailer's offset (-1 when the file begins with the tag or is too short).
static int64_t FindStart(File* file, int64_t fileSize, int64_t* pointed) {
  *pointed = -1;
  if (HasTagAt(file, 0, fileSize)) return 0;
  uint8_t trailer[4];
  if (fileSize < CONTAINER_TRAILER_SIZE || !ReadExactly(file, fileSize - CONTAINER_TRAILER_SIZE, trailer, 4)) return -1;
  *pointed = Little32(trailer);
  return HasTagAt(file, *pointed, fileSize) ? *pointed : -1;
}

int Container_Locate(const char* fileName, int* found, int64_t* start) {
  CHECK_POINTER(fileName);
  CHECK_POINTER(found);
  CHECK_POINTER(start);
  *found = 0;
  *start = -1;
  File* file = nullptr;
  File_Create(&file);
  int opened = File_Open(file, fileName, FILE_READ | FILE_SHARE_READ);
  if (opened) {
    int64_t pointed = 0;
    *start = FindStart(file, int64_t(File_GetSize(file)), &pointed);
    *found = *start >= 0;
    File_Close(file);
  } else {
    Debug_PrintError("Couldn't open flat file '%s'!\n", fileName);
  }
  File_Destroy(&file);
  return opened;
}

static void FreeDirectory(Container* container) {
  if (container->directory) MEMORY_FREE(container->directory, container->count * CONTAINER_ENTRY_SIZE);
  container->directory = nullptr;
}

int Container_Close(Container* container) {
  CHECK_OBJECT(container, Container_Class);
  std::lock_guard<std::mutex> guard(container->lock);
  for (int i = 0; i < container->codecCount; i++) container->codecs[i].destroy(&container->codecs[i].state);
  container->codecCount = 0;
  if (!container->open) return 1;
  File_Close(container->file);
  FreeDirectory(container);
  container->open = 0;
  Debug_Print("Flat/Fast File System Removed...\n");
  return 1;
}

// Reads the header at the start and checks it against itself and the file: the directory and the
// CRC lie inside the length, the length inside the file (before a trailer when there is one).
static int ReadHeader(Container* container, int64_t fileSize) {
  uint8_t header[CONTAINER_HEADER_SIZE];
  if (!ReadExactly(container->file, container->start, header, sizeof header)) {
    Debug_PrintError("FFS: header of '%s' cut short\n", container->name);
    return 0;
  }
  uint32_t count = Little32(header + 4), countCheck = Little32(header + 8);
  uint32_t length = Little32(header + 12), lengthCheck = Little32(header + 16);
  if (count != ~countCheck) return Debug_PrintError("FFS: CMatch Fail %d != %d\n", int(count), int(countCheck)), 0;
  if (length != ~lengthCheck) return Debug_PrintError("FFS: SMatch Fail %d != %d\n", int(length), int(lengthCheck)), 0;
  int64_t directoryEnd = CONTAINER_HEADER_SIZE + int64_t(count) * CONTAINER_ENTRY_SIZE;
  if (directoryEnd + 4 > length) {
    Debug_PrintError("FFS: length %u cannot hold %u members\n", length, count);
    return 0;
  }
  int64_t limit = container->start == 0 ? fileSize : fileSize - CONTAINER_TRAILER_SIZE;
  if (container->start + length > limit) {
    Debug_PrintError("FFS: length %u at %I64d runs past the end of '%s'\n", length, container->start, container->name);
    return 0;
  }
  container->count = count;
  container->length = length;
  container->flags = Little32(header + 20);
  container->membersStart = container->start + directoryEnd;
  container->membersEnd = container->start + length - 4;
  return 1;
}

static int Verify(Container* container, int64_t verifyStart, int64_t fileSize) {
  int64_t covered = container->length - 4;
  if (verifyStart + covered + 4 > fileSize) {
    Debug_PrintError("FFS: verified range at %I64d runs past the end of '%s'\n", verifyStart, container->name);
    return 0;
  }
  uint8_t piece[VERIFY_PIECE];
  uint32_t crc = 0;
  for (int64_t done = 0; done < covered;) {
    int64_t count = covered - done < VERIFY_PIECE ? covered - done : VERIFY_PIECE;
    if (!ReadExactly(container->file, verifyStart + done, piece, count)) {
      Debug_PrintError("FFS: read failed at %I64d in '%s'\n", verifyStart + done, container->name);
      return 0;
    }
    crc = Crc_Continue(crc, piece, count);
    done += count;
  }
  uint8_t stored[4];
  if (!ReadExactly(container->file, verifyStart + covered, stored, 4)) return 0;
  if (crc != Little32(stored)) {
    Debug_PrintError("FFS: CMatch2 Fail %d != %d\n", int(crc), int(Little32(stored)));
    return 0;
  }
  return 1;
}

// The directory, in memory, ascending by key.
static int ReadDirectory(Container* container) {
  int64_t bytes = container->count * CONTAINER_ENTRY_SIZE;
  if (bytes == 0) return 1;
  container->directory = static_cast<DirectoryEntry*>(MEMORY_ALLOC(bytes));
  uint8_t* raw = reinterpret_cast<uint8_t*>(container->directory);
  if (!ReadExactly(container->file, container->start + CONTAINER_HEADER_SIZE, raw, bytes)) {
    Debug_PrintError("FFS: directory of '%s' cut short\n", container->name);
    return 0;
  }
  for (int64_t i = 0; i < container->count; i++) {
    uint32_t key = Little32(raw + i * CONTAINER_ENTRY_SIZE);
    uint32_t offset = Little32(raw + i * CONTAINER_ENTRY_SIZE + 4);
    container->directory[i] = DirectoryEntry{key, offset};
    if (i > 0 && container->directory[i - 1].key >= key) {
      Debug_PrintError("FFS: directory of '%s' out of order at entry %I64d\n", container->name, i);
      return 0;
    }
  }
  return 1;
}

static int OpenLocked(Container* container, const char* fileName, int64_t verifyStart, int verify, int attached) {
  if (!Text_Copy(container->name, fileName, sizeof container->name) ||
      !File_Open(container->file, fileName, FILE_READ | FILE_SHARE_READ)) {
    Debug_PrintError("Couldn't open flat file '%s'!\n", fileName);
    return 0;
  }
  int64_t fileSize = int64_t(File_GetSize(container->file));
  if (fileSize < verifyStart) {
    Debug_PrintError("Offset too large for flat file '%s' (%d < %d)!\n", fileName, int(fileSize), int(verifyStart));
    return 0;
  }
  int64_t pointed = 0;
  container->start = FindStart(container->file, fileSize, &pointed);
  if (container->start < 0 && (pointed <= 0 || pointed >= fileSize)) {
    Debug_PrintError("File '%s' doesn't contain FFS data!\n", fileName);
    return 0;
  }
  if (container->start < 0) {
    Debug_PrintError("FFS Does not contain proper tag (Read %d from %d)!!!\n", int(pointed), int(fileSize - 4));
    return 0;
  }
  if (attached) verifyStart = container->start;
  if (!ReadHeader(container, fileSize)) return 0;
  if (verify && !Verify(container, verifyStart, fileSize)) return 0;
  if (!ReadDirectory(container)) return 0;
  container->position = container->membersStart;
  container->open = 1;
  return 1;
}

static int OpenContainer(Container* container, const char* fileName, int64_t verifyStart, int verify, int attached) {
  CHECK_OBJECT(container, Container_Class);
  CHECK_POINTER(fileName);
  Container_Close(container);
  std::lock_guard<std::mutex> guard(container->lock);
  if (OpenLocked(container, fileName, verifyStart, verify, attached)) return 1;
  FreeDirectory(container);
  File_Close(container->file);
  return 0;
}

int Container_Open(Container* container, const char* fileName, int64_t verifyStart, int verify) {
  return OpenContainer(container, fileName, verifyStart, verify, 0);
}

int Container_OpenAttached(Container* container, const char* fileName) {
  return OpenContainer(container, fileName, 0, 1, 1);
}

int Container_AddCodec(Container* container, const char* name, const char* version, ContainerCodecCreate create,
                       ContainerCodecDestroy destroy, ContainerCodecDecompress decompress, ContainerCodecSize size,
                       ContainerCodecTagTest tagTest) {
  CHECK_OBJECT(container, Container_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(version);
  CHECK_ASSERT(create && destroy && decompress && size && tagTest, "FFS: codec [%s] lacks an operation\n", name);
  std::lock_guard<std::mutex> guard(container->lock);
  CHECK_ASSERT(container->codecCount < CONTAINER_MAX_CODECS, "FFS: more than %d codecs\n", CONTAINER_MAX_CODECS);
  CodecEntry* entry = &container->codecs[container->codecCount];
  *entry = CodecEntry{{}, {}, create, destroy, decompress, size, tagTest, nullptr};
  Text_Copy(entry->name, name, sizeof entry->name);
  Text_Copy(entry->version, version, sizeof entry->version);
  if (!create(&entry->state)) {
    Debug_PrintError("[%s] Unable to create codec\n", name);
    return 0;
  }
  container->codecCount++;
  return 1;
}

int Container_KeyOf(const char* name, uint32_t flags, uint32_t* key) {
  CHECK_POINTER(name);
  CHECK_POINTER(key);
  char normal[FILE_NAME_SIZE];
  if (!Text_Copy(normal, name, sizeof normal)) {
    Debug_PrintError("FFS: member name too long [%s]\n", name);
    return 0;
  }
  for (char* c = normal; *c; c++)
    if (*c == '/') *c = '\\';
  int length = Text_Length(normal);
  if (length > 0 && normal[length - 1] == '\\') normal[length - 1] = 0;
  *key = Crc_ComputeName(normal, !(flags & CONTAINER_UPPER_NAMES));
  return 1;
}

// The member whose key and stored size are at offset; its bytes must end before the CRC.
static int MemberAt(Container* container, int64_t offset, uint32_t key, MemberPlace* place) {
  uint8_t head[CONTAINER_MEMBER_HEAD];
  if (offset < container->membersStart || offset + CONTAINER_MEMBER_HEAD > container->membersEnd ||
      !ReadExactly(container->file, offset, head, sizeof head)) {
    Debug_PrintError("FFS: member %.8X at %I64d lies outside the container\n", key, offset);
    return 0;
  }
  if (Little32(head) != key) {
    Debug_PrintError("FFS: Pos Fail %x != %x\n", key, Little32(head));
    return 0;
  }
  int64_t storedSize = Little32(head + 4);
  if (storedSize == 0) return 0;
  place->data = offset + CONTAINER_MEMBER_HEAD;
  place->storedSize = storedSize;
  if (storedSize > MAX_MEMBER_SIZE || place->data + storedSize > container->membersEnd) {
    Debug_PrintError("FFS: member %.8X of %I64d bytes runs past the container\n", key, storedSize);
    return 0;
  }
  return 1;
}

static int InOrderAt(Container* container, uint32_t key) {
  uint8_t head[4];
  if (container->position + CONTAINER_MEMBER_HEAD <= container->membersEnd &&
      ReadExactly(container->file, container->position, head, 4) && Little32(head) == key)
    return 1;
  container->flags &= ~CONTAINER_IN_ORDER;
  return 0;
}

static int FindMember(Container* container, uint32_t key, MemberPlace* place) {
  if ((container->flags & CONTAINER_IN_ORDER) && InOrderAt(container, key))
    return MemberAt(container, container->position, key, place);
  int64_t low = 0, high = container->count - 1;
  while (low <= high) {
    int64_t middle = low + (high - low) / 2;
    uint32_t found = container->directory[middle].key;
    if (found == key) return MemberAt(container, container->directory[middle].offset, key, place);
    if (found < key)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return 0;
}

// The codec whose tag test accepts the first bytes, or null.
static CodecEntry* CodecFor(Container* container, const uint8_t* head, int64_t length) {
  for (int i = 0; i < container->codecCount; i++)
    if (container->codecs[i].tagTest(container->codecs[i].state, head, length)) return &container->codecs[i];
  return nullptr;
}

static int CodecSize(CodecEntry* codec, const uint8_t* head, int64_t storedSize, int64_t* size) {
  if (codec->size(codec->state, head, storedSize, size) && *size <= MAX_MEMBER_SIZE) return 1;
  Debug_PrintError("[%s] Unable to get size\n", codec->name);
  return 0;
}

// The member's size after its codec, from its first stored bytes; *codecName (when asked) is the
// codec's name, empty for a member stored as it is.
static int SizeOf(Container* container, const MemberPlace& place, int64_t* size, char* codecName) {
  uint8_t head[PEEK_SIZE];
  int64_t peek = place.storedSize < PEEK_SIZE ? place.storedSize : PEEK_SIZE;
  if (!ReadExactly(container->file, place.data, head, peek)) {
    Debug_PrintError("Unable to peek into compressed data\n");
    return 0;
  }
  CodecEntry* codec = CodecFor(container, head, peek);
  if (!codec) {
    *size = place.storedSize;
    return 1;
  }
  if (codecName) Text_Copy(codecName, codec->name, CONTAINER_CODEC_NAME_SIZE);
  return CodecSize(codec, head, place.storedSize, size);
}

static int RequireOpen(Container* container) {
  if (container->open) return 1;
  Debug_PrintError("FFS: no container is open\n");
  return 0;
}

// The member of that name in the open container; action names the request in the log line.
static int FindNamed(Container* container, const char* name, const char* action, MemberPlace* place) {
  uint32_t key = 0;
  if (!RequireOpen(container) || !Container_KeyOf(name, container->flags, &key)) return 0;
  Debug_Print("%s [%.8X] [%s]\n", action, key, name);
  return FindMember(container, key, place);
}

int Container_GetSize(Container* container, const char* name, int64_t* size) {
  CHECK_OBJECT(container, Container_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(size);
  *size = 0;
  std::lock_guard<std::mutex> guard(container->lock);
  MemberPlace place = {};
  return FindNamed(container, name, "Size", &place) && SizeOf(container, place, size, nullptr);
}

static int ReadMember(Container* container, const MemberPlace& place, uint8_t* stored, uint8_t* buffer,
                      int64_t size) {
  if (!ReadExactly(container->file, place.data, stored, place.storedSize)) {
    Debug_PrintError("FFS: read failed at %I64d in '%s'\n", place.data, container->name);
    return 0;
  }
  CodecEntry* codec = CodecFor(container, stored, place.storedSize);
  if (!codec) {
    if (place.storedSize != size) {
      Debug_PrintError("Incompatible sizes (%d != %d)\n", int(place.storedSize), int(size));
      return 0;
    }
    std::memcpy(buffer, stored, size_t(size));
    return 1;
  }
  int64_t codecSize = 0;
  if (!CodecSize(codec, stored, place.storedSize, &codecSize)) return 0;
  if (codecSize != size) {
    Debug_PrintError("[%s] Memory size not same (%d != %d)\n", codec->name, int(codecSize), int(size));
    return 0;
  }
  if (!codec->decompress(codec->state, stored, place.storedSize, buffer, size)) {
    Debug_PrintError("[%s] Failed to decompress\n", codec->name);
    return 0;
  }
  return 1;
}

int Container_Read(Container* container, const char* name, void* buffer, int64_t size) {
  CHECK_OBJECT(container, Container_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(buffer);
  std::lock_guard<std::mutex> guard(container->lock);
  MemberPlace place = {};
  if (!FindNamed(container, name, "Load", &place)) return 0;
  auto* stored = static_cast<uint8_t*>(MEMORY_ALLOC(place.storedSize));
  int read = ReadMember(container, place, stored, static_cast<uint8_t*>(buffer), size);
  MEMORY_FREE(stored, place.storedSize);
  if (read) container->position = place.data + place.storedSize;
  return read;
}

int Container_GetMemberCount(Container* container, int* count) {
  CHECK_OBJECT(container, Container_Class);
  CHECK_POINTER(count);
  std::lock_guard<std::mutex> guard(container->lock);
  *count = container->open ? int(container->count) : 0;
  return container->open;
}

int Container_GetMember(Container* container, int index, ContainerMember* member) {
  CHECK_OBJECT(container, Container_Class);
  CHECK_POINTER(member);
  std::lock_guard<std::mutex> guard(container->lock);
  *member = ContainerMember{};
  if (!RequireOpen(container) || index < 0 || index >= container->count) return 0;
  const DirectoryEntry& entry = container->directory[index];
  MemberPlace place = {};
  if (!MemberAt(container, entry.offset, entry.key, &place)) return 0;
  member->key = entry.key;
  member->offset = entry.offset;
  member->storedSize = place.storedSize;
  return SizeOf(container, place, &member->size, member->codec);
}
