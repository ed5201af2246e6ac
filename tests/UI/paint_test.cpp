/*
 * Checks that Paint_Fill and Paint_Frame clip to a 6 x 4 bitmap and still return 1 when nothing
 * falls inside it. Each case is drawn on a new bitmap and compared through a text picture of the
 * painted pixels.
 */
#include "UI/paint.h"

#include <gtest/gtest.h>

#include <string>

#include "UI/bitmap.h"

namespace {

// The 6 x 4 picture as text, a row per line: '#' where 0x112233 (blue 0x11, red 0x33) was painted.
std::string Painted(Bitmap* bitmap) {
  std::string text;
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 6; x++) {
      const uint8_t* p = Bitmap_PixelAt(bitmap, x, y);
      text += p[0] == 0x11 && p[1] == 0x22 && p[2] == 0x33 ? '#' : '.';
    }
    text += '\n';
  }
  return text;
}

TEST(Paint, RectanglesAreClippedToThePicture) {
  struct Case {
    int frame;
    int x, y, width, height;
    const char* expected;
  } cases[] = {
      {0, 1, 1, 2, 2, "......\n.##...\n.##...\n......\n"},
      {0, -2, -1, 4, 3, "##....\n##....\n......\n......\n"},
      {0, 4, 2, 10, 10, "......\n......\n....##\n....##\n"},
      {0, 0, 0, 0, 3, "......\n......\n......\n......\n"},
      {0, 6, 0, 3, 3, "......\n......\n......\n......\n"},
      {0, -2000000000, -5, 2000000003, 6, "###...\n......\n......\n......\n"},
      {1, 0, 0, 6, 4, "######\n#....#\n#....#\n######\n"},
      {1, 2, 1, 5, 5, "......\n..####\n..#...\n..#...\n"},
      {1, 1, 1, 1, 1, "......\n.#....\n......\n......\n"},
  };
  // A zero width, or a start past the right edge, paints nothing. x = -2000000000 with width
  // 2000000003 ends at 3, so only columns 0 to 2 of row 0 are filled. A frame is a 1-pixel
  // outline, and a clipped frame keeps only its visible edges.
  for (const Case& c : cases) {
    Bitmap* bitmap = nullptr;
    Bitmap_Create(&bitmap);
    Bitmap_SetSize(bitmap, 6, 4);
    int rowSize = 0;
    Bitmap_GetSize(bitmap, nullptr, nullptr, &rowSize);
    if (c.frame)
      EXPECT_EQ(Paint_Frame(bitmap, c.x, c.y, c.width, c.height, 0x112233), 1);
    else
      EXPECT_EQ(Paint_Fill(bitmap, c.x, c.y, c.width, c.height, 0x112233), 1);
    EXPECT_EQ(Painted(bitmap), c.expected) << c.x << "," << c.y << " " << c.width << "x" << c.height;
    for (int y = 0; y < 4; y++)
      for (int b = 18; b < rowSize; b++) EXPECT_EQ(Bitmap_GetPixels(bitmap)[y * rowSize + b], 0);
    Bitmap_Destroy(&bitmap);
  }
}

}  // namespace
