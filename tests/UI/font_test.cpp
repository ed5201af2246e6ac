/*
 * Tests the font renderer and the font set by drawing text into small bitmaps filled with a known
 * background colour, then reading back which pixels changed. Canvas makes such a bitmap. InkOf
 * reduces its changed pixels to a bounding box, a count and a byte sum. LoadedFont wraps a system
 * face loaded at a given size. Tests compare these summaries, or the raw bytes of two canvases,
 * between drawings that should match or differ. ExpectLines checks multiline layout by drawing
 * each expected line on its own and comparing the result byte for byte with the block.
 */
#include "UI/font.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "UI/bitmap.h"
#include "UI/fontset.h"
#include "corelib/os_fonts.h"
#include "tests/loopback.h"
#include "tests/testutil.h"

namespace {

// Three different channel values, so a write to any single channel shows up. Channels 0 and 2 also
// differ from the colour test's blue and red, so its shares never divide by zero.
const uint8_t BACKGROUND[3] = {0x40, 0x80, 0xC0};

// Bold and italic are passed as flags, 0 for off. A failed lookup only marks the test as failed;
// the function still returns.
std::string SystemFontPath(int family, int bold = 0, int italic = 0) {
  char path[512];
  EXPECT_EQ(Os_GetFontFile(family, bold, italic, path, sizeof path), 1);
  return path;
}

// A bitmap filled with BACKGROUND (padding bytes stay 0).
struct Canvas {
  Bitmap* bitmap = nullptr;
  int width, height;
  // Every pixel gets BACKGROUND so that Changed can spot any write; the constructor never touches
  // the row padding.
  Canvas(int w, int h) : width(w), height(h) {
    Bitmap_Create(&bitmap);
    Bitmap_SetSize(bitmap, w, h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) std::copy(BACKGROUND, BACKGROUND + 3, Bitmap_PixelAt(bitmap, x, y));
  }
  ~Canvas() { Bitmap_Destroy(&bitmap); }
  uint8_t* At(int x, int y) const { return Bitmap_PixelAt(bitmap, x, y); }
  // All three bytes are compared, so a pixel written in exactly the background colour counts as
  // unchanged.
  bool Changed(int x, int y) const { return !std::equal(BACKGROUND, BACKGROUND + 3, At(x, y)); }
  // The third size output is taken as bytes per row, so the copy spans stride times height,
  // padding included; comparing two canvases therefore compares their padding too.
  std::vector<uint8_t> Bytes() const {
    int row = 0;
    Bitmap_GetSize(bitmap, nullptr, nullptr, &row);
    return std::vector<uint8_t>(Bitmap_GetPixels(bitmap), Bitmap_GetPixels(bitmap) + int64_t(row) * height);
  }
};

struct Ink {
  // The sentinels let the first changed pixel set all four edges; on an empty canvas they stay as
  // they are, so check Empty before using the box.
  int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;  // inclusive
  int64_t count = 0;
  // The sum ignores position, so the same glyphs drawn somewhere else give the same sum; the
  // alignment test relies on this.
  int64_t sum = 0;  // of the changed pixels' bytes
  bool Empty() const { return count == 0; }
};

Ink InkOf(const Canvas& canvas) {
  Ink ink;
  for (int y = 0; y < canvas.height; y++)
    for (int x = 0; x < canvas.width; x++) {
      if (!canvas.Changed(x, y)) continue;
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
      ink.top = std::min(ink.top, y);
      ink.bottom = std::max(ink.bottom, y);
      ink.count++;
      for (int c = 0; c < 3; c++) ink.sum += canvas.At(x, y)[c];
    }
  return ink;
}

struct LoadedFont {
  Font* font = nullptr;
  // Width 0 keeps the face's own proportion. At height 14 it measures the same as width 6, as
  // HeightsAndWidthsAreWindowsCellsAndAverageWidths checks.
  explicit LoadedFont(const std::string& path, int width = 0, int height = 14) {
    Font_Create(&font);
    Font_SetSize(font, width, height);
    EXPECT_EQ(Font_LoadFile(font, path.c_str()), 1) << path;
  }
  ~LoadedFont() { Font_Destroy(&font); }
  // Font_Measure must report success; the width is in pixels for the whole string.
  int Width(const char* text) const {
    int width = -1;
    EXPECT_EQ(Font_Measure(font, text, &width), 1);
    return width;
  }
  // For a positive set height the cell equals that height (14 gives 14); a negative height sizes
  // the em instead, so -14 gives a cell of 16.
  int Cell() const {
    int height = 0;
    Font_GetHeight(font, &height);
    return height;
  }
};

TEST(Font, NothingIsDrawnOutsideTheBoxOrTheBitmap) {
  LoadedFont sans(SystemFontPath(OS_FONT_SANS), 0, 20);
  struct Case {
    int x, y, width, height, align;
    const char* text;
  };
  // The last box reaches a million pixels past every side; centred, its middle is at -1000000 +
  // 1000010 = 10, so the text still lands inside the 37 by 31 canvas.
  const Case cases[] = {
      {5, 4, 20, 10, 0, "WWWWWWWW"},                                           // text wider and taller than the box
      {-9, -7, 30, 22, 0, "Wg"},                                               // box above and left of the bitmap
      {20, 10, 40, 30, FONT_ALIGN_RIGHT | FONT_ALIGN_UP, "Wgjy"},              // past the right and bottom edges
      {-30, 3, 50, 20, FONT_ALIGN_CENTERX | FONT_ALIGN_CENTERY, "MMMMMMMMM"},  // centred, cut on both sides
      {1, 1, 35, 30, FONT_ALIGN_MULTILINE | FONT_ALIGN_WORDBREAK, "Wide Words Wrap jg"},
      {30, -5, 7, 40, FONT_ALIGN_MULTILINE, "WWW WWW"},  // a box narrower than one character
      {-1000000, -1000000, 2000020, 2000020, FONT_ALIGN_CENTERX | FONT_ALIGN_CENTERY, "MMM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Canvas canvas(37, 31);  // rows of 111 bytes and 1 byte of padding
    ASSERT_EQ(Font_Draw(sans.font, canvas.bitmap, c.x, c.y, c.width, c.height, c.text, 0xFFFFFF, c.align), 1);
    int inside = 0;
    for (int y = 0; y < canvas.height; y++)
      for (int x = 0; x < canvas.width; x++) {
        // Both sums stay inside int for every case; the largest is -1000000 + 2000020 = 1000020.
        bool inBox = x >= c.x && x < c.x + c.width && y >= c.y && y < c.y + c.height;
        if (inBox) {
          inside += canvas.Changed(x, y);
        } else {
          // ASSERT stops at the first stray pixel instead of reporting thousands.
          ASSERT_FALSE(canvas.Changed(x, y)) << "pixel " << x << "," << y;
        }
      }
    // Without this, a draw that wrote nothing at all would pass the clipping checks.
    EXPECT_GT(inside, 10) << "the visible part of the text is drawn";
    std::vector<uint8_t> bytes = canvas.Bytes();
    // Each row spans 112 bytes, so byte y * 112 + 111 is the padding byte at the end of row y,
    // which must still be 0.
    for (int y = 0; y < canvas.height; y++) ASSERT_EQ(bytes[size_t(y) * 112 + 111], 0) << "row padding " << y;
  }
}

TEST(Font, AlignmentPlacesTheTextByItsWidthAndCell) {
  LoadedFont sans(SystemFontPath(OS_FONT_SANS));
  const char text[] = "Hamburg 42";
  const int boxX = 10, boxY = 6, boxW = 150, boxH = 40;
  int width = sans.Width(text), cell = sans.Cell();
  // The cell equals the requested height, so the vertical offsets below are 40 - 14 = 26 and 20 -
  // 7 = 13.
  ASSERT_EQ(cell, 14);
  // The text must fit inside the box, so that every horizontal offset is positive and nothing is
  // clipped.
  ASSERT_GT(width, 40);
  ASSERT_LT(width, boxW);

  Canvas plain(170, 56);
  Font_Draw(sans.font, plain.bitmap, boxX, boxY, boxW, boxH, text, 0x000000, 0);
  // Alignment 0 is the reference: every other case must be this exact ink moved by (dx, dy).
  Ink home = InkOf(plain);
  ASSERT_FALSE(home.Empty());
  // Left and top: the ink starts at the box's left edge (within a side bearing) and lies in the
  // first cell, capitals reaching into its upper part.
  EXPECT_GE(home.left, boxX);
  EXPECT_LE(home.left, boxX + 2);
  EXPECT_LE(home.right, boxX + width);
  EXPECT_GE(home.top, boxY);
  EXPECT_LE(home.top, boxY + 4);
  EXPECT_LT(home.bottom, boxY + cell);

  struct Case {
    int align, dx, dy;
  };
  // FONT_ALIGN_UP moves the cell down to the box's bottom by 26. Centring halves the box and the
  // text separately, each rounded down, so the expected offsets fix that rounding.
  const Case cases[] = {
      {FONT_ALIGN_RIGHT, boxW - width, 0},
      {FONT_ALIGN_CENTERX, boxW / 2 - width / 2, 0},
      {FONT_ALIGN_UP, 0, boxH - cell},
      {FONT_ALIGN_CENTERY, 0, boxH / 2 - cell / 2},
      {FONT_ALIGN_RIGHT | FONT_ALIGN_UP, boxW - width, boxH - cell},
      {FONT_ALIGN_CENTERX | FONT_ALIGN_CENTERY, boxW / 2 - width / 2, boxH / 2 - cell / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.align);
    Canvas canvas(170, 56);
    Font_Draw(sans.font, canvas.bitmap, boxX, boxY, boxW, boxH, text, 0x000000, c.align);
    Ink ink = InkOf(canvas);
    EXPECT_EQ(ink.left, home.left + c.dx);
    EXPECT_EQ(ink.right, home.right + c.dx);
    EXPECT_EQ(ink.top, home.top + c.dy);
    EXPECT_EQ(ink.bottom, home.bottom + c.dy);
    // Equal sums mean the glyphs are pixel-identical, so these shifts must be whole pixels with no
    // resampling.
    EXPECT_EQ(ink.sum, home.sum) << "the same glyphs, moved";
  }
  // Right-aligned text ends at the box's right edge.
  Canvas right(170, 56);
  Font_Draw(sans.font, right.bitmap, boxX, boxY, boxW, boxH, text, 0x000000, FONT_ALIGN_RIGHT);
  // The box's last column is 10 + 150 - 1 = 159; the ink must end there or up to two pixels before
  // it.
  EXPECT_LE(InkOf(right).right, boxX + boxW - 1);
  EXPECT_GE(InkOf(right).right, boxX + boxW - 3);
}

TEST(Font, CoveredPixelsTakeTheColourAndEdgesLieBetween) {
  LoadedFont sans(SystemFontPath(OS_FONT_SANS), 0, 40);
  Canvas canvas(120, 50);
  const uint32_t colour = 0x00112233;  // blue 0x11, green 0x22, red 0x33
  const uint8_t bgr[3] = {0x11, 0x22, 0x33};
  // At 40 pixels the stems of H are wide enough to give many fully covered pixels.
  ASSERT_EQ(Font_Draw(sans.font, canvas.bitmap, 0, 0, 120, 50, "HOW", colour, 0), 1);
  int exact = 0, between = 0;
  for (int y = 0; y < canvas.height; y++)
    for (int x = 0; x < canvas.width; x++) {
      if (!canvas.Changed(x, y)) continue;
      const uint8_t* pixel = canvas.At(x, y);
      if (std::equal(bgr, bgr + 3, pixel)) {
        exact++;
        continue;
      }
      between++;
      for (int c = 0; c < 3; c++) {
        // A blend never overshoots: each channel stays between the colour and the background.
        ASSERT_LE(pixel[c], std::max(bgr[c], BACKGROUND[c]));
        ASSERT_GE(pixel[c], std::min(bgr[c], BACKGROUND[c]));
      }
      // One coverage moves all three channels the same share of the way.
      double share0 = double(BACKGROUND[0] - pixel[0]) / (BACKGROUND[0] - bgr[0]);
      double share2 = double(BACKGROUND[2] - pixel[2]) / (BACKGROUND[2] - bgr[2]);
      ASSERT_NEAR(share0, share2, 0.03);
    }
  EXPECT_GT(exact, 200) << "the stems of capitals at 40 pixels are fully covered";
  EXPECT_GT(between, 40) << "the edges are anti-aliased";

  // In white on black the pixels are the coverage itself: grey, and full inside the stems.
  Bitmap* mask = nullptr;
  // This bitmap is not filled, unlike a Canvas; drawing white onto it is meant to leave the
  // coverage in every channel.
  Bitmap_Create(&mask);
  Bitmap_SetSize(mask, 120, 50);
  Font_Draw(sans.font, mask, 0, 0, 120, 50, "HOW", 0xFFFFFF, 0);
  int full = 0;
  for (int y = 0; y < 50; y++)
    for (int x = 0; x < 120; x++) {
      const uint8_t* m = Bitmap_PixelAt(mask, x, y);
      // Equal channels mean a grey pixel, one coverage value spread over all three bytes.
      ASSERT_EQ(m[0], m[1]);
      ASSERT_EQ(m[1], m[2]);
      full += m[0] == 255;
      // A pixel reaches the exact colour on the canvas only where the mask shows full coverage, so
      // partial coverage never rounds up to the colour.
      ASSERT_EQ(std::equal(bgr, bgr + 3, canvas.At(x, y)), m[0] == 255) << x << "," << y;
    }
  EXPECT_EQ(full, exact);
  Bitmap_Destroy(&mask);
}

// Draws each expected line on its own, one cell below the last, and compares with the text drawn
// as one multiline block.
void ExpectLines(const LoadedFont& font, const char* text, int width, int height, int align,
                 std::vector<std::string> lines) {
  Canvas block(200, 120), expected(200, 120);
  // The block is drawn at (4, 3). ExpectLines always adds FONT_ALIGN_MULTILINE, so callers pass
  // only word-break and alignment flags.
  ASSERT_EQ(Font_Draw(font.font, block.bitmap, 4, 3, width, height, text, 0x000000, align | FONT_ALIGN_MULTILINE), 1);
  for (size_t i = 0; i < lines.size(); i++) {
    // Line i starts i cells below the block's top; with cell 14, the fourth line starts at 3 + 42
    // = 45.
    int top = 3 + int(i) * font.Cell();
    // The height is cut to what is left of the block's box, so a last line is clipped the same
    // way. Only the horizontal alignment bits are passed, so each line is laid out as single-line
    // text.
    Font_Draw(font.font, expected.bitmap, 4, top, width, std::min(font.Cell(), 3 + height - top), lines[i].c_str(),
              0x000000, align & (FONT_ALIGN_RIGHT | FONT_ALIGN_CENTERX));
  }
  EXPECT_TRUE(block.Bytes() == expected.Bytes());
  // And the rows with ink form as many bands as there are lines holding ink.
  int bands = 0;
  bool previous = false;
  // A band begins where an inked row follows a blank one, so the lines' inks must be separated by
  // at least one blank row; empty lines add no band.
  for (int y = 0; y < block.height; y++) {
    bool inked = false;
    for (int x = 0; x < block.width && !inked; x++) inked = block.Changed(x, y);
    bands += inked && !previous;
    previous = inked;
  }
  EXPECT_EQ(bands, int(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); })));
}

TEST(Font, MultilineTextWrapsToTheBoxWidth) {
  LoadedFont sans(SystemFontPath(OS_FONT_SANS));
  const char* words = "aaa eee ooo nnn uuu";
  // Both widths include the trailing blank, so a box based on them holds the blank at the end of a
  // line.
  int two = sans.Width("aaa eee "), one = sans.Width("aaa ");
  // With equal letter widths, any three-letter word measures the same, so one box width fits every
  // word alike.
  ASSERT_EQ(sans.Width("aeonu"), 5 * sans.Width("a")) << "Arial's a, e, o, n and u are of one width";
  {
    SCOPED_TRACE("two words a line, broken after a blank");
    // The box holds two words plus "oo" but not "ooo", so each line breaks after its second blank.
    ExpectLines(sans, words, two + sans.Width("oo"), 100, FONT_ALIGN_WORDBREAK, {"aaa eee ", "ooo nnn ", "uuu"});
  }
  {
    SCOPED_TRACE("one word a line, centred");
    ExpectLines(sans, words, one + sans.Width("ee"), 100, FONT_ALIGN_WORDBREAK | FONT_ALIGN_CENTERX,
                {"aaa ", "eee ", "ooo ", "nnn ", "uuu"});
  }
  {
    SCOPED_TRACE("everything on one line");
    ExpectLines(sans, words, 190, 100, FONT_ALIGN_WORDBREAK, {words});
  }
  {
    SCOPED_TRACE("without word breaks a line takes the characters that fit");
    // Without word breaks, a box exactly six letters wide takes six characters and carries the
    // rest over.
    ExpectLines(sans, "aaaeeeooon", sans.Width("aaaeee"), 100, 0, {"aaaeee", "ooon"});
  }
  {
    SCOPED_TRACE("a word longer than the box is cut");
    // Nine a's in a four-letter box are cut into 4 and 4; the leftover a then starts the third
    // line, together with " aa".
    ExpectLines(sans, "aaaaaaaaa aa", sans.Width("aaaa"), 100, FONT_ALIGN_WORDBREAK, {"aaaa", "aaaa", "a aa"});
  }
  {
    SCOPED_TRACE("line feeds end lines, blank lines included");
    // The trailing line feed adds no fourth line, and the blank line leaves a gap with no band.
    ExpectLines(sans, "ab\n\ncd\n", 190, 100, FONT_ALIGN_WORDBREAK | FONT_ALIGN_RIGHT, {"ab", "", "cd"});
  }
  {
    SCOPED_TRACE("right-aligned lines end at the box's edge");
    ExpectLines(sans, words, two + sans.Width("oo"), 100, FONT_ALIGN_WORDBREAK | FONT_ALIGN_RIGHT,
                {"aaa eee ", "ooo nnn ", "uuu"});
  }
}

TEST(Font, TheLastLineThatFitsEndsWithDotsWhenTextRemains) {
  LoadedFont sans(SystemFontPath(OS_FONT_SANS));
  int cell = sans.Cell();
  // The 2 extra pixels leave room for the break after "eee " but not for another word.
  int width = sans.Width("aaa eee ") + 2;
  int dots = sans.Width("...");
  ASSERT_EQ(sans.Width("aeonu"), 5 * sans.Width("a"));
  // Dots cannot follow "uuu aaa", but they do fit after "uuu ", so the third line must drop "aaa".
  ASSERT_GT(sans.Width("uuu aaa") + dots, width);
  ASSERT_LE(sans.Width("uuu ") + dots, width);
  // A line is the last when the next would start less than two cells above the bottom: in a box
  // of four cells that is the third.
  ExpectLines(sans, "aaa eee ooo nnn uuu aaa eee", width, 4 * cell, FONT_ALIGN_WORDBREAK,
              {"aaa eee ", "ooo nnn ", "uuu ..."});
  ExpectLines(sans, "aaa eee ooo nnn uuu", width, 4 * cell, FONT_ALIGN_WORDBREAK, {"aaa eee ", "ooo nnn ", "uuu"});
  // In a box of two cells the next line would start one cell above the bottom, so the first line
  // is already the last and must carry dots.
  ExpectLines(sans, "aaa eee ooo", width, 2 * cell, FONT_ALIGN_WORDBREAK, {"aaa ..."});
  // A line feed also counts as remaining text; in a one-cell box the dots follow "aaa" directly,
  // with no blank.
  ExpectLines(sans, "aaa\nb", width, cell, 0, {"aaa..."});
}

TEST(Font, AFaceFromMemoryDrawsLikeItsFile) {
  std::string path = SystemFontPath(OS_FONT_SANS);
  std::string bytes = ReadWholeFile(path);
  // A real face file is far larger than this, so the check catches an empty or failed read.
  ASSERT_GT(bytes.size(), 10000u);
  LoadedFont file(path);
  Font* memory = nullptr;
  Font_Create(&memory);
  // The bytes buffer lives until the end of the test, longer than the memory font's use.
  ASSERT_EQ(Font_LoadBuffer(memory, reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size())), 1);
  // The text ends in two bytes above 0x7F, so the encoding path is compared too.
  const char text[] = "Quick brown fox 1234 \xE9\x80";
  Canvas a(160, 20), b(160, 20);
  Font_Draw(file.font, a.bitmap, 1, 1, 158, 18, text, 0x3060A0, 0);
  // The memory font gets no Font_SetSize call, so equal output also needs its default size to
  // match LoadedFont's 0 by 14.
  Font_Draw(memory, b.bitmap, 1, 1, 158, 18, text, 0x3060A0, 0);
  EXPECT_FALSE(InkOf(a).Empty());
  EXPECT_TRUE(a.Bytes() == b.Bytes());
  int width = 0;
  Font_Measure(memory, text, &width);
  EXPECT_EQ(width, file.Width(text));
  Font_Destroy(&memory);
}

TEST(Font, BuffersThatAreNoScalableFaceAreRefused) {
  std::string font = ReadWholeFile(SystemFontPath(OS_FONT_SANS));
  std::string pcf =
      "\x01"
      "fcp" +
      std::string(200, '\0');  // a bitmap-font header
  // Random bytes, a truncated face, other formats and a torn table directory must all be refused.
  std::string cases[] = {
      std::string(4096, 'x'),
      font.substr(0, 2000),  // a face cut short
      "\x89PNG\r\n\x1a\n" + std::string(100, '\0'),
      pcf,
      std::string("\0\1\0\0", 4) + std::string(60, '\xFF'),  // a TrueType tag and a torn table directory
  };
  // LogCapture collects the log output that the Has check at the end inspects.
  LogCapture log;
  for (const std::string& bytes : cases) {
    Font* f = nullptr;
    Font_Create(&f);
    EXPECT_EQ(Font_LoadBuffer(f, reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size())), 0);
    Canvas canvas(20, 20);
    EXPECT_EQ(Font_Draw(f, canvas.bitmap, 0, 0, 20, 20, "x", 0, 0), 0) << "a font without a face draws nothing";
    EXPECT_TRUE(InkOf(canvas).Empty());
    // The width starts at 7, so the test can see that a failed measurement writes 0.
    int width = 7;
    EXPECT_EQ(Font_Measure(f, "x", &width), 0);
    EXPECT_EQ(width, 0);
    Font_Destroy(&f);
  }
  Font* f = nullptr;
  Font_Create(&f);
  EXPECT_EQ(Font_LoadBuffer(f, reinterpret_cast<const uint8_t*>(font.data()), 0), 0);
  // The stated length is far beyond the real buffer, so the size limit has to be checked before
  // any byte is read.
  EXPECT_EQ(Font_LoadBuffer(f, reinterpret_cast<const uint8_t*>(font.data()), FONT_MAX_FILE + 1), 0);
  EXPECT_EQ(Font_LoadFile(f, "/nonexistent/font.ttf"), 0);
  Font_Destroy(&f);
  EXPECT_TRUE(log.Has("Not a font face"));
}

// The offset of a table in a TrueType file.
size_t TableOffset(const std::string& font, const char* tag) {
  // Big-endian reads. The table count is at offset 4, and the 16-byte directory records start at
  // offset 12, each with a 4-byte tag and the table's offset at +8.
  auto u16 = [&](size_t at) { return size_t(uint8_t(font[at])) << 8 | uint8_t(font[at + 1]); };
  auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
  for (size_t i = 0; i < u16(4); i++)
    if (font.compare(12 + 16 * i, 4, tag) == 0) return u32(12 + 16 * i + 8);
  // 0 means the tag is absent; callers treat 0 as not found.
  return 0;
}

TEST(Font, AFaceClaimingGiantGlyphsDrawsNothing) {
  std::string font = ReadWholeFile(SystemFontPath(OS_FONT_SANS));
  size_t os2 = TableOffset(font, "OS/2");
  ASSERT_GT(os2, 0u);
  // A cell of 2 units: a 14-pixel cell makes glyphs thousands of pixels tall.
  font.replace(os2 + 74, 4, std::string("\0\1\0\1", 4));
  Font* f = nullptr;
  Font_Create(&f);
  // The altered face still loads; the problem only shows when a glyph is drawn.
  ASSERT_EQ(Font_LoadBuffer(f, reinterpret_cast<const uint8_t*>(font.data()), int64_t(font.size())), 1);
  LogCapture log;
  Canvas canvas(40, 20);
  // A glyph that is too large counts as success with no ink, not as a failed draw.
  EXPECT_EQ(Font_Draw(f, canvas.bitmap, 0, 0, 40, 20, "W", 0, 0), 1);
  EXPECT_TRUE(InkOf(canvas).Empty());
  EXPECT_TRUE(log.Has("Glyph too large"));
  Font_Destroy(&f);
}

TEST(Font, SizesAndBoxesFromASkinAreChecked) {
  LoadedFont sans(SystemFontPath(OS_FONT_SANS));
  LogCapture log;
  EXPECT_EQ(Font_SetSize(sans.font, 0, FONT_MAX_PIXELS + 1), 0);
  EXPECT_EQ(Font_SetSize(sans.font, INT_MIN, 14), 0);
  EXPECT_EQ(Font_SetSize(sans.font, 0, -100000), 0);
  // A refused size leaves the font at its earlier 14-pixel cell.
  EXPECT_EQ(sans.Cell(), 14) << "a refused size leaves the font as it was";
  Canvas canvas(20, 20);
  // A box with zero width or negative height fails with 0 before anything is drawn.
  EXPECT_EQ(Font_Draw(sans.font, canvas.bitmap, 0, 0, 0, 20, "x", 0, 0), 0);
  EXPECT_EQ(Font_Draw(sans.font, canvas.bitmap, 0, 0, 20, -5, "x", 0, 0), 0);
  // x + width would overflow int here; the draw must still succeed and leave the canvas blank.
  EXPECT_EQ(Font_Draw(sans.font, canvas.bitmap, INT_MAX - 5, INT_MAX - 5, INT_MAX, INT_MAX, "x", 0, 0), 1);
  // INT_MIN + INT_MAX = -1, so this box ends one pixel left of and above the canvas, and right and
  // bottom alignment place nothing inside it.
  EXPECT_EQ(
      Font_Draw(sans.font, canvas.bitmap, INT_MIN, INT_MIN, INT_MAX, INT_MAX, "x", 0, FONT_ALIGN_RIGHT | FONT_ALIGN_UP),
      1);
  EXPECT_TRUE(InkOf(canvas).Empty());
  EXPECT_TRUE(log.Has("Font size out of range"));
  EXPECT_TRUE(log.Has("Text box without area"));
}

TEST(Font, HeightsAndWidthsAreWindowsCellsAndAverageWidths) {
  LoadedFont cell14(SystemFontPath(OS_FONT_SANS), 0, 14);
  LoadedFont em14(SystemFontPath(OS_FONT_SANS), 0, -14);
  LoadedFont wide(SystemFontPath(OS_FONT_SANS), 12, 14);
  LoadedFont average(SystemFontPath(OS_FONT_SANS), 6, 14);
  EXPECT_EQ(cell14.Cell(), 14);
  // Arial's em is 2048 units and its cell 1854 + 434: an em of 14 pixels makes a cell of 13 + 3.
  EXPECT_EQ(em14.Cell(), 16);
  // An em of 14 pixels makes larger glyphs than a cell of 14, so the same text measures wider.
  EXPECT_GT(em14.Width("abcdefghij"), cell14.Width("abcdefghij"));
  // The default static's font (width 6, height 14) is Arial's own proportion at that height.
  EXPECT_EQ(average.Width("abcdefghij"), cell14.Width("abcdefghij"));
  // A width of 12 at height 14 doubles the natural proportion of 6, so text measures about twice
  // as wide; the width does not change the cell.
  EXPECT_NEAR(double(wide.Width("abcdefghijklmnopqrst")) / cell14.Width("abcdefghijklmnopqrst"), 2.0, 0.15);
  EXPECT_EQ(wide.Cell(), 14);
}

TEST(Font, TextIsWindows1252) {
  LoadedFont sans(SystemFontPath(OS_FONT_SANS));
  // The euro sign and the quotes live at 0x80..0x9F, not at the control codes of those numbers.
  for (const char* text : {"\x80", "\x93", "\x99", "\xE9", "\xFF"}) {
    // The trace shows the byte as a number, since the text itself may not print.
    SCOPED_TRACE(int(uint8_t(text[0])));
    Canvas canvas(20, 20);
    Font_Draw(sans.font, canvas.bitmap, 0, 0, 20, 20, text, 0, 0);
    // More than four changed pixels rules out a stray dot.
    EXPECT_GT(InkOf(canvas).count, 4);
    EXPECT_GT(sans.Width(text), 0);
  }
  // Undefined bytes and control characters take no room and draw nothing.
  for (const char* text : {"\x81", "\x9D", "\t", "\r", "\x7F"}) {
    Canvas canvas(20, 20);
    Font_Draw(sans.font, canvas.bitmap, 0, 0, 20, 20, text, 0, 0);
    EXPECT_TRUE(InkOf(canvas).Empty());
    EXPECT_EQ(sans.Width(text), 0);
  }
  // The accented letter is its own glyph, not the plain one.
  Canvas plain(20, 20), accented(20, 20);
  Font_Draw(sans.font, plain.bitmap, 0, 0, 20, 20, "e", 0, 0);
  Font_Draw(sans.font, accented.bitmap, 0, 0, 20, 20, "\xE9", 0, 0);
  // The accent sits above the letter, so the ink starts higher.
  EXPECT_LT(InkOf(accented).top, InkOf(plain).top);
}

TEST(Font, UnderlineRunsUnderTheWholeLine) {
  LoadedFont sans(SystemFontPath(OS_FONT_SANS), 0, 20);
  Font_SetStyle(sans.font, FONT_STYLE_UNDERLINE);
  Canvas canvas(100, 30);
  Font_Draw(sans.font, canvas.bitmap, 5, 2, 90, 26, "a b c", 0x000000, 0);
  int width = sans.Width("a b c");
  int fullRows = 0;
  // The gaps between letters and the blanks can only all be filled by the underline, so a row
  // covered across the whole measured width shows that it is present.
  for (int y = 0; y < 30; y++) {
    int run = 0;
    for (int x = 5; x < 5 + width; x++) run += canvas.Changed(x, y);
    fullRows += run == width;
  }
  EXPECT_GE(fullRows, 1);
  // Below the baseline (ascent of 16 at a cell of 20), above the cell's bottom.
  Ink ink = InkOf(canvas);
  EXPECT_GT(ink.bottom, 2 + 16);
  EXPECT_LT(ink.bottom, 2 + 20);
}

// Returns raw bytes, padding included, so two renders compare pixel for pixel.
std::vector<uint8_t> Render(Font* font, const char* text) {
  Canvas canvas(200, 40);
  EXPECT_EQ(Font_Draw(font, canvas.bitmap, 2, 2, 196, 36, text, 0x000000, 0), 1);
  return canvas.Bytes();
}

TEST(FontSet, NamesResolveToTheFacesOfTheSameMetrics) {
  const char text[] = "Plaveth 0123";
  LoadedFont sans(SystemFontPath(OS_FONT_SANS)), serif(SystemFontPath(OS_FONT_SERIF)),
      mono(SystemFontPath(OS_FONT_MONO));
  LoadedFont bold(SystemFontPath(OS_FONT_SANS, 1, 0));
  FontSet* set = nullptr;
  FontSet_Create(&set);
  struct Case {
    const char* name;
    int style;
    Font* like;
  };
  const Case cases[] = {
      {"Arial", 0, sans.font},       {"arial", 0, sans.font},
      {"Tahoma", 0, sans.font},      {"MS Sans Serif", 0, sans.font},
      {"Verdana", 0, sans.font},     {"Times New Roman", 0, serif.font},
      {"Courier New", 0, mono.font}, {"Arial", FONT_STYLE_BOLD, bold.font},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Font* font = nullptr;
    // The arguments are name, width, height and style. The test never destroys fonts from
    // FontSet_Get; FontSet_Destroy disposes of them.
    ASSERT_EQ(FontSet_Get(set, c.name, 0, 14, c.style, &font), 1);
    EXPECT_TRUE(Render(font, text) == Render(c.like, text));
  }
  EXPECT_FALSE(log.Has("Unknown font"));
  // These controls show that Render tells faces and weights apart, so the equalities above carry
  // weight.
  EXPECT_FALSE(Render(sans.font, text) == Render(serif.font, text));
  EXPECT_FALSE(Render(sans.font, text) == Render(bold.font, text));

  Font* unknown = nullptr;
  // An unknown name still succeeds and falls back to the sans face.
  ASSERT_EQ(FontSet_Get(set, "Comic Sans Extreme", 0, 14, 0, &unknown), 1);
  EXPECT_TRUE(Render(unknown, text) == Render(sans.font, text));
  ASSERT_EQ(FontSet_Get(set, "Comic Sans Extreme", 0, 14, 0, &unknown), 1);
  std::string lines = log.Text();
  size_t first = lines.find("Unknown font [Comic Sans Extreme]");
  EXPECT_NE(first, std::string::npos);
  // Asking for the same unknown name again logs nothing more.
  EXPECT_EQ(lines.find("Unknown font", first + 1), std::string::npos) << "one line for the name";
  FontSet_Destroy(&set);
  // Destroying the set also clears the caller's pointer.
  EXPECT_EQ(set, nullptr);
}

TEST(FontSet, FontsAreKeptPerNameSizeAndStyle) {
  FontSet* set = nullptr;
  FontSet_Create(&set);
  Font *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  ASSERT_EQ(FontSet_Get(set, "Arial", 6, 14, 0, &a), 1);
  ASSERT_EQ(FontSet_Get(set, "ARIAL", 6, 14, 0, &b), 1);
  // Lookup ignores case, and the same name, size and style return the same Font.
  EXPECT_EQ(a, b);
  ASSERT_EQ(FontSet_Get(set, "Arial", 6, 16, 0, &c), 1);
  ASSERT_EQ(FontSet_Get(set, "Arial", 6, 14, FONT_STYLE_ITALIC, &d), 1);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
  EXPECT_NE(c, d);

  LogCapture log;
  Font* huge = a;
  // On failure the out pointer is cleared even though it held a valid font before.
  EXPECT_EQ(FontSet_Get(set, "Arial", 0, 100000, 0, &huge), 0);
  EXPECT_EQ(huge, nullptr);
  EXPECT_TRUE(log.Has("Unable to create font [Arial]"));
  size_t lines = log.Text().size();
  EXPECT_EQ(FontSet_Get(set, "Arial", 0, 100000, 0, &huge), 0);
  // An unchanged log length shows the failure was remembered and not attempted again.
  EXPECT_EQ(log.Text().size(), lines) << "a font that could not be made is not tried again";

  // Heights 1, 2 and upward are asked for until Get fails. The set already holds fonts from the
  // earlier calls, and the ASSERT stops the loop if more than FONTSET_MAX_FONTS succeed.
  for (int height = 1; FontSet_Get(set, "Arial", 0, height, 0, &huge); height++) ASSERT_LE(height, FONTSET_MAX_FONTS);
  EXPECT_TRUE(log.Has("Too many fonts"));
  FontSet_Destroy(&set);
}

TEST(FontSet, AFontMemberReplacesTheSystemFace) {
  std::string serifBytes = ReadWholeFile(SystemFontPath(OS_FONT_SERIF));
  LoadedFont sans(SystemFontPath(OS_FONT_SANS)), serif(SystemFontPath(OS_FONT_SERIF));
  FontSet* set = nullptr;
  FontSet_Create(&set);
  const auto* data = reinterpret_cast<const uint8_t*>(serifBytes.data());
  // A member face is registered under a name, which is looked up without regard to case.
  ASSERT_EQ(FontSet_AddFace(set, "Skin Face", data, int64_t(serifBytes.size())), 1);
  // Registering a member under a system name takes that name over.
  ASSERT_EQ(FontSet_AddFace(set, "Arial", data, int64_t(serifBytes.size())), 1);
  const char text[] = "Member 42";
  Font* font = nullptr;
  ASSERT_EQ(FontSet_Get(set, "skin face", 0, 14, 0, &font), 1);
  EXPECT_TRUE(Render(font, text) == Render(serif.font, text));
  ASSERT_EQ(FontSet_Get(set, "Arial", 0, 14, 0, &font), 1);
  EXPECT_TRUE(Render(font, text) == Render(serif.font, text)) << "the member comes before the system's face";

  // Bold and italic are made from a member's regular outlines: more ink, and slanted.
  Font *plain = nullptr, *bold = nullptr, *italic = nullptr;
  ASSERT_EQ(FontSet_Get(set, "Skin Face", 0, 30, 0, &plain), 1);
  ASSERT_EQ(FontSet_Get(set, "Skin Face", 0, 30, FONT_STYLE_BOLD, &bold), 1);
  ASSERT_EQ(FontSet_Get(set, "Skin Face", 0, 30, FONT_STYLE_ITALIC, &italic), 1);
  auto inkOf = [](Font* f) {
    Canvas canvas(200, 40);
    Font_Draw(f, canvas.bitmap, 0, 0, 200, 40, "llll", 0x000000, 0);
    return InkOf(canvas);
  };
  // Bold adds changed pixels; italic slants the tops of the stems to the right, moving the right
  // edge.
  EXPECT_GT(inkOf(bold).count, inkOf(plain).count);
  EXPECT_GT(inkOf(italic).right, inkOf(plain).right);

  LogCapture log;
  std::string junk(5000, 'j');
  // Junk bytes are refused with 0 and a log line naming the member.
  EXPECT_EQ(FontSet_AddFace(set, "Junk", reinterpret_cast<const uint8_t*>(junk.data()), int64_t(junk.size())), 0);
  EXPECT_TRUE(log.Has("Font member is not a font [Junk]"));
  // The refused name still resolves, falling back to the system's sans face.
  ASSERT_EQ(FontSet_Get(set, "Junk", 0, 14, 0, &font), 1);
  EXPECT_TRUE(Render(font, text) == Render(sans.font, text)) << "a refused member leaves the name to the system";
  FontSet_Destroy(&set);
}

}  // namespace
