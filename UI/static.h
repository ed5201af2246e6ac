// Static texts: a line or a box of text in one font and colour, drawn anti-aliased into the
// dialog and clipped to its box. The text given is shown as it is: keywords are substituted
// before it is set (the dialog's paint callback is the place for that).
#pragma once
#include <cstdint>

#include "UI/control.h"

struct Static;

constexpr int STATIC_FONT_NAME_SIZE = 32;  // up to 31 characters
constexpr int STATIC_DEFAULT_FONT_WIDTH = 6;
constexpr int STATIC_DEFAULT_FONT_HEIGHT = 14;
constexpr int STATIC_MAX_TEXT = 1 << 20;  // longer texts are refused

extern const ControlOps Static_Operations;

int Static_SetName(Static* control, const char* name);
// 0 with a line for a text over STATIC_MAX_TEXT bytes; the text shown stays as it was.
int Static_SetText(Static* control, const char* text);
int Static_GetText(Static* control, char* text, int size);
int Static_SetPosition(Static* control, int x, int y);
// The text box. 0 with a line for a negative size or a side over the bitmaps' maximum.
int Static_SetSize(Static* control, int width, int height);
// The font by its name in the skin's font set, its size and style bits (FONT_STYLE_*). 0 with a
// line for a name over 31 characters.
int Static_SetFont(Static* control, const char* name, int width, int height, int style);
int Static_SetColour(Static* control, uint32_t colour);  // 0x00BBGGRR
int Static_SetAlign(Static* control, int align);         // FONT_ALIGN_* bits
int Static_SetVisible(Static* control, int visible);
int Static_SetDisabled(Static* control, int disabled);
