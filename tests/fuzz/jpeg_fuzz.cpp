// libFuzzer target: JPEG decoding through the library wrapper.
#include <turbojpeg.h>

#include <cstdint>

#include "UI/bitmap.h"
#include "UI/jpeg.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

const char kTarget[] = "jpeg";
constexpr int64_t kMostPixels = 1 << 22;  // larger pictures decode the same way, only slower
tjhandle gHeaderReader = nullptr;

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

bool TooLarge(const uint8_t* data, size_t size) {
  int width = 0, height = 0, subsampling = 0, colourSpace = 0;
  if (tjDecompressHeader3(gHeaderReader, data, static_cast<unsigned long>(size), &width, &height, &subsampling,
                          &colourSpace) != 0)
    return false;
  return int64_t(width) * height > kMostPixels;
}

}  // namespace

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  gHeaderReader = tjInitDecompress();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (TooLarge(data, size)) return 0;
  FuzzMemoryMark before = FuzzFile_MarkMemory();
  {
    Bitmap* bitmap = nullptr;
    Bitmap_Create(&bitmap);
    if (Jpeg_Decode(data, int64_t(size), bitmap)) {
      int width = 0, height = 0;
      Bitmap_GetSize(bitmap, &width, &height, nullptr);
      Require(width >= 1 && height >= 1 && width <= BITMAP_MAX_SIDE && height <= BITMAP_MAX_SIDE, "size out of range");
    } else {
      Require(!Bitmap_HasPixels(bitmap), "a failed decode left pixels");
    }
    Bitmap_Destroy(&bitmap);
  }
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
