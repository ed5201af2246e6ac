/*
 * Builds icon files byte by byte in memory and checks that the loader decodes each image to ARGB,
 * skips PNG entries and refuses damaged files. IconData describes one image top-down. ImageData
 * packs it into a 40-byte info header, a palette, colour rows and 1-bit mask rows. IconFile puts
 * those blocks after a 6-byte header and one 16-byte directory entry per image, and points each
 * entry at its block. ExpectedArgb computes what the loader must return for the same IconData, so
 * each test compares the decoder with the description the file was built from.
 */
#include "UI/icon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low bytes of v little-endian: Put(b, 0, 0x1234, 2) stores 0x34 then 0x12. The buffer
// must already be long enough, since nothing is resized.
void Put(Bytes& b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// One image of an icon file, pixels top-down: palette indices up to 8 bits, else 0xRRGGBB (32
// bits: 0xAARRGGBB).
struct IconData {
  // entryColours goes only into the directory's colour-count byte; the palette that gets written
  // is the palette vector, whatever its length.
  int width, height, depth, entryColours;
  std::vector<uint32_t> palette;  // 0xRRGGBB, as many entries as the file holds
  std::vector<uint32_t> pixels;
  std::vector<int> transparent;
  bool png = false;
};

// Rows are padded to whole 32-bit words: 9 pixels at 1 bit take (9 + 31) / 32 = 1 word, or 4
// bytes, and 3 pixels at 24 bits take (72 + 31) / 32 = 3 words, or 12 bytes.
size_t RowBytes(int width, int depth) { return size_t((width * depth + 31) / 32) * 4; }

// Colour rows then mask rows, bottom-up, packed most significant bits first.
Bytes ImageData(const IconData& s) {
  Bytes data(40 + s.palette.size() * 4);
  Put(data, 0, 40, 4);
  Put(data, 4, uint32_t(s.width), 4);
  // The stored height is doubled because both the colour rows and the mask rows follow the header.
  Put(data, 8, uint32_t(s.height * 2), 4);
  Put(data, 12, 1, 2);
  Put(data, 14, uint32_t(s.depth), 2);
  // Each 0xRRGGBB entry is written little-endian, which gives blue, green, red and a zero byte.
  for (size_t i = 0; i < s.palette.size(); i++) Put(data, 40 + 4 * i, s.palette[i], 4);
  for (int pass = 0; pass < 2; pass++) {
    // The second pass writes the transparency mask at 1 bit per pixel.
    int depth = pass == 0 ? s.depth : 1;
    for (int y = s.height - 1; y >= 0; y--) {
      Bytes row(RowBytes(s.width, depth));
      for (int x = 0; x < s.width; x++) {
        size_t at = size_t(y * s.width + x);
        uint32_t v = pass == 0 ? s.pixels[at] : uint32_t(s.transparent[at]);
        if (depth >= 24) {
          // 24- and 32-bit pixels are stored little-endian, so 0xAARRGGBB lands as blue, green,
          // red, alpha.
          Put(row, size_t(x) * size_t(depth / 8), v, depth / 8);
        } else {
          int bit = x * depth;
          // Below 8 bits the first pixel takes the highest bits. At 4 bits, x = 0 is shifted by 4
          // into the high nibble and x = 1 by 0 into the low nibble.
          row[size_t(bit / 8)] |= uint8_t(v << (8 - depth - bit % 8));
        }
      }
      data.insert(data.end(), row.begin(), row.end());
    }
  }
  return data;
}

Bytes IconFile(const std::vector<IconData>& images) {
  Bytes file(6 + 16 * images.size());
  Put(file, 2, 1, 2);
  Put(file, 4, uint32_t(images.size()), 2);
  for (size_t i = 0; i < images.size(); i++) {
    const IconData& s = images[i];
    // A PNG entry holds only a short header, which the first test expects the loader to skip
    // rather than decode.
    Bytes data = s.png ? Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13} : ImageData(s);
    size_t entry = 6 + 16 * i;
    file[entry] = uint8_t(s.width);
    file[entry + 1] = uint8_t(s.height);
    file[entry + 2] = uint8_t(s.entryColours);
    Put(file, entry + 4, 1, 2);
    Put(file, entry + 6, uint32_t(s.depth), 2);
    Put(file, entry + 8, uint32_t(data.size()), 4);
    // The offset is the file's length before this image is appended, so each image's data directly
    // follows the previous image's data.
    Put(file, entry + 12, uint32_t(file.size()), 4);
    file.insert(file.end(), data.begin(), data.end());
  }
  return file;
}

// What the image must give as ARGB: transparent 0, else opaque with its colour.
std::vector<uint32_t> ExpectedArgb(const IconData& s, size_t paletteCount) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.pixels.size(); i++) {
    uint32_t rgb = s.pixels[i] & 0xFFFFFF;
    // Palette indices past the palette count give black. Above 8 bits the colour is the pixel's
    // own low 24 bits and its alpha byte is ignored, so the mask alone decides transparency.
    if (s.depth <= 8) rgb = s.pixels[i] < paletteCount ? s.palette[s.pixels[i]] : 0;
    out.push_back(s.transparent[i] ? 0 : 0xFF000000u | rgb);
  }
  return out;
}

std::vector<uint32_t> Palette(int count) {
  std::vector<uint32_t> p;
  // Entry i is 0x010203 times (i + 1), cut to 24 bits: 0x010203, 0x020406, and so on.
  for (int i = 0; i < count; i++) p.push_back(uint32_t(0x010203 * (i + 1)) & 0xFFFFFF);
  return p;
}

// Owns one Icon for a test: it creates the Icon on construction, destroys it when the scope ends,
// and converts to Icon* for the API calls.
struct IconPtr {
  Icon* icon = nullptr;
  IconPtr() { Icon_Create(&icon); }
  ~IconPtr() { Icon_Destroy(&icon); }
  operator Icon*() const { return icon; }
};

}  // namespace

TEST(Icon, EveryDepthDecodesWithItsMaskAndPngEntriesAreSkipped) {
  const std::vector<int> mask9 = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<int> mask6 = {0, 1, 0, 0, 0, 1};
  // Colour count 0 in the directory: 1- and 4-bit icons still hold 2 and 16 palette entries.
  std::vector<IconData> images = {
      {9, 2, 1, 0, Palette(2), {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1}, mask9},
      {3, 2, 4, 0, Palette(16), {15, 0, 7, 1, 2, 9}, mask6},
      {3, 2, 8, 0, Palette(256), {200, 0, 255, 17, 128, 3}, mask6},
      {3, 2, 8, 4, Palette(4), {0, 3, 7, 1, 2, 250}, mask6},  // indices past the 4 colours are black
      {0, 0, 0, 0, {}, {}, {}, true},
      {3, 2, 24, 0, {}, {0x102030, 0xFFFFFF, 0, 0xABCDEF, 0x00FF00, 0x123456}, mask6},
      {2, 2, 32, 0, {}, {0x80102030, 0xFF0000FF, 0x00FFFFFF, 0x7F654321}, {0, 0, 1, 0}},
  };
  // These are the palette sizes ExpectedArgb uses for each image; true-colour and PNG entries use
  // none. The fourth image holds 4 entries, so with mask6 its index 7 at pixel 2 comes out opaque
  // black 0xFF000000, while index 250 at pixel 5 is masked to 0.
  const size_t paletteCounts[] = {2, 16, 256, 4, 0, 0, 0};
  Bytes file = IconFile(images);
  IconPtr icon;
  ASSERT_EQ(Icon_Load(icon, file.data(), int64_t(file.size())), 1);
  IconImage* image = nullptr;
  ASSERT_EQ(Icon_First(icon, &image), 1);
  for (size_t i = 0; i < images.size(); i++) {
    const IconData& s = images[i];
    // The PNG entry has no counterpart among the loaded images, so the cursor advances only for
    // decoded images.
    if (s.png) continue;
    ASSERT_NE(image, nullptr) << "image " << i;
    int width = 0, height = 0, depth = 0;
    Icon_GetInfo(icon, image, &width, &height, &depth);
    EXPECT_EQ(width, s.width);
    EXPECT_EQ(height, s.height);
    EXPECT_EQ(depth, s.depth);
    std::vector<uint32_t> argb(size_t(width * height));
    ASSERT_EQ(Icon_MakeArgb(icon, image, argb.data(), int64_t(argb.size())), 1);
    EXPECT_EQ(argb, ExpectedArgb(s, paletteCounts[i])) << "depth " << s.depth;
    // A buffer one pixel short must be refused.
    EXPECT_EQ(Icon_MakeArgb(icon, image, argb.data(), int64_t(argb.size()) - 1), 0);
    IconImage* next = nullptr;
    Icon_Next(icon, image, &next);
    image = next;
  }
  EXPECT_EQ(image, nullptr) << "the PNG entry is not an image";
}

TEST(Icon, AnEntryOfSideZeroIsAnEmptyImage) {
  // A 0 x 0 image still has its 40-byte header; with no pixels, an ARGB buffer of 0 entries is
  // enough.
  IconData big = {0, 0, 32, 0, {}, {}, {}};
  Bytes file = IconFile({big});
  IconPtr icon;
  ASSERT_EQ(Icon_Load(icon, file.data(), int64_t(file.size())), 1);
  IconImage* image = nullptr;
  ASSERT_EQ(Icon_First(icon, &image), 1);
  int width = -1, height = -1, depth = 0;
  Icon_GetInfo(icon, image, &width, &height, &depth);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  EXPECT_EQ(depth, 32);
  uint32_t none = 0;
  EXPECT_EQ(Icon_MakeArgb(icon, image, &none, 0), 1);
}

TEST(Icon, HostileFilesAreRefusedAndLeaveNoImages) {
  const IconData good = {3, 2, 4, 0, Palette(16), {1, 2, 3, 4, 5, 6}, {0, 0, 0, 1, 1, 1}};
  const Bytes base = IconFile({good, good});
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    int bytes;
  };
  // Two 16-byte directory entries follow the 6-byte header, so the first image's info header
  // starts at byte 38. Offset 6 + 12 is the first entry's data offset and 6 + 16 + 12 is the
  // second entry's.
  const size_t data = 6 + 32;  // the first image's data
  const Case patches[] = {
      {"type 2 (a cursor)", 2, 2, 2},
      {"more entries than the file holds", 4, 4000, 2},
      {"data offset past the end", 6 + 12, 100000, 4},
      {"second offset at the very end", 6 + 16 + 12, uint32_t(base.size()), 4},
      {"data offset near the end", 6 + 12, uint32_t(base.size() - 10), 4},
      {"info header of 12 bytes", data, 12, 4},
      {"16 bits per pixel", data + 14, 16, 2},
      {"0 bits per pixel", data + 14, 0, 2},
      {"side 255 past the data", 6, 255, 1},
  };
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Case& p : patches) {
    Bytes b = base;
    Put(b, p.at, p.value, p.bytes);
    files.push_back({p.what, b});
  }
  files.push_back({"empty", {}});
  files.push_back({"header only", {0, 0, 1, 0}});
  // Dropping 4 bytes removes the last mask row of the second image, whose 3-pixel rows at 1 bit
  // take 4 bytes each.
  files.push_back({"mask rows cut", Bytes(base.begin(), base.end() - 4)});
  for (const auto& [what, file] : files) {
    IconPtr icon;
    // A first good load: a failed one must not keep its images.
    ASSERT_EQ(Icon_Load(icon, base.data(), int64_t(base.size())), 1);
    Bytes exact = file;
    // The refused load must also drop the images of the earlier good load, and Icon_First then
    // confirms that none remain.
    EXPECT_EQ(Icon_Load(icon, exact.data(), int64_t(exact.size())), 0) << what;
    IconImage* image = nullptr;
    EXPECT_EQ(Icon_First(icon, &image), 0) << what;
  }
}
