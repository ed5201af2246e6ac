// The plain question box, laid out top-down: the caption bar, a margin, the text's lines, a margin,
// (the input kind: the text field, a margin,) the buttons' row (right-aligned), a margin.
#include "UI/message_box.h"

#include <algorithm>

#include "UI/bitmap.h"
#include "UI/desktop.h"
#include "UI/font.h"
#include "UI/fontset.h"
#include "UI/paint.h"
#include "corelib/debug.h"

static const char THIS_MODULE[] = "UI/message_box";

namespace {

constexpr uint32_t COLOUR_BACKGROUND = 0xF2F2F2;
constexpr uint32_t COLOUR_BORDER = 0x808080;
constexpr uint32_t COLOUR_CAPTION = 0x825A3C;
constexpr uint32_t COLOUR_CAPTION_TEXT = 0xFFFFFF;
constexpr uint32_t COLOUR_TEXT = 0x202020;
constexpr uint32_t COLOUR_BUTTON = 0xE4E4E4;
constexpr uint32_t COLOUR_BUTTON_HOVER = 0xF7EDE3;
constexpr uint32_t COLOUR_BUTTON_PRESSED = 0xD9C7B0;
constexpr uint32_t COLOUR_BUTTON_BORDER = 0x8C8C8C;
constexpr uint32_t COLOUR_FOCUS = 0xD77A33;
constexpr uint32_t COLOUR_FIELD = 0xFFFFFF;
constexpr int FIELD_PAD = 5;  // between the field's border and its text
constexpr int CAPTION_TEXT_LEFT = 10;
constexpr int BUTTON_TEXT_PAD = 24;

// Returns null when the font set cannot make the font. A caller can therefore test for the font
// without any other status.
Font* TextFont(FontSet* fonts, int style) {
  Font* font = nullptr;
  if (!FontSet_Get(fonts, "Arial", 0, MESSAGEBOX_FONT_HEIGHT, style, &font)) return nullptr;
  return font;
}

// Stays 0 when measuring fails, so an unmeasurable string counts as fitting.
int Width(Font* font, const std::string& text) {
  int width = 0;
  Font_Measure(font, text.c_str(), &width);
  return width;
}

// The longest start of word that fits the width, at least one character.
size_t FittingPrefix(Font* font, const std::string& word) {
  // Starting at one character guarantees progress even when a single character is wider than the
  // line. The prefix grows while the next longer one still fits, measuring each candidate afresh.
  size_t length = 1;
  while (length < word.size() && Width(font, word.substr(0, length + 1)) <= MESSAGEBOX_TEXT_WIDTH) length++;
  return length;
}

// One paragraph (no line feed) broken after the blanks into lines that fit the width; a word wider
// than a line is broken where it fills one.
void WrapParagraph(Font* font, const std::string& paragraph, std::vector<std::string>* lines) {
  // Words are split at single blanks. With "a  b", the empty word between the two blanks is
  // skipped.
  std::string line;
  size_t at = 0;
  while (at < paragraph.size()) {
    size_t end = paragraph.find(' ', at);
    std::string word = paragraph.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? paragraph.size() : end + 1;
    if (word.empty()) continue;
    std::string joined = line.empty() ? word : line + " " + word;
    if (Width(font, joined) <= MESSAGEBOX_TEXT_WIDTH) {
      line = joined;
      continue;
    }
    // The line built so far is closed before the word that did not fit starts a new one.
    if (!line.empty()) lines->push_back(line);
    // A word wider than a line is emitted in full-width chunks, and its remainder becomes the
    // start of the next line.
    while (Width(font, word) > MESSAGEBOX_TEXT_WIDTH) {
      size_t cut = FittingPrefix(font, word);
      lines->push_back(word.substr(0, cut));
      word.erase(0, cut);
    }
    line = word;
  }
  // The last line is always pushed, so an empty paragraph still yields one empty line and blank
  // lines in the text survive.
  lines->push_back(line);
}

std::vector<std::string> Wrap(Font* font, const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // `<=` lets a trailing line feed, or empty text, produce a final empty paragraph. The loop stops
  // once more than MESSAGEBOX_MAX_LINES lines exist, which is what signals overflow below.
  while (at <= text.size() && lines.size() <= size_t(MESSAGEBOX_MAX_LINES)) {
    // When no line feed remains, find gives npos and min turns it into the text's end.
    size_t end = std::min(text.find('\n', at), text.size());
    std::string paragraph = text.substr(at, end - at);
    std::replace(paragraph.begin(), paragraph.end(), '\t', ' ');
    // Carriage returns are dropped, so "\r\n" breaks a line just as "\n" does.
    paragraph.erase(std::remove(paragraph.begin(), paragraph.end(), '\r'), paragraph.end());
    WrapParagraph(font, paragraph, &lines);
    at = end + 1;
  }
  if (lines.size() > size_t(MESSAGEBOX_MAX_LINES)) {
    lines.resize(size_t(MESSAGEBOX_MAX_LINES));
    std::string& last = lines.back();
    while (!last.empty() && Width(font, last + "...") > MESSAGEBOX_TEXT_WIDTH) last.pop_back();
    last += "...";
  }
  return lines;
}

int MakeButtons(MessageBoxState* box, Font* font) {
  box->buttons.clear();
  if (box->kind == MESSAGEBOX_YESNO) {
    box->buttons.push_back({"Yes", MESSAGEBOX_ANSWER_YES});
    box->buttons.push_back({"No", MESSAGEBOX_ANSWER_NO});
  } else if (box->kind == MESSAGEBOX_OK) {
    box->buttons.push_back({"OK", MESSAGEBOX_ANSWER_OK});
  } else if (box->kind == MESSAGEBOX_INPUT) {
    box->buttons.push_back({"OK", MESSAGEBOX_ANSWER_OK});
    box->buttons.push_back({"Cancel", MESSAGEBOX_ANSWER_CANCEL});
  } else {
    Debug_Print("Unknown message box kind %d\n", box->kind);
    return 0;
  }
  for (MessageBoxButton& button : box->buttons) {
    button.width = std::max(MESSAGEBOX_BUTTON_WIDTH, Width(font, button.text) + BUTTON_TEXT_PAD);
    button.height = MESSAGEBOX_BUTTON_HEIGHT;
  }
  // In the input kind index 0 is OK. Otherwise the last button is the default: No, or the single
  // OK.
  box->focus = box->kind == MESSAGEBOX_INPUT ? 0 : int(box->buttons.size()) - 1;
  return 1;
}

// Right-aligned along the bottom, in their order.
void PlaceButtons(MessageBoxState* box) {
  // The walk starts at the last button, so it touches the right margin. For a 280-wide Yes/No box
  // with 84-wide buttons, No lands at x 180 and Yes at 180 - 8 - 84 = 88.
  int right = box->width - MESSAGEBOX_MARGIN;
  for (size_t i = box->buttons.size(); i-- > 0;) {
    MessageBoxButton& button = box->buttons[i];
    button.x = right - button.width;
    button.y = box->height - MESSAGEBOX_MARGIN - button.height;
    right = button.x - MESSAGEBOX_BUTTON_GAP;
  }
}

void DrawButton(const MessageBoxButton& button, int lit, int pushed, int ringed, Font* font, Bitmap* out) {
  // Pressed outranks hovered when both apply.
  uint32_t face = pushed ? COLOUR_BUTTON_PRESSED : lit ? COLOUR_BUTTON_HOVER : COLOUR_BUTTON;
  Paint_Fill(out, button.x, button.y, button.width, button.height, face);
  Paint_Frame(out, button.x, button.y, button.width, button.height, ringed ? COLOUR_FOCUS : COLOUR_BUTTON_BORDER);
  // The second frame inside the first makes the focus ring two pixels thick.
  if (ringed) Paint_Frame(out, button.x + 1, button.y + 1, button.width - 2, button.height - 2, COLOUR_FOCUS);
  // A pressed label moves one pixel right and down.
  int shift = pushed ? 1 : 0;
  Font_Draw(font, out, button.x + 2 + shift, button.y + 2 + shift, button.width - 4, button.height - 4,
            button.text.c_str(), COLOUR_TEXT, FONT_ALIGN_CENTERX | FONT_ALIGN_CENTERY);
}

// The text as the font draws it: one Latin-1 byte per code point, '?' for the others.
std::string Displayed(const std::string& text) {
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    auto lead = static_cast<unsigned char>(text[at]);
    // The length is taken from the lead byte alone; a stray continuation byte counts as a two-byte
    // lead and shows as '?'.
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Leads 0xC2 and 0xC3 cover U+0080 to U+00FF, which fit one Latin-1 byte. "é" (C3 A9) gives (3
    // << 6) | 0x29 = 0xE9.
    if (length == 2 && at + 1 < text.size() && lead >= 0xC2 && lead <= 0xC3)
      shown += char(((lead & 0x03) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3F));
    else
      shown += length == 1 ? char(lead) : '?';
    at += length;
  }
  return shown;
}

// The field with the end of its text and the caret after it.
void DrawField(const MessageBoxState* box, Font* font, Bitmap* out) {
  Paint_Fill(out, box->fieldX, box->fieldY, box->fieldWidth, box->fieldHeight, COLOUR_FIELD);
  Paint_Frame(out, box->fieldX, box->fieldY, box->fieldWidth, box->fieldHeight, COLOUR_BUTTON_BORDER);
  // The room excludes the padding on both sides and one pixel for the caret.
  int room = box->fieldWidth - 2 * FIELD_PAD - 1;
  std::string shown = Displayed(box->input);
  while (!shown.empty() && Width(font, shown) > room) shown.erase(0, 1);
  int left = box->fieldX + FIELD_PAD;
  if (!shown.empty())
    Font_Draw(font, out, left, box->fieldY + 1, room, box->fieldHeight - 2, shown.c_str(), COLOUR_TEXT,
              FONT_ALIGN_CENTERY);
  // The caret is one pixel wide, inset four pixels from the field's top and bottom, and sits right
  // after the shown text.
  Paint_Fill(out, left + Width(font, shown), box->fieldY + 4, 1, box->fieldHeight - 8, COLOUR_TEXT);
}

// Encodes by range into one to four bytes. U+00E9 becomes C3 A9. MessageBox_Type has already
// rejected surrogates and values above U+10FFFF.
void AppendUtf8(std::string* text, int codePoint) {
  auto unit = [](int bits) { return char(bits); };
  if (codePoint < 0x80) {
    *text += unit(codePoint);
  } else if (codePoint < 0x800) {
    *text += unit(0xC0 | (codePoint >> 6));
    *text += unit(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    *text += unit(0xE0 | (codePoint >> 12));
    *text += unit(0x80 | ((codePoint >> 6) & 0x3F));
    *text += unit(0x80 | (codePoint & 0x3F));
  } else {
    *text += unit(0xF0 | (codePoint >> 18));
    *text += unit(0x80 | ((codePoint >> 12) & 0x3F));
    *text += unit(0x80 | ((codePoint >> 6) & 0x3F));
    *text += unit(0x80 | (codePoint & 0x3F));
  }
}

// The last character goes: its continuation bytes, then its lead byte.
void RemoveLastCharacter(std::string* text) {
  while (!text->empty() && (static_cast<unsigned char>(text->back()) & 0xC0) == 0x80) text->pop_back();
  // This removes the lead byte, or a lone ASCII byte when no continuation bytes preceded it.
  if (!text->empty()) text->pop_back();
}

}  // namespace

int MessageBox_Layout(MessageBoxState* box, FontSet* fonts) {
  CHECK_POINTER(box);
  CHECK_POINTER(fonts);
  Font* font = TextFont(fonts, 0);
  int cell = 0;
  // The bold font is fetched only to learn that it can be made, so that MessageBox_Compose, which
  // needs it for the caption, does not fail later.
  if (!font || !TextFont(fonts, FONT_STYLE_BOLD) || !Font_GetHeight(font, &cell)) return 0;
  if (!MakeButtons(box, font)) return 0;
  box->fonts = fonts;
  box->lines = Wrap(font, box->text);
  box->lineHeight = cell + MESSAGEBOX_LINE_GAP;
  int widest = 0;
  for (const std::string& line : box->lines) widest = std::max(widest, Width(font, line));
  int buttonsWidth = 0;
  // Each button adds one gap, so the total holds one gap more than the spaces between buttons.
  for (const MessageBoxButton& button : box->buttons) buttonsWidth += button.width + MESSAGEBOX_BUTTON_GAP;
  bool input = box->kind == MESSAGEBOX_INPUT;
  // The input kind always takes the full text width, giving its field room for a path however
  // short the prompt is.
  if (input) widest = MESSAGEBOX_TEXT_WIDTH;
  // For an OK box with a 100-pixel line: max(280, 100 + 32, 84 + 8 + 32) = 280.
  box->width = std::max({MESSAGEBOX_MIN_WIDTH, widest + 2 * MESSAGEBOX_MARGIN, buttonsWidth + 2 * MESSAGEBOX_MARGIN});
  box->fieldX = MESSAGEBOX_MARGIN;
  // This is the row just below the text. Outside the input kind it is where the margin above the
  // buttons begins.
  box->fieldY = MESSAGEBOX_CAPTION_HEIGHT + MESSAGEBOX_MARGIN + int(box->lines.size()) * box->lineHeight;
  box->fieldWidth = input ? box->width - 2 * MESSAGEBOX_MARGIN : 0;
  box->fieldHeight = input ? MESSAGEBOX_FIELD_HEIGHT : 0;
  // For an OK box with two 18-pixel lines: fieldY = 26 + 16 + 36 = 78, and height = 78 + 16 + 26 +
  // 16 = 136.
  box->height = box->fieldY + (input ? MESSAGEBOX_FIELD_HEIGHT + MESSAGEBOX_MARGIN : 0) + MESSAGEBOX_MARGIN +
                MESSAGEBOX_BUTTON_HEIGHT + MESSAGEBOX_MARGIN;
  PlaceButtons(box);
  return 1;
}

int MessageBox_Compose(MessageBoxState* box, int hover, int pressed, int focus, Bitmap* out) {
  CHECK_POINTER(box);
  CHECK_POINTER(out);
  CHECK_ASSERT(box->fonts != nullptr, "Message box composed before its layout");
  Font* font = TextFont(box->fonts, 0);
  Font* bold = TextFont(box->fonts, FONT_STYLE_BOLD);
  // The fonts are looked up again from the set saved by MessageBox_Layout, which must have run
  // first.
  if (!font || !bold || !Bitmap_SetSize(out, box->width, box->height)) return 0;
  Paint_Fill(out, 0, 0, box->width, box->height, COLOUR_BACKGROUND);
  Paint_Fill(out, 0, 0, box->width, MESSAGEBOX_CAPTION_HEIGHT, COLOUR_CAPTION);
  Paint_Frame(out, 0, 0, box->width, box->height, COLOUR_BORDER);
  if (!box->caption.empty())
    Font_Draw(bold, out, CAPTION_TEXT_LEFT, 0, box->width - 2 * CAPTION_TEXT_LEFT, MESSAGEBOX_CAPTION_HEIGHT,
              box->caption.c_str(), COLOUR_CAPTION_TEXT, FONT_ALIGN_CENTERY);
  int top = MESSAGEBOX_CAPTION_HEIGHT + MESSAGEBOX_MARGIN;
  for (const std::string& line : box->lines) {
    // Empty lines draw nothing but still advance by a line height, which keeps blank paragraphs.
    if (!line.empty())
      Font_Draw(font, out, MESSAGEBOX_MARGIN, top, box->width - 2 * MESSAGEBOX_MARGIN, box->lineHeight, line.c_str(),
                COLOUR_TEXT, FONT_ALIGN_CENTERY);
    top += box->lineHeight;
  }
  if (box->kind == MESSAGEBOX_INPUT) DrawField(box, font, out);
  for (int i = 0; i < int(box->buttons.size()); i++)
    DrawButton(box->buttons[size_t(i)], i == hover, i == pressed, i == focus, font, out);
  return 1;
}

int MessageBox_ButtonAt(const MessageBoxState* box, int x, int y) {
  CHECK_POINTER(box);
  for (int i = 0; i < int(box->buttons.size()); i++) {
    const MessageBoxButton& b = box->buttons[size_t(i)];
    // Bounds are half-open: the pixel at x + width belongs to no button.
    if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) return i;
  }
  return -1;
}

int MessageBox_Key(MessageBoxState* box, int key, int shift) {
  CHECK_POINTER(box);
  int count = int(box->buttons.size());
  // No buttons means MessageBox_Layout has not succeeded. Returning here also keeps the index into
  // buttons valid below.
  if (count == 0) return 0;
  bool input = box->kind == MESSAGEBOX_INPUT;
  // After removing a character, Backspace falls through to the switch's default and returns 0.
  if (input && key == DESKTOP_KEY_BACKSPACE) RemoveLastCharacter(&box->input);
  // In the input kind this returns before the switch, so space never presses the focused button.
  if (input && key == DESKTOP_KEY_SPACE) return 0;
  switch (key) {
    // Adding count - 1 steps back one place without going negative. With two buttons and focus 0,
    // Shift+Tab gives 1.
    case DESKTOP_KEY_TAB: box->focus = (box->focus + (shift ? count - 1 : 1)) % count; return 0;
    // The arrow keys stop at the ends rather than wrapping as Tab does.
    case DESKTOP_ARROW_LEFT: box->focus = std::max(box->focus - 1, 0); return 0;
    case DESKTOP_ARROW_RIGHT: box->focus = std::min(box->focus + 1, count - 1); return 0;
    case DESKTOP_KEY_RETURN:
    case DESKTOP_KEY_SPACE: return box->buttons[size_t(box->focus)].answer;
    case DESKTOP_KEY_ESCAPE:
      if (input) return MESSAGEBOX_ANSWER_CANCEL;
      return box->kind == MESSAGEBOX_YESNO ? MESSAGEBOX_ANSWER_NO : MESSAGEBOX_ANSWER_OK;
    default: return 0;
  }
}

int MessageBox_Type(MessageBoxState* box, int codePoint) {
  CHECK_POINTER(box);
  // Excludes C0 controls, DEL, the C1 range 0x80 to 0x9F, surrogates and values beyond Unicode.
  bool printable = codePoint >= 0x20 && codePoint != 0x7F && !(codePoint >= 0x80 && codePoint < 0xA0) &&
                   !(codePoint >= 0xD800 && codePoint <= 0xDFFF) && codePoint <= 0x10FFFF;
  if (box->kind != MESSAGEBOX_INPUT || !printable) return 0;
  std::string typed;
  AppendUtf8(&typed, codePoint);
  // The whole encoded character must fit. With 4093 bytes held, a three-byte character would make
  // 4096, over the 4095 limit, so it is refused.
  if (box->input.size() + typed.size() > box->inputLimit) return 0;
  box->input += typed;
  return 1;
}
