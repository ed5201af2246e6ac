// The bitmap record shared by the files of the bitmap module (the record and the BMP decoder).
// Nothing outside them includes it.
#pragma once
#include <cstdint>

#include "UI/bitmap.h"

extern const char Bitmap_Class[];

struct Bitmap {
  const char* classHandle = Bitmap_Class;
  char name[BITMAP_NAME_SIZE] = "";
  uint8_t header[BITMAP_HEADER_SIZE] = {};
  uint8_t* pixels = nullptr;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  int rowSize = 0;
  int depth = 0;
};
