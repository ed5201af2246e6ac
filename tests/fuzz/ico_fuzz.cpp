// libFuzzer target: icon files, every image walked and turned into ARGB rows.
#include <cstdint>
#include <vector>

#include "UI/icon.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

const char kTarget[] = "ico";

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

void Walk(Icon* icon, int entries) {
  IconImage* image = nullptr;
  int count = 0;
  for (int more = Icon_First(icon, &image); more; more = Icon_Next(icon, image, &image)) {
    count++;
    int width = -1, height = -1, depth = 0;
    Icon_GetInfo(icon, image, &width, &height, &depth);
    Require(width >= 0 && width <= 255 && height >= 0 && height <= 255, "side out of range");
    Require(depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32, "unsupported depth kept");
    std::vector<uint32_t> argb(size_t(width * height) + 1);
    Require(Icon_MakeArgb(icon, image, argb.data(), int64_t(argb.size())) == 1, "ARGB refused");
    for (int i = 0; i < width * height; i++) Require(argb[size_t(i)] == 0 || argb[size_t(i)] >> 24 == 0xFF, "alpha");
  }
  Require(count <= entries, "more images than entries");
}

}  // namespace

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryMark before = FuzzFile_MarkMemory();
  {
    Icon* icon = nullptr;
    Icon_Create(&icon);
    IconImage* image = nullptr;
    if (Icon_Load(icon, data, int64_t(size)))
      Walk(icon, data[4] | data[5] << 8);
    else
      Require(Icon_First(icon, &image) == 0, "a refused file left images");
    Icon_Destroy(&icon);
  }
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
