// JPEG decoding through libjpeg-turbo's TurboJPEG interface, straight into the bitmap's bottom-up,
// blue-green-red rows. Chroma is enlarged by repeating samples; a warning from the library (damaged
// data) ends the decode as a failure.
#include "UI/jpeg.h"

#include <turbojpeg.h>

#include "UI/bitmap.h"
#include "corelib/debug.h"

static const char THIS_MODULE[] = "UI/jpeg";

namespace {

// Bottom-up rows match the bitmap's row order. Stopping on a warning turns damaged data into a
// failure. Limiting scans caps how many progressive scans the library will process.
constexpr int DECODE_FLAGS = TJFLAG_BOTTOMUP | TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING |
                             TJFLAG_LIMITSCANS;

int Fail(tjhandle decoder) {
  Debug_Print("Failed to decode jpg (%s)\n", tjGetErrorStr2(decoder));
  return 0;
}

int Decode(tjhandle decoder, const uint8_t* buffer, int64_t length, Bitmap* bitmap) {
  int width = 0, height = 0, subsampling = 0, colourSpace = 0;
  // The header is read before anything is allocated, so the size limits below are checked before
  // the bitmap takes any memory.
  if (tjDecompressHeader3(decoder, buffer, static_cast<unsigned long>(length), &width, &height, &subsampling,
                          &colourSpace) != 0)
    return Fail(decoder);
  // The area is multiplied in 64 bits, so two large sides cannot overflow int before they are
  // compared.
  if (width < 1 || height < 1 || width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE ||
      int64_t(width) * height > BITMAP_MAX_DECODED) {
    Debug_Print("Failed to decode jpg (size %d x %d)\n", width, height);
    return 0;
  }
  if (!Bitmap_SetSize(bitmap, width, height)) return 0;
  int rowSize = 0;
  // The bitmap's row size is passed as the pitch, so any padding at the end of each row is kept.
  Bitmap_GetSize(bitmap, nullptr, nullptr, &rowSize);
  if (tjDecompress2(decoder, buffer, static_cast<unsigned long>(length), Bitmap_GetPixels(bitmap), width, rowSize,
                    height, TJPF_BGR, DECODE_FLAGS) != 0) {
    // Resetting keeps the promise that a failed decode leaves the bitmap empty.
    Bitmap_Reset(bitmap);
    return Fail(decoder);
  }
  return Bitmap_SetName(bitmap, "Buffer");
}

}  // namespace

int Jpeg_Decode(const uint8_t* buffer, int64_t length, Bitmap* bitmap) {
  if (length > 0) CHECK_POINTER(buffer);
  Bitmap_Reset(bitmap);
  if (length < 1) {
    Debug_Print("Failed to decode jpg (empty)\n");
    return 0;
  }
  tjhandle decoder = tjInitDecompress();
  if (!decoder) {
    Debug_Print("Failed to decode jpg (%s)\n", tjGetErrorStr2(nullptr));
    return 0;
  }
  int result = Decode(decoder, buffer, length, bitmap);
  // The decoder is destroyed whatever Decode returned.
  tjDestroy(decoder);
  return result;
}
