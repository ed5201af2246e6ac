// The tray icon's behaviour: minimising the main window to a tray icon, restoring it from a click on
// the icon, and the icon's menu (restore, pause, resume, exit). The window sends every message here
// first; what the tray does to the window and the icon goes through the host's calls, so the tray
// is the same on every desktop and testable without one.
#pragma once

struct MinTray;
struct MinTrayMenuItem;

constexpr int MINTRAY_NAME_SIZE = 80;
constexpr int MINTRAY_TEXT_SIZE = 320;
constexpr int MINTRAY_RESTORE_SINGLE = 1;
constexpr int MINTRAY_RESTORE_DOUBLE = 2;

// Messages (MinTray_HandleMessage): a menu command (first: MINTRAY_COMMAND_BASE + the item's
// identifier), a system command (first: MINTRAY_SC_*), the icon's mouse message (second:
// MINTRAY_MOUSE_*), and the tray itself going away or appearing.
constexpr int MINTRAY_MSG_COMMAND = 0x0111;
constexpr int MINTRAY_MSG_SYSCOMMAND = 0x0112;
constexpr int MINTRAY_MSG_ICON = 1025;
constexpr int MINTRAY_MSG_TRAY_GONE = 0x8001;
constexpr int MINTRAY_MSG_TRAY_APPEARED = 0x8002;
constexpr int MINTRAY_COMMAND_BASE = 1025;
constexpr int MINTRAY_SC_MINIMIZE = 0xF020;
constexpr int MINTRAY_SC_RESTORE = 0xF120;
constexpr int MINTRAY_MOUSE_LBUTTONUP = 0x0202;
constexpr int MINTRAY_MOUSE_LBUTTONDBLCLK = 0x0203;
constexpr int MINTRAY_MOUSE_RBUTTONUP = 0x0205;
constexpr int MINTRAY_MOUSE_CONTEXTMENU = 0x007B;

// What the tray asks of the window and the desktop. Every call runs on the window thread.
struct MinTrayHost {
  void* data = nullptr;
  int (*addIcon)(void* data) = nullptr;  // 1 when the icon now shows in a tray
  void (*removeIcon)(void* data) = nullptr;
  void (*hideWindow)(void* data) = nullptr;     // no window, no task bar entry
  void (*showWindow)(void* data) = nullptr;     // shown normally, raised and focused
  void (*iconifyWindow)(void* data) = nullptr;  // a plain minimise
  void (*post)(void* data, int message, int first) = nullptr;  // handled later by the window
  void (*showMenu)(void* data, MinTray* tray) = nullptr;      // pops the menu up at the pointer
};
// The window's own close, posted by the "Exit" item.
constexpr int MINTRAY_MSG_CLOSE = 0x0010;

// An item's callback: the tray, the item's name, text and context.
typedef void (*MinTrayCallback)(MinTray* tray, const char* name, const char* text, void* context);

int MinTray_Create(MinTray** tray);
int MinTray_Destroy(MinTray** tray);
int MinTray_SetHost(MinTray* tray, const MinTrayHost* host);
int MinTray_SetTip(MinTray* tray, const char* tip);
int MinTray_GetTip(MinTray* tray, char* tip, int size);
int MinTray_SetRestoreMode(MinTray* tray, int mode);
int MinTray_SetMinimizeToTray(MinTray* tray, int on);
int MinTray_SetMenuEnabled(MinTray* tray, int on);
// "Single" 1, "Double" 2 (compared exactly); anything else a line and 0.
int MinTray_ParseRestoreMode(const char* text);

int MinTray_AddItem(MinTray* tray, const char* name, const char* text, void* context, MinTrayCallback callback);
int MinTray_AddShow(MinTray* tray, const char* text);
int MinTray_AddExit(MinTray* tray, const char* text);
int MinTray_AddSeparator(MinTray* tray);
// The first item of that name (ASCII letter case ignored); null when none.
MinTrayMenuItem* MinTray_FindItem(MinTray* tray, const char* name);
// Safe from any thread: the flag is read when the menu is built.
int MinTray_EnableItem(MinTrayMenuItem* item, int enabled);
int MinTray_GetItemCount(MinTray* tray);
// The item at an index (its identifier): name, text, enabled; 0 when there is none.
int MinTray_GetItem(MinTray* tray, int index, const char** name, const char** text, int* enabled);

// 1 when the tray consumed the message. Nothing is consumed while minimise-to-tray is off.
int MinTray_HandleMessage(MinTray* tray, int message, int first, int second);
// 1 while the window is minimised to the tray icon (hidden, the icon shown).
int MinTray_IsInTray(MinTray* tray);
