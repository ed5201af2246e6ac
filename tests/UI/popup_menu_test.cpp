/*
 * Tests the popup menu's measuring, hit testing and drawing. PopupMenu_Measure gives the menu's
 * size, PopupMenu_ItemAt maps a point to an item index, and PopupMenu_Compose draws the menu with
 * one item highlighted. Each call takes the item list and a FontSet. Tops recomputes each item's
 * top row from the border, padding, item and separator heights, so positions are checked against
 * numbers the tests derive themselves.
 */
#include "UI/popup_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "UI/bitmap.h"
#include "UI/fontset.h"

namespace {

struct Fonts {
  FontSet* set = nullptr;
  Fonts() { FontSet_Create(&set); }
  ~Fonts() { FontSet_Destroy(&set); }
};

struct Picture {
  Bitmap* bitmap = nullptr;
  Picture() { Bitmap_Create(&bitmap); }
  ~Picture() { Bitmap_Destroy(&bitmap); }
  int Width() const {
    int width = 0;
    Bitmap_GetSize(bitmap, &width, nullptr, nullptr);
    return width;
  }
  int Height() const {
    int height = 0;
    Bitmap_GetSize(bitmap, nullptr, &height, nullptr);
    return height;
  }
  uint32_t At(int x, int y) const {  // 0x00BBGGRR
    const uint8_t* p = Bitmap_PixelAt(bitmap, x, y);
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
  std::vector<uint32_t> Row(int y) const {
    std::vector<uint32_t> row;
    for (int x = 0; x < Width(); x++) row.push_back(At(x, y));
    return row;
  }
  // How much darker than the background the rows [top, bottom) are inside the border.
  int64_t Ink(int top, int bottom) const {
    const uint8_t* background = Bitmap_PixelAt(bitmap, 1, 1);
    int64_t sum = 0;
    for (int y = top; y < bottom; y++)
      for (int x = 1; x < Width() - 1; x++) {
        const uint8_t* p = Bitmap_PixelAt(bitmap, x, y);
        for (int c = 0; c < 3; c++) sum += std::max(0, background[c] - p[c]);
      }
    return sum;
  }
};

// The tray's menu: Show, -, Pause, Resume (disabled), -, Exit.
std::vector<PopupMenuItem> TrayMenu() {
  // Each item holds text, an enabled flag and a separator flag; Resume is the only item with
  // enabled 0.
  return {{"Maximize/Restore Sample", 1, 0}, {"-", 1, 1}, {"Pause Download", 1, 0},
          {"Resume Download", 0, 0},          {"-", 1, 1}, {"Exit", 1, 0}};
}

// Each item's top row.
std::vector<int> Tops(const std::vector<PopupMenuItem>& items) {
  std::vector<int> tops;
  // Items start below the border and the top padding. Separators take POPUP_MENU_SEPARATOR_HEIGHT
  // rows and other items take POPUP_MENU_ITEM_HEIGHT rows.
  int top = POPUP_MENU_BORDER + POPUP_MENU_PAD_Y;
  for (const PopupMenuItem& item : items) {
    tops.push_back(top);
    top += item.separator ? POPUP_MENU_SEPARATOR_HEIGHT : POPUP_MENU_ITEM_HEIGHT;
  }
  return tops;
}

TEST(PopupMenu, SizeFollowsTheItemsAndTheWidestText) {
  Fonts fonts;
  int width = 0, height = 0;
  ASSERT_EQ(PopupMenu_Measure(TrayMenu(), fonts.set, &width, &height), 1);
  // The height is four items and two separators, plus the border and padding on both sides.
  EXPECT_EQ(height, 2 * (POPUP_MENU_BORDER + POPUP_MENU_PAD_Y) + 4 * POPUP_MENU_ITEM_HEIGHT +
                        2 * POPUP_MENU_SEPARATOR_HEIGHT);
  EXPECT_GT(width, POPUP_MENU_MIN_WIDTH);  // the restore text is wider than the least menu
  EXPECT_LT(width, POPUP_MENU_MAX_WIDTH);

  int shortWidth = 0, longWidth = 0, hugeWidth = 0;
  PopupMenu_Measure({{"Exit", 1, 0}}, fonts.set, &shortWidth, &height);
  // A short menu is widened to the minimum width, and a very long text is held to the maximum
  // width.
  EXPECT_EQ(shortWidth, POPUP_MENU_MIN_WIDTH);
  EXPECT_EQ(height, 2 * (POPUP_MENU_BORDER + POPUP_MENU_PAD_Y) + POPUP_MENU_ITEM_HEIGHT);
  PopupMenu_Measure({{"Exit", 1, 0}, {std::string(30, 'W'), 0, 0}}, fonts.set, &longWidth, &height);
  EXPECT_GT(longWidth, width);  // a disabled item's text counts too
  PopupMenu_Measure({{std::string(319, 'W'), 1, 0}}, fonts.set, &hugeWidth, &height);
  EXPECT_EQ(hugeWidth, POPUP_MENU_MAX_WIDTH);
}

TEST(PopupMenu, OnlyEnabledItemsCanBeChosen) {
  Fonts fonts;
  std::vector<PopupMenuItem> items = TrayMenu();
  std::vector<int> tops = Tops(items);
  int width = 0, height = 0;
  PopupMenu_Measure(items, fonts.set, &width, &height);
  // The separators (items 1 and 4) and the disabled Resume (item 3) are never chosen. Each item is
  // probed at its first, middle and last rows, at left, middle and right columns inside the
  // border.
  int expected[] = {0, -1, 2, -1, -1, 5};
  for (int i = 0; i < int(items.size()); i++) {
    int rows = items[size_t(i)].separator ? POPUP_MENU_SEPARATOR_HEIGHT : POPUP_MENU_ITEM_HEIGHT;
    for (int y : {tops[size_t(i)], tops[size_t(i)] + rows / 2, tops[size_t(i)] + rows - 1})
      for (int x : {1, width / 2, width - 2}) EXPECT_EQ(PopupMenu_ItemAt(items, fonts.set, x, y), expected[i]) << i;
  }
  struct Point {
    int x, y;
  } outside[] = {{0, tops[0] + 5}, {width - 1, tops[0] + 5}, {width / 2, 0}, {width / 2, tops[0] - 1},
                 {width / 2, height - 1}, {width / 2, height}, {-3, tops[2]}, {width + 3, tops[2]}, {5, -10}};
  // Border columns, padding rows above the first item and below the last, and points off the menu
  // all give -1, as does an empty menu.
  for (const Point& p : outside) EXPECT_EQ(PopupMenu_ItemAt(items, fonts.set, p.x, p.y), -1) << p.x << "," << p.y;
  EXPECT_EQ(PopupMenu_ItemAt({}, fonts.set, 5, 5), -1);
}

TEST(PopupMenu, TheHoverHighlightChangesOnlyThatItemsRows) {
  Fonts fonts;
  std::vector<PopupMenuItem> items = TrayMenu();
  std::vector<int> tops = Tops(items);
  Picture plain;
  ASSERT_EQ(PopupMenu_Compose(items, -1, fonts.set, plain.bitmap), 1);
  for (int hover = 0; hover < int(items.size()); hover++) {
    Picture lit;
    ASSERT_EQ(PopupMenu_Compose(items, hover, fonts.set, lit.bitmap), 1);
    ASSERT_EQ(lit.Height(), plain.Height());
    // Only items 0, 2 and 5 are enabled and not separators, so only they may light up.
    int choosable = hover == 0 || hover == 2 || hover == 5;
    int changedRows = 0;
    for (int y = 0; y < plain.Height(); y++) {
      bool inItem = y >= tops[size_t(hover)] && y < tops[size_t(hover)] + POPUP_MENU_ITEM_HEIGHT;
      bool changed = lit.Row(y) != plain.Row(y);
      if (changed) changedRows++;
      if (!choosable || !inItem) {
        EXPECT_FALSE(changed) << "hover " << hover << " row " << y;
      }
      if (changed) {  // the border keeps its colour
        // Border pixels in changed rows keep their colour.
        EXPECT_EQ(lit.At(0, y), plain.At(0, y));
        EXPECT_EQ(lit.At(lit.Width() - 1, y), plain.At(plain.Width() - 1, y));
      }
    }
    // A choosable hover changes exactly its item's rows; any other hover changes nothing.
    EXPECT_EQ(changedRows, choosable ? POPUP_MENU_ITEM_HEIGHT : 0) << hover;
  }
}

TEST(PopupMenu, DisabledTextIsLighterAndSeparatorsAreThinLines) {
  Fonts fonts;
  // The same text enabled and disabled.
  std::vector<PopupMenuItem> items = {{"Resume Download", 1, 0}, {"-", 1, 1}, {"Resume Download", 0, 0}};
  std::vector<int> tops = Tops(items);
  Picture menu;
  ASSERT_EQ(PopupMenu_Compose(items, -1, fonts.set, menu.bitmap), 1);
  int64_t enabled = menu.Ink(tops[0], tops[0] + POPUP_MENU_ITEM_HEIGHT);
  int64_t disabled = menu.Ink(tops[2], tops[2] + POPUP_MENU_ITEM_HEIGHT);
  EXPECT_GT(disabled, 0);
  // The disabled text leaves some ink, but less than half the ink of the same text enabled.
  EXPECT_LT(disabled * 2, enabled);
  int lines = 0;
  for (int y = tops[1]; y < tops[2]; y++) lines += menu.Ink(y, y + 1) > 0;
  // Within the separator's rows, exactly one row is darker than the background.
  EXPECT_EQ(lines, 1);
}

TEST(PopupMenu, NothingIsDrawnOverTheBorderOrOutsideThePicture) {
  Fonts fonts;
  // The 200 W's overflow the maximum width, and the last item's "gjpqy" has descenders. Neither
  // may be drawn over the border.
  std::vector<PopupMenuItem> items = {{std::string(200, 'W'), 1, 0}, {"-", 1, 1}, {"gjpqy", 1, 0}};
  Picture menu;
  ASSERT_EQ(PopupMenu_Compose(items, 0, fonts.set, menu.bitmap), 1);
  int width = menu.Width(), height = menu.Height();
  EXPECT_EQ(width, POPUP_MENU_MAX_WIDTH);
  uint32_t border = menu.At(0, 0);
  for (int x = 0; x < width; x++) {
    EXPECT_EQ(menu.At(x, 0), border) << x;
    EXPECT_EQ(menu.At(x, height - 1), border) << x;
  }
  for (int y = 0; y < height; y++) {
    EXPECT_EQ(menu.At(0, y), border) << y;
    EXPECT_EQ(menu.At(width - 1, y), border) << y;
  }
  // The rows' padding bytes stay zero.
  int rowSize = 0;
  Bitmap_GetSize(menu.bitmap, nullptr, nullptr, &rowSize);
  for (int y = 0; y < height; y++)
    for (int b = width * 3; b < rowSize; b++) EXPECT_EQ(Bitmap_GetPixels(menu.bitmap)[y * rowSize + b], 0);
}

}  // namespace
