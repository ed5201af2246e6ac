// Windows icon files: the images of one file, in file order, for the window and tray icons.
#pragma once
#include <cstdint>

struct Icon;
struct IconImage;

int Icon_Create(Icon** icon);
int Icon_Destroy(Icon** icon);
// Reads an icon file held in memory (1, 4, 8, 24 and 32 bits per pixel, each with its
// transparency mask), replacing the images held. An entry stored as PNG is skipped. 0 with a line
// for a file it cannot read; the set is then empty.
int Icon_Load(Icon* icon, const uint8_t* buffer, int64_t length);
// The first image, or the one after image; 0 when there is none.
int Icon_First(Icon* icon, IconImage** image);
int Icon_Next(Icon* icon, IconImage* image, IconImage** next);
int Icon_GetInfo(Icon* icon, IconImage* image, int* width, int* height, int* depth);
// The image as 32-bit ARGB values (alpha in the top byte), rows top-down, width x height of them
// (what window systems take as an icon): a transparent pixel is 0, any other pixel is opaque with
// its palette colour or its blue, green and red bytes. 0 when count is below width x height.
int Icon_MakeArgb(Icon* icon, IconImage* image, uint32_t* pixels, int64_t count);
