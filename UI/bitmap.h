// A 24-bit picture in memory: blue, green, red per pixel, rows padded to a multiple of 4 bytes and
// stored bottom-up (the first row in memory is the picture's bottom row). Every frame the skin
// shows is composed in these and handed to the window system only at the end.
#pragma once
#include <cstdint>

struct Bitmap;

constexpr int BITMAP_NAME_SIZE = 240;
constexpr int BITMAP_HEADER_SIZE = 1068;       // info header of 40 bytes and room for a palette
constexpr int BITMAP_INFO_SIZE = 40;
constexpr int BITMAP_PIXELS_PER_METRE = 2880;  // recorded by a bitmap created blank
constexpr int BITMAP_MAX_SIDE = 16384;         // larger pictures are refused
constexpr int64_t BITMAP_MAX_DECODED = 16 << 20;  // pixels a picture read from a file may hold (48 MiB)

int Bitmap_Create(Bitmap** bitmap);
int Bitmap_Destroy(Bitmap** bitmap);
int Bitmap_Reset(Bitmap* bitmap);  // frees the pixels: 0 x 0
// Nothing when the bitmap already is width x height; otherwise a black picture of that size named
// "Generated.bmp" (none for 0 x 0). 0 with a line for a negative size or a side over the maximum.
int Bitmap_SetSize(Bitmap* bitmap, int width, int height);
int Bitmap_Copy(Bitmap* source, Bitmap* target);
uint8_t* Bitmap_GetPixels(Bitmap* bitmap);  // null when empty
int Bitmap_HasPixels(Bitmap* bitmap);
int Bitmap_GetSize(Bitmap* bitmap, int* width, int* height, int* rowSize);
// The info header (and palette) describing the pixels.
uint8_t* Bitmap_GetHeader(Bitmap* bitmap);
int Bitmap_SetName(Bitmap* bitmap, const char* name);
int Bitmap_GetName(Bitmap* bitmap, char* text, int size);
// The row size of a 24-bit picture of that width.
int Bitmap_RowSize(int width);
// The pixel at (x, y) counted from the top-left corner, or null outside the picture.
uint8_t* Bitmap_PixelAt(Bitmap* bitmap, int x, int y);

// Decodes a Windows BMP file held in memory (24, 8 and 4 bits per pixel, uncompressed, RLE8 or
// RLE4) into the 24-bit layout, named "Buffer". 0 with a line for a file it cannot read; the
// bitmap is then left empty.
int Bitmap_LoadBmp(Bitmap* bitmap, const uint8_t* buffer, int64_t length);
