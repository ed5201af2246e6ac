// Progress bars: the "Full" picture shown where a "Flow" picture's bytes lie below the filled
// level and the "Empty" picture elsewhere, with an optional drawn front edge and a soft front.
#pragma once

#include "UI/control.h"

struct Bitmap;
struct Progress;

// Image modes.
constexpr int PROGRESS_EMPTY = 1;
constexpr int PROGRESS_FULL = 2;
constexpr int PROGRESS_DONE = 3;
constexpr int PROGRESS_FLOW = 4;
constexpr int PROGRESS_EDGE = 5;
constexpr int PROGRESS_PULSE = 6;
constexpr int PROGRESS_MODES = 7;

extern const ControlOps Progress_Operations;

int Progress_SetName(Progress* bar, const char* name);
// Modes 1 to 6; alpha makes the picture that mode's mask. 0 with a line for a mode out of range,
// an empty picture or one of another size than the bar's first.
int Progress_SetImage(Progress* bar, int mode, int alpha, Bitmap* picture);
int Progress_SetPercentage(Progress* bar, double percentage);
int Progress_SetPosition(Progress* bar, int x, int y);
int Progress_SetEdge(Progress* bar, int width);
int Progress_SetInterpolate(Progress* bar, int on, int window);
int Progress_SetVisible(Progress* bar, int visible);
int Progress_SetDisabled(Progress* bar, int disabled);
