#include "tools/png_out.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "UI/bitmap.h"
#include "tests/testutil.h"

namespace {

// ImageMagick's reading of a PNG file as raw bytes of the given format ("rgb" or "gray").
std::string ReadBack(const TempDir& dir, const std::string& name, const std::string& format) {
  std::string raw = dir / (name + "." + format);
  std::string command = "convert " + (dir / name) + " -depth 8 " + format + ":" + raw;
  if (std::system(command.c_str()) != 0) return "";
  return ReadWholeFile(raw);
}

std::string Save(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& png) {
  std::string path = dir / name;
  EXPECT_EQ(PngOut_Save(path.c_str(), png), 1);
  return path;
}

}  // namespace

// An odd width (row padding) and distinct bytes in every channel: order of rows and of blue,
// green and red both show.
TEST(PngOut, PictureReadsBackTopRowFirstInRgb) {
  const int width = 5, height = 3;
  Bitmap* bitmap = nullptr;
  Bitmap_Create(&bitmap);
  ASSERT_EQ(Bitmap_SetSize(bitmap, width, height), 1);
  std::string expected;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      uint8_t* pixel = Bitmap_PixelAt(bitmap, x, y);
      uint8_t r = uint8_t(40 * x + 1), g = uint8_t(70 * y + 2), b = uint8_t(200 - 10 * x - 30 * y);
      pixel[0] = b, pixel[1] = g, pixel[2] = r;
      expected += {char(r), char(g), char(b)};
    }
  std::vector<uint8_t> png;
  ASSERT_EQ(PngOut_Picture(bitmap, &png), 1);
  Bitmap_Destroy(&bitmap);
  TempDir dir;
  Save(dir, "picture.png", png);
  EXPECT_EQ(ReadBack(dir, "picture.png", "rgb"), expected);
}

TEST(PngOut, ShapeIsWhiteInsideItsRunsAndClipped) {
  // Runs at the edges, one byte wide crossing, one reaching past the right and bottom edges.
  const int width = 11, height = 3;
  std::vector<DialogRect> shape = {{0, 0, 1, 1}, {6, 1, 4, 1}, {9, 2, 5, 4}, {-2, 2, 3, 1}};
  const char* rows[] = {"X..........", "......XXXX.", "X........XX"};
  std::string expected;
  for (const char* row : rows)
    for (int x = 0; x < width; x++) expected += char(row[x] == 'X' ? 255 : 0);
  std::vector<uint8_t> png;
  ASSERT_EQ(PngOut_Shape(width, height, shape, &png), 1);
  TempDir dir;
  Save(dir, "shape.png", png);
  EXPECT_EQ(ReadBack(dir, "shape.png", "gray"), expected);

  // No runs: a window without a mask is its whole rectangle.
  ASSERT_EQ(PngOut_Shape(4, 2, {}, &png), 1);
  Save(dir, "whole.png", png);
  EXPECT_EQ(ReadBack(dir, "whole.png", "gray"), std::string(8, char(255)));
}

TEST(PngOut, RefusesWhatItCannotWrite) {
  std::vector<uint8_t> png;
  Bitmap* empty = nullptr;
  Bitmap_Create(&empty);
  EXPECT_EQ(PngOut_Picture(empty, &png), 0);
  Bitmap_Destroy(&empty);
  EXPECT_EQ(PngOut_Shape(0, 5, {}, &png), 0);
  EXPECT_EQ(PngOut_Shape(5, -1, {}, &png), 0);
  EXPECT_EQ(PngOut_Save("/nonexistent-folder/x.png", {1, 2, 3}), 0);
}
