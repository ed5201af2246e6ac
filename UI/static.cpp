// Static texts. The text object (the colour, with the glyphs' coverage as its mask) is remade only
// when the text, font, colour, alignment or box changed; each frame only draws it.
#include "UI/static.h"

#include <cstring>

#include "UI/bitmap.h"
#include "UI/bobject.h"
#include "UI/font.h"
#include "UI/fontset.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "UI/static";
DEBUG_CLASS(Static_Class, "UI/static");

struct Static {
  const char* classHandle = Static_Class;
  char name[CONTROL_NAME_SIZE] = "";
  char* text = nullptr;
  int textSize = 0;  // bytes held by text
  int x = 0, y = 0;
  int width = 0, height = 0;
  char fontName[STATIC_FONT_NAME_SIZE] = "Arial";
  int fontWidth = STATIC_DEFAULT_FONT_WIDTH;
  int fontHeight = STATIC_DEFAULT_FONT_HEIGHT;
  int fontStyle = 0;
  uint32_t colour = 0;
  int align = 0;
  int visible = 1;
  int disabled = 0;
  Blend* object = nullptr;  // the text image and its mask
  int stale = 1;            // the text object no longer shows the properties
  FontSet* renderedWith = nullptr;  // the fonts the text object was drawn with
  int changed = 1;          // a property changed since the last draw
};

namespace {

// A property of the text changed: it is drawn again at the next frame.
void Restyle(Static* s) {
  // stale makes the next Draw rebuild the text object; changed makes Settled report 0 until that
  // Draw.
  s->stale = 1;
  s->changed = 1;
}

// The text in the colour, its coverage as the mask.
void Render(Static* s, FontSet* fonts) {
  Bitmap* image = Blend_GetImage(s->object);
  Bitmap* mask = Blend_GetMask(s->object);
  // stale and renderedWith are set before any early return, so a text that cannot be drawn (no
  // font set, empty text, zero box, font not found) is not retried each frame, only after the next
  // property or font set change.
  s->stale = 0;
  s->renderedWith = fonts;
  // Both bitmaps are emptied first, so every failed path below leaves empty bitmaps.
  Bitmap_Reset(image);
  Bitmap_Reset(mask);
  Font* font = nullptr;
  if (!fonts || !s->text || !s->text[0] || s->width <= 0 || s->height <= 0 ||
      !FontSet_Get(fonts, s->fontName, s->fontWidth, s->fontHeight, s->fontStyle, &font))
    return;
  if (!Bitmap_SetSize(image, s->width, s->height) || !Bitmap_SetSize(mask, s->width, s->height)) return;
  // Coverage is drawn in white into the mask alone; the image holds only the colour, and the mask
  // gives the glyph shapes.
  if (!Font_Draw(font, mask, 0, 0, s->width, s->height, s->text, 0xFFFFFF, s->align)) {
    Bitmap_Reset(image);
    Bitmap_Reset(mask);
    return;
  }
  int rowSize = 0;
  Bitmap_GetSize(image, nullptr, nullptr, &rowSize);
  uint8_t* row = Bitmap_GetPixels(image);
  // The first row gets the colour's bytes from the highest down: 0x00112233 gives 0x11, 0x22, 0x33
  // for each pixel.
  for (int x = 0; x < s->width; x++) {
    row[x * 3] = uint8_t(s->colour >> 16);
    row[x * 3 + 1] = uint8_t(s->colour >> 8);
    row[x * 3 + 2] = uint8_t(s->colour);
  }
  // Every other row copies the first, rowSize bytes at a time, with the row offset widened to 64
  // bits before the multiply.
  for (int y = 1; y < s->height; y++) std::memcpy(row + int64_t(y) * rowSize, row, size_t(rowSize));
}

int Create(void** control) {
  Static* s = MEMORY_NEW(Static);
  Blend_Create(&s->object);
  *control = s;
  return 1;
}

int Destroy(void** control) {
  Static* s = static_cast<Static*>(*control);
  if (!s) return 1;
  CHECK_OBJECT(s, Static_Class);
  // The size passed is the allocated textSize, not the text's length.
  if (s->text) MEMORY_FREE(s->text, s->textSize);
  Blend_Destroy(&s->object);
  MEMORY_DELETE(s);
  *control = nullptr;
  return 1;
}

int Draw(void* control, const ControlFrame* frame) {
  Static* s = static_cast<Static*>(control);
  CHECK_OBJECT(s, Static_Class);
  // changed is cleared before the visibility and text tests, so a hidden or empty static also
  // counts as settled after one Draw.
  s->changed = 0;
  if (!s->visible || !s->text || !s->text[0]) return 1;
  // A different font set in the frame forces a rebuild even when no property changed.
  if (s->stale || s->renderedWith != frame->fonts) Render(s, frame->fonts);
  return Blend_Draw(s->object, frame->work, s->x, s->y);
}

int Settled(void* control, double) {
  Static* s = static_cast<Static*>(control);
  CHECK_OBJECT(s, Static_Class);
  // Settled depends only on whether a property changed since the last Draw.
  return !s->changed;
}

}  // namespace

const ControlOps Static_Operations = {CONTROL_STATIC, Create, Destroy, Draw, Settled, nullptr, nullptr};

int Static_SetName(Static* control, const char* name) {
  CHECK_OBJECT(control, Static_Class);
  return Text_Copy(control->name, name, sizeof control->name);
}

int Static_SetText(Static* control, const char* text) {
  CHECK_OBJECT(control, Static_Class);
  CHECK_POINTER(text);
  // strnlen stops after STATIC_MAX_TEXT + 1 bytes, enough to tell an overlong text without reading
  // all of it.
  int length = int(strnlen(text, size_t(STATIC_MAX_TEXT) + 1));
  if (length > STATIC_MAX_TEXT) {
    Debug_Print("Text too long for static [%s]\n", control->name);
    return 0;
  }
  // An equal text keeps the object as it is, so no rebuild follows.
  if (control->text && Text_Compare(control->text, text) == 0) return 1;
  // The buffer only grows, with 10 bytes spare: a 5-byte text gets 15 bytes, and a later 14-byte
  // text still fits with its terminator.
  if (length + 1 > control->textSize) {
    if (control->text) MEMORY_FREE(control->text, control->textSize);
    control->textSize = length + 10;
    control->text = static_cast<char*>(MEMORY_ALLOC(control->textSize));
  }
  std::memcpy(control->text, text, size_t(length) + 1);
  Restyle(control);
  return 1;
}

int Static_GetText(Static* control, char* text, int size) {
  CHECK_OBJECT(control, Static_Class);
  return Text_Copy(text, control->text ? control->text : "", size);
}

int Static_SetPosition(Static* control, int x, int y) {
  CHECK_OBJECT(control, Static_Class);
  control->x = x;
  control->y = y;
  // Moving sets changed but not stale: the same object is drawn at the new place.
  control->changed = 1;
  return 1;
}

int Static_SetSize(Static* control, int width, int height) {
  CHECK_OBJECT(control, Static_Class);
  // Zero sides are accepted; Render then leaves the object empty.
  if (width < 0 || height < 0 || width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE) {
    Debug_Print("Bad size (%d x %d) for static [%s]\n", width, height, control->name);
    return 0;
  }
  control->width = width;
  control->height = height;
  Restyle(control);
  return 1;
}

int Static_SetFont(Static* control, const char* name, int width, int height, int style) {
  CHECK_OBJECT(control, Static_Class);
  // On a name that does not fit, the font name falls back to Arial, and width, height and style
  // keep their old values.
  if (!Text_Copy(control->fontName, name, sizeof control->fontName)) {
    Debug_Print("Font name too long for static [%s]\n", control->name);
    Text_Copy(control->fontName, "Arial", sizeof control->fontName);
    return 0;
  }
  control->fontWidth = width;
  control->fontHeight = height;
  control->fontStyle = style;
  Restyle(control);
  return 1;
}

int Static_SetColour(Static* control, uint32_t colour) {
  CHECK_OBJECT(control, Static_Class);
  control->colour = colour;
  Restyle(control);
  return 1;
}

int Static_SetAlign(Static* control, int align) {
  CHECK_OBJECT(control, Static_Class);
  control->align = align;
  Restyle(control);
  return 1;
}

int Static_SetVisible(Static* control, int visible) {
  CHECK_OBJECT(control, Static_Class);
  // Any nonzero value is stored as 1.
  control->visible = visible != 0;
  control->changed = 1;
  return 1;
}

int Static_SetDisabled(Static* control, int disabled) {
  CHECK_OBJECT(control, Static_Class);
  control->disabled = disabled != 0;
  return 1;
}
