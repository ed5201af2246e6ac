// The packed container (FFS): named members appended to a file, found through a directory of
// name CRCs, stored as they are or compressed by a registered codec; the whole is CRC-checked.
#pragma once
#include <cstdint>

constexpr uint32_t CONTAINER_IN_ORDER = 0x1;     // members are stored in the order of reading
constexpr uint32_t CONTAINER_UPPER_NAMES = 0x2;  // names are upper-cased before hashing
constexpr int CONTAINER_HEADER_SIZE = 24;
constexpr int CONTAINER_ENTRY_SIZE = 8;
constexpr int CONTAINER_MEMBER_HEAD = 8;  // key and stored size before a member's bytes
constexpr int CONTAINER_TRAILER_SIZE = 8;
constexpr int CONTAINER_CODEC_NAME_SIZE = 80;
constexpr int CONTAINER_MAX_CODECS = 8;
constexpr char CONTAINER_TAG[] = "FFS!";

// Codec operations; the state is the one create made.
typedef int (*ContainerCodecCreate)(void** state);
typedef int (*ContainerCodecDestroy)(void** state);
typedef int (*ContainerCodecDecompress)(void* state, const uint8_t* data, int64_t length, uint8_t* out,
                                        int64_t size);
// head holds the first bytes (up to 16) of a member of storedSize bytes that the tag test accepted.
typedef int (*ContainerCodecSize)(void* state, const uint8_t* head, int64_t storedSize, int64_t* size);
typedef int (*ContainerCodecTagTest)(void* state, const uint8_t* data, int64_t length);

// One directory entry as --list shows it.
struct ContainerMember {
  uint32_t key;
  int64_t offset;
  int64_t storedSize;
  int64_t size;                           // after the codec
  char codec[CONTAINER_CODEC_NAME_SIZE];  // empty when stored as it is
};

struct Container;

int Container_Create(Container** container);
int Container_Destroy(Container** container);
// The process-wide container, created on first use and destroyed by Container_DestroyDefault.
Container* Container_GetDefault();
void Container_DestroyDefault();

// Opens the container in fileName: at offset 0 when the file begins with the tag, otherwise where the
// trailer at the file's end points. With verify, the CRC of the length - 4 bytes from verifyStart must
// equal the 4 bytes after them.
int Container_Open(Container* container, const char* fileName, int64_t verifyStart, int verify);
// Opens the container at the end of fileName, verified from its own start.
int Container_OpenAttached(Container* container, const char* fileName);
// Where fileName's container starts; *found 0 (and 1 returned) when the file holds none. 0 only when
// the file cannot be read.
int Container_Locate(const char* fileName, int* found, int64_t* start);
int Container_AddCodec(Container* container, const char* name, const char* version, ContainerCodecCreate create,
                       ContainerCodecDestroy destroy, ContainerCodecDecompress decompress, ContainerCodecSize size,
                       ContainerCodecTagTest tagTest);
int Container_GetSize(Container* container, const char* name, int64_t* size);
int Container_Read(Container* container, const char* name, void* buffer, int64_t size);
int Container_Close(Container* container);

int Container_GetMemberCount(Container* container, int* count);
int Container_GetMember(Container* container, int index, ContainerMember* member);
// The key of a member name: "/" read as "\", a trailing "\" dropped, upper-cased with
// CONTAINER_UPPER_NAMES, then CRC-32. 0 when the name is too long.
int Container_KeyOf(const char* name, uint32_t flags, uint32_t* key);
