/*
 * Encodes composed pictures and window shapes as PNG bytes in memory using libpng, and writes
 * those bytes to a file. PngOut_Picture and PngOut_Shape describe their pixel rows in a PngRows,
 * giving the first row's address and a signed step, and pass it to Encode. Encode streams the rows
 * through AppendBytes into the caller's vector, and PngOut_Save writes the vector out. libpng
 * errors reach ReportError, which logs and longjmps back to Encode's setjmp, so Encode returns 0.
 */
#include "tools/png_out.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>

#include "UI/bitmap.h"
#include "corelib/debug.h"
#include "corelib/file.h"

namespace {

struct PngRows {
  int width, height;
  int colour;  // PNG_COLOR_TYPE_*
  int depth;
  bool bgr;
  const uint8_t* first;  // the top row
  // May be negative to walk a bottom-up bitmap: rowSize 12 and height 3 give first at byte 24 and
  // rows at 24, 12 and 0.
  long step;             // bytes from one row to the one below it
};

// libpng's write callback; the vector is the io pointer given by png_set_write_fn.
void AppendBytes(png_structp writer, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(writer));
  out->insert(out->end(), data, data + length);
}

void FlushNothing(png_structp) {}

// libpng's error function must not return; png_longjmp goes back to the setjmp in Encode.
void ReportError(png_structp writer, png_const_charp message) {
  Debug_Print("PNG: %s\n", message);
  png_longjmp(writer, 1);
}

void ReportWarning(png_structp, png_const_charp message) { Debug_Print("PNG warning: %s\n", message); }

// Kept free of objects with destructors: libpng leaves it by longjmp on an error.
int Encode(const PngRows* rows, std::vector<uint8_t>* png) {
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, ReportError, ReportWarning);
  png_infop info = writer ? png_create_info_struct(writer) : nullptr;
  // If the writer failed, info is null as well, so this one path frees whatever was made.
  if (!info) {
    png_destroy_write_struct(&writer, nullptr);
    Debug_Print("PNG: out of memory\n");
    return 0;
  }
  // Returns nonzero when ReportError jumps back, and both structures are freed then.
  if (setjmp(png_jmpbuf(writer))) {
    png_destroy_write_struct(&writer, &info);
    return 0;
  }
  png_set_write_fn(writer, png, AppendBytes, FlushNothing);
  png_set_IHDR(writer, info, png_uint_32(rows->width), png_uint_32(rows->height), rows->depth, rows->colour,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer, info);
  // Picture rows hold blue, green and red bytes, which png_set_bgr swaps while writing.
  if (rows->bgr) png_set_bgr(writer);
  for (int y = 0; y < rows->height; y++) png_write_row(writer, rows->first + rows->step * y);
  png_write_end(writer, info);
  png_destroy_write_struct(&writer, &info);
  return 1;
}

}  // namespace

int PngOut_Picture(Bitmap* picture, std::vector<uint8_t>* png) {
  int width = 0, height = 0, rowSize = 0;
  png->clear();
  if (!Bitmap_HasPixels(picture) || !Bitmap_GetSize(picture, &width, &height, &rowSize) || width <= 0 || height <= 0) {
    Debug_Print("PNG: no picture to write\n");
    return 0;
  }
  const uint8_t* pixels = Bitmap_GetPixels(picture);
  PngRows rows = {width, height, PNG_COLOR_TYPE_RGB, 8, true, pixels + long(rowSize) * (height - 1), -long(rowSize)};
  return Encode(&rows, png);
}

int PngOut_Shape(int width, int height, const std::vector<DialogRect>& shape, std::vector<uint8_t>* png) {
  png->clear();
  // The size is bounded by BITMAP_MAX_SIDE before the bit buffer is allocated.
  if (width <= 0 || height <= 0 || width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE) {
    Debug_Print("PNG: no shape of %d x %d\n", width, height);
    return 0;
  }
  // Bytes per 1-bit row, rounded up: a width of 10 takes 2.
  long step = (width + 7) / 8;
  // An empty shape starts all white. Otherwise the buffer starts black and each rectangle sets its
  // bits.
  std::vector<uint8_t> bits(size_t(step * height), shape.empty() ? 0xFF : 0);
  for (const DialogRect& run : shape)
    for (int y = std::max(run.top, 0); y < std::min(run.top + run.height, height); y++)
      for (int x = std::max(run.left, 0); x < std::min(run.left + run.width, width); x++)
        bits[size_t(step * y + x / 8)] |= uint8_t(0x80 >> (x % 8));
  PngRows rows = {width, height, PNG_COLOR_TYPE_GRAY, 1, false, bits.data(), step};
  return Encode(&rows, png);
}

int PngOut_Save(const char* path, const std::vector<uint8_t>& png) {
  File* file = nullptr;
  File_Create(&file);
  File_SetCreateDirs(file, 0);
  int64_t done = 0;
  int64_t size = int64_t(png.size());
  // SetLength 0 drops any old content longer than the new bytes. A short write fails through the
  // done == size check.
  int saved = File_Open(file, path, FILE_WRITE) && File_SetLength(file, 0) && File_Write(file, png.data(), size, &done) &&
              done == size;
  // The file is closed even after a failed write, and a failed close also makes the save fail.
  saved = File_Close(file) && saved;
  File_Destroy(&file);
  if (!saved) Debug_Print("PNG: cannot write [%s]\n", path);
  return saved;
}
