/*
 * Checks the JPEG decoder against ImageMagick. Test pictures are made with the convert command in
 * a temporary folder, then decoded both by ImageMagick into a binary PPM and by Jpeg_Decode into a
 * Bitmap, and compared channel by channel. A second test damages or alters good files and expects
 * each failure to leave the bitmap without pixels. Both tests need convert to be runnable through
 * std::system.
 */
#include "UI/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "UI/bitmap.h"
#include "tests/testutil.h"

namespace {

// Owns one Bitmap for a test and converts to Bitmap* for the API calls.
struct BitmapPtr {
  Bitmap* bitmap = nullptr;
  BitmapPtr() { Bitmap_Create(&bitmap); }
  ~BitmapPtr() { Bitmap_Destroy(&bitmap); }
  operator Bitmap*() const { return bitmap; }
};

// A 64 x 48 picture with colour running one way and brightness the other, made by ImageMagick.
std::string MakeJpeg(const TempDir& dir, const std::string& name, const std::string& options) {
  std::string path = dir / name;
  std::string command = "convert -size 64x48 gradient:'#ff8020-#2040ff' \\( -size 48x64 gradient:black-white "
                        "-rotate 90 \\) -compose overlay -composite -quality 92 " +
                        options + " " + path;
  // An empty string tells the caller that convert failed.
  if (std::system(command.c_str()) != 0) return "";
  return ReadWholeFile(path);
}

// ImageMagick's own decoding of the file: the pixels of a binary PPM, red, green, blue.
std::string DecodeWithImageMagick(const TempDir& dir, const std::string& name, int* width, int* height) {
  std::string ppm = dir / (name + ".ppm");
  if (std::system(("convert " + (dir / name) + " " + ppm).c_str()) != 0) return "";
  std::string text = ReadWholeFile(ppm);
  int maximum = 0, used = 0;
  // %n records how many characters the header took, and the + 1 below skips the single whitespace
  // after the maximum. Only 8-bit samples, with a maximum of 255, are accepted.
  if (std::sscanf(text.c_str(), "P6 %d %d %d%n", width, height, &maximum, &used) != 3 || maximum != 255) return "";
  return text.substr(size_t(used) + 1);
}

int Decode(const std::string& file, Bitmap* bitmap) {
  return Jpeg_Decode(reinterpret_cast<const uint8_t*>(file.data()), int64_t(file.size()), bitmap);
}

}  // namespace

TEST(Jpeg, DecodesWithinTwoOfImageMagick) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* options;
  };
  // Baseline with full chroma, baseline 4:2:0, and progressive.
  const Case cases[] = {{"base.jpg", "-sampling-factor 1x1"},
                        {"420.jpg", "-sampling-factor 2x2"},
                        {"progressive.jpg", "-sampling-factor 2x2 -interlace JPEG"}};
  for (const Case& c : cases) {
    std::string file = MakeJpeg(dir, c.name, c.options);
    ASSERT_FALSE(file.empty()) << "convert failed for " << c.name;
    int width = 0, height = 0;
    std::string reference = DecodeWithImageMagick(dir, c.name, &width, &height);
    ASSERT_EQ(width, 64);
    ASSERT_EQ(height, 48);
    ASSERT_EQ(reference.size(), size_t(64 * 48 * 3));
    BitmapPtr bitmap;
    ASSERT_EQ(Decode(file, bitmap), 1) << c.name;
    int decodedWidth = 0, decodedHeight = 0;
    Bitmap_GetSize(bitmap, &decodedWidth, &decodedHeight, nullptr);
    ASSERT_EQ(decodedWidth, 64);
    ASSERT_EQ(decodedHeight, 48);
    int worst = 0;
    for (int y = 0; y < 48; y++)
      for (int x = 0; x < 64; x++)
        for (int k = 0; k < 3; k++) {
          // The bitmap stores blue, green, red, so channel k of the PPM is byte 2 - k here.
          int ours = Bitmap_PixelAt(bitmap, x, y)[2 - k];  // blue, green, red
          int theirs = uint8_t(reference[size_t((y * 64 + x) * 3 + k)]);
          worst = std::max(worst, std::abs(ours - theirs));
        }
    // Every channel of every pixel must be within 2 of ImageMagick's value.
    EXPECT_LE(worst, 2) << c.name;
    char name[32];
    Bitmap_GetName(bitmap, name, sizeof name);
    EXPECT_STREQ(name, "Buffer");
  }
}

TEST(Jpeg, DamagedAndOversizedFilesFailWithoutAPicture) {
  TempDir dir;
  std::string good = MakeJpeg(dir, "good.jpg", "-sampling-factor 2x2");
  ASSERT_FALSE(good.empty());
  // This is the baseline start-of-frame marker. After it come a 2-byte length, 1 byte of
  // precision, 2 bytes of height and 2 bytes of width, so bytes 7 and 8 after the marker hold the
  // width.
  size_t frame = good.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  std::string wide = good;
  wide[frame + 7] = char(0xFF);  // width 65,535: more than a bitmap may hold
  wide[frame + 8] = char(0xFF);
  std::string cmyk = MakeJpeg(dir, "cmyk.jpg", "-colorspace CMYK");
  ASSERT_FALSE(cmyk.empty());
  struct Case {
    const char* what;
    std::string file;
  };
  // frame + 19 ends a frame header with three components (10 bytes plus 3 per component), so the
  // headers-only case has no scan data at all.
  const Case cases[] = {
      {"empty", ""},
      {"not a JPEG", "GIF89a and then some"},
      {"cut in the middle of the scan", good.substr(0, good.size() / 2)},
      {"headers only", good.substr(0, frame + 19)},
      {"oversized", wide},
      {"CMYK", cmyk},
  };
  for (const Case& c : cases) {
    BitmapPtr bitmap;
    // The bitmap is given pixels first, so a failed decode must clear them rather than leave them
    // in place.
    Bitmap_SetSize(bitmap, 3, 3);
    EXPECT_EQ(Decode(c.file, bitmap), 0) << c.what;
    EXPECT_FALSE(Bitmap_HasPixels(bitmap)) << c.what;
  }
  // A greyscale picture decodes grey.
  BitmapPtr bitmap;
  // A greyscale file must come out with equal blue, green and red.
  ASSERT_EQ(Decode(MakeJpeg(dir, "grey.jpg", "-colorspace Gray"), bitmap), 1);
  uint8_t* pixel = Bitmap_PixelAt(bitmap, 10, 10);
  EXPECT_EQ(pixel[0], pixel[1]);
  EXPECT_EQ(pixel[1], pixel[2]);
}
