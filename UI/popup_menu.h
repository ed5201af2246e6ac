// The tray icon's pop-up menu as a picture: a light panel with a 1-pixel border, one row per item,
// the hovered item highlighted, disabled items greyed, separators as thin lines. The display
// backend shows the picture in a pop-up window and asks which item lies under the pointer.
#pragma once
#include <string>
#include <vector>

struct Bitmap;
struct FontSet;

struct PopupMenuItem {
  std::string text;
  int enabled = 1;
  int separator = 0;  // a line between groups; never chosen
};

constexpr int POPUP_MENU_FONT_HEIGHT = -13;  // 13-pixel text
constexpr int POPUP_MENU_ITEM_HEIGHT = 22;
constexpr int POPUP_MENU_SEPARATOR_HEIGHT = 9;
constexpr int POPUP_MENU_BORDER = 1;
constexpr int POPUP_MENU_PAD_Y = 3;      // above the first item and below the last
constexpr int POPUP_MENU_TEXT_LEFT = 16;  // from the border to the text
constexpr int POPUP_MENU_TEXT_RIGHT = 24;
constexpr int POPUP_MENU_MIN_WIDTH = 120;
constexpr int POPUP_MENU_MAX_WIDTH = 480;  // longer texts are clipped

// The picture's size for these items. 0 with a line when the menu's font cannot be made.
int PopupMenu_Measure(const std::vector<PopupMenuItem>& items, FontSet* fonts, int* width, int* height);
// The menu with the item at index hover highlighted (none for -1, a separator or a disabled item),
// composed into out at the measured size.
int PopupMenu_Compose(const std::vector<PopupMenuItem>& items, int hover, FontSet* fonts, Bitmap* out);
// The index of the item that can be chosen at (x, y) in the picture; -1 for a separator, a disabled
// item, the border or outside the menu.
int PopupMenu_ItemAt(const std::vector<PopupMenuItem>& items, FontSet* fonts, int x, int y);
