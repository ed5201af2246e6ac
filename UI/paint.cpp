/*
 * Fills and outlines axis-aligned rectangles in a 24-bit bitmap of three bytes per pixel. Each
 * rectangle is clipped to the bitmap's bounds in 64-bit arithmetic, and an outline is four
 * one-pixel-thick fills.
 */
#include "UI/paint.h"

#include <algorithm>

#include "UI/bitmap.h"
#include "corelib/debug.h"

static const char THIS_MODULE[] = "UI/paint";

int Paint_Fill(Bitmap* bitmap, int x, int y, int width, int height, uint32_t colour) {
  CHECK_POINTER(bitmap);
  int bitmapWidth = 0, bitmapHeight = 0;
  Bitmap_GetSize(bitmap, &bitmapWidth, &bitmapHeight, nullptr);
  // Using 64 bits keeps x + width from overflowing. A zero or negative width leaves right at or
  // below left, so the loop does nothing.
  int64_t left = std::max<int64_t>(x, 0), right = std::min<int64_t>(int64_t(x) + width, bitmapWidth);
  int64_t top = std::max<int64_t>(y, 0), bottom = std::min<int64_t>(int64_t(y) + height, bitmapHeight);
  for (int64_t row = top; row < bottom; row++) {
    uint8_t* pixel = Bitmap_PixelAt(bitmap, int(left), int(row));
    for (int64_t column = left; column < right; column++, pixel += 3) {
      // The byte order is blue, green, red: pixel[0] gets the BB byte of 0x00BBGGRR, and pixel[2]
      // gets RR.
      pixel[0] = uint8_t(colour >> 16);
      pixel[1] = uint8_t(colour >> 8);
      pixel[2] = uint8_t(colour);
    }
  }
  return 1;
}

int Paint_Frame(Bitmap* bitmap, int x, int y, int width, int height, uint32_t colour) {
  // Without this early return, a non-positive size would still produce edge fills from the
  // separate top, bottom and side calls.
  if (width <= 0 || height <= 0) return 1;
  Paint_Fill(bitmap, x, y, width, 1, colour);
  Paint_Fill(bitmap, x, y + height - 1, width, 1, colour);
  Paint_Fill(bitmap, x, y, 1, height, colour);
  Paint_Fill(bitmap, x + width - 1, y, 1, height, colour);
  return 1;
}
