// libFuzzer target: the packed container reader over a file, opened unverified and, with its CRC
// made right, verified; every member is listed and the known names are read.
#include <cstdint>
#include <vector>

#include "corelib/ffs.h"
#include "corelib/lzhuf.h"
#include "tests/container_image.h"
#include "tests/fuzz/fuzz_container_read.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

using container_image::FixCrc;

const char kTarget[] = "ffs";

void WriteTemp(const std::vector<uint8_t>& bytes) { FuzzFile_Write(kTarget, bytes.data(), bytes.size()); }

void OpenAndRead(Container* container, int verify) {
  int opened = verify ? Container_OpenAttached(container, gFuzzFilePath)
                      : Container_Open(container, gFuzzFilePath, 0, 0);
  if (opened && Lzhuf_AddCodec(container)) FuzzContainer_ReadEverything(kTarget, container, 0, INT64_MAX);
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
  FixCrc(&bytes, 0);
  WriteTemp(bytes);
  OpenAndRead(container, 1);
  Container_Destroy(&container);
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
