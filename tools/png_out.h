// PNG files of what the preview composes: a 24-bit picture, and a window shape in black and white.
#pragma once
#include <cstdint>
#include <vector>

#include "UI/dialog.h"

struct Bitmap;

// The picture as an 8-bit RGB PNG, top row first. 0 with a line for an empty picture.
int PngOut_Picture(Bitmap* picture, std::vector<uint8_t>* png);
// A width x height 1-bit grey PNG: white inside the shape's rectangles, black elsewhere; an empty
// shape is the whole rectangle (a window without a mask). Rectangles are clipped to the size.
int PngOut_Shape(int width, int height, const std::vector<DialogRect>& shape, std::vector<uint8_t>* png);
// Writes the bytes to path, replacing it. 0 with a line when that fails.
int PngOut_Save(const char* path, const std::vector<uint8_t>& png);
