/*
 * Connects a MinTray to the desktop. WindowTray_Create fills a MinTrayHost with callbacks that add
 * or remove the tray icon, hide, show or iconify the main window, post messages to the owner and
 * open the context menu. It then builds the menu from the skin's strings and the settings.
 * WindowTray_HandleEvent turns tray-icon clicks and tray appearance into MinTray messages, and
 * drives the popup menu window while it is open. WindowTray_Refresh keeps Pause and Resume enabled
 * to match the download state.
 */
#include "tools/window_tray.h"

#include <algorithm>
#include <string>

#include "BASE/base.h"
#include "CLIENT/controller.h"
#include "SHARED/mintray.h"
#include "UI/bitmap.h"
#include "UI/desktop.h"
#include "UI/popup_menu.h"
#include "UI/skin.h"
#include "corelib/debug.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "tools/window_tray";

struct WindowTray {
  Desktop* desktop = nullptr;
  DesktopWindow* main = nullptr;
  MinTray* tray = nullptr;
  FontSet* fonts = nullptr;
  std::vector<uint32_t> icon;
  std::string tip;
  WindowTrayPost post = nullptr;
  void* data = nullptr;
  // Found by name after the menu is built, and checked for null before each use.
  MinTrayMenuItem* pause = nullptr;
  MinTrayMenuItem* resume = nullptr;
  // The menu while it is open.
  DesktopWindow* menu = nullptr;
  // Filled when the menu opens and cleared whenever it closes or fails to open.
  std::vector<PopupMenuItem> items;
  int hover = -1;
  Bitmap* frame = nullptr;
};

namespace {

WindowTray* Of(void* data) { return static_cast<WindowTray*>(data); }

int AddIcon(void* data) {
  WindowTray* t = Of(data);
  // Without icon images no tray icon is added, and 0 is returned.
  return !t->icon.empty() && Desktop_AddTrayIcon(t->desktop, t->icon, t->tip.c_str());
}
void RemoveIcon(void* data) { Desktop_RemoveTrayIcon(Of(data)->desktop); }
void HideWindow(void* data) { Desktop_Hide(Of(data)->main); }
void ShowWindow(void* data) { Desktop_Show(Of(data)->main); }
void IconifyWindow(void* data) { Desktop_Iconify(Of(data)->main); }
void Post(void* data, int message, int first) {
  // A close is passed on as it is; for any other message the owner receives the first argument,
  // such as the system command.
  Of(data)->post(Of(data)->data, message == MINTRAY_MSG_CLOSE ? MINTRAY_MSG_CLOSE : first);
}

void CloseMenu(WindowTray* t) {
  if (!t->menu) return;
  // Capture is released before the menu window is destroyed.
  Desktop_Capture(t->menu, 0);
  Desktop_DestroyWindow(&t->menu);
  t->items.clear();
}

void DrawMenu(WindowTray* t) {
  if (PopupMenu_Compose(t->items, t->hover, t->fonts, t->frame)) Desktop_PutFrame(t->menu, t->frame);
}

// The menu at the pointer, its bottom edge there, kept on the screen.
void ShowMenu(void* data, MinTray* tray) {
  WindowTray* t = Of(data);
  CloseMenu(t);
  const char* name = nullptr;
  const char* text = nullptr;
  int enabled = 0;
  // Items are collected until MinTray_GetItem returns 0; a name of "-" marks a separator.
  for (int i = 0; MinTray_GetItem(tray, i, &name, &text, &enabled); i++)
    t->items.push_back(PopupMenuItem{text, enabled, Text_Compare(name, "-") == 0});
  DesktopWindowSetup setup;
  int x = 0, y = 0, screenWidth = 0, screenHeight = 0;
  if (t->items.empty() || !PopupMenu_Measure(t->items, t->fonts, &setup.width, &setup.height)) {
    t->items.clear();
    return;
  }
  Desktop_GetPointer(t->desktop, &x, &y);
  Desktop_GetScreenSize(t->desktop, &screenWidth, &screenHeight);
  // Kept on screen: with a screen width of 1920, a menu width of 200 and the pointer at x 1850, x
  // becomes 1720.
  setup.x = std::clamp(x, 0, std::max(0, screenWidth - setup.width));
  // y - height puts the bottom edge at the pointer; near the top of the screen the clamp moves the
  // menu down to 0.
  setup.y = std::clamp(y - setup.height, 0, std::max(0, screenHeight - setup.height));
  setup.popup = 1;
  setup.title = "menu";
  t->hover = -1;
  if (!Desktop_CreateWindow(t->desktop, &setup, &t->menu)) {
    Debug_Print("Unable to create MinTray context menu\n");
    t->items.clear();
    return;
  }
  Desktop_Show(t->menu);
  DrawMenu(t);
  // Capture sends clicks outside the menu to the menu window, where MenuEvent closes it.
  Desktop_Capture(t->menu, 1);
}

// A release on an item chooses it; a press or release outside the menu closes it.
void MenuEvent(WindowTray* t, const DesktopEvent* e) {
  int item = PopupMenu_ItemAt(t->items, t->fonts, e->x, e->y);
  // Redrawn only when the hovered item changes.
  if (e->type == DESKTOP_MOTION && item != t->hover) {
    t->hover = item;
    DrawMenu(t);
  } else if (e->type == DESKTOP_RELEASE && item >= 0) {
    CloseMenu(t);
    MinTray_HandleMessage(t->tray, MINTRAY_MSG_COMMAND, MINTRAY_COMMAND_BASE + item, 0);
  } else if ((e->type == DESKTOP_PRESS || e->type == DESKTOP_RELEASE) && item < 0) {
    int width = 0, height = 0;
    PopupMenu_Measure(t->items, t->fonts, &width, &height);
    // Coordinates are relative to the menu, so a point with no item but inside the measured size
    // leaves the menu open.
    if (e->x < 0 || e->y < 0 || e->x >= width || e->y >= height) CloseMenu(t);
  } else if (e->type == DESKTOP_KEY_DOWN && e->key == DESKTOP_KEY_ESCAPE) {
    CloseMenu(t);
  }
}

int IconMouse(const DesktopEvent* e) {
  // A press counts only as a left double-click; a release counts as left or right up. Anything
  // else gives 0 and is ignored.
  if (e->type == DESKTOP_TRAY_PRESS) return e->button == 1 && e->doubleClick ? MINTRAY_MOUSE_LBUTTONDBLCLK : 0;
  if (e->button == 1) return MINTRAY_MOUSE_LBUTTONUP;
  return e->button == 3 ? MINTRAY_MOUSE_RBUTTONUP : 0;
}

void Pause(MinTray*, const char*, const char*, void* context) { Controller_Pause(static_cast<Controller*>(context)); }
void Resume(MinTray*, const char*, const char*, void* context) { Controller_Resume(static_cast<Controller*>(context)); }

std::string Text(Skin* skin, const char* name, const char* fallback) {
  char text[MINTRAY_TEXT_SIZE];
  // The language string of the skin's Main dialog, or the fallback when the skin has none.
  return Skin_GetString(skin, "Main", name, text, sizeof text) ? text : fallback;
}

// The items, texts and modes the settings and the skin's language strings give.
void BuildMenu(WindowTray* t, Skin* skin, Controller* c, const char* title) {
  char name[MINTRAY_TEXT_SIZE] = "", value[CONTROLLER_VALUE_SIZE];
  std::string restore = Text(skin, "ContextMenu_RestoreText", "Maximize/Restore");
  // With a Name option, the tip is the name and the restore item gets it appended; without one,
  // the item is "Restore" and the tip is the window title.
  if (Controller_GetOption(c, "Name", name, sizeof name)) {
    t->tip = name;
    restore += std::string(" ") + name;
  } else {
    restore = "Restore";
    t->tip = title;  // the window's title says what the icon is
  }
  MinTray_SetTip(t->tray, t->tip.c_str());
  MinTray_AddShow(t->tray, restore.c_str());
  MinTray_AddSeparator(t->tray);
  MinTray_AddItem(t->tray, "PauseMenuID", Text(skin, "ContextMenu_StopText", "Pause Download").c_str(), c, Pause);
  MinTray_AddItem(t->tray, "ResumeMenuID", Text(skin, "ContextMenu_StartText", "Resume Download").c_str(), c, Resume);
  MinTray_AddSeparator(t->tray);
  MinTray_AddExit(t->tray, Text(skin, "ContextMenu_ExitText", "Exit").c_str());
  t->pause = MinTray_FindItem(t->tray, "PauseMenuID");
  t->resume = MinTray_FindItem(t->tray, "ResumeMenuID");
  // Resume starts disabled; WindowTray_Refresh sets both items from the download state.
  if (t->resume) MinTray_EnableItem(t->resume, 0);
  // Minimising to the tray is enabled only when MinimizeToTray is exactly 1.
  MinTray_SetMinimizeToTray(t->tray, Controller_GetOptionInt(c, "MinimizeToTray", 0) == 1);
  if (Controller_GetEntry(c, "ContextMenu", "Enabled", value, sizeof value))
    MinTray_SetMenuEnabled(t->tray, Text_ToFlag(value, 0));
  if (Controller_GetEntry(c, "ContextMenu", "RestoreMode", value, sizeof value))
    MinTray_SetRestoreMode(t->tray, MinTray_ParseRestoreMode(value));
}

}  // namespace

int WindowTray_Create(Desktop* desktop, DesktopWindow* main, const char* title, Skin* skin, Controller* controller,
                      FontSet* fonts, const std::vector<uint32_t>& icon, WindowTrayPost post, void* data, WindowTray** tray) {
  CHECK_POINTER(tray);
  auto* t = new WindowTray;
  t->desktop = desktop;
  t->main = main;
  t->fonts = fonts;
  t->icon = icon;
  t->post = post;
  t->data = data;
  Bitmap_Create(&t->frame);
  MinTray_Create(&t->tray);
  MinTrayHost host;
  host.data = t;
  host.addIcon = AddIcon;
  host.removeIcon = RemoveIcon;
  host.hideWindow = HideWindow;
  host.showWindow = ShowWindow;
  host.iconifyWindow = IconifyWindow;
  host.post = Post;
  host.showMenu = ShowMenu;
  MinTray_SetHost(t->tray, &host);
  BuildMenu(t, skin, controller, title);
  *tray = t;
  return 1;
}

int WindowTray_Destroy(WindowTray** tray) {
  CHECK_POINTER(tray);
  WindowTray* t = *tray;
  if (!t) return 1;
  CloseMenu(t);
  // The icon is removed only while the window is in the tray.
  if (MinTray_IsInTray(t->tray)) Desktop_RemoveTrayIcon(t->desktop);
  MinTray_Destroy(&t->tray);
  Bitmap_Destroy(&t->frame);
  delete t;
  *tray = nullptr;
  return 1;
}

MinTray* WindowTray_GetTray(WindowTray* tray) {
  CHECK_POINTER(tray);
  return tray->tray;
}

int WindowTray_HandleEvent(WindowTray* tray, const DesktopEvent* event) {
  CHECK_POINTER(tray);
  CHECK_POINTER(event);
  WindowTray* t = tray;
  if (t->menu && event->window == t->menu) {
    MenuEvent(t, event);
    return 1;
  }
  switch (event->type) {
    case DESKTOP_TRAY_PRESS:
    case DESKTOP_TRAY_RELEASE:
      if (int mouse = IconMouse(event)) MinTray_HandleMessage(t->tray, MINTRAY_MSG_ICON, 0, mouse);
      return 1;
    case DESKTOP_TRAY_GONE:
      CloseMenu(t);
      MinTray_HandleMessage(t->tray, MINTRAY_MSG_TRAY_GONE, 0, 0);
      return 1;
    case DESKTOP_TRAY_APPEARED:
      MinTray_HandleMessage(t->tray, MINTRAY_MSG_TRAY_APPEARED, 0, 0);
      return 1;
    default:
      return 0;
  }
}

int WindowTray_Refresh(WindowTray* tray, Controller* controller) {
  CHECK_POINTER(tray);
  Base* base = Controller_GetBase(controller);
  bool downloading = base && Controller_GetState(controller) == CONTROLLER_DOWNLOADING;
  // Pause is enabled while downloading and active, Resume while downloading but inactive, and
  // neither in any other state.
  bool active = downloading && Base_IsActive(base);
  if (tray->pause) MinTray_EnableItem(tray->pause, active);
  if (tray->resume) MinTray_EnableItem(tray->resume, downloading && !active);
  return 1;
}
