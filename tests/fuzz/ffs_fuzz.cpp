// libFuzzer target: the packed container reader over a file, opened unverified and, with its CRC
// made right, verified; every member is listed and the known names are read.
#include <cstdint>
#include <vector>

#include "corelib/crc.h"
#include "corelib/ffs.h"
#include "corelib/lzhuf.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

const char kTarget[] = "ffs";
const char* const kNames[] = {"settings.xml", "a", "b", "images/logo.bmp"};

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

void WriteTemp(const std::vector<uint8_t>& bytes) { FuzzFile_Write(kTarget, bytes.data(), bytes.size()); }

uint32_t Little32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// A container at offset 0 gets the CRC its length asks for, so that the fuzzer reaches past it.
void FixCrc(std::vector<uint8_t>* bytes) {
  if (bytes->size() < CONTAINER_HEADER_SIZE) return;
  uint32_t length = Little32(bytes->data() + 12);
  if (length < 4 || length > bytes->size()) return;
  uint32_t crc = Crc_Compute(bytes->data(), length - 4);
  for (int k = 0; k < 4; k++) (*bytes)[length - 4 + k] = uint8_t(crc >> (8 * k));
}

void ReadEverything(Container* container) {
  int count = 0;
  Container_GetMemberCount(container, &count);
  for (int i = 0; i < count; i++) {
    ContainerMember member;
    if (Container_GetMember(container, i, &member))
      Require(member.storedSize > 0 && member.size >= 0, "member sizes out of range");
  }
  for (const char* name : kNames) {
    int64_t size = 0;
    if (!Container_GetSize(container, name, &size)) continue;
    Require(size > 0 && size <= (int64_t(1) << 30), "size out of range");
    std::vector<uint8_t> out(static_cast<size_t>(size));
    Container_Read(container, name, out.data(), size);
  }
}

void OpenAndRead(Container* container, int verify) {
  int opened = verify ? Container_OpenAttached(container, gFuzzFilePath)
                      : Container_Open(container, gFuzzFilePath, 0, 0);
  if (opened && Lzhuf_AddCodec(container)) ReadEverything(container);
  Container_Close(container);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzFile_Start(kTarget, "bin");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryMark before = FuzzFile_MarkMemory();
  std::vector<uint8_t> bytes(data, data + size);
  Container* container = nullptr;
  Container_Create(&container);
  WriteTemp(bytes);
  OpenAndRead(container, 0);
  OpenAndRead(container, 1);
  FixCrc(&bytes);
  WriteTemp(bytes);
  OpenAndRead(container, 1);
  Container_Destroy(&container);
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
