// The tray icon's behaviour. The window is hidden only once the icon shows in a tray; without a
// tray it is iconified instead, and it moves to the tray when one appears, so a running program
// always has a window or an icon.
#include "SHARED/mintray.h"

#include <atomic>
#include <vector>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "SHARED/mintray";
DEBUG_CLASS(MinTray_Class, "SHARED/mintray");
// Each item carries this tag so CheckItem can tell a real item from any other pointer handed to
// MinTray_EnableItem.
static const char MinTrayMenuItem_Tag[] = "MinTrayMenuItemStruct";

struct MinTrayMenuItem {
  const char* structTag = MinTrayMenuItem_Tag;
  int identifier = 0;  // its position in the menu
  char name[MINTRAY_NAME_SIZE] = "";
  char text[MINTRAY_TEXT_SIZE] = "";
  std::atomic<int> enabled{1};  // changed by the controller's thread, read when the menu is built
  MinTrayCallback callback = nullptr;
  void* context = nullptr;
};

struct MinTray {
  const char* classHandle = MinTray_Class;
  MinTrayHost host;
  char tip[MINTRAY_TEXT_SIZE] = "";
  // Defaults: a single left click restores, minimising goes to the tray, and the menu shows when
  // it has items.
  int restoreMode = MINTRAY_RESTORE_SINGLE;
  int minimizeToTray = 1;
  int menuEnabled = 1;
  std::vector<MinTrayMenuItem*> items;
  int inTray = 0;     // the window is hidden and the icon shows
  int minimised = 0;  // the window is iconified and wants the tray (none was there, or it went away)
};

namespace {

// Items are checked only by their tag, because MinTray_EnableItem gets an item without its tray.
void CheckItem(const MinTrayMenuItem* item) {
  CHECK_POINTER(item);
  Debug_SetLocation(THIS_MODULE, __LINE__);
  Debug_CheckTag(item, item->structTag, MinTrayMenuItem_Tag);
}

// The icon in the tray and the window hidden, or 0 when no tray took the icon.
int MoveToTray(MinTray* tray) {
  // When addIcon fails, the window stays shown and neither flag changes.
  if (!tray->host.addIcon(tray->host.data)) return 0;
  tray->host.hideWindow(tray->host.data);
  tray->inTray = 1;
  tray->minimised = 0;
  return 1;
}

// Returns 0 when no tray took the icon, so the message is not consumed and the window minimises
// itself, while minimised=1 lets TrayAppeared move it to the tray later.
int Minimise(MinTray* tray) {
  if (tray->inTray || MoveToTray(tray)) return 1;
  Debug_Print("No tray for the icon: the window is minimised\n");
  tray->minimised = 1;
  return 0;
}

// The icon is removed only when it was shown, but the window is always shown and both flags
// cleared, so a restore from an iconified window also cancels the pending move to the tray.
int Restore(MinTray* tray) {
  if (tray->inTray) tray->host.removeIcon(tray->host.data);
  tray->inTray = 0;
  tray->minimised = 0;
  tray->host.showWindow(tray->host.data);
  return 1;
}

// The window goes out of the tray before it closes, so a close the user declines leaves it shown.
int Exit(MinTray* tray) {
  if (tray->inTray) {
    tray->host.removeIcon(tray->host.data);
    tray->host.showWindow(tray->host.data);
  }
  tray->inTray = 0;
  tray->minimised = 0;
  // The close is posted, not performed, so the window handles it after this message returns.
  tray->host.post(tray->host.data, MINTRAY_MSG_CLOSE, 0);
  return 1;
}

int Command(MinTray* tray, int first) {
  // Only the low 16 bits of first carry the command: 0x00010402 gives 0x0402 = 1026, minus 1025 is
  // index 1, the second item; an index outside the list is not consumed.
  int index = (first & 0xFFFF) - MINTRAY_COMMAND_BASE;
  if (index < 0 || index >= int(tray->items.size())) return 0;
  MinTrayMenuItem* item = tray->items[size_t(index)];
  // "Show" and "Exit" are found by name with letter case ignored, so an item added through
  // MinTray_AddItem as "show" acts like MinTray_AddShow's. Show posts a restore that comes back
  // through SysCommand.
  if (Text_CompareNoCase(item->name, "Show") == 0) {
    tray->host.post(tray->host.data, MINTRAY_MSG_SYSCOMMAND, MINTRAY_SC_RESTORE);
    return 1;
  }
  if (Text_CompareNoCase(item->name, "Exit") == 0) return Exit(tray);
  // Callback items and separators return 0, so the window may still handle the command after the
  // callback has run.
  if (item->callback) item->callback(tray, item->name, item->text, item->context);
  return 0;
}

int SysCommand(MinTray* tray, int first) {
  if (first == MINTRAY_SC_MINIMIZE) return Minimise(tray);
  if (first == MINTRAY_SC_RESTORE) return Restore(tray);
  return 0;
}

// Any mode other than the two known ones logs a line on every mouse message and never restores.
int RestoresOn(MinTray* tray, int mouse) {
  if (tray->restoreMode == MINTRAY_RESTORE_SINGLE) return mouse == MINTRAY_MOUSE_LBUTTONUP;
  if (tray->restoreMode == MINTRAY_RESTORE_DOUBLE) return mouse == MINTRAY_MOUSE_LBUTTONDBLCLK;
  Debug_Print("Invalid MinTray RESTOREMODE\n");
  return 0;
}

int IconMessage(MinTray* tray, int mouse) {
  if (RestoresOn(tray, mouse)) {
    tray->host.post(tray->host.data, MINTRAY_MSG_SYSCOMMAND, MINTRAY_SC_RESTORE);
    return 1;
  }
  // A right click or context-menu key is consumed even when the menu is off or empty, so no other
  // menu appears for the icon.
  if (mouse != MINTRAY_MOUSE_RBUTTONUP && mouse != MINTRAY_MOUSE_CONTEXTMENU) return 0;
  if (tray->menuEnabled && !tray->items.empty()) tray->host.showMenu(tray->host.data, tray);
  return 1;
}

// The icon vanished with its tray: the window must not stay hidden.
int TrayGone(MinTray* tray) {
  // Nothing happens when the window was not hidden in the tray.
  if (!tray->inTray) return 0;
  Debug_Print("The tray went away: the window is minimised\n");
  tray->inTray = 0;
  tray->minimised = 1;
  tray->host.iconifyWindow(tray->host.data);
  return 1;
}

int TrayAppeared(MinTray* tray) {
  // The result of MoveToTray is ignored: when addIcon fails again, minimised stays 1, and the next
  // appearance retries.
  if (!tray->minimised) return 0;
  MoveToTray(tray);
  return 1;
}

int AddItem(MinTray* tray, const char* name, const char* text, void* context, MinTrayCallback callback) {
  // A length equal to the buffer size is refused because the terminator needs one more byte; an
  // 80-character name fails.
  if (Text_Length(name) >= MINTRAY_NAME_SIZE) {
    Debug_Print("MinTray item name too long (%d characters)\n", Text_Length(name));
    return 0;
  }
  if (Text_Length(text) >= MINTRAY_TEXT_SIZE) {
    Debug_Print("MinTray item text too long [%s]\n", name);
    return 0;
  }
  MinTrayMenuItem* item = MEMORY_NEW(MinTrayMenuItem);
  // Items are only ever appended, so the identifier always equals the item's index, which Command
  // and MinTray_GetItem rely on.
  item->identifier = int(tray->items.size());
  Text_Copy(item->name, name, sizeof item->name);
  Text_Copy(item->text, text, sizeof item->text);
  item->context = context;
  item->callback = callback;
  tray->items.push_back(item);
  return 1;
}

}  // namespace

int MinTray_Create(MinTray** tray) {
  CHECK_POINTER(tray);
  *tray = MEMORY_NEW(MinTray);
  return 1;
}

int MinTray_Destroy(MinTray** tray) {
  CHECK_POINTER(tray);
  // Destroying through a null handle succeeds without doing anything.
  if (!*tray) return 1;
  CHECK_OBJECT(*tray, MinTray_Class);
  for (MinTrayMenuItem* item : (*tray)->items) MEMORY_DELETE(item);
  MEMORY_DELETE(*tray);
  *tray = nullptr;
  return 1;
}

int MinTray_SetHost(MinTray* tray, const MinTrayHost* host) {
  CHECK_OBJECT(tray, MinTray_Class);
  CHECK_POINTER(host);
  // Each call is required because the handlers call them without checking for null.
  CHECK_ASSERT(host->addIcon && host->removeIcon && host->hideWindow && host->showWindow && host->iconifyWindow &&
                   host->post && host->showMenu,
               "MinTray host without every call");
  tray->host = *host;
  return 1;
}

int MinTray_SetTip(MinTray* tray, const char* tip) {
  CHECK_OBJECT(tray, MinTray_Class);
  CHECK_POINTER(tip);
  if (Text_Length(tip) >= MINTRAY_TEXT_SIZE) {
    Debug_Print("MinTray tip too long (%d characters)\n", Text_Length(tip));
    return 0;
  }
  return Text_Copy(tray->tip, tip, sizeof tray->tip);
}

int MinTray_GetTip(MinTray* tray, char* tip, int size) {
  CHECK_OBJECT(tray, MinTray_Class);
  return Text_Copy(tip, tray->tip, size);
}

int MinTray_SetRestoreMode(MinTray* tray, int mode) {
  CHECK_OBJECT(tray, MinTray_Class);
  // The mode is stored unchecked; an invalid one only shows up in RestoresOn.
  tray->restoreMode = mode;
  return 1;
}

int MinTray_SetMinimizeToTray(MinTray* tray, int on) {
  CHECK_OBJECT(tray, MinTray_Class);
  // Stored as 0 or 1 whatever non-zero value is given.
  tray->minimizeToTray = on != 0;
  return 1;
}

int MinTray_SetMenuEnabled(MinTray* tray, int on) {
  CHECK_OBJECT(tray, MinTray_Class);
  tray->menuEnabled = on != 0;
  return 1;
}

int MinTray_ParseRestoreMode(const char* text) {
  CHECK_POINTER(text);
  if (Text_Compare(text, "Single") == 0) return MINTRAY_RESTORE_SINGLE;
  if (Text_Compare(text, "Double") == 0) return MINTRAY_RESTORE_DOUBLE;
  Debug_Print("Invalid restore mode [%s]\n", text);
  return 0;
}

int MinTray_AddItem(MinTray* tray, const char* name, const char* text, void* context, MinTrayCallback callback) {
  CHECK_OBJECT(tray, MinTray_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(text);
  return AddItem(tray, name, text, context, callback);
}

int MinTray_AddShow(MinTray* tray, const char* text) { return MinTray_AddItem(tray, "Show", text, nullptr, nullptr); }

int MinTray_AddExit(MinTray* tray, const char* text) { return MinTray_AddItem(tray, "Exit", text, nullptr, nullptr); }

// A separator is an ordinary item named "-": choosing it calls nothing and is not consumed.
int MinTray_AddSeparator(MinTray* tray) { return MinTray_AddItem(tray, "-", "-", nullptr, nullptr); }

MinTrayMenuItem* MinTray_FindItem(MinTray* tray, const char* name) {
  CHECK_OBJECT(tray, MinTray_Class);
  CHECK_POINTER(name);
  for (MinTrayMenuItem* item : tray->items)
    if (Text_CompareNoCase(item->name, name) == 0) return item;
  return nullptr;
}

int MinTray_EnableItem(MinTrayMenuItem* item, int enabled) {
  CheckItem(item);
  // Atomic because another thread may flip the flag while the window thread builds the menu.
  item->enabled.store(enabled != 0);
  return 1;
}

int MinTray_GetItemCount(MinTray* tray) {
  CHECK_OBJECT(tray, MinTray_Class);
  return int(tray->items.size());
}

int MinTray_GetItem(MinTray* tray, int index, const char** name, const char** text, int* enabled) {
  CHECK_OBJECT(tray, MinTray_Class);
  if (index < 0 || index >= int(tray->items.size())) return 0;
  const MinTrayMenuItem* item = tray->items[size_t(index)];
  if (name) *name = item->name;
  if (text) *text = item->text;
  if (enabled) *enabled = item->enabled.load();
  return 1;
}

int MinTray_HandleMessage(MinTray* tray, int message, int first, int second) {
  CHECK_OBJECT(tray, MinTray_Class);
  // While minimise-to-tray is off, no host is needed and every message goes to the window
  // untouched.
  if (!tray->minimizeToTray) return 0;
  CHECK_ASSERT(tray->host.post != nullptr, "MinTray without a host");
  switch (message) {
    case MINTRAY_MSG_COMMAND: return Command(tray, first);
    case MINTRAY_MSG_SYSCOMMAND: return SysCommand(tray, first);
    // For icon messages, the mouse event arrives in second, not first.
    case MINTRAY_MSG_ICON: return IconMessage(tray, second);
    case MINTRAY_MSG_TRAY_GONE: return TrayGone(tray);
    case MINTRAY_MSG_TRAY_APPEARED: return TrayAppeared(tray);
    default: return 0;
  }
}

int MinTray_IsInTray(MinTray* tray) {
  CHECK_OBJECT(tray, MinTray_Class);
  return tray->inTray;
}
