// Text in one scalable font face at one size: single-byte Windows-1252 text measured with whole-pixel
// character widths and drawn anti-aliased into a rectangle of a 24-bit bitmap.
#pragma once
#include <cstdint>

struct Bitmap;
struct Font;

// Alignment bits, as a static's "Align" words give them. Without a bit the text starts at the
// box's left edge and its top is at the box's top.
constexpr int FONT_ALIGN_RIGHT = 0x01;    // the text ends at the box's right edge
constexpr int FONT_ALIGN_UP = 0x02;       // the text's bottom is at the box's bottom
constexpr int FONT_ALIGN_CENTERX = 0x04;  // centred on the box's middle column
constexpr int FONT_ALIGN_CENTERY = 0x08;  // centred on the box's middle row
constexpr int FONT_ALIGN_MULTILINE = 0x10;
constexpr int FONT_ALIGN_WORDBREAK = 0x20;

// Style bits, as a static's "Style" words give them.
constexpr int FONT_STYLE_ITALIC = 0x1;
constexpr int FONT_STYLE_BOLD = 0x2;
constexpr int FONT_STYLE_UNDERLINE = 0x4;

constexpr int FONT_DEFAULT_HEIGHT = 14;
constexpr int FONT_MAX_PIXELS = 256;         // larger heights and widths are refused
constexpr int64_t FONT_MAX_FILE = 32 << 20;  // larger font files are refused

int Font_Create(Font** font);
int Font_Destroy(Font** font);
// A face from a font file, or from a copy of a font file held in memory; the size and style
// already set are applied to it. 0 with a line for anything that is not a scalable face; the font
// then has none.
int Font_LoadFile(Font* font, const char* path);
int Font_LoadBuffer(Font* font, const uint8_t* data, int64_t length);
// Sizes in pixels as a Windows font takes them: a height above 0 is the character cell (ascent and
// descent, the distance between lines), below 0 the em size; 0 is the default height. A width of
// 0 keeps the face's proportions, any other is the average character width. 0 with a line for
// a size beyond FONT_MAX_PIXELS.
int Font_SetSize(Font* font, int width, int height);
// Bold and italic take a face that lacks them and make them from its outlines.
int Font_SetStyle(Font* font, int style);
// The character cell's height: the distance between lines.
int Font_GetHeight(Font* font, int* height);
// The width of a line of text: the sum of its characters' whole-pixel widths.
int Font_Measure(Font* font, const char* text, int* width);
// Draws text in colour (0x00BBGGRR) into the box at (x, y), width x height (from the bitmap's
// top-left corner, any part of it may lie outside), placed by the alignment bits. Multiline text
// is broken into lines one cell apart that fit the box's width, at a line feed, and with
// FONT_ALIGN_WORDBREAK after the last blank, tab or carriage return that fits; the last line that
// fits keeps room for "..." and ends with it when text remains. Nothing is drawn outside the box
// or the bitmap. Each pixel is blended by the glyphs' coverage, rounded: fully covered pixels take
// the colour exactly, and drawing in white on black gives the coverage itself. 0 with a line for
// a box without area or a font without a face.
int Font_Draw(Font* font, Bitmap* bitmap, int x, int y, int width, int height, const char* text, uint32_t colour,
              int align);
