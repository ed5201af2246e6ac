// Skin dialogs: a background picture per mode and a list of controls, composed into one 24-bit
// frame in memory; the window's shape from the "Normal" mask; the input a window receives, fed in
// through plain calls. Time is the caller's clock in seconds, so every animation is reproducible.
//
// A dialog's lock serialises composing, input and changes: a thread other than the one composing
// changes the dialog's controls between Dialog_Lock and Dialog_Unlock. The paint callback and the
// click callback run while the composing or input call holds it.
#pragma once
#include <cstdint>
#include <vector>

#include "UI/control.h"

struct Bitmap;
struct Dialog;
struct FontSet;

// Picture modes.
constexpr int DIALOG_NONE = 0;
constexpr int DIALOG_NORMAL = 1;
constexpr int DIALOG_MOVE = 2;
constexpr int DIALOG_PULSE = 3;
constexpr int DIALOG_MODES = 4;

constexpr int DIALOG_DEFAULT_REFRESH_MS = 50;
constexpr int DIALOG_LOCK_WAIT_MS = 1000;
constexpr int DIALOG_KEY_TAB = 9;

// One row's run of the window's shape, one pixel high, from the top-left corner.
struct DialogRect {
  int left, top, width, height;
};

// Called before each frame, to bring the controls' texts and values up to date.
typedef void (*DialogPaint)(Dialog* dialog, void* data);
// Called when a button is clicked (by the mouse or the space bar), with its number and ID.
typedef void (*DialogClick)(Dialog* dialog, int number, const char* id, void* data);

int Dialog_Create(Dialog** dialog);
int Dialog_Destroy(Dialog** dialog);
int Dialog_Lock(Dialog* dialog, int timeoutMs);
int Dialog_Unlock(Dialog* dialog);

int Dialog_SetName(Dialog* dialog, const char* name);
int Dialog_GetName(Dialog* dialog, char* name, int size);
int Dialog_SetTitle(Dialog* dialog, const char* title);
int Dialog_GetTitle(Dialog* dialog, char* title, int size);
int Dialog_SetRefresh(Dialog* dialog, int ms);  // 0 with a line for less than 1 ms
int Dialog_GetRefresh(Dialog* dialog);
// Dimming of an inactive window: seconds to reach the full dim, and the full dim in per cent.
int Dialog_SetFocusDim(Dialog* dialog, double rate, double percent);
int Dialog_SetDisabled(Dialog* dialog, int disabled);
int Dialog_SetMoveAll(Dialog* dialog, int moveAll);
int Dialog_SetOnTop(Dialog* dialog, int onTop);
int Dialog_GetOnTop(Dialog* dialog);
int Dialog_SetFonts(Dialog* dialog, FontSet* fonts);  // the skin's, not owned
int Dialog_SetPaint(Dialog* dialog, DialogPaint paint, void* data);
int Dialog_SetClick(Dialog* dialog, DialogClick click, void* data);

// The picture (or with alpha the mask) of a mode. The first sets the dialog's size; 0 with a line
// for a mode out of range, an empty picture or one of another size.
int Dialog_SetImage(Dialog* dialog, int mode, int alpha, Bitmap* picture);
int Dialog_GetSize(Dialog* dialog, int* width, int* height);

// A control of a kind (CONTROL_*) with its number and ID; *control is its record (Button,
// Static, Progress or Animation by the kind), owned by the dialog. 0 with a line for an unknown
// kind or an ID over 80 characters.
int Dialog_AddControl(Dialog* dialog, int type, int number, const char* id, void** control);
// The control of that ID; 0 when there is none.
int Dialog_FindControl(Dialog* dialog, const char* id, int* type, void** control);

// Composes a frame at time now: the paint callback, the "Normal" picture, every control in order,
// then the dimming of an inactive window. 0 when the lock was not had within a second.
int Dialog_Compose(Dialog* dialog, double now);
// As Dialog_Compose, but only when the frame would differ from the last one: after the paint
// callback, a picture, text, value, input or the focus changed, or an animation, a button's switch
// or pulse, or the focus dimming runs. 1 when it composed a frame; 0 when the last frame still
// shows the dialog (or the lock was not had), at the cost of the paint callback alone.
int Dialog_Refresh(Dialog* dialog, double now);
// The last frame composed; null before the first picture.
Bitmap* Dialog_GetFrame(Dialog* dialog);

// The window's shape: the runs of the "Normal" mask's pixels that are not black. No runs without
// a mask (the window is its whole rectangle).
int Dialog_GetShape(Dialog* dialog, std::vector<DialogRect>* shape);
// The runs of a picture's pixels that are not key pixels: those whose blue, green and red bytes
// each lie within [key's byte, key's byte + tolerance].
int Dialog_ShapeOf(Bitmap* mask, uint32_t key, int tolerance, std::vector<DialogRect>* shape);
// Whether the window drags by (x, y): not over a button, and with move-all anywhere, else where
// the "Move" picture's first byte is above 126.
int Dialog_IsDragPoint(Dialog* dialog, int x, int y);

// Input, as a window receives it, at window coordinates. Nothing reaches the controls while the
// window lacks the focus or the dialog is disabled. Each gives the number of the button it
// clicked, or -1.
int Dialog_SetFocus(Dialog* dialog, int focused);
int Dialog_MouseMove(Dialog* dialog, int x, int y);
int Dialog_MouseDown(Dialog* dialog, int x, int y);
int Dialog_MouseUp(Dialog* dialog, int x, int y);
// A key goes down or up; Tab (going down) moves the keyboard focus among the buttons, backwards
// with shift, and any other key goes to the focused button.
int Dialog_Key(Dialog* dialog, int code, int down, int shift);
