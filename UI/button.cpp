// Buttons. Each draw forms the composite from the state's picture and the look at the start of a
// switch (or from the normal and pulse pictures while pulsing), lays the focus picture over it,
// and draws it through its mask.
#include "UI/button.h"

#include <cstdint>

#include "UI/bitmap.h"
#include "UI/bobject.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

// Implements the button control behind the dialog's table of operations. Create gives every mode
// slot a blend object, and also makes a composite and a snapshot. The setters store pictures and
// settings, and Mouse and Key turn input into the hover and pressed flags and into activations.
// Each Draw works out the state. When the state changes, it copies the composite into the snapshot
// and starts a timed switch that mixes the snapshot with the new state's picture. A pulse can
// replace that mix, and the focus picture is then faded over the result. Settled checks the timing
// fields that Draw leaves behind against the time of the last draw.
static const char THIS_MODULE[] = "UI/button";
DEBUG_CLASS(Button_Class, "UI/button");

struct Button {
  const char* classHandle = Button_Class;
  char name[CONTROL_NAME_SIZE] = "";
  int type = BUTTON_TYPE_NORMAL;
  int visible = 1, disabled = 0, pressed = 0, hover = 0, focused = 0, checked = 0;
  int x = 0, y = 0;
  int width = 0, height = 0;
  Blend* modes[BUTTON_MODES] = {};
  double pulseRate = 0;
  int pulseBlend = BLEND_NONE;
  double switchRate = 0;
  int switchBlend = BLEND_NONE;
  int transition = TRANSITION_TRIANGLE;
  int reverse = 0;
  Blend* composite = nullptr;
  Blend* snapshot = nullptr;
  int drawn = 0;  // the previous state is known
  int previous = BUTTON_NORMAL;
  int switching = 0;  // a switch has started: switchStart holds
  double switchStart = 0;
  int pulsing = 0;  // pulseStart holds
  double pulseStart = 0;
  int overlay = 0;         // the focus picture is laid over the composite
  int overlayChanged = 0;  // overlayStart holds
  double overlayStart = 0;
  double drawnAt = 0;  // the time of the last draw
  int changed = 1;     // a property changed since the last draw
};

namespace {

// Names used in debug lines; any index outside 0 to BUTTON_MODES - 1 gives "Unknown".
const char* ModeName(int mode) {
  static const char* const NAMES[BUTTON_MODES] = {"Unknown", "Normal",    "Checked", "Clicked", "Disabled",
                                                  "Hover",   "HoverChecked", "Highlight", "Pulse", "Hit"};
  return mode >= 0 && mode < BUTTON_MODES ? NAMES[mode] : "Unknown";
}

int Has(Button* b, int mode) { return Blend_HasImage(b->modes[mode]); }

// (now - start) / rate held to [0, 1]; 1 for a rate of 0 or less or when nothing started.
double Progress(int started, double start, double now, double rate) {
  if (!started || !(rate > 0)) return 1;
  double f = (now - start) / rate;
  // A negative or NaN ratio gives 0, for example a clock that went back. For example, rate 0.25
  // with start 1.0 and now 1.1 gives 0.4.
  if (!(f >= 0)) return 0;
  return f > 1 ? 1 : f;
}

// The pulse: from the "Pulse" picture to the "Normal" one and back over one period. 0 when the
// period is under a millisecond.
int DrawPulse(Button* b, double now) {
  int64_t period = Control_Millis(b->pulseRate);
  // Returning 0 makes Draw fall back to the switch mix.
  if (period < 1) return 0;
  if (!b->pulsing) {
    b->pulsing = 1;
    b->pulseStart = now;
  }
  int64_t elapsed = Control_Millis(now - b->pulseStart);
  // The double modulo keeps the phase in [0, period) even for a negative elapsed time: -300 with a
  // period of 1000 gives 700.
  int64_t phase = ((elapsed % period) + period) % period;
  // x falls from 2 to 0 over each period. With a period of 1000, phase 250 gives x = 1.5 (pulse
  // and normal at 0.5), and phase 750 gives x = 0.5.
  double x = 2 - 2 * double(phase) / double(period);
  // Sawtooth passes the factor through unchanged, because x already rises and falls.
  Blend_SetTransition(b->composite, TRANSITION_SAWTOOTH);
  Blend_SetMode(b->composite, b->pulseBlend);
  if (x > 1) return Blend_Mix(b->composite, x - 1, b->modes[BUTTON_PULSE], b->modes[BUTTON_NORMAL]);
  return Blend_Mix(b->composite, x, b->modes[BUTTON_NORMAL], b->modes[BUTTON_PULSE]);
}

void DrawSwitch(Button* b, int state, double f) {
  // Clearing this makes a later pulse start its period afresh at the draw that starts it.
  b->pulsing = 0;
  Blend_SetTransition(b->composite, b->transition);
  Blend_SetMode(b->composite, b->switchBlend);
  // Without reverse, f weighs the state's picture over the snapshot. With reverse the roles swap
  // and the factor becomes 1 - f. The transition then shapes that factor.
  if (b->reverse)
    Blend_Mix(b->composite, 1 - f, b->snapshot, b->modes[state]);
  else
    Blend_Mix(b->composite, f, b->modes[state], b->snapshot);
}

void DrawFocus(Button* b, double now) {
  int on = b->focused && Has(b, BUTTON_FOCUS);
  // Each time the focus picture turns on or off, a fade timed by switchRate restarts at now.
  if (on != b->overlay) {
    b->overlay = on;
    b->overlayChanged = 1;
    b->overlayStart = now;
  }
  double g = Progress(b->overlayChanged, b->overlayStart, now, b->switchRate);
  // When the focus is off and the fade has finished, the composite stays as the state left it.
  if (!on && g >= 1) return;
  Blend_SetTransition(b->composite, TRANSITION_SAWTOOTH);
  Blend_SetMode(b->composite, BLEND_OVERLAY);
  // The composite is both the second input and the result, which Blend_Mix allows.
  Blend_Mix(b->composite, on ? 1 - g : g, b->modes[BUTTON_FOCUS], b->composite);
}

int Create(void** control) {
  Button* b = MEMORY_NEW(Button);
  // Index 0 gets a blend too, so every mode index can be passed to Has and Blend_Mix.
  for (Blend*& mode : b->modes) Blend_Create(&mode);
  Blend_Create(&b->composite);
  Blend_Create(&b->snapshot);
  *control = b;
  return 1;
}

int Destroy(void** control) {
  Button* b = static_cast<Button*>(*control);
  // A null control is accepted with 1. Nulling *control below makes a second call return at once.
  if (!b) return 1;
  CHECK_OBJECT(b, Button_Class);
  for (Blend*& mode : b->modes) Blend_Destroy(&mode);
  Blend_Destroy(&b->composite);
  Blend_Destroy(&b->snapshot);
  MEMORY_DELETE(b);
  *control = nullptr;
  return 1;
}

int Draw(void* control, const ControlFrame* frame) {
  Button* b = static_cast<Button*>(control);
  CHECK_OBJECT(b, Button_Class);
  // This is cleared even for a hidden button, so Settled then reports a hidden button as settled.
  b->changed = 0;
  if (!b->visible) return 1;
  double now = frame->now;
  b->drawnAt = now;
  int state = Button_GetState(b);
  // On the first draw the previous state is the current one, so no switch starts from an empty
  // snapshot.
  if (!b->drawn) {
    b->drawn = 1;
    b->previous = state;
  }
  // A change into or out of the pressed state starts no new switch; progress carries on from the
  // last switchStart.
  if (state != b->previous && state != BUTTON_CLICKED && b->previous != BUTTON_CLICKED) {
    b->switching = 1;
    b->switchStart = now;
    // The snapshot holds what the last draw put on screen, focus overlay included, so the switch
    // starts from exactly that.
    Blend_Copy(b->composite, b->snapshot);
  }
  b->previous = state;
  double f = Progress(b->switching, b->switchStart, now, b->switchRate);
  // A pulse runs only in the normal state, after any switch has ended, with a positive rate and a
  // Pulse picture.
  bool pulse = state == BUTTON_NORMAL && f >= 1 && b->pulseRate > 0 && Has(b, BUTTON_PULSE);
  if (!pulse || !DrawPulse(b, now)) DrawSwitch(b, state, f);
  DrawFocus(b, now);
  return Blend_Draw(b->composite, frame->work, b->x, b->y);
}

int Mouse(void* control, int x, int y, int event) {
  Button* b = static_cast<Button*>(control);
  CHECK_OBJECT(b, Button_Class);
  // Inactive buttons ignore input, and the pressed and hover flags keep their values.
  if (!Button_IsActive(b)) return 0;
  int hit = Button_HitTest(b, x, y);
  switch (event) {
    case CONTROL_MOUSE_MOVE: b->hover = hit; return 0;
    case CONTROL_MOUSE_DOWN:
      if (hit && !b->pressed) b->pressed = 1;
      return 0;
    case CONTROL_MOUSE_UP: {
      int was = b->pressed;
      b->pressed = 0;
      // The release activates the button only when the press began on it and the release is also
      // on it.
      return was && hit ? Button_Activate(b) : 0;
    }
    default: return 0;
  }
}

int Key(void* control, int code, int down) {
  Button* b = static_cast<Button*>(control);
  CHECK_OBJECT(b, Button_Class);
  if (!Button_IsActive(b) || code != BUTTON_KEY_SPACE) return 0;
  // Key repeats just set pressed again. A release activates only after a press that was seen.
  if (down) {
    b->pressed = 1;
    return 0;
  }
  if (!b->pressed) return 0;
  b->pressed = 0;
  return Button_Activate(b);
}

// Settled when the state and the focus picture are those of the last draw, neither was still
// switching then, and no pulse runs.
int Settled(void* control, double) {
  Button* b = static_cast<Button*>(control);
  CHECK_OBJECT(b, Button_Class);
  if (b->changed) return 0;
  if (!b->visible) return 1;
  int state = Button_GetState(b);
  if (!b->drawn || state != b->previous) return 0;
  // This is judged at the time of the last draw, so a switch still running then counts as
  // unsettled.
  if (Progress(b->switching, b->switchStart, b->drawnAt, b->switchRate) < 1) return 0;
  if ((b->focused && Has(b, BUTTON_FOCUS)) != b->overlay) return 0;
  if (Progress(b->overlayChanged, b->overlayStart, b->drawnAt, b->switchRate) < 1) return 0;
  bool pulse = state == BUTTON_NORMAL && b->pulseRate > 0 && Has(b, BUTTON_PULSE);
  // A period under a millisecond never pulses (DrawPulse falls back), so it counts as settled.
  return !(pulse && Control_Millis(b->pulseRate) >= 1);
}

}  // namespace

// The functions follow ControlOps' field order: create, destroy, draw, settled, mouse, key.
const ControlOps Button_Operations = {CONTROL_BUTTON, Create, Destroy, Draw, Settled, Mouse, Key};

int Button_SetName(Button* button, const char* name) {
  CHECK_OBJECT(button, Button_Class);
  return Text_Copy(button->name, name, sizeof button->name);
}

int Button_SetImage(Button* button, int mode, int alpha, Bitmap* picture) {
  CHECK_OBJECT(button, Button_Class);
  // Mode 0 (BUTTON_NONE) is refused.
  if (mode < 1 || mode >= BUTTON_MODES) {
    Debug_Print("Unknown mode (%d) for button [%s]\n", mode, button->name);
    return 0;
  }
  // The button's first picture sets width and height, which Button_HitTest then uses as the box.
  if (!Control_SetImage(button->modes[mode], alpha, picture, &button->width, &button->height)) {
    Debug_Print("Size mismatch on button mode [%s (%s)]\n", ModeName(mode), alpha ? "Alpha" : "Normal");
    return 0;
  }
  button->changed = 1;
  return 1;
}

int Button_SetType(Button* button, int type) {
  CHECK_OBJECT(button, Button_Class);
  if (type != BUTTON_TYPE_NORMAL && type != BUTTON_TYPE_CHECKBOX) {
    Debug_Print("Unknown button type (%d) for button [%s]\n", type, button->name);
    return 0;
  }
  button->type = type;
  button->changed = 1;
  return 1;
}

int Button_SetPosition(Button* button, int x, int y) {
  CHECK_OBJECT(button, Button_Class);
  button->x = x;
  button->y = y;
  button->changed = 1;
  return 1;
}

int Button_SetVisible(Button* button, int visible) {
  CHECK_OBJECT(button, Button_Class);
  button->visible = visible != 0;
  button->changed = 1;
  return 1;
}

int Button_SetDisabled(Button* button, int disabled) {
  CHECK_OBJECT(button, Button_Class);
  // This does not set changed. Settled still notices the change through the state differing from
  // the last draw.
  button->disabled = disabled != 0;
  return 1;
}

int Button_SetChecked(Button* button, int checked) {
  CHECK_OBJECT(button, Button_Class);
  button->checked = checked != 0;
  return 1;
}

int Button_SetFocused(Button* button, int focused) {
  CHECK_OBJECT(button, Button_Class);
  button->focused = focused != 0;
  // This does not set changed. Settled compares the focus with the overlay of the last draw
  // instead.
  return 1;
}

int Button_SetPulse(Button* button, double rate, int blend) {
  CHECK_OBJECT(button, Button_Class);
  button->pulseRate = rate;
  button->pulseBlend = blend;
  button->changed = 1;
  return 1;
}

int Button_SetSwitch(Button* button, double rate, int blend, int transition, int reverse) {
  CHECK_OBJECT(button, Button_Class);
  button->switchRate = rate;
  button->switchBlend = blend;
  button->transition = transition;
  button->reverse = reverse != 0;
  button->changed = 1;
  return 1;
}

int Button_IsChecked(Button* button) {
  CHECK_OBJECT(button, Button_Class);
  return button->checked;
}

int Button_IsFocused(Button* button) {
  CHECK_OBJECT(button, Button_Class);
  return button->focused;
}

int Button_IsActive(Button* button) {
  CHECK_OBJECT(button, Button_Class);
  return button->visible && !button->disabled;
}

int Button_GetState(Button* button) {
  CHECK_OBJECT(button, Button_Class);
  Button* b = button;
  int checked = b->type == BUTTON_TYPE_CHECKBOX && b->checked;
  // Precedence: disabled, pressed, hover-checked, hover, checked, normal; a mode without a picture
  // falls through to the next.
  if (b->disabled && Has(b, BUTTON_DISABLED)) return BUTTON_DISABLED;
  if (b->pressed && Has(b, BUTTON_CLICKED)) return BUTTON_CLICKED;
  if (b->hover && checked && Has(b, BUTTON_HOVER_CHECKED)) return BUTTON_HOVER_CHECKED;
  if (b->hover && !checked && Has(b, BUTTON_HOVER)) return BUTTON_HOVER;
  return checked && Has(b, BUTTON_CHECKED) ? BUTTON_CHECKED : BUTTON_NORMAL;
}

int Button_HitTest(Button* button, int x, int y) {
  CHECK_OBJECT(button, Button_Class);
  // The 64-bit differences cannot overflow for any int coordinates.
  int64_t dx = int64_t(x) - button->x;
  int64_t dy = int64_t(y) - button->y;
  if (dx < 0 || dy < 0 || dx >= button->width || dy >= button->height) return 0;
  Bitmap* hit = Blend_GetMask(button->modes[BUTTON_HIT]);
  // Without a Hit mask the whole box counts as a hit.
  if (!Bitmap_HasPixels(hit)) return 1;
  const uint8_t* p = Bitmap_PixelAt(hit, int(dx), int(dy));
  // After Blend_GreyMask all three bytes hold the grey value, so the first byte is enough. A null
  // pixel is a miss.
  return p && p[0] >= 127;
}

int Button_Activate(Button* button) {
  CHECK_OBJECT(button, Button_Class);
  // A normal button only reports the click.
  if (button->type == BUTTON_TYPE_CHECKBOX) button->checked = !button->checked;
  return 1;
}
