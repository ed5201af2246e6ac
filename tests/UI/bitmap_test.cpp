/*
 * Checks the layout of a 24-bit bitmap (rows padded to four bytes and stored bottom-up), the null
 * result outside its bounds, copying, and rejected sizes.
 */
#include "UI/bitmap.h"

#include <gtest/gtest.h>

TEST(Bitmap, RowsArePaddedToFourBytesAndStoredBottomUp) {
  Bitmap* b = nullptr;
  Bitmap_Create(&b);
  ASSERT_EQ(Bitmap_SetSize(b, 5, 3), 1);
  int width = 0, height = 0, row = 0;
  Bitmap_GetSize(b, &width, &height, &row);
  // 5 pixels × 3 bytes is 15, which is rounded up to 16.
  EXPECT_EQ(row, 16);  // 15 bytes of pixels padded to 16
  // The top-left pixel lives in the last row in memory.
  EXPECT_EQ(Bitmap_PixelAt(b, 0, 0), Bitmap_GetPixels(b) + 2 * 16);
  // y 2 is the bottom row, which comes first in memory, and x 4 × 3 bytes gives offset 12.
  EXPECT_EQ(Bitmap_PixelAt(b, 4, 2), Bitmap_GetPixels(b) + 12);
  EXPECT_EQ(Bitmap_PixelAt(b, 5, 0), nullptr);
  EXPECT_EQ(Bitmap_PixelAt(b, 0, -1), nullptr);
  for (int i = 0; i < 3 * 16; i++) ASSERT_EQ(Bitmap_GetPixels(b)[i], 0) << "blank pixels are black";

  Bitmap_GetPixels(b)[7] = 200;
  Bitmap* copy = nullptr;
  Bitmap_Create(&copy);
  ASSERT_EQ(Bitmap_Copy(b, copy), 1);
  EXPECT_EQ(Bitmap_GetPixels(copy)[7], 200);
  EXPECT_EQ(Bitmap_SetSize(b, -1, 2), 0);
  EXPECT_EQ(Bitmap_SetSize(b, BITMAP_MAX_SIDE + 1, 1), 0);
  // A 0 × 0 size is accepted but leaves no pixels.
  ASSERT_EQ(Bitmap_SetSize(b, 0, 0), 1);
  EXPECT_FALSE(Bitmap_HasPixels(b));
  Bitmap_Destroy(&copy);
  Bitmap_Destroy(&b);
  // Destroy also sets the caller's pointer to null.
  EXPECT_EQ(b, nullptr);
}
