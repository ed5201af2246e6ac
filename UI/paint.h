// Flat drawing for the built-in pieces the skin does not draw (the tray's menu, the question box):
// filled and outlined rectangles in one colour, clipped to the bitmap.
#pragma once
#include <cstdint>

struct Bitmap;

// Colours are 0x00BBGGRR, as the fonts take them. Parts of the rectangle outside the bitmap are
// left out; a rectangle without area draws nothing.
int Paint_Fill(Bitmap* bitmap, int x, int y, int width, int height, uint32_t colour);
// The rectangle's 1-pixel outline.
int Paint_Frame(Bitmap* bitmap, int x, int y, int width, int height, uint32_t colour);
