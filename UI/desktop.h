// The display backend: top-level windows that show composed frames in the shape of their mask, the
// input they receive as plain events, the system tray's icon, and a wait that sleeps until an event,
// a wake-up from another thread, or a time-out. Only the backend (desktop_x11.cpp) includes a
// windowing header; everything above it sees frames, shape rectangles and these events.
//
// One thread (the window thread) makes every call, except Desktop_Wake.
#pragma once
#include <cstdint>
#include <vector>

#include "UI/dialog.h"

struct Bitmap;
struct Desktop;
struct DesktopWindow;

enum DesktopEventType {
  DESKTOP_MOTION = 1,     // x, y in the window
  DESKTOP_LEAVE,          // the pointer left the window
  DESKTOP_PRESS,          // button (1 left, 2 middle, 3 right) at x, y (rootX, rootY on the screen)
  DESKTOP_RELEASE,        // as DESKTOP_PRESS
  DESKTOP_KEY_DOWN,       // key: DESKTOP_KEY_*, DESKTOP_ARROW_* or a printable ASCII code, else 0; shift;
                          // character: the character typed (a Unicode code point), else 0
  DESKTOP_KEY_UP,         // as DESKTOP_KEY_DOWN
  DESKTOP_FOCUS_IN,       // the window has the keyboard focus
  DESKTOP_FOCUS_OUT,      // the window lost it
  DESKTOP_CLOSE,          // the window manager's close box (or its menu's Close)
  DESKTOP_EXPOSE,         // the window shows no frame until Desktop_PutFrame
  DESKTOP_ICONIFIED,      // the window was minimised (also by the window manager)
  DESKTOP_RESTORED,       // the window is shown again
  DESKTOP_TRAY_PRESS,     // on the tray icon: button at rootX, rootY; doubleClick
  DESKTOP_TRAY_RELEASE,   // as DESKTOP_TRAY_PRESS
  DESKTOP_TRAY_GONE,      // the tray that held the icon went away: the icon shows nowhere
  DESKTOP_TRAY_APPEARED,  // a tray appeared (an icon may be added now)
};

constexpr int DESKTOP_KEY_BACKSPACE = 8;
constexpr int DESKTOP_KEY_TAB = 9;
constexpr int DESKTOP_KEY_RETURN = 13;
constexpr int DESKTOP_KEY_ESCAPE = 27;
constexpr int DESKTOP_KEY_SPACE = 32;
constexpr int DESKTOP_ARROW_LEFT = 0x125;
constexpr int DESKTOP_ARROW_UP = 0x126;
constexpr int DESKTOP_ARROW_RIGHT = 0x127;
constexpr int DESKTOP_ARROW_DOWN = 0x128;

struct DesktopEvent {
  int type = 0;
  DesktopWindow* window = nullptr;  // null for the tray's events
  int x = 0, y = 0;                 // in the window
  int rootX = 0, rootY = 0;         // on the screen
  int button = 0;
  int key = 0;
  int shift = 0;
  int character = 0;
  int doubleClick = 0;  // a second press of the same button within the double-click time
};

struct DesktopWindowSetup {
  const char* title = "";
  const char* className = "Plaveth";  // the class desktops group the windows by
  int x = 0, y = 0, width = 1, height = 1;
  int popup = 0;                     // a menu: no window manager, no decoration, no task bar entry
  DesktopWindow* owner = nullptr;    // a dialog over this window (kept above it)
};

// 0 with a line when there is no display: DISPLAY unset, or its server cannot be reached.
int Desktop_Open(Desktop** desktop);
// Destroys the windows and the tray icon still there.
int Desktop_Close(Desktop** desktop);
int Desktop_GetScreenSize(Desktop* desktop, int* width, int* height);
// The pointer's position on the screen.
int Desktop_GetPointer(Desktop* desktop, int* rootX, int* rootY);

// Sleeps until an event is pending, Desktop_Wake was called, or timeoutMs passed (below 0:
// unlimited). 1 when an event or a wake-up ended it.
int Desktop_Wait(Desktop* desktop, int timeoutMs);
// Ends a Desktop_Wait (the current or the next one); from any thread.
int Desktop_Wake(Desktop* desktop);
// 1 and the next event when one is pending, 0 when none is.
int Desktop_NextEvent(Desktop* desktop, DesktopEvent* event);

// A window without decoration: skin windows draw all they show. Created hidden.
int Desktop_CreateWindow(Desktop* desktop, const DesktopWindowSetup* setup, DesktopWindow** window);
int Desktop_DestroyWindow(DesktopWindow** window);
int Desktop_Resize(DesktopWindow* window, int width, int height);
// The window's shape: the union of the rectangles; an empty list makes it its whole rectangle.
int Desktop_SetShape(DesktopWindow* window, const std::vector<DialogRect>& shape);
// Shows a frame (24-bit, rows bottom-up, the window's size).
int Desktop_PutFrame(DesktopWindow* window, Bitmap* frame);
int Desktop_SetTitle(DesktopWindow* window, const char* title);
int Desktop_SetAbove(DesktopWindow* window, int above);
// The window's icons: for each size its width, height, then width * height ARGB pixels, top row
// first (Icon_MakeArgb's layout).
int Desktop_SetIcon(DesktopWindow* window, const std::vector<uint32_t>& argb);
// Mapped, raised and given the focus.
int Desktop_Show(DesktopWindow* window);
// Unmapped (no task bar entry).
int Desktop_Hide(DesktopWindow* window);
int Desktop_Iconify(DesktopWindow* window);
int Desktop_Move(DesktopWindow* window, int x, int y);
int Desktop_GetPosition(DesktopWindow* window, int* x, int* y);
// The window manager moves the window with the pointer while the button pressed at (rootX, rootY)
// stays down; without one that can, the window follows the pointer's motion until the release.
int Desktop_StartDrag(DesktopWindow* window, int rootX, int rootY, int button);
// While on, every pointer event goes to this window (coordinates relative to it), also outside it.
int Desktop_Capture(DesktopWindow* window, int on);

// 1 when a system tray is there to hold an icon.
int Desktop_HasTray(Desktop* desktop);
// Docks the icon (Desktop_SetIcon's layout; the size closest to the tray's is shown) with its tip.
// 0 when there is no tray or it refused the icon.
int Desktop_AddTrayIcon(Desktop* desktop, const std::vector<uint32_t>& argb, const char* tip);
int Desktop_RemoveTrayIcon(Desktop* desktop);
