#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "UI/bitmap.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// A BMP file: 14-byte file header, 40-byte info header, palette (blue, green, red, 0) and pixels.
struct BmpFile {
  int32_t width = 1, height = 1;
  int depth = 24;
  uint32_t compression = 0;
  uint32_t coloursUsed = 0;
  std::vector<uint32_t> palette;  // 0xRRGGBB
  Bytes pixels;

  Bytes Build() const {
    Bytes b(54 + palette.size() * 4);
    b[0] = 'B', b[1] = 'M';
    Put32(b, 2, uint32_t(b.size() + pixels.size()));
    Put32(b, 10, uint32_t(b.size()));
    Put32(b, 14, 40);
    Put32(b, 18, uint32_t(width));
    Put32(b, 22, uint32_t(height));
    Put16(b, 26, 1);
    Put16(b, 28, uint32_t(depth));
    Put32(b, 30, compression);
    Put32(b, 34, uint32_t(pixels.size()));
    Put32(b, 46, coloursUsed);
    for (size_t i = 0; i < palette.size(); i++) Put32(b, 54 + 4 * i, palette[i]);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
  }
};

const std::vector<uint32_t> kPalette = {0x000000, 0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF};

struct BitmapPtr {
  Bitmap* bitmap = nullptr;
  BitmapPtr() { Bitmap_Create(&bitmap); }
  ~BitmapPtr() { Bitmap_Destroy(&bitmap); }
  operator Bitmap*() const { return bitmap; }
};

// The picture as rows of 0xRRGGBB, top row first.
std::vector<std::vector<uint32_t>> Rows(Bitmap* bitmap) {
  int width = 0, height = 0;
  Bitmap_GetSize(bitmap, &width, &height, nullptr);
  std::vector<std::vector<uint32_t>> rows(size_t(height), std::vector<uint32_t>(size_t(width), 0));
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      uint8_t* p = Bitmap_PixelAt(bitmap, x, y);
      rows[size_t(y)][size_t(x)] = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
  return rows;
}

// The file with its pixels moved to offset (the gap after the palette is zeros).
Bytes WithPixelOffset(const BmpFile& file, size_t offset) {
  Bytes b = file.Build();
  size_t pixels = b.size() - file.pixels.size();
  b.insert(b.begin() + ptrdiff_t(pixels), offset - pixels, 0);
  Put32(b, 10, uint32_t(offset));
  return b;
}

int Load(Bitmap* bitmap, const Bytes& file) { return Bitmap_LoadBmp(bitmap, file.data(), int64_t(file.size())); }

}  // namespace

TEST(BitmapBmp, UncompressedDepthsDecodeBottomUpThroughThePalette) {
  struct Case {
    const char* what;
    BmpFile file;
    std::vector<std::vector<uint32_t>> rows;
  };
  const Case cases[] = {
      {"24 bits, rows padded", {2, 2, 24, 0, 0, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}},
       {{0x090807, 0x0C0B0A}, {0x030201, 0x060504}}},
      {"24 bits, top-down", {2, -2, 24, 0, 0, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}},
       {{0x030201, 0x060504}, {0x090807, 0x0C0B0A}}},
      // Index 5 lies past the 4 colours used: black.
      {"8 bits", {3, 2, 8, 0, 4, {kPalette.begin(), kPalette.begin() + 4}, {1, 2, 3, 0, 0, 5, 1, 0}},
       {{0x000000, 0x000000, 0x112233}, {0x112233, 0x445566, 0x778899}}},
      // The high half of each byte is the left pixel.
      {"4 bits", {3, 1, 4, 0, 0, kPalette, {0x12, 0x30, 0, 0}}, {{0x112233, 0x445566, 0x778899}}},
  };
  for (const Case& c : cases) {
    BitmapPtr bitmap;
    ASSERT_EQ(Load(bitmap, c.file.Build()), 1) << c.what;
    EXPECT_EQ(Rows(bitmap), c.rows) << c.what;
    char name[32];
    Bitmap_GetName(bitmap, name, sizeof name);
    EXPECT_STREQ(name, "Buffer");
    const uint8_t* header = Bitmap_GetHeader(bitmap);
    EXPECT_EQ(header[14], 24) << "the header describes the 24-bit result";
    EXPECT_EQ(header[16], 0);
  }
}

TEST(BitmapBmp, RunLengthPicturesDecodeByTheWindowsRules) {
  struct Case {
    const char* what;
    BmpFile file;
    std::vector<std::vector<uint32_t>> rows;
  };
  const uint32_t K = 0, A = 0x112233, B = 0x445566, C = 0x778899, D = 0xAABBCC, E = 0xDDEEFF;
  const Case cases[] = {
      {"RLE8",
       {4, 4, 8, 1, 0, kPalette,
        {0x03, 0x01,                    // bottom row: a run of three of colour 1
         0x00, 0x00,                    // end of line
         0x00, 0x02, 0x01, 0x01,        // move right 1, up 1: row 2 (from the bottom), x 1
         0x00, 0x03, 0x02, 0x03, 0x01, 0x00,  // absolute: 2, 3, 1, padded to 16 bits
         0x05, 0x04,                    // a run past the right edge is skipped
         0x00, 0x00, 0x02, 0x05,        // end of line, then a run of two of colour 5 in the top row
         0x00, 0x01,                    // end of picture
         0x04, 0x04}},                  // never read
       {{E, E, K, K}, {K, B, C, A}, {K, K, K, K}, {A, A, A, K}}},
      {"RLE4",
       {5, 3, 4, 2, 0, kPalette,
        {0x05, 0x12,                    // halves alternate: 1 2 1 2 1
         0x00, 0x00,
         0x00, 0x03, 0x34, 0x50,        // absolute 3, 4, 5 in two bytes (already 16-bit aligned)
         0x00, 0x00,
         0x00, 0x05, 0x12, 0x34, 0x50, 0x00,  // absolute five: three bytes and a pad byte
         0x00, 0x01}},
       {{A, B, C, D, E}, {C, D, E, K, K}, {A, B, A, B, A}}},
      {"RLE8 ending without an end code", {3, 2, 8, 1, 0, kPalette, {0x02, 0x03, 0x00}}, {{K, K, K}, {C, C, K}}},
      {"RLE8 moved above the top", {2, 2, 8, 1, 0, kPalette, {0x00, 0x02, 0x00, 0x07, 0x02, 0x01}}, {{K, K}, {K, K}}},
      {"RLE8 absolute run cut by the end", {3, 1, 8, 1, 0, kPalette, {0x00, 0x05, 0x04, 0x05}}, {{D, E, K}}},
  };
  for (const Case& c : cases) {
    BitmapPtr bitmap;
    ASSERT_EQ(Load(bitmap, c.file.Build()), 1) << c.what;
    EXPECT_EQ(Rows(bitmap), c.rows) << c.what;
  }
}

TEST(BitmapBmp, HostileFilesAreRefusedWithoutTouchingMemoryOutsideTheBuffer) {
  BmpFile good = {2, 2, 24, 0, 0, {}, Bytes(16, 7)};
  struct Case {
    const char* what;
    Bytes file;
  };
  std::vector<Case> cases;
  auto patched = [&](const char* what, size_t at, uint32_t value, int bytes) {
    Bytes b = good.Build();
    if (bytes == 4)
      Put32(b, at, value);
    else
      Put16(b, at, value);
    cases.push_back({what, b});
  };
  cases.push_back({"no BM", Bytes{'B', 'X'}});
  Bytes whole = good.Build();
  cases.push_back({"headers cut", Bytes(whole.begin(), whole.begin() + 40)});
  patched("pixel offset past the end", 10, 5000, 4);
  patched("pixel offset inside the info header", 10, 30, 4);
  patched("info header of 12 bytes", 14, 12, 4);
  patched("info header larger than the file", 14, 0xFFFFFFF0, 4);
  patched("width 0", 18, 0, 4);
  patched("negative width", 18, uint32_t(-2), 4);
  patched("height 0", 22, 0, 4);
  patched("height -2^31", 22, 0x80000000u, 4);
  patched("width over the maximum", 18, BITMAP_MAX_SIDE + 1, 4);
  patched("huge width and height", 18, 0x7FFFFFFF, 4);
  {
    Bytes b = good.Build();  // each side allowed, the area not: a small RLE file could ask for 805 MB
    Put32(b, 18, BITMAP_MAX_SIDE);
    Put32(b, 22, BITMAP_MAX_SIDE);
    cases.push_back({"sides at the maximum, area over the decoded limit", b});
  }
  patched("16 bits", 28, 16, 2);
  patched("1 bit", 28, 1, 2);
  patched("bit fields", 30, 3, 4);
  patched("RLE8 on 24 bits", 30, 1, 4);
  {
    Bytes b = good.Build();
    b.pop_back();
    cases.push_back({"last pixel byte missing", b});
  }
  {
    BmpFile rle = {2, -2, 8, 1, 0, kPalette, {0x02, 0x01, 0x00, 0x01}};
    cases.push_back({"top-down RLE", rle.Build()});
  }
  cases.push_back({"palette past the header room", WithPixelOffset(good, 14 + BITMAP_HEADER_SIZE + 1)});
  for (const Case& c : cases) {
    BitmapPtr bitmap;
    // Each buffer is exactly the file's size so that AddressSanitizer sees any read past it.
    std::vector<uint8_t> exact(c.file);
    EXPECT_EQ(Bitmap_LoadBmp(bitmap, exact.data(), int64_t(exact.size())), 0) << c.what;
    EXPECT_FALSE(Bitmap_HasPixels(bitmap)) << c.what;
  }
}

TEST(BitmapBmp, PaletteAndRunsAreBoundedByTheData) {
  // 16 colours declared but the pixel offset leaves room for two: the rest read as black.
  BmpFile file = {4, 1, 4, 0, 16, {0x112233, 0x445566}, {0x01, 0x23, 0, 0}};
  BitmapPtr bitmap;
  ASSERT_EQ(Load(bitmap, file.Build()), 1);
  const std::vector<std::vector<uint32_t>> expected = {{0x112233, 0x445566, 0, 0}};
  EXPECT_EQ(Rows(bitmap), expected);
  // A colour count above 2^depth is held to 2^depth.
  file.coloursUsed = 0xFFFFFFFF;
  ASSERT_EQ(Load(bitmap, file.Build()), 1);
  EXPECT_EQ(Rows(bitmap), expected);
  // The header and palette may fill the bitmap's header room exactly.
  ASSERT_EQ(Load(bitmap, WithPixelOffset(file, 14 + BITMAP_HEADER_SIZE)), 1);
  EXPECT_EQ(Rows(bitmap), expected);
  // A run, an absolute run and a move that reach far outside a 1 x 1 picture.
  BmpFile rle = {1, 1, 8, 1, 0, kPalette, {0xFF, 0x01, 0x00, 0xFF}};
  for (int i = 0; i < 256; i++) rle.pixels.push_back(uint8_t(i));
  for (uint8_t code : {0x00, 0x02, 0xFF, 0xFF, 0x01, 0x02}) rle.pixels.push_back(code);
  ASSERT_EQ(Load(bitmap, rle.Build()), 1);
  EXPECT_EQ(Rows(bitmap), (std::vector<std::vector<uint32_t>>{{0x112233}}));
}
