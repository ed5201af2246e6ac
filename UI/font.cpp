#include "UI/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "UI/bitmap.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "UI/font";
DEBUG_CLASS(Font_Class, "UI/font");

namespace {

constexpr int GLYPH_MAX_SIDE = 8 * FONT_MAX_PIXELS;

// One character's rendering: its whole-pixel width and its coverage, top row first.
struct Glyph {
  int loaded;
  int advance;
  int left;  // from the pen to the coverage's first column
  int top;   // from the baseline up to the coverage's first row
  int width;
  int rows;
  uint8_t* coverage;
};

}  // namespace

struct Font {
  const char* classHandle = Font_Class;
  Mutex* lock = nullptr;  // the glyph cache is filled while measuring and drawing
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  uint8_t* data = nullptr;  // the face's file, which FreeType reads from while the face lives
  int64_t dataSize = 0;
  int symbol = 0;  // the face maps Windows symbol codes (0xF000 + byte) rather than Unicode
  int width = 0;
  int height = FONT_DEFAULT_HEIGHT;
  int style = 0;
  int cell = 0;
  int ascent = 0;
  int underlineTop = 0;  // from the line's top
  int underlineThickness = 0;
  Glyph glyphs[256] = {};
};

namespace {

// Windows-1252 0x80..0x9F; 0 where the code page leaves a byte undefined.
const uint16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The Unicode code point of a Windows-1252 byte; 0 for control and undefined bytes, which are
// not drawn and take no room.
uint32_t CodePoint(uint8_t byte) {
  if (byte < 0x20 || byte == 0x7F) return 0;
  if (byte >= 0x80 && byte < 0xA0) return CP1252_HIGH[byte - 0x80];
  return byte;
}

void ClearGlyphs(Font* font) {
  for (Glyph& glyph : font->glyphs) {
    if (glyph.coverage) MEMORY_FREE(glyph.coverage, int64_t(glyph.width) * glyph.rows);
    glyph = Glyph{};
  }
}

void DropFace(Font* font) {
  ClearGlyphs(font);
  if (font->face) FT_Done_Face(font->face);
  font->face = nullptr;
  if (font->data) MEMORY_FREE(font->data, font->dataSize);
  font->data = nullptr;
  font->dataSize = 0;
  font->symbol = 0;
}

// The face's ascent and descent in font units: the Windows metrics, which set a Windows font's
// cell, else the horizontal header's.
void VerticalMetrics(FT_Face face, int64_t* ascent, int64_t* descent) {
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
    *ascent = os2->usWinAscent;
    *descent = os2->usWinDescent;
  } else {
    *ascent = face->ascender;
    *descent = -int64_t(face->descender);
  }
}

// Weights of the lowercase letters and the blank in the average character width that Windows fonts
// state (in thousandths); newer fonts state another average, so it is taken from the widths.
const int AVERAGE_WEIGHTS[27] = {64, 14, 27, 35, 100, 20, 14, 42, 63, 3, 6,  35, 20, 56,
                                 56, 17, 4,  49, 56,  71, 31, 10, 18, 3, 18, 2,  166};

// The face's average character width in font units, 0 when it lacks a letter.
int64_t AverageWidth(FT_Face face, int symbol) {
  int64_t sum = 0;
  for (int i = 0; i < 27; i++) {
    uint32_t code = i < 26 ? uint32_t('a' + i) : uint32_t(' ');
    FT_UInt index = FT_Get_Char_Index(face, symbol ? 0xF000 + code : code);
    FT_Fixed advance = 0;
    if (!index || FT_Get_Advance(face, index, FT_LOAD_NO_SCALE, &advance)) return 0;
    sum += AVERAGE_WEIGHTS[i] * int64_t(advance);
  }
  return sum / 1000;
}

// Scales the face to the font's size: the cell of a positive height, the em of a negative one,
// stretched sideways when a width asks for another average character width.
int ApplySize(Font* font) {
  FT_Face face = font->face;
  int64_t ascent = 0, descent = 0;
  VerticalMetrics(face, &ascent, &descent);
  if (ascent + descent <= 0 || ascent < 0 || descent < 0 || face->units_per_EM == 0) {
    Debug_Print("Font face has no usable line metrics (%I64d, %I64d)\n", ascent, descent);
    return 0;
  }
  double units = face->units_per_EM;
  int height = font->height ? font->height : FONT_DEFAULT_HEIGHT;
  double em = height > 0 ? double(height) * units / double(ascent + descent) : -double(height);
  font->ascent = int(std::lround(double(ascent) * em / units));
  font->cell = height > 0 ? height : font->ascent + int(std::lround(double(descent) * em / units));
  font->cell = std::max(font->cell, 1);
  double emX = em;
  int64_t average = AverageWidth(face, font->symbol);
  if (font->width != 0 && average > 0) {
    double natural = std::max(1.0, double(std::lround(double(average) * em / units)));
    emX = em * std::abs(font->width) / natural;
  }
  FT_Error error =
      FT_Set_Char_Size(face, std::max(1L, std::lround(emX * 64)), std::max(1L, std::lround(em * 64)), 72, 72);
  if (error) {
    Debug_Print("Unable to size font face (%d x %d) (%d)\n", font->width, font->height, int(error));
    return 0;
  }
  font->underlineThickness = std::max(1, int(std::lround(face->underline_thickness * em / units)));
  font->underlineTop =
      font->ascent - int(std::lround(face->underline_position * em / units)) - font->underlineThickness / 2;
  ClearGlyphs(font);
  return 1;
}

// Takes data (a tracked block) as the font's face.
int AdoptFace(Font* font, uint8_t* data, int64_t size) {
  DropFace(font);
  font->data = data;
  font->dataSize = size;
  if (!font->library && FT_Init_FreeType(&font->library)) {
    font->library = nullptr;
    Debug_Print("Unable to start the font library\n");
    DropFace(font);
    return 0;
  }
  FT_Error error = FT_New_Memory_Face(font->library, data, FT_Long(size), 0, &font->face);
  if (error) {
    font->face = nullptr;
    Debug_Print("Not a font face (%I64d bytes) (%d)\n", size, int(error));
    DropFace(font);
    return 0;
  }
  if (!FT_IS_SCALABLE(font->face)) {
    Debug_Print("Font face is not scalable [%s]\n", font->face->family_name ? font->face->family_name : "");
    DropFace(font);
    return 0;
  }
  if (FT_Select_Charmap(font->face, FT_ENCODING_UNICODE)) {
    if (FT_Select_Charmap(font->face, FT_ENCODING_MS_SYMBOL)) {
      Debug_Print("Font face has no character map for text [%s]\n",
                  font->face->family_name ? font->face->family_name : "");
      DropFace(font);
      return 0;
    }
    font->symbol = 1;
  }
  if (!ApplySize(font)) {
    DropFace(font);
    return 0;
  }
  return 1;
}

// Copies the glyph slot's grey coverage into the glyph.
void KeepCoverage(Glyph* glyph, FT_GlyphSlot slot) {
  const FT_Bitmap& bitmap = slot->bitmap;
  glyph->left = slot->bitmap_left;
  glyph->top = slot->bitmap_top;
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.width == 0 || bitmap.rows == 0) return;
  glyph->width = int(bitmap.width);
  glyph->rows = int(bitmap.rows);
  glyph->coverage = static_cast<uint8_t*>(MEMORY_ALLOC(int64_t(glyph->width) * glyph->rows));
  const uint8_t* first = bitmap.pitch < 0 ? bitmap.buffer - int64_t(bitmap.pitch) * (glyph->rows - 1) : bitmap.buffer;
  for (int row = 0; row < glyph->rows; row++)
    std::memcpy(glyph->coverage + int64_t(row) * glyph->width, first + int64_t(row) * bitmap.pitch,
                size_t(glyph->width));
}

// Whether a loaded outline renders to a coverage of a sensible size (a face's file may claim any).
bool WithinGlyphLimit(FT_GlyphSlot slot) {
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return true;
  FT_BBox box;
  FT_Outline_Get_CBox(&slot->outline, &box);
  int64_t width = (int64_t(box.xMax) - box.xMin) / 64, height = (int64_t(box.yMax) - box.yMin) / 64;
  if (width <= GLYPH_MAX_SIDE && height <= GLYPH_MAX_SIDE) return true;
  Debug_Print("Glyph too large (%I64d x %I64d)\n", width, height);
  return false;
}

// The glyph of a byte, loaded and rendered at its first use (under the font's lock). A byte the
// face cannot render takes no room.
const Glyph* GlyphOf(Font* font, uint8_t byte) {
  Glyph* glyph = &font->glyphs[byte];
  if (glyph->loaded) return glyph;
  glyph->loaded = 1;
  uint32_t code = CodePoint(byte);
  if (!code) return glyph;
  FT_Face face = font->face;
  FT_UInt index = FT_Get_Char_Index(face, font->symbol ? 0xF000 + byte : code);
  FT_Error error = FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP);
  if (!error && face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
    if ((font->style & FONT_STYLE_BOLD) && !(face->style_flags & FT_STYLE_FLAG_BOLD))
      FT_GlyphSlot_Embolden(face->glyph);
    if ((font->style & FONT_STYLE_ITALIC) && !(face->style_flags & FT_STYLE_FLAG_ITALIC))
      FT_GlyphSlot_Oblique(face->glyph);
  }
  if (!error && !WithinGlyphLimit(face->glyph)) return glyph;
  if (!error) error = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
  if (error) {
    Debug_Print("Unable to get width for [%s][%d/%.8X]\n", face->family_name ? face->family_name : "", byte,
                uint32_t(error));
    return glyph;
  }
  glyph->advance = int((face->glyph->advance.x + 32) >> 6);
  KeepCoverage(glyph, face->glyph);
  return glyph;
}

int64_t WidthOf(Font* font, const char* begin, const char* end) {
  int64_t width = 0;
  for (const char* at = begin; at < end; at++) width += GlyphOf(font, uint8_t(*at))->advance;
  return width;
}

const char DOTS[] = "...";

// Where the drawing goes: the bitmap, the clip (the box within the bitmap), the box's corner and
// the colour, all in the bitmap's coordinates from its top-left corner.
struct Canvas {
  Bitmap* bitmap;
  int64_t clipLeft, clipTop, clipRight, clipBottom;
  int64_t boxX, boxY;
  uint8_t colour[3];  // blue, green, red
};

// Blends count pixels of row y from column x on by their coverage (null: fully covered).
void DrawSpan(const Canvas& canvas, int64_t x, int64_t y, const uint8_t* coverage, int64_t count) {
  if (y < canvas.clipTop || y >= canvas.clipBottom) return;
  int64_t from = std::max<int64_t>(0, canvas.clipLeft - x);
  int64_t to = std::min<int64_t>(count, canvas.clipRight - x);
  if (from >= to) return;
  uint8_t* pixel = Bitmap_PixelAt(canvas.bitmap, int(x + from), int(y));
  for (int64_t i = from; i < to; i++, pixel += 3) {
    int a = coverage ? coverage[i] : 255;
    if (a == 0) continue;
    for (int channel = 0; channel < 3; channel++)
      pixel[channel] = uint8_t((pixel[channel] * (255 - a) + canvas.colour[channel] * a + 127) / 255);
  }
}

void DrawGlyph(const Canvas& canvas, const Glyph* glyph, int64_t penX, int64_t baseline) {
  int64_t left = canvas.boxX + penX + glyph->left;
  int64_t top = canvas.boxY + baseline - glyph->top;
  for (int row = 0; row < glyph->rows; row++)
    DrawSpan(canvas, left, top + row, glyph->coverage + int64_t(row) * glyph->width, glyph->width);
}

// Draws the characters from begin to end, then "..." when dots is set, on the line whose top is
// top (in the box), placed sideways by the alignment.
void DrawLine(Font* font, const Canvas& canvas, const char* begin, const char* end, int dots, int64_t top,
              int64_t boxWidth, int align) {
  int64_t width = WidthOf(font, begin, end) + (dots ? WidthOf(font, DOTS, DOTS + 3) : 0);
  int64_t left = 0;
  if (align & FONT_ALIGN_CENTERX) {
    left = boxWidth / 2 - width / 2;
  } else if (align & FONT_ALIGN_RIGHT) {
    left = boxWidth - width;
  }
  int64_t pen = left;
  int64_t baseline = top + font->ascent;
  for (int part = 0; part < 2; part++) {
    const char* from = part == 0 ? begin : DOTS;
    const char* to = part == 0 ? end : dots ? DOTS + 3 : DOTS;
    for (const char* at = from; at < to; at++) {
      const Glyph* glyph = GlyphOf(font, uint8_t(*at));
      if (glyph->coverage) DrawGlyph(canvas, glyph, pen, baseline);
      pen += glyph->advance;
    }
  }
  if (!(font->style & FONT_STYLE_UNDERLINE)) return;
  for (int row = 0; row < font->underlineThickness; row++)
    DrawSpan(canvas, canvas.boxX + left, canvas.boxY + top + font->underlineTop + row, nullptr, width);
}

// The end of the line that starts at text: as many characters as fit in room (at least one),
// ending early at a line feed; with wordbreak a full line ends after its last blank, tab or
// carriage return.
const char* LineEnd(Font* font, const char* text, int64_t room, int wordbreak) {
  const char* end = text;
  const char* lastBreak = nullptr;
  int64_t used = 0;
  while (*end && *end != '\n') {
    int advance = GlyphOf(font, uint8_t(*end))->advance;
    if (used + advance > room && end > text) break;
    used += advance;
    end++;
    if (wordbreak && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) lastBreak = end;
  }
  if (*end && *end != '\n' && lastBreak) end = lastBreak;
  return end;
}

// Lines one cell apart from top down, each as wide as the box allows. The last line is the one
// after which the next would start less than two cells above the box's bottom; it keeps room for
// "..." and ends with it when text remains.
void DrawLines(Font* font, const Canvas& canvas, const char* text, int64_t top, int64_t width, int64_t height,
               int align) {
  int64_t dotsWidth = WidthOf(font, DOTS, DOTS + 3);
  const char* at = text;
  while (*at && canvas.boxY + top < canvas.clipBottom) {
    bool last = height - (top + font->cell) < 2 * int64_t(font->cell);
    const char* end = LineEnd(font, at, width - (last ? dotsWidth : 0), align & FONT_ALIGN_WORDBREAK);
    const char* next = *end == '\n' ? end + 1 : end;
    DrawLine(font, canvas, at, end, last && *next, top, width, align);
    if (last) break;
    at = next;
    top += font->cell;
  }
}

int ReadFontFile(const char* path, uint8_t** data, int64_t* size) {
  File* file = nullptr;
  File_Create(&file);
  File_SetAttempts(file, 1);
  int result = 0;
  if (!File_Open(file, path, FILE_READ | FILE_SHARE_READ)) {
    Debug_Print("Unable to open font file [%s]\n", path);
  } else if (File_GetSize(file) == 0 || File_GetSize(file) > uint64_t(FONT_MAX_FILE)) {
    Debug_Print("Font file size out of range [%s] (%I64d)\n", path, int64_t(File_GetSize(file)));
  } else {
    *size = int64_t(File_GetSize(file));
    *data = static_cast<uint8_t*>(MEMORY_ALLOC(*size));
    int64_t done = 0;
    result = File_ReadAt(file, 0, *data, *size, &done) && done == *size;
    if (!result) {
      Debug_Print("Unable to read font file [%s]\n", path);
      MEMORY_FREE(*data, *size);
      *data = nullptr;
    }
  }
  File_Close(file);
  File_Destroy(&file);
  return result;
}

// Holds the font's lock for a scope.
struct FontLock {
  explicit FontLock(Font* font) : mutex(font->lock) { MUTEX_LOCK(mutex); }
  ~FontLock() { MUTEX_UNLOCK(mutex); }
  Mutex* mutex;
};

}  // namespace

int Font_Create(Font** font) {
  CHECK_POINTER(font);
  *font = MEMORY_NEW(Font);
  Mutex_Create(&(*font)->lock);
  return 1;
}

int Font_Destroy(Font** font) {
  CHECK_POINTER(font);
  if (!*font) return 1;
  CHECK_OBJECT(*font, Font_Class);
  DropFace(*font);
  if ((*font)->library) FT_Done_FreeType((*font)->library);
  Mutex_Destroy(&(*font)->lock);
  MEMORY_DELETE(*font);
  return 1;
}

int Font_LoadFile(Font* font, const char* path) {
  CHECK_OBJECT(font, Font_Class);
  CHECK_POINTER(path);
  uint8_t* data = nullptr;
  int64_t size = 0;
  if (!ReadFontFile(path, &data, &size)) return 0;
  FontLock lock(font);
  if (AdoptFace(font, data, size)) return 1;
  Debug_Print("Not a usable font file [%s]\n", path);
  return 0;
}

int Font_LoadBuffer(Font* font, const uint8_t* data, int64_t length) {
  CHECK_OBJECT(font, Font_Class);
  CHECK_POINTER(data);
  if (length <= 0 || length > FONT_MAX_FILE) {
    Debug_Print("Font buffer size out of range (%I64d)\n", length);
    return 0;
  }
  auto* copy = static_cast<uint8_t*>(MEMORY_ALLOC(length));
  std::memcpy(copy, data, size_t(length));
  FontLock lock(font);
  return AdoptFace(font, copy, length);
}

int Font_SetSize(Font* font, int width, int height) {
  CHECK_OBJECT(font, Font_Class);
  if (width < -FONT_MAX_PIXELS || width > FONT_MAX_PIXELS || height < -FONT_MAX_PIXELS || height > FONT_MAX_PIXELS) {
    Debug_Print("Font size out of range (%d x %d)\n", width, height);
    return 0;
  }
  FontLock lock(font);
  font->width = width;
  font->height = height;
  return !font->face || ApplySize(font);
}

int Font_SetStyle(Font* font, int style) {
  CHECK_OBJECT(font, Font_Class);
  FontLock lock(font);
  if (font->style != style) ClearGlyphs(font);
  font->style = style;
  return 1;
}

int Font_GetHeight(Font* font, int* height) {
  CHECK_OBJECT(font, Font_Class);
  CHECK_POINTER(height);
  FontLock lock(font);
  *height = font->face ? font->cell : 0;
  return font->face != nullptr;
}

int Font_Measure(Font* font, const char* text, int* width) {
  CHECK_OBJECT(font, Font_Class);
  CHECK_POINTER(text);
  CHECK_POINTER(width);
  FontLock lock(font);
  *width = 0;
  if (!font->face) return 0;
  *width = int(std::min<int64_t>(WidthOf(font, text, text + std::strlen(text)), INT32_MAX));
  return 1;
}

int Font_Draw(Font* font, Bitmap* bitmap, int x, int y, int width, int height, const char* text, uint32_t colour,
              int align) {
  CHECK_OBJECT(font, Font_Class);
  CHECK_POINTER(text);
  int bitmapWidth = 0, bitmapHeight = 0;
  Bitmap_GetSize(bitmap, &bitmapWidth, &bitmapHeight, nullptr);
  if (width <= 0 || height <= 0) {
    Debug_Print("Text box without area (%d x %d)\n", width, height);
    return 0;
  }
  FontLock lock(font);
  if (!font->face) {
    Debug_Print("No font face to draw [%s]\n", text);
    return 0;
  }
  Canvas canvas = {bitmap,
                   std::max<int64_t>(x, 0),
                   std::max<int64_t>(y, 0),
                   std::min<int64_t>(int64_t(x) + width, bitmapWidth),
                   std::min<int64_t>(int64_t(y) + height, bitmapHeight),
                   x,
                   y,
                   {uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour)}};
  if (canvas.clipLeft >= canvas.clipRight || canvas.clipTop >= canvas.clipBottom) return 1;
  int64_t top = 0;
  if (align & FONT_ALIGN_CENTERY) {
    top = height / 2 - font->cell / 2;
  } else if (align & FONT_ALIGN_UP) {
    top = int64_t(height) - font->cell;
  }
  if (align & FONT_ALIGN_MULTILINE) {
    DrawLines(font, canvas, text, top, width, height, align);
  } else {
    DrawLine(font, canvas, text, text + std::strlen(text), 0, top, width, align);
  }
  return 1;
}
