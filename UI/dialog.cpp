// Skin dialogs. Controls are reached only through their kind's table of operations, except the
// keyboard focus, which moves among buttons.
#include "UI/dialog.h"

#include <algorithm>
#include <cstring>

#include "UI/animation.h"
#include "UI/bitmap.h"
#include "UI/button.h"
#include "UI/progress.h"
#include "UI/static.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/thread.h"

// Composes a skin dialog into one frame and routes a window's input to its controls.
// Dialog_Compose and Dialog_Refresh take the lock and run the paint callback. ComposeFrame then
// copies the Normal picture into the work bitmap, lets each control draw over it in list order and
// greys the result by the focus dimming; Refresh skips composing when Settled finds the frame
// would not change. Mouse and key input take the same lock, reach controls only while the window
// is focused and enabled, and report a click through the click callback. The first accepted
// picture fixes the dialog's size for every later one.
static const char THIS_MODULE[] = "UI/dialog";
DEBUG_CLASS(Dialog_Class, "UI/dialog");

namespace {

// One control in the dialog's list: the ID searched by Dialog_FindControl, the record its kind's
// create operation made, the caller's number reported on a click, and the kind's operations.
struct Entry {
  char id[CONTROL_NAME_SIZE];
  void* control;
  int number;
  const ControlOps* ops;
};

// Dialog_AddControl picks the entry at the kind minus one, so the entries follow the kinds in
// order from CONTROL_STATIC to CONTROL_ANIMATION.
const ControlOps* const OPERATIONS[] = {&Static_Operations, &Button_Operations, &Progress_Operations,
                                        &Animation_Operations};

}  // namespace

struct Dialog {
  const char* classHandle = Dialog_Class;
  Mutex* lock = nullptr;
  int moveAll = 0;
  int refresh = DIALOG_DEFAULT_REFRESH_MS;
  int disabled = 0;
  int onTop = 0;
  char name[CONTROL_NAME_SIZE] = "";
  char title[CONTROL_NAME_SIZE * 4] = "";
  // Seconds the dim takes to build or fade; 0 or less makes DimWeight jump straight to its end
  // value.
  double focusRate = 0;
  // Cap on the dim as a per cent of full grey, clamped to 0..100 in Dim.
  double focusPercent = 0;
  int focused = 1;        // the window has the input focus
  int active = 1;         // focused and enabled, as the last frame saw it
  int activeChanged = 0;  // activeTime holds
  // The caller's time at which ComposeFrame last saw active change; read only once activeChanged
  // is set.
  double activeTime = 0;
  int width = 0, height = 0;
  std::vector<Entry> controls;
  FontSet* fonts = nullptr;
  DialogPaint paint = nullptr;
  void* paintData = nullptr;
  DialogClick click = nullptr;
  void* clickData = nullptr;
  // Indexed by the DIALOG_* mode; masks hold the pictures given with alpha.
  Bitmap* images[DIALOG_MODES] = {};
  Bitmap* masks[DIALOG_MODES] = {};
  // The composed frame; it gets its size from the first accepted picture.
  Bitmap* work = nullptr;
  int changed = 1;         // a picture, control or the fonts changed since the last frame
  double drawnWeight = 0;  // the dim weight of the last frame
};

namespace {

const char* ModeName(int mode) {
  static const char* const NAMES[DIALOG_MODES] = {"Unknown", "Normal", "Move", "Pulse"};
  return NAMES[mode];
}

// The dim weight of the frame at now: rising over the focus rate since the window went inactive,
// falling since it came back.
double DimWeight(Dialog* d, double now) {
  double f = 1;
  // Before any change, f stays 1, so an active window gets weight 0 and an inactive one 1. With a
  // rate of 0.5 s and a change at 10.0, now = 10.2 gives f = 0.4, and from 10.5 on f is clamped to
  // 1.
  if (d->activeChanged && d->focusRate > 0) f = std::clamp((now - d->activeTime) / d->focusRate, 0.0, 1.0);
  if (!(f >= 0)) f = 1;  // NaN
  return d->active ? 1 - f : f;
}

void Dim(Dialog* d, double weight) {
  // With 40 per cent the limit is 102, so weight 0.5 (127.5) gives c = 102.
  double limit = std::clamp(d->focusPercent * 0.01, 0.0, 1.0) * 255;
  int c = int(std::min(weight * 255, limit));
  if (c <= 0) return;
  int rowSize = 0;
  Bitmap_GetSize(d->work, nullptr, nullptr, &rowSize);
  for (int y = 0; y < d->height; y++) {
    // Rows are stepped by the bitmap's row size rather than width * 3; the 64-bit product keeps
    // large frames from overflowing.
    uint8_t* p = Bitmap_GetPixels(d->work) + int64_t(y) * rowSize;
    for (int x = 0; x < d->width; x++, p += 3) {
      // Red counts for half of the grey, blue and green for a quarter each.
      int grey = (p[2] + ((p[0] + p[1]) >> 1)) >> 1;
      // Moves each byte c/256 of the way to grey: c = 102, byte 200, grey 100 gives (10200 + 153 *
      // 200) >> 8 = 159.
      for (int i = 0; i < 3; i++) p[i] = uint8_t((c * grey + (255 - c) * p[i]) >> 8);
    }
  }
}

// Whether a frame at now would be the last one: nothing changed, the dimming holds still and every
// control is settled.
bool Settled(Dialog* d, double now) {
  // The weight is compared exactly: during a fade it changes with now, and once clamped it repeats
  // the drawn weight, so the frames stop.
  if (d->changed || (d->focused && !d->disabled) != d->active || DimWeight(d, now) != d->drawnWeight) return false;
  for (Entry& e : d->controls)
    if (!e.ops->settled(e.control, now)) return false;
  return true;
}

void ComposeFrame(Dialog* d, double now) {
  d->changed = 0;
  // Without a Normal picture the previous frame's pixels stay under the controls.
  if (Bitmap_HasPixels(d->images[DIALOG_NORMAL])) Bitmap_Copy(d->images[DIALOG_NORMAL], d->work);
  ControlFrame frame = {d->work, now, d->fonts};
  for (Entry& e : d->controls) e.ops->draw(e.control, &frame);
  // The fade is timed from the first frame that sees the change, not from Dialog_SetFocus or
  // Dialog_SetDisabled.
  int active = d->focused && !d->disabled;
  if (active != d->active) {
    d->active = active;
    d->activeChanged = 1;
    d->activeTime = now;
  }
  // Kept so that Settled can tell whether the next frame's dimming would differ.
  d->drawnWeight = DimWeight(d, now);
  if (d->drawnWeight > 0 && Bitmap_HasPixels(d->work)) Dim(d, d->drawnWeight);
}

// Hands a mouse event to every button; the number of the one it clicked, or -1.
int MouseEvent(Dialog* d, int x, int y, int event) {
  // A lock timeout gives -1, the same as no click.
  int clicked = -1;
  const char* id = "";
  if (!Dialog_Lock(d, DIALOG_LOCK_WAIT_MS)) return -1;
  if (d->focused && !d->disabled) {
    for (Entry& e : d->controls) {
      // Every button with a mouse operation gets the event even after one clicked, so each can
      // update its own state; only the first click in list order is kept.
      if (e.ops->mouse && e.ops->mouse(e.control, x, y, event) && clicked < 0) {
        clicked = e.number;
        id = e.id;
      }
    }
  }
  // The click callback runs while the lock is held.
  if (clicked >= 0 && d->click) d->click(d, clicked, id, d->clickData);
  Dialog_Unlock(d);
  return clicked;
}

// Tab among the buttons that are visible and enabled, in list order.
void MoveFocus(Dialog* d, int backward) {
  std::vector<Button*> buttons;
  for (Entry& e : d->controls)
    if (e.ops->type == CONTROL_BUTTON && Button_IsActive(static_cast<Button*>(e.control)))
      buttons.push_back(static_cast<Button*>(e.control));
  if (buttons.empty()) return;
  int n = int(buttons.size());
  // -1 when no active button has the focus: forward then goes to the first, backward to the last.
  int at = -1;
  for (int i = 0; i < n; i++)
    if (Button_IsFocused(buttons[i])) {
      at = i;
      Button_SetFocused(buttons[i], 0);
      break;
    }
  // With three buttons, forward from index 2 wraps to 0 and backward from 0 wraps to 2.
  int next = backward ? (at <= 0 ? n - 1 : at - 1) : (at < 0 || at == n - 1 ? 0 : at + 1);
  Button_SetFocused(buttons[next], 1);
}

}  // namespace

int Dialog_Create(Dialog** dialog) {
  CHECK_POINTER(dialog);
  // The pictures and the work bitmap start empty; the work bitmap is sized by the first accepted
  // picture.
  Dialog* d = MEMORY_NEW(Dialog);
  Mutex_Create(&d->lock);
  for (int mode = 0; mode < DIALOG_MODES; mode++) {
    Bitmap_Create(&d->images[mode]);
    Bitmap_Create(&d->masks[mode]);
  }
  Bitmap_Create(&d->work);
  *dialog = d;
  return 1;
}

int Dialog_Destroy(Dialog** dialog) {
  CHECK_POINTER(dialog);
  Dialog* d = *dialog;
  // A dialog pointer that is already null is not an error.
  if (!d) return 1;
  CHECK_OBJECT(d, Dialog_Class);
  // Each control record is destroyed through its own kind's operations, since the dialog owns
  // them.
  for (Entry& e : d->controls) e.ops->destroy(&e.control);
  for (int mode = 0; mode < DIALOG_MODES; mode++) {
    Bitmap_Destroy(&d->images[mode]);
    Bitmap_Destroy(&d->masks[mode]);
  }
  Bitmap_Destroy(&d->work);
  Mutex_Destroy(&d->lock);
  MEMORY_DELETE(*dialog);
  return 1;
}

int Dialog_Lock(Dialog* dialog, int timeoutMs) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return Mutex_Lock(dialog->lock, timeoutMs, THIS_MODULE, __LINE__);
}

int Dialog_Unlock(Dialog* dialog) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return MUTEX_UNLOCK(dialog->lock);
}

int Dialog_SetName(Dialog* dialog, const char* name) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return Text_Copy(dialog->name, name, sizeof dialog->name);
}

int Dialog_GetName(Dialog* dialog, char* name, int size) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return Text_Copy(name, dialog->name, size);
}

int Dialog_SetTitle(Dialog* dialog, const char* title) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return Text_Copy(dialog->title, title, sizeof dialog->title);
}

int Dialog_GetTitle(Dialog* dialog, char* title, int size) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return Text_Copy(title, dialog->title, size);
}

int Dialog_SetRefresh(Dialog* dialog, int ms) {
  CHECK_OBJECT(dialog, Dialog_Class);
  // A refresh below 1 ms is refused and the old value kept.
  if (ms < 1) {
    Debug_Print("Bad refresh (%d ms) for dialog [%s]\n", ms, dialog->name);
    return 0;
  }
  dialog->refresh = ms;
  return 1;
}

int Dialog_GetRefresh(Dialog* dialog) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return dialog->refresh;
}

int Dialog_SetFocusDim(Dialog* dialog, double rate, double percent) {
  CHECK_OBJECT(dialog, Dialog_Class);
  dialog->focusRate = rate;
  dialog->focusPercent = percent;
  // Marks the frame changed so the next Refresh recomposes with the new dim.
  dialog->changed = 1;
  return 1;
}

int Dialog_SetDisabled(Dialog* dialog, int disabled) {
  CHECK_OBJECT(dialog, Dialog_Class);
  // No change flag is needed here: Settled compares focused-and-enabled with active, so the next
  // Refresh recomposes.
  dialog->disabled = disabled != 0;
  return 1;
}

int Dialog_SetMoveAll(Dialog* dialog, int moveAll) {
  CHECK_OBJECT(dialog, Dialog_Class);
  dialog->moveAll = moveAll != 0;
  return 1;
}

int Dialog_SetOnTop(Dialog* dialog, int onTop) {
  CHECK_OBJECT(dialog, Dialog_Class);
  dialog->onTop = onTop != 0;
  return 1;
}

int Dialog_GetOnTop(Dialog* dialog) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return dialog->onTop;
}

int Dialog_SetFonts(Dialog* dialog, FontSet* fonts) {
  CHECK_OBJECT(dialog, Dialog_Class);
  dialog->fonts = fonts;
  dialog->changed = 1;
  return 1;
}

int Dialog_SetPaint(Dialog* dialog, DialogPaint paint, void* data) {
  CHECK_OBJECT(dialog, Dialog_Class);
  dialog->paint = paint;
  dialog->paintData = data;
  return 1;
}

int Dialog_SetClick(Dialog* dialog, DialogClick click, void* data) {
  CHECK_OBJECT(dialog, Dialog_Class);
  dialog->click = click;
  dialog->clickData = data;
  return 1;
}

int Dialog_SetImage(Dialog* dialog, int mode, int alpha, Bitmap* picture) {
  CHECK_OBJECT(dialog, Dialog_Class);
  if (mode < 0 || mode >= DIALOG_MODES) {
    Debug_Print("Unknown mode (%d) for dialog\n", mode);
    return 0;
  }
  int width = 0, height = 0;
  Bitmap_GetSize(picture, &width, &height, nullptr);
  // The work bitmap has no pixels only until a picture is accepted, so the first picture of any
  // mode, a mask included, sets the size.
  bool first = !Bitmap_HasPixels(dialog->work);
  if (!Bitmap_HasPixels(picture) || (!first && (width != dialog->width || height != dialog->height))) {
    Debug_Print("Size mismatch on dialog mode [%s (%s)]\n", ModeName(mode), alpha ? "Alpha" : "Normal");
    return 0;
  }
  if (first && !Bitmap_SetSize(dialog->work, width, height)) return 0;
  dialog->width = width;
  dialog->height = height;
  dialog->changed = 1;
  return Bitmap_Copy(picture, alpha ? dialog->masks[mode] : dialog->images[mode]);
}

int Dialog_GetSize(Dialog* dialog, int* width, int* height) {
  CHECK_OBJECT(dialog, Dialog_Class);
  if (width) *width = dialog->width;
  if (height) *height = dialog->height;
  return 1;
}

int Dialog_AddControl(Dialog* dialog, int type, int number, const char* id, void** control) {
  CHECK_OBJECT(dialog, Dialog_Class);
  CHECK_POINTER(control);
  *control = nullptr;
  // Kinds are checked before indexing OPERATIONS.
  if (type < CONTROL_STATIC || type > CONTROL_ANIMATION) {
    Debug_Print("Unknown control type (%d) for dialog [%s]\n", type, dialog->name);
    return 0;
  }
  Entry e = {"", nullptr, number, OPERATIONS[type - 1]};
  // An ID that does not fit is refused before any control is created.
  if (!Text_Copy(e.id, id, sizeof e.id)) {
    Debug_Print("Control ID too long [%s:%s]\n", dialog->name, id);
    return 0;
  }
  // The record is handed back to the caller but stays owned by the list; Dialog_Destroy frees it.
  e.ops->create(&e.control);
  dialog->controls.push_back(e);
  dialog->changed = 1;
  *control = e.control;
  return 1;
}

int Dialog_FindControl(Dialog* dialog, const char* id, int* type, void** control) {
  CHECK_OBJECT(dialog, Dialog_Class);
  // With duplicate IDs the first in list order is found.
  for (Entry& e : dialog->controls)
    if (Text_Compare(e.id, id) == 0) {
      if (type) *type = e.ops->type;
      if (control) *control = e.control;
      return 1;
    }
  return 0;
}

int Dialog_Compose(Dialog* dialog, double now) {
  CHECK_OBJECT(dialog, Dialog_Class);
  Dialog* d = dialog;
  if (!Dialog_Lock(d, DIALOG_LOCK_WAIT_MS)) return 0;
  // The paint callback runs before composing, so what it changes shows in this frame.
  if (d->paint) d->paint(d, d->paintData);
  ComposeFrame(d, now);
  Dialog_Unlock(d);
  return 1;
}

int Dialog_Refresh(Dialog* dialog, double now) {
  CHECK_OBJECT(dialog, Dialog_Class);
  Dialog* d = dialog;
  if (!Dialog_Lock(d, DIALOG_LOCK_WAIT_MS)) return 0;
  if (d->paint) d->paint(d, d->paintData);
  // Settled is checked after the paint callback, so a text or value it changed forces a frame.
  bool settled = Settled(d, now);
  if (!settled) ComposeFrame(d, now);
  Dialog_Unlock(d);
  return !settled;
}

Bitmap* Dialog_GetFrame(Dialog* dialog) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return Bitmap_HasPixels(dialog->work) ? dialog->work : nullptr;
}

int Dialog_ShapeOf(Bitmap* mask, uint32_t key, int tolerance, std::vector<DialogRect>* shape) {
  CHECK_POINTER(shape);
  shape->clear();
  int width = 0, height = 0;
  Bitmap_GetSize(mask, &width, &height, nullptr);
  // An empty mask yields no runs but still succeeds.
  if (!Bitmap_HasPixels(mask)) return 1;
  int low[3], high[3];
  for (int i = 0; i < 3; i++) {
    // Byte i of the key, counted from the low end, is matched against pixel byte i.
    low[i] = int((key >> (8 * i)) & 0xFF);
    // A negative tolerance counts as 0 and the upper bound stops at 255; key 0 with tolerance 0
    // matches only pixels whose three bytes are all 0.
    high[i] = std::min(low[i] + std::max(tolerance, 0), 255);
  }
  auto isKey = [&](const uint8_t* p) {
    for (int i = 0; i < 3; i++)
      if (p[i] < low[i] || p[i] > high[i]) return false;
    return true;
  };
  for (int y = 0; y < height; y++) {
    // Scans each row for runs of non-key pixels: a row key, other, other, key, other gives runs at
    // x = 1 (width 2) and x = 4 (width 1).
    for (int x = 0; x < width;) {
      if (isKey(Bitmap_PixelAt(mask, x, y))) {
        x++;
        continue;
      }
      int start = x;
      while (x < width && !isKey(Bitmap_PixelAt(mask, x, y))) x++;
      shape->push_back(DialogRect{start, y, x - start, 1});
    }
  }
  return 1;
}

int Dialog_GetShape(Dialog* dialog, std::vector<DialogRect>* shape) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return Dialog_ShapeOf(dialog->masks[DIALOG_NORMAL], 0, 0, shape);
}

int Dialog_IsDragPoint(Dialog* dialog, int x, int y) {
  CHECK_OBJECT(dialog, Dialog_Class);
  // Points outside the dialog never drag, even with move-all.
  if (x < 0 || y < 0 || x >= dialog->width || y >= dialog->height) return 0;
  for (Entry& e : dialog->controls)
    if (e.ops->type == CONTROL_BUTTON && Button_HitTest(static_cast<Button*>(e.control), x, y)) return 0;
  if (dialog->moveAll) return 1;
  const uint8_t* p = Bitmap_PixelAt(dialog->images[DIALOG_MOVE], x, y);
  // No pixel there, as with an empty Move picture, means no drag.
  return p && p[0] > 126;
}

int Dialog_SetFocus(Dialog* dialog, int focused) {
  CHECK_OBJECT(dialog, Dialog_Class);
  if (!Dialog_Lock(dialog, DIALOG_LOCK_WAIT_MS)) return 0;
  dialog->focused = focused != 0;
  Dialog_Unlock(dialog);
  return 1;
}

int Dialog_MouseMove(Dialog* dialog, int x, int y) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return MouseEvent(dialog, x, y, CONTROL_MOUSE_MOVE);
}

int Dialog_MouseDown(Dialog* dialog, int x, int y) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return MouseEvent(dialog, x, y, CONTROL_MOUSE_DOWN);
}

int Dialog_MouseUp(Dialog* dialog, int x, int y) {
  CHECK_OBJECT(dialog, Dialog_Class);
  return MouseEvent(dialog, x, y, CONTROL_MOUSE_UP);
}

int Dialog_Key(Dialog* dialog, int code, int down, int shift) {
  CHECK_OBJECT(dialog, Dialog_Class);
  Dialog* d = dialog;
  int clicked = -1;
  if (!Dialog_Lock(d, DIALOG_LOCK_WAIT_MS)) return -1;
  if (d->focused && !d->disabled) {
    if (code == DIALOG_KEY_TAB) {
      // Only Tab going down moves the focus; Tab going up is ignored.
      if (down) MoveFocus(d, shift);
    } else {
      for (Entry& e : d->controls)
        if (e.ops->type == CONTROL_BUTTON && Button_IsFocused(static_cast<Button*>(e.control))) {
          // The button's key operation reports whether the key clicked it.
          if (e.ops->key(e.control, code, down)) clicked = e.number;
          if (clicked >= 0 && d->click) d->click(d, clicked, e.id, d->clickData);
          break;
        }
    }
  }
  Dialog_Unlock(d);
  return clicked;
}
