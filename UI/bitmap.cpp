/*
 * Keeps 24-bit pictures in memory. Bitmap_SetSize allocates the pixel rows, fills the info header
 * through DescribePixels and names the result. Bitmap_Reset frees the pixels and zeroes every size
 * field, and both Bitmap_SetSize and Bitmap_Destroy go through it. Rows are stored bottom-up, so
 * Bitmap_PixelAt turns a y counted from the top into a memory row counted from the bottom.
 */
#include "UI/bitmap.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "UI/bitmap_state.h"

static const char THIS_MODULE[] = "UI/bitmap";
DEBUG_CLASS(Bitmap_Class, "UI/bitmap");

namespace {

// Little-endian, low byte first, as the header fields are laid out.
void Put16(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; i++) at[i] = uint8_t(value >> (8 * i));
}

// The info header of a bottom-up, uncompressed 24-bit picture.
void DescribePixels(Bitmap* b) {
  // Clearing the whole header also blanks the palette area and leaves the compression field at 16
  // as 0 (uncompressed).
  std::memset(b->header, 0, sizeof b->header);
  Put32(b->header, BITMAP_INFO_SIZE);
  Put32(b->header + 4, uint32_t(b->width));
  // A positive height marks the rows as bottom-up.
  Put32(b->header + 8, uint32_t(b->height));
  Put16(b->header + 12, 1);
  Put16(b->header + 14, 24);
  Put32(b->header + 20, uint32_t(b->size));
  Put32(b->header + 24, BITMAP_PIXELS_PER_METRE);
  Put32(b->header + 28, BITMAP_PIXELS_PER_METRE);
}

}  // namespace

// Bits are rounded up to whole 32-bit words. For example, width 5 gives 120 bits, rounded up to
// 160 bits, which is 16 bytes: 15 bytes of pixels and 1 byte of padding.
int Bitmap_RowSize(int width) { return ((24 * width + 31) / 32) * 4; }

int Bitmap_Create(Bitmap** bitmap) {
  CHECK_POINTER(bitmap);
  *bitmap = MEMORY_NEW(Bitmap);
  return 1;
}

int Bitmap_Destroy(Bitmap** bitmap) {
  CHECK_POINTER(bitmap);
  if (!*bitmap) return 1;
  CHECK_OBJECT(*bitmap, Bitmap_Class);
  Bitmap_Reset(*bitmap);
  MEMORY_DELETE(*bitmap);
  return 1;
}

int Bitmap_Reset(Bitmap* bitmap) {
  CHECK_OBJECT(bitmap, Bitmap_Class);
  // Freed with the same size that Bitmap_SetSize allocated.
  if (bitmap->pixels) MEMORY_FREE(bitmap->pixels, bitmap->size);
  bitmap->pixels = nullptr;
  bitmap->size = 0;
  bitmap->width = bitmap->height = bitmap->rowSize = bitmap->depth = 0;
  std::memset(bitmap->header, 0, sizeof bitmap->header);
  return 1;
}

int Bitmap_SetSize(Bitmap* bitmap, int width, int height) {
  CHECK_OBJECT(bitmap, Bitmap_Class);
  if (width < 0 || height < 0 || width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE) {
    Debug_Print("Invalid bitmap size (%d x %d)\n", width, height);
    return 0;
  }
  // Same size already: the pixels, header and name are kept untouched.
  if (bitmap->depth == 24 && bitmap->width == width && bitmap->height == height) return 1;
  Bitmap_Reset(bitmap);
  // Only 0 x 0 stays fully reset. A size such as 0 x 5 records its sides but gets a row size of 0,
  // so no pixels are allocated and Bitmap_HasPixels reports 0.
  if (width == 0 && height == 0) return 1;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->rowSize = Bitmap_RowSize(width);
  bitmap->size = int64_t(bitmap->rowSize) * height;
  bitmap->depth = 24;
  if (bitmap->size > 0) bitmap->pixels = static_cast<uint8_t*>(MEMORY_ALLOC(bitmap->size));
  Text_Copy(bitmap->name, "Generated.bmp", sizeof bitmap->name);
  DescribePixels(bitmap);
  return 1;
}

int Bitmap_Copy(Bitmap* source, Bitmap* target) {
  CHECK_OBJECT(source, Bitmap_Class);
  CHECK_OBJECT(target, Bitmap_Class);
  if (source == target) return 1;
  // When the target already has this size it keeps its buffer, and the copies below overwrite it.
  if (!Bitmap_SetSize(target, source->width, source->height)) return 0;
  // Replaces the header that Bitmap_SetSize wrote, so a decoded file's header fields carry over to
  // the copy.
  std::memcpy(target->header, source->header, sizeof target->header);
  // An empty source has no pixels to read.
  if (source->size > 0) std::memcpy(target->pixels, source->pixels, size_t(source->size));
  Text_Copy(target->name, source->name, sizeof target->name);
  return 1;
}

uint8_t* Bitmap_GetPixels(Bitmap* bitmap) {
  CHECK_OBJECT(bitmap, Bitmap_Class);
  return bitmap->pixels;
}

int Bitmap_HasPixels(Bitmap* bitmap) {
  CHECK_OBJECT(bitmap, Bitmap_Class);
  return bitmap->pixels != nullptr;
}

int Bitmap_GetSize(Bitmap* bitmap, int* width, int* height, int* rowSize) {
  CHECK_OBJECT(bitmap, Bitmap_Class);
  if (width) *width = bitmap->width;
  if (height) *height = bitmap->height;
  if (rowSize) *rowSize = bitmap->rowSize;
  return 1;
}

uint8_t* Bitmap_GetHeader(Bitmap* bitmap) {
  CHECK_OBJECT(bitmap, Bitmap_Class);
  return bitmap->header;
}

int Bitmap_SetName(Bitmap* bitmap, const char* name) {
  CHECK_OBJECT(bitmap, Bitmap_Class);
  CHECK_POINTER(name);
  return Text_Copy(bitmap->name, name, sizeof bitmap->name);
}

int Bitmap_GetName(Bitmap* bitmap, char* text, int size) {
  CHECK_OBJECT(bitmap, Bitmap_Class);
  CHECK_POINTER(text);
  return Text_Copy(text, bitmap->name, size);
}

uint8_t* Bitmap_PixelAt(Bitmap* bitmap, int x, int y) {
  CHECK_OBJECT(bitmap, Bitmap_Class);
  if (!bitmap->pixels || x < 0 || y < 0 || x >= bitmap->width || y >= bitmap->height) return nullptr;
  // The y is flipped to a memory row: with height 10, y 0 is memory row 9. Each pixel is 3 bytes.
  return bitmap->pixels + int64_t(bitmap->height - 1 - y) * bitmap->rowSize + int64_t(x) * 3;
}
