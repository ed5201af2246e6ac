// The tray's pop-up menu, laid out top-down: border, padding, the items' rows, padding, border.
#include "UI/popup_menu.h"

#include <algorithm>

#include "UI/bitmap.h"
#include "UI/font.h"
#include "UI/fontset.h"
#include "UI/paint.h"
#include "corelib/debug.h"

static const char THIS_MODULE[] = "UI/popup_menu";

namespace {

constexpr uint32_t COLOUR_BACKGROUND = 0xF7F7F7;
constexpr uint32_t COLOUR_BORDER = 0x9A9A9A;
constexpr uint32_t COLOUR_TEXT = 0x202020;
constexpr uint32_t COLOUR_DISABLED = 0xA0A0A0;
constexpr uint32_t COLOUR_HIGHLIGHT = 0xD77A33;  // a calm blue
constexpr uint32_t COLOUR_HIGHLIGHT_TEXT = 0xFFFFFF;
constexpr uint32_t COLOUR_SEPARATOR = 0xD4D4D4;
constexpr int SEPARATOR_INSET = 6;

Font* MenuFont(FontSet* fonts) {
  CHECK_POINTER(fonts);
  Font* font = nullptr;
  if (!FontSet_Get(fonts, "Arial", 0, POPUP_MENU_FONT_HEIGHT, 0, &font)) return nullptr;
  return font;
}

int RowHeight(const PopupMenuItem& item) {
  return item.separator ? POPUP_MENU_SEPARATOR_HEIGHT : POPUP_MENU_ITEM_HEIGHT;
}

// The range is tested first, so an out-of-range hover such as -1 never indexes items.
int Choosable(const std::vector<PopupMenuItem>& items, int index) {
  return index >= 0 && index < int(items.size()) && !items[size_t(index)].separator && items[size_t(index)].enabled;
}

// One 100-pixel item gives inner = 100 + 16 + 24 = 140, width = clamp(142, 120, 480) = 142, and
// height = 22 + 2 × (1 + 3) = 30. An item whose text cannot be measured adds no width.
void Size(const std::vector<PopupMenuItem>& items, Font* font, int* width, int* height) {
  int widest = 0;
  int rows = 0;
  for (const PopupMenuItem& item : items) {
    rows += RowHeight(item);
    int textWidth = 0;
    if (!item.separator && Font_Measure(font, item.text.c_str(), &textWidth)) widest = std::max(widest, textWidth);
  }
  // Capping widest first, and then the total through clamp, limits very long texts to
  // POPUP_MENU_MAX_WIDTH.
  int inner = std::min(widest, POPUP_MENU_MAX_WIDTH) + POPUP_MENU_TEXT_LEFT + POPUP_MENU_TEXT_RIGHT;
  *width = std::clamp(inner + 2 * POPUP_MENU_BORDER, POPUP_MENU_MIN_WIDTH, POPUP_MENU_MAX_WIDTH);
  *height = rows + 2 * (POPUP_MENU_BORDER + POPUP_MENU_PAD_Y);
}

void DrawItem(const PopupMenuItem& item, int highlighted, Font* font, Bitmap* out, int top, int width) {
  int inner = width - 2 * POPUP_MENU_BORDER;
  if (item.separator) {
    // The separator line sits four pixels down its nine-pixel row and is inset six pixels from
    // each inner side.
    Paint_Fill(out, POPUP_MENU_BORDER + SEPARATOR_INSET, top + POPUP_MENU_SEPARATOR_HEIGHT / 2,
               inner - 2 * SEPARATOR_INSET, 1, COLOUR_SEPARATOR);
    return;
  }
  // The greyed colour is chosen before the highlight, so a disabled item keeps its grey text.
  uint32_t colour = !item.enabled ? COLOUR_DISABLED : highlighted ? COLOUR_HIGHLIGHT_TEXT : COLOUR_TEXT;
  if (highlighted) Paint_Fill(out, POPUP_MENU_BORDER, top, inner, POPUP_MENU_ITEM_HEIGHT, COLOUR_HIGHLIGHT);
  if (item.text.empty()) return;
  int textLeft = POPUP_MENU_BORDER + POPUP_MENU_TEXT_LEFT;
  // The text box ends POPUP_MENU_TEXT_RIGHT pixels before the right border.
  int textWidth = width - POPUP_MENU_BORDER - POPUP_MENU_TEXT_RIGHT - textLeft;
  Font_Draw(font, out, textLeft, top, textWidth, POPUP_MENU_ITEM_HEIGHT, item.text.c_str(), colour,
            FONT_ALIGN_CENTERY);
}

}  // namespace

int PopupMenu_Measure(const std::vector<PopupMenuItem>& items, FontSet* fonts, int* width, int* height) {
  CHECK_POINTER(width);
  CHECK_POINTER(height);
  Font* font = MenuFont(fonts);
  if (!font) return 0;
  Size(items, font, width, height);
  return 1;
}

int PopupMenu_Compose(const std::vector<PopupMenuItem>& items, int hover, FontSet* fonts, Bitmap* out) {
  CHECK_POINTER(out);
  Font* font = MenuFont(fonts);
  int width = 0, height = 0;
  if (!font) return 0;
  Size(items, font, &width, &height);
  if (!Bitmap_SetSize(out, width, height)) return 0;
  Paint_Fill(out, 0, 0, width, height, COLOUR_BACKGROUND);
  Paint_Frame(out, 0, 0, width, height, COLOUR_BORDER);
  // Compose and PopupMenu_ItemAt both start here and advance by RowHeight, so hit tests line up
  // with the drawn rows.
  int top = POPUP_MENU_BORDER + POPUP_MENU_PAD_Y;
  for (int i = 0; i < int(items.size()); i++) {
    // A hover on a separator or a disabled item draws no highlight.
    DrawItem(items[size_t(i)], i == hover && Choosable(items, i), font, out, top, width);
    top += RowHeight(items[size_t(i)]);
  }
  return 1;
}

int PopupMenu_ItemAt(const std::vector<PopupMenuItem>& items, FontSet* fonts, int x, int y) {
  int width = 0, height = 0;
  // The menu is measured again on every call, so the width always matches what Compose draws for
  // the same items.
  if (!PopupMenu_Measure(items, fonts, &width, &height)) return -1;
  // The one-pixel border columns and anything outside the width hit no item.
  if (x < POPUP_MENU_BORDER || x >= width - POPUP_MENU_BORDER) return -1;
  int top = POPUP_MENU_BORDER + POPUP_MENU_PAD_Y;
  for (int i = 0; i < int(items.size()); i++) {
    int bottom = top + RowHeight(items[size_t(i)]);
    // Padding rows above the first item and below the last fall through to -1.
    if (y >= top && y < bottom) return Choosable(items, i) ? i : -1;
    top = bottom;
  }
  return -1;
}
