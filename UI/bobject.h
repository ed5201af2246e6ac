// Blend objects: a picture with an optional mask, mixed with another by a blend mode and a
// transition, and drawn through its mask onto a bitmap. Every animated control is made of these.
#pragma once

struct Bitmap;
struct Blend;

// Blend modes: how the channel value v of a pixel is formed from the first picture's a and the
// second's b.
constexpr int BLEND_NONE = 0;         // a hard switch from the second picture to the first at 0.5
constexpr int BLEND_OVERLAY = 1;      // the first drawn over the second through the first's mask
constexpr int BLEND_OPACITY = 2;      // b
constexpr int BLEND_LIGHTEN = 3;      // max(a, b)
constexpr int BLEND_DARKEN = 4;       // min(a, b)
constexpr int BLEND_DIFFERENCE = 5;   // |a - b|
constexpr int BLEND_SCREEN = 6;       // 255 - (((255 - a) * (255 - b)) >> 8)
constexpr int BLEND_MULTIPLY = 7;     // (a * b) >> 8
constexpr int BLEND_EXCLUSION = 8;    // a + b - 2 * ((a * b) >> 8), held to 0..255
constexpr int BLEND_COLOR_DODGE = 9;  // (b * 256) / (255 - a), held to 0..255; 255 for a = 255

// Transitions: how the factor is shaped before the blend mode applies it.
constexpr int TRANSITION_SQUARE = 1;    // 0 below 0.5, else 1
constexpr int TRANSITION_SAWTOOTH = 2;  // unchanged
constexpr int TRANSITION_TRIANGLE = 3;  // there and back: the first picture at both ends
constexpr int TRANSITION_RANDOM = 4;    // a new random factor at every mix

int Blend_Create(Blend** blend);
int Blend_Destroy(Blend** blend);
int Blend_SetMode(Blend* blend, int mode);
int Blend_SetTransition(Blend* blend, int transition);
// The object's own image and mask (an empty mask means fully opaque); callers fill them.
Bitmap* Blend_GetImage(Blend* blend);
Bitmap* Blend_GetMask(Blend* blend);
int Blend_HasImage(Blend* blend);
// Copies the blend mode, the image and the mask (not the transition).
int Blend_Copy(Blend* source, Blend* target);
// Every mask pixel becomes (blue + green + red) / 3 in all three bytes.
int Blend_GreyMask(Blend* blend);
// Writes a mix of first (at factor 1) and second (at factor 0) into result's image and mask, by
// result's transition and blend mode. result may be first or second.
int Blend_Mix(Blend* result, double factor, Blend* first, Blend* second);
// Draws the image through its mask onto target with its top-left corner at (x, y) from the
// target's top-left corner; what falls outside the target is left out.
int Blend_Draw(Blend* blend, Bitmap* target, int x, int y);
