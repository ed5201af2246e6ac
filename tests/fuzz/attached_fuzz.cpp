// libFuzzer target: a container behind a program, as a packed executable carries it, found by the
// trailer search (Container_Locate) and opened as the programs open their own file.
// The input is a shape byte, a lie byte, the program's length (16-bit little-endian), the program's
// bytes and the container's. The shape's low three bits cut that many bytes off the end; bit 3 makes
// the trailer point the lie byte (signed) away from the container; bit 4 makes the container's CRC
// right for its start; bit 5 leaves the trailer off. Whatever the file holds, the search must
// agree with the trailer rule, find an untouched layout where the program ends, and never report a
// container that opening then refuses to locate; every member opened reads within bounds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/container_image.h"
#include "tests/fuzz/fuzz_container_read.h"
#include "tests/fuzz/fuzz_file.h"

using namespace container_image;

namespace {

const char kTarget[] = "attached";
constexpr int kCutMask = 7;
constexpr int kLie = 0x08;
constexpr int kFixCrc = 0x10;
constexpr int kNoTrailer = 0x20;

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

bool HasTag(const Bytes& file, int64_t at) {
  return at >= 0 && at + 4 <= int64_t(file.size()) && std::memcmp(file.data() + at, CONTAINER_TAG, 4) == 0;
}

// Where the container starts by the trailer rule: at 0 behind the tag, else where the trailer's
// first four bytes point when a tag is there; -1 otherwise.
int64_t ExpectedStart(const Bytes& file) {
  if (HasTag(file, 0)) return 0;
  if (file.size() < size_t(CONTAINER_TRAILER_SIZE)) return -1;
  int64_t pointed = Little32(file.data() + file.size() - CONTAINER_TRAILER_SIZE);
  return HasTag(file, pointed) ? pointed : -1;
}

struct Layout {
  Bytes file;
  bool untouched;  // the container follows the program and the trailer points at it, whole
  size_t programSize;
};

Layout Compose(const uint8_t* data, size_t size) {
  int shape = data[0];
  auto lie = int8_t(data[1]);
  size_t program = size_t(data[2]) | size_t(data[3]) << 8;
  data += 4;
  size -= 4;
  if (program > size) program = size;
  Layout layout{Bytes(data, data + size), false, program};
  if (shape & kFixCrc) FixCrc(&layout.file, program);
  if (!(shape & kNoTrailer)) {
    uint32_t pointed = uint32_t(program) + uint32_t(shape & kLie ? lie : 0);
    Append32(&layout.file, pointed);
    Append32(&layout.file, 0);
  }
  size_t cut = size_t(shape & kCutMask);
  layout.file.resize(layout.file.size() > cut ? layout.file.size() - cut : 0);
  layout.untouched = program > 0 && !(shape & (kNoTrailer | kCutMask)) && (!(shape & kLie) || lie == 0) &&
                     !HasTag(layout.file, 0) && HasTag(layout.file, int64_t(program));
  return layout;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzFile_Start(kTarget, "exe");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  FuzzMemoryMark before = FuzzFile_MarkMemory();
  Layout layout = Compose(data, size);
  FuzzFile_Write(kTarget, layout.file.data(), layout.file.size());
  int found = 0;
  int64_t start = 0;
  Require(Container_Locate(gFuzzFilePath, &found, &start) == 1, "a readable file not searched");
  int64_t expected = ExpectedStart(layout.file);
  Require(found == (expected >= 0) && start == expected, "search disagrees with the trailer");
  if (layout.untouched) Require(found && start == int64_t(layout.programSize), "container behind the program missed");
  Container* container = nullptr;
  Container_Create(&container);
  if (Container_OpenAttached(container, gFuzzFilePath) && Lzhuf_AddCodec(container)) {
    Require(found == 1, "container opened that the search does not find");
    FuzzContainer_ReadEverything(kTarget, container, start, int64_t(layout.file.size()));
  }
  Container_Destroy(&container);
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
