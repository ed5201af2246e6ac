// The main window's tray icon and its menu: the menu's items and texts from the settings and the
// skin's language strings, the icon's clicks and the menu's pop-up window on the display, the pause
// and resume items kept in step with the download.
#pragma once
#include <cstdint>
#include <vector>

struct Controller;
struct Desktop;
struct DesktopEvent;
struct DesktopWindow;
struct FontSet;
struct MinTray;
struct Skin;
struct WindowTray;

// The tray's requests to the window (MINTRAY_SC_RESTORE, MINTRAY_MSG_CLOSE), carried out later.
typedef void (*WindowTrayPost)(void* data, int message);

// title: the window's, the icon's tip when the settings name no "Name".
int WindowTray_Create(Desktop* desktop, DesktopWindow* main, const char* title, Skin* skin, Controller* controller,
                      FontSet* fonts, const std::vector<uint32_t>& icon, WindowTrayPost post, void* data, WindowTray** tray);
// Removes the icon and the menu.
int WindowTray_Destroy(WindowTray** tray);
MinTray* WindowTray_GetTray(WindowTray* tray);
// 1 when the event was the tray icon's, the tray's, or the menu window's.
int WindowTray_HandleEvent(WindowTray* tray, const DesktopEvent* event);
// The pause and resume items as the download's state allows them.
int WindowTray_Refresh(WindowTray* tray, Controller* controller);
