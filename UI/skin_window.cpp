/*
 * Binds one dialog to one desktop window and keeps the two in step. SkinWindow_Create takes the
 * window's size, title, shape and on-top setting from the dialog and centres it with
 * SkinWindow_PlaceOver. SkinWindow_HandleEvent turns that window's pointer, key and focus events
 * into dialog calls. SkinWindow_Tick, driven by the caller's timer, copies the dialog's title,
 * on-top setting and size to the window and puts a frame when the dialog reports a change.
 * HandleEvent pulls nextTick back to the current time so the next Tick runs at once; capturing,
 * set by a left press, tells Release and Destroy to give the pointer back.
 */
#include "UI/skin_window.h"

#include <algorithm>
#include <vector>

#include "UI/desktop.h"
#include "UI/dialog.h"
#include "corelib/debug.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "UI/skin_window";
DEBUG_CLASS(SkinWindow_Class, "UI/skin_window");

struct SkinWindow {
  const char* classHandle = SkinWindow_Class;
  Desktop* desktop = nullptr;
  Dialog* dialog = nullptr;
  DesktopWindow* window = nullptr;
  double nextTick = 0;  // 0: at once
  // False until the first Tick, which then runs whatever nextTick holds and always puts a frame.
  bool ticked = false;
  // True only while a left press holds a pointer capture that the desktop reported as taken.
  bool capturing = false;
  int width = 0, height = 0;
  // The title last given to the window, compared with the dialog's on each tick.
  char title[CONTROL_NAME_SIZE * 4] = "";
  int onTop = 0;
  long framesPut = 0;
};

namespace {

// Title, on-top and size as the dialog has them now (scripts change them on their threads).
void FollowDialog(SkinWindow* w) {
  char title[sizeof w->title] = "";
  int width = 0, height = 0, onTop = 0;
  // Everything is read into locals under the lock; if the lock is not taken within the wait,
  // nothing changes and the next tick tries again.
  if (!Dialog_Lock(w->dialog, DIALOG_LOCK_WAIT_MS)) return;
  Dialog_GetTitle(w->dialog, title, sizeof title);
  onTop = Dialog_GetOnTop(w->dialog);
  Dialog_GetSize(w->dialog, &width, &height);
  std::vector<DialogRect> shape;
  // A size with a zero or negative side is ignored and the window keeps its last size; the shape
  // is fetched only when the size really changes.
  bool resized = (width != w->width || height != w->height) && width > 0 && height > 0;
  if (resized) Dialog_GetShape(w->dialog, &shape);
  // The desktop calls below run after the unlock, so the lock is held only while reading.
  Dialog_Unlock(w->dialog);
  if (Text_Compare(title, w->title) != 0) {
    Text_Copy(w->title, title, sizeof w->title);
    Desktop_SetTitle(w->window, title);
  }
  if (onTop != w->onTop) Desktop_SetAbove(w->window, w->onTop = onTop);
  if (resized) {
    w->width = width;
    w->height = height;
    Desktop_Resize(w->window, width, height);
    Desktop_SetShape(w->window, shape);
  }
}

void PutFrame(SkinWindow* w) {
  if (Bitmap* frame = Dialog_GetFrame(w->dialog)) {
    Desktop_PutFrame(w->window, frame);
    w->framesPut++;
  }
}

// A left press: a drag where the dialog drags, else a press of the controls that holds the pointer
// until its release.
void Press(SkinWindow* w, const DesktopEvent* e) {
  Dialog_SetFocus(w->dialog, 1);  // a click activates the window, then reaches it
  int drag = 0;
  // If the lock is not taken, the press goes to the controls rather than starting a drag.
  if (Dialog_Lock(w->dialog, DIALOG_LOCK_WAIT_MS)) {
    drag = Dialog_IsDragPoint(w->dialog, e->x, e->y);
    Dialog_Unlock(w->dialog);
  }
  if (drag) {
    Desktop_StartDrag(w->window, e->rootX, e->rootY, e->button);
    // A drag returns without a mouse-down, so no control sees this press.
    return;
  }
  Dialog_MouseDown(w->dialog, e->x, e->y);
  // capturing follows the desktop's answer, so Release frees only a capture that was taken.
  w->capturing = Desktop_Capture(w->window, 1) == 1;
}

void Release(SkinWindow* w, const DesktopEvent* e) {
  if (w->capturing) Desktop_Capture(w->window, 0);
  w->capturing = false;
  Dialog_MouseUp(w->dialog, e->x, e->y);
}

}  // namespace

int SkinWindow_Create(Desktop* desktop, Dialog* dialog, SkinWindow* owner, SkinWindow** window) {
  CHECK_POINTER(desktop);
  CHECK_POINTER(window);
  auto* w = new SkinWindow;
  w->desktop = desktop;
  w->dialog = dialog;
  std::vector<DialogRect> shape;
  char name[CONTROL_NAME_SIZE] = "";
  Dialog_GetName(dialog, name, sizeof name);
  Dialog_GetSize(dialog, &w->width, &w->height);
  Dialog_GetTitle(dialog, w->title, sizeof w->title);
  w->onTop = Dialog_GetOnTop(dialog);
  DesktopWindowSetup setup;
  setup.title = w->title;
  setup.width = w->width;
  setup.height = w->height;
  setup.owner = owner ? owner->window : nullptr;
  // A side of zero or less means no picture: a line is printed, the object is freed and 0 is
  // returned.
  if (w->width <= 0 || w->height <= 0) {
    Debug_Print("Dialog has no picture [%s]\n", name);
  } else if (SkinWindow_PlaceOver(desktop, owner, &setup), Desktop_CreateWindow(desktop, &setup, &w->window)) {
    Dialog_GetShape(dialog, &shape);
    Desktop_SetShape(w->window, shape);
    if (w->onTop) Desktop_SetAbove(w->window, 1);
    *window = w;
    return 1;
  }
  // Reached on either failure; *window is then left as it was.
  delete w;
  return 0;
}

int SkinWindow_Destroy(SkinWindow** window) {
  CHECK_POINTER(window);
  if (!*window) return 1;
  CHECK_OBJECT(*window, SkinWindow_Class);
  // The capture is released before the window is destroyed, so the pointer is not left held.
  if ((*window)->capturing) Desktop_Capture((*window)->window, 0);
  Desktop_DestroyWindow(&(*window)->window);
  delete *window;
  *window = nullptr;
  return 1;
}

DesktopWindow* SkinWindow_GetWindow(SkinWindow* window) {
  CHECK_OBJECT(window, SkinWindow_Class);
  return window->window;
}

Dialog* SkinWindow_GetDialog(SkinWindow* window) {
  CHECK_OBJECT(window, SkinWindow_Class);
  return window->dialog;
}

int SkinWindow_HandleEvent(SkinWindow* window, const DesktopEvent* event, double now) {
  CHECK_OBJECT(window, SkinWindow_Class);
  CHECK_POINTER(event);
  SkinWindow* w = window;
  // An event of another window returns 0 and changes nothing.
  if (event->window != w->window) return 0;
  switch (event->type) {
    case DESKTOP_MOTION:
      Dialog_MouseMove(w->dialog, event->x, event->y);
      break;
    case DESKTOP_LEAVE:
      // While captured, a leave is ignored; otherwise the dialog is moved to (-1, -1), off its
      // top-left corner.
      if (!w->capturing) Dialog_MouseMove(w->dialog, -1, -1);
      break;
    case DESKTOP_PRESS:
      if (event->button == 1) Press(w, event);
      break;
    case DESKTOP_RELEASE:
      if (event->button == 1) Release(w, event);
      break;
    case DESKTOP_KEY_DOWN:
    case DESKTOP_KEY_UP:
      if (event->key) Dialog_Key(w->dialog, event->key, event->type == DESKTOP_KEY_DOWN, event->shift);
      break;
    case DESKTOP_FOCUS_IN:
    case DESKTOP_FOCUS_OUT:
      Dialog_SetFocus(w->dialog, event->type == DESKTOP_FOCUS_IN);
      break;
    // Expose puts the current frame again and, like unhandled types, returns without pulling the
    // tick forward.
    case DESKTOP_EXPOSE:
      PutFrame(w);
      return 1;
    default:
      return 1;
  }
  w->nextTick = std::min(w->nextTick, now);  // input shows at once, not on the next tick
  return 1;
}

int SkinWindow_Tick(SkinWindow* window, double now, double* due) {
  CHECK_OBJECT(window, SkinWindow_Class);
  CHECK_POINTER(due);
  SkinWindow* w = window;
  // Runs on the first call whatever nextTick holds, and after that whenever its time has come.
  if (!w->ticked || now >= w->nextTick) {
    FollowDialog(w);
    // The first tick puts a frame even when Dialog_Refresh reports nothing new, so the window gets
    // its first picture.
    if (Dialog_Refresh(w->dialog, now) || !w->ticked) PutFrame(w);
    double period = Dialog_GetRefresh(w->dialog) / 1000.0;
    // Keeps a steady cadence while less than a period late and starts afresh from now otherwise:
    // with a period of 0.05, nextTick 1.00 and now 1.02 give 1.05, while now 1.10 gives 1.15.
    w->nextTick = w->ticked && now - w->nextTick < period ? w->nextTick + period : now + period;
    w->ticked = true;
  }
  *due = std::min(*due, w->nextTick);
  return 1;
}

int SkinWindow_PlaceOver(Desktop* desktop, SkinWindow* owner, DesktopWindowSetup* setup) {
  CHECK_POINTER(setup);
  int x = 0, y = 0, width = 0, height = 0, screenWidth = 0, screenHeight = 0;
  Desktop_GetScreenSize(desktop, &screenWidth, &screenHeight);
  // Without an owner, or when its position cannot be read, the whole screen from (0, 0) is the
  // area to centre in.
  if (owner && Desktop_GetPosition(owner->window, &x, &y)) {
    width = owner->width;
    height = owner->height;
  } else {
    width = screenWidth;
    height = screenHeight;
  }
  // Centred, then clamped to stay on screen: a 1920-wide screen, no owner and a 400-wide window
  // give x = 760; an owner at 1800 that is 400 wide gives 1800, clamped to 1520; a window wider
  // than the screen goes to 0.
  setup->x = std::clamp(x + (width - setup->width) / 2, 0, std::max(0, screenWidth - setup->width));
  setup->y = std::clamp(y + (height - setup->height) / 2, 0, std::max(0, screenHeight - setup->height));
  return 1;
}

long SkinWindow_GetFramesPut(SkinWindow* window) {
  CHECK_OBJECT(window, SkinWindow_Class);
  return window->framesPut;
}
