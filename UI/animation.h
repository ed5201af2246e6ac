// Frame animations: a list of frames shown in turn at a rate, chosen by a value against each
// frame's start value, or picked by number, blended into one another.
#pragma once

#include "UI/control.h"

struct Animation;
struct Bitmap;

constexpr int ANIMATION_RATE = 1;
constexpr int ANIMATION_VALUE = 2;
constexpr int ANIMATION_MANUAL = 3;
constexpr int ANIMATION_MAX_FRAMES = 1024;

extern const ControlOps Animation_Operations;

int Animation_SetName(Animation* animation, const char* name);
// Frame numbers from 1; a frame beyond the count grows the list to it. alpha makes the picture the
// frame's mask. 0 with a line for a frame out of 1..ANIMATION_MAX_FRAMES, an empty picture or one
// of another size than the first.
int Animation_SetFrame(Animation* animation, int frame, int alpha, Bitmap* picture);
int Animation_SetFrameStart(Animation* animation, int frame, double start);
// The mode (ANIMATION_*), seconds per cycle, the fraction of each frame's time spent blending
// toward the next (window), the blend mode and the direction. 0 with a line for an unknown mode.
int Animation_SetSwitch(Animation* animation, int mode, double rate, double window, int blend, int reverse);
// The time a "Rate" cycle counts from; without one the first frame drawn sets it.
int Animation_SetStart(Animation* animation, double now);
int Animation_SetValue(Animation* animation, double value);
int Animation_SetPosition(Animation* animation, int x, int y);
int Animation_SetVisible(Animation* animation, int visible);
int Animation_SetDisabled(Animation* animation, int disabled);
// The frames (from 0) and the factor of the picture drawn at that time: frame current at factor
// 1, frame next at 0.
int Animation_GetFrames(Animation* animation, double now, int* current, int* next, double* factor);
