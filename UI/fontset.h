// Fonts by the names a skin gives them: a face from the skin's container under that name first,
// else the system's face standing in for the Windows family ("Arial" and the common Windows sans
// names, "Times New Roman", "Courier New"), else the sans face. Each name, size and style is made
// once and kept until the set is destroyed.
#pragma once
#include <cstdint>

struct Font;
struct FontSet;

constexpr int FONTSET_NAME_SIZE = 320;
constexpr int FONTSET_MAX_FACES = 16;
constexpr int FONTSET_MAX_FONTS = 64;

int FontSet_Create(FontSet** set);
int FontSet_Destroy(FontSet** set);
// Keeps a copy of a font file (a member of the skin's container) as the face of that name,
// replacing an earlier one; fonts already made keep their face. 0 with a line when it is not a
// scalable font face.
int FontSet_AddFace(FontSet* set, const char* name, const uint8_t* data, int64_t length);
// The font of that name (compared without regard to case), size and style (Font_SetSize,
// Font_SetStyle), owned by the set. 0 with a line when it cannot be made; later requests for the
// same font fail at once without one.
int FontSet_Get(FontSet* set, const char* name, int width, int height, int style, Font** font);
