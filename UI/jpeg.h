// JPEG pictures decoded into bitmaps.
#pragma once
#include <cstdint>

struct Bitmap;

// Decodes a JPEG file held in memory: the bitmap becomes the picture's size and holds it in the
// 24-bit layout, named "Buffer". 0 with a line for a file that does not decode or whose sides
// exceed BITMAP_MAX_SIDE; the bitmap is then left empty.
int Jpeg_Decode(const uint8_t* buffer, int64_t length, Bitmap* bitmap);
