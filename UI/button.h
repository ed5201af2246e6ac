// Buttons: a picture per state (normal, checked, pressed, disabled, hovered, focused, pulsing),
// animated switches between them, a pulse while at rest, and a checkbox's state. Drawn and fed
// through their dialog's table of operations; property changes are made under the dialog's lock.
#pragma once

#include "UI/control.h"

struct Bitmap;
struct Button;

// Image modes.
constexpr int BUTTON_NONE = 0;
constexpr int BUTTON_NORMAL = 1;
constexpr int BUTTON_CHECKED = 2;
constexpr int BUTTON_CLICKED = 3;
constexpr int BUTTON_DISABLED = 4;
constexpr int BUTTON_HOVER = 5;
constexpr int BUTTON_HOVER_CHECKED = 6;
constexpr int BUTTON_FOCUS = 7;
constexpr int BUTTON_PULSE = 8;
constexpr int BUTTON_HIT = 9;
constexpr int BUTTON_MODES = 10;

constexpr int BUTTON_TYPE_NORMAL = 1;
constexpr int BUTTON_TYPE_CHECKBOX = 2;

constexpr int BUTTON_KEY_SPACE = 32;

extern const ControlOps Button_Operations;

int Button_SetName(Button* button, const char* name);
// Modes 1 to 9; alpha makes the picture that mode's mask. 0 with a line for a mode out of
// range, an empty picture or one of another size than the button's first.
int Button_SetImage(Button* button, int mode, int alpha, Bitmap* picture);
int Button_SetType(Button* button, int type);  // 0 with a line for an unknown type
int Button_SetPosition(Button* button, int x, int y);
int Button_SetVisible(Button* button, int visible);
int Button_SetDisabled(Button* button, int disabled);
int Button_SetChecked(Button* button, int checked);
int Button_SetFocused(Button* button, int focused);
int Button_SetPulse(Button* button, double rate, int blend);
int Button_SetSwitch(Button* button, double rate, int blend, int transition, int reverse);

int Button_IsChecked(Button* button);
int Button_IsFocused(Button* button);
// Visible and not disabled: takes input and the keyboard focus.
int Button_IsActive(Button* button);
// The mode whose picture the button shows now.
int Button_GetState(Button* button);
// Whether (x, y) in the dialog lies on the button: inside its box and, with a "Hit" mask, where
// the mask is at least 127.
int Button_HitTest(Button* button, int x, int y);
// A click: a checkbox toggles.
int Button_Activate(Button* button);
