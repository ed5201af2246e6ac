// What every kind of dialog control shares: its table of operations, through which the dialog
// creates, draws, feeds and destroys it without knowing its kind, and the copying of its images.
#pragma once
#include <cstdint>

struct Bitmap;
struct Blend;
struct FontSet;

constexpr int CONTROL_STATIC = 1;
constexpr int CONTROL_BUTTON = 2;
constexpr int CONTROL_PROGRESS = 3;
constexpr int CONTROL_ANIMATION = 4;

constexpr int CONTROL_NAME_SIZE = 81;  // names and IDs: up to 80 characters

// Mouse events handed to the controls that take input.
constexpr int CONTROL_MOUSE_MOVE = 0;
constexpr int CONTROL_MOUSE_DOWN = 1;
constexpr int CONTROL_MOUSE_UP = 2;

// One frame being composed: the work bitmap, the caller's clock and the fonts of the skin.
struct ControlFrame {
  Bitmap* work;
  double now;
  FontSet* fonts;
};

struct ControlOps {
  int type;
  int (*create)(void** control);
  int (*destroy)(void** control);
  int (*draw)(void* control, const ControlFrame* frame);
  // Whether a draw at now would give the pixels of the last draw: nothing changed since, and no
  // switch, pulse or animation runs.
  int (*settled)(void* control, double now);
  // Input; null for kinds that take none. Each gives 1 when the event activated the control.
  int (*mouse)(void* control, int x, int y, int event);
  int (*key)(void* control, int code, int down);
};

// Copies a picture into a mode's blend object, as its image or (turned grey) as its mask. The
// first picture of a control sets *width and *height; a later one of another size, or an empty
// one, is refused with 0 and the object is left as it was.
int Control_SetImage(Blend* blend, int alpha, Bitmap* picture, int* width, int* height);

// Whether two values are the same, NaN equal to NaN.
bool Control_SameValue(double a, double b);

// Whole milliseconds in seconds, held to +-2^53 (NaN as 0), so that clock arithmetic from any
// value stays defined.
int64_t Control_Millis(double seconds);
