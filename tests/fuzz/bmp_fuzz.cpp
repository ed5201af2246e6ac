// libFuzzer target: BMP decoding, then the picture mixed with itself as its own mask and drawn onto
// a small target at a position taken from the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "UI/bitmap.h"
#include "UI/bobject.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

const char kTarget[] = "bmp";
constexpr int64_t kMostPixels = 1 << 22;  // larger pictures decode the same way, only slower

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

int64_t Side(const uint8_t* at) {
  int32_t value = int32_t(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24);
  return value < 0 ? -int64_t(value) : value;
}

void MixAndDraw(Bitmap* picture, const uint8_t* data, size_t size) {
  Blend* blend = nullptr;
  Blend* result = nullptr;
  Blend_Create(&blend);
  Blend_Create(&result);
  Require(Bitmap_Copy(picture, Blend_GetImage(blend)) == 1, "copy failed");
  Require(Bitmap_Copy(picture, Blend_GetMask(blend)) == 1, "mask copy failed");
  Blend_GreyMask(blend);
  Blend_SetMode(result, data[size - 1] % 10);
  Blend_SetTransition(result, 1 + data[size - 2] % 3);
  Blend_Mix(result, data[size - 3] / 255.0, blend, result);
  Bitmap* target = nullptr;
  Bitmap_Create(&target);
  Bitmap_SetSize(target, 16, 16);
  Blend_Draw(blend, target, int8_t(data[size - 4]), int8_t(data[size - 5]));
  Blend_Draw(result, target, int8_t(data[size - 5]), int8_t(data[size - 4]));
  Bitmap_Destroy(&target);
  Blend_Destroy(&result);
  Blend_Destroy(&blend);
}

}  // namespace

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 26 && Side(data + 18) * Side(data + 22) > kMostPixels) return 0;
  FuzzMemoryMark before = FuzzFile_MarkMemory();
  {
    Bitmap* bitmap = nullptr;
    Bitmap_Create(&bitmap);
    if (Bitmap_LoadBmp(bitmap, data, int64_t(size))) {
      int width = 0, height = 0, rowSize = 0;
      Bitmap_GetSize(bitmap, &width, &height, &rowSize);
      Require(width >= 1 && height >= 1 && width <= BITMAP_MAX_SIDE && height <= BITMAP_MAX_SIDE, "size out of range");
      Require(rowSize == Bitmap_RowSize(width) && Bitmap_GetHeader(bitmap)[14] == 24, "not a 24-bit picture");
      MixAndDraw(bitmap, data, size);
    } else {
      Require(!Bitmap_HasPixels(bitmap), "a refused file left pixels");
    }
    Bitmap_Destroy(&bitmap);
  }
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
