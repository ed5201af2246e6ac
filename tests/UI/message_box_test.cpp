/*
 * Tests the message box's layout, hit testing, keyboard handling, text input and drawing. Each
 * case builds a MessageBoxState and runs MessageBox_Layout with a FontSet to fill in lines, sizes,
 * buttons and focus. It then calls MessageBox_ButtonAt, MessageBox_Key, MessageBox_Type or
 * MessageBox_Compose on that laid-out state. Line widths are checked by measuring with an Arial
 * font at the box's font height. Drawings are compared pixel by pixel between two composed bitmaps
 * to show that a change touches only one rectangle.
 */
#include "UI/message_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UI/bitmap.h"
#include "UI/desktop.h"
#include "UI/font.h"
#include "UI/fontset.h"
#include "tests/loopback.h"

namespace {

// Owns a FontSet and measures text in Arial at MESSAGEBOX_FONT_HEIGHT, so the tests can check
// laid-out lines against the width limits.
struct Fonts {
  FontSet* set = nullptr;
  Fonts() { FontSet_Create(&set); }
  ~Fonts() { FontSet_Destroy(&set); }
  int Width(const std::string& text) {
    Font* font = nullptr;
    int width = -1;
    EXPECT_EQ(FontSet_Get(set, "Arial", 0, MESSAGEBOX_FONT_HEIGHT, 0, &font), 1);
    Font_Measure(font, text.c_str(), &width);
    return width;
  }
};

// Layout must succeed; the returned state carries the lines, sizes, buttons and focus it computed.
MessageBoxState LaidOut(Fonts* fonts, const std::string& text, int kind) {
  MessageBoxState box;
  box.caption = "Sample";
  box.text = text;
  box.kind = kind;
  EXPECT_EQ(MessageBox_Layout(&box, fonts->set), 1);
  return box;
}

const char OVERWRITE[] =
    "The file sample.iso already exists in the folder you chose. Do you want to replace it with the "
    "file being downloaded?";

TEST(MessageBox, TheBoxGrowsWithItsTextAndWrapsAtBlanks) {
  Fonts fonts;
  MessageBoxState one = LaidOut(&fonts, "Are you sure you want to exit?", MESSAGEBOX_YESNO);
  MessageBoxState wrapped = LaidOut(&fonts, OVERWRITE, MESSAGEBOX_YESNO);
  // A \r\n followed by a \n ends the paragraph and adds one empty line, so the second paragraph
  // starts two lines further down.
  MessageBoxState twoParagraphs = LaidOut(&fonts, std::string(OVERWRITE) + "\r\n\nIt will be lost.", MESSAGEBOX_YESNO);
  ASSERT_EQ(one.lines, std::vector<std::string>{"Are you sure you want to exit?"});
  // A short single line still gets the minimum width.
  EXPECT_EQ(one.width, MESSAGEBOX_MIN_WIDTH);
  ASSERT_GE(wrapped.lines.size(), 2u);
  EXPECT_EQ(twoParagraphs.lines.size(), wrapped.lines.size() + 2);  // a blank line between
  EXPECT_EQ(twoParagraphs.lines[wrapped.lines.size()], "");
  EXPECT_EQ(twoParagraphs.lines.back(), "It will be lost.");
  EXPECT_LT(one.height, wrapped.height);
  // Each extra line adds exactly one lineHeight to the box's height.
  EXPECT_EQ(twoParagraphs.height - wrapped.height, 2 * wrapped.lineHeight);
  EXPECT_GT(wrapped.width, one.width);

  // The words come back in order, each line within the width, and no line could take the next word.
  std::string joined;
  for (size_t i = 0; i < wrapped.lines.size(); i++) {
    const std::string& line = wrapped.lines[i];
    // Lines are joined with single blanks. Getting back the original text shows that wrapping only
    // removes the blank where it breaks.
    joined += (i ? " " : "") + line;
    EXPECT_LE(fonts.Width(line), MESSAGEBOX_TEXT_WIDTH) << line;
    EXPECT_LE(fonts.Width(line) + 2 * MESSAGEBOX_MARGIN, wrapped.width);
    if (i + 1 < wrapped.lines.size()) {
      std::string next = wrapped.lines[i + 1].substr(0, wrapped.lines[i + 1].find(' '));
      // Wrapping is greedy: adding a blank and the next line's first word would overflow the text
      // width.
      EXPECT_GT(fonts.Width(line + " " + next), MESSAGEBOX_TEXT_WIDTH) << line;
    }
  }
  EXPECT_EQ(joined, OVERWRITE);
}

TEST(MessageBox, AWordWiderThanALineIsBrokenAndEndlessTextIsCut) {
  Fonts fonts;
  std::string word(200, 'W');
  MessageBoxState box = LaidOut(&fonts, "Path: " + word, MESSAGEBOX_OK);
  std::string joined;
  for (const std::string& line : box.lines) {
    EXPECT_LE(fonts.Width(line), MESSAGEBOX_TEXT_WIDTH);
    EXPECT_FALSE(line.empty());
    joined += line;
  }
  // The long word is split with no separator, and the blank after "Path:" is dropped at the break,
  // so the pieces join without any blanks.
  EXPECT_EQ(joined, "Path:" + word);
  EXPECT_LE(box.width, MESSAGEBOX_TEXT_WIDTH + 2 * MESSAGEBOX_MARGIN);

  std::string endless;
  for (int i = 0; i < 2000; i++) endless += "line\n";
  MessageBoxState cut = LaidOut(&fonts, endless, MESSAGEBOX_OK);
  // The 2000 lines are cut to MESSAGEBOX_MAX_LINES, and the last kept line ends with three dots.
  ASSERT_EQ(int(cut.lines.size()), MESSAGEBOX_MAX_LINES);
  EXPECT_EQ(cut.lines.back(), "line...");
  // Exactly MESSAGEBOX_MAX_LINES lines, made of MAX_LINES - 1 newlines and a final word, fit
  // without being cut.
  EXPECT_EQ(LaidOut(&fonts, std::string(MESSAGEBOX_MAX_LINES - 1, '\n') + "end", MESSAGEBOX_OK).lines.back(), "end");
}

TEST(MessageBox, ButtonsSitAlongTheBottomRightAndAreHitWithin) {
  Fonts fonts;
  MessageBoxState box = LaidOut(&fonts, OVERWRITE, MESSAGEBOX_YESNO);
  ASSERT_EQ(box.buttons.size(), 2u);
  const MessageBoxButton& yes = box.buttons[0];
  const MessageBoxButton& no = box.buttons[1];
  EXPECT_EQ(yes.text, "Yes");
  EXPECT_EQ(no.answer, MESSAGEBOX_ANSWER_NO);
  // The last button's right and bottom edges stand one margin inside the box; earlier buttons go
  // leftwards, one gap apart.
  EXPECT_EQ(no.x + no.width, box.width - MESSAGEBOX_MARGIN);
  EXPECT_EQ(no.y + no.height, box.height - MESSAGEBOX_MARGIN);
  EXPECT_EQ(yes.x + yes.width + MESSAGEBOX_BUTTON_GAP, no.x);
  EXPECT_EQ(yes.y, no.y);
  struct Case {
    int x, y, button;
  } cases[] = {
      {yes.x, yes.y, 0},
      {yes.x + yes.width - 1, yes.y + yes.height - 1, 0},
      {no.x + no.width / 2, no.y + no.height / 2, 1},
      {yes.x - 1, yes.y + 5, -1},
      {yes.x + yes.width, yes.y + 5, -1},  // the gap between the buttons
      {no.x + no.width, no.y + 5, -1},
      {no.x + 5, no.y - 1, -1},
      {no.x + 5, no.y + no.height, -1},
      {MESSAGEBOX_MARGIN + 5, MESSAGEBOX_CAPTION_HEIGHT + MESSAGEBOX_MARGIN + 5, -1},  // the text
      {-5, -5, -1},
  };
  // Hit testing includes a button's left and top pixels but excludes x + width and y + height. The
  // pixel just past Yes falls in the gap and gives -1, as do the text area and points outside the
  // box.
  for (const Case& c : cases) EXPECT_EQ(MessageBox_ButtonAt(&box, c.x, c.y), c.button) << c.x << "," << c.y;

  MessageBoxState ok = LaidOut(&fonts, "Done.", MESSAGEBOX_OK);
  ASSERT_EQ(ok.buttons.size(), 1u);
  EXPECT_EQ(ok.buttons[0].text, "OK");
  EXPECT_EQ(MessageBox_ButtonAt(&ok, ok.buttons[0].x + 1, ok.buttons[0].y + 1), 0);
}

TEST(MessageBox, KeysMoveTheFocusAndAnswerWithNoByDefault) {
  Fonts fonts;
  struct Case {
    int kind;
    std::vector<std::pair<int, int>> keys;  // key, shift
    int answer;                             // of the last key
  } cases[] = {
      {MESSAGEBOX_YESNO, {{DESKTOP_KEY_RETURN, 0}}, MESSAGEBOX_ANSWER_NO},
      {MESSAGEBOX_YESNO, {{DESKTOP_KEY_SPACE, 0}}, MESSAGEBOX_ANSWER_NO},
      {MESSAGEBOX_YESNO, {{DESKTOP_KEY_ESCAPE, 0}}, MESSAGEBOX_ANSWER_NO},
      {MESSAGEBOX_YESNO, {{DESKTOP_KEY_TAB, 0}, {DESKTOP_KEY_RETURN, 0}}, MESSAGEBOX_ANSWER_YES},
      {MESSAGEBOX_YESNO, {{DESKTOP_KEY_TAB, 1}, {DESKTOP_KEY_SPACE, 0}}, MESSAGEBOX_ANSWER_YES},
      {MESSAGEBOX_YESNO, {{DESKTOP_KEY_TAB, 0}, {DESKTOP_KEY_TAB, 0}, {DESKTOP_KEY_RETURN, 0}}, MESSAGEBOX_ANSWER_NO},
      {MESSAGEBOX_YESNO, {{DESKTOP_KEY_TAB, 0}, {DESKTOP_KEY_ESCAPE, 0}}, MESSAGEBOX_ANSWER_NO},
      {MESSAGEBOX_YESNO, {{DESKTOP_ARROW_LEFT, 0}, {DESKTOP_ARROW_LEFT, 0}, {DESKTOP_KEY_RETURN, 0}},
       MESSAGEBOX_ANSWER_YES},
      {MESSAGEBOX_YESNO, {{DESKTOP_ARROW_LEFT, 0}, {DESKTOP_ARROW_RIGHT, 0}, {DESKTOP_KEY_RETURN, 0}},
       MESSAGEBOX_ANSWER_NO},
      {MESSAGEBOX_YESNO, {{'y', 0}}, 0},
      {MESSAGEBOX_OK, {{DESKTOP_KEY_RETURN, 0}}, MESSAGEBOX_ANSWER_OK},
      {MESSAGEBOX_OK, {{DESKTOP_KEY_TAB, 0}, {DESKTOP_KEY_SPACE, 0}}, MESSAGEBOX_ANSWER_OK},
      {MESSAGEBOX_OK, {{DESKTOP_KEY_ESCAPE, 0}}, MESSAGEBOX_ANSWER_OK},
  };
  // Without Tab the focus is on No, so Return, Space and Escape all answer No. Tab or Shift+Tab
  // moves the focus to Yes, and a second Tab wraps it back to No. Left arrows stop at Yes instead
  // of wrapping, so two of them still leave Yes focused. Escape answers No from either button, a
  // letter answers nothing, and every key that answers in an OK box gives OK.
  for (const Case& c : cases) {
    MessageBoxState box = LaidOut(&fonts, "Are you sure you want to exit?", c.kind);
    int answer = -1;
    for (size_t i = 0; i < c.keys.size(); i++) {
      answer = MessageBox_Key(&box, c.keys[i].first, c.keys[i].second);
      if (i + 1 < c.keys.size()) {
        EXPECT_EQ(answer, 0) << "a key before the last answered";
      }
    }
    EXPECT_EQ(answer, c.answer) << c.kind << " " << c.keys.size() << " keys, first " << c.keys[0].first;
  }
  MessageBoxState box = LaidOut(&fonts, "?", MESSAGEBOX_YESNO);
  // The default focus of a yes/no box is the second button, No.
  EXPECT_EQ(box.focus, 1);
}

TEST(MessageBox, AnUnknownKindIsRefused) {
  Fonts fonts;
  LogCapture log;
  MessageBoxState box;
  box.kind = 5;
  EXPECT_EQ(MessageBox_Layout(&box, fonts.set), 0);
  // The refusal is logged with the kind's number.
  EXPECT_TRUE(log.Has("Unknown message box kind 5\n"));
}

struct Picture {
  Bitmap* bitmap = nullptr;
  Picture() { Bitmap_Create(&bitmap); }
  ~Picture() { Bitmap_Destroy(&bitmap); }
  // Returns the first three bytes of the pixel, in the bitmap's own channel order.
  std::vector<uint8_t> Pixel(int x, int y) const {
    const uint8_t* p = Bitmap_PixelAt(bitmap, x, y);
    return {p[0], p[1], p[2]};
  }
};

// The pixels that differ between two composed boxes, all inside the rectangle.
void ExpectChangesOnlyWithin(const Picture& a, const Picture& b, const MessageBoxButton& r, const char* what) {
  int width = 0, height = 0, changed = 0;
  Bitmap_GetSize(a.bitmap, &width, &height, nullptr);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      if (a.Pixel(x, y) == b.Pixel(x, y)) continue;
      changed++;
      EXPECT_TRUE(x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) << what << " " << x << "," << y;
    }
  EXPECT_GT(changed, 0) << what;
}

TEST(MessageBox, HoverPressAndFocusChangeOnlyTheirButton) {
  Fonts fonts;
  MessageBoxState box = LaidOut(&fonts, OVERWRITE, MESSAGEBOX_YESNO);
  Picture plain, hover, pressed, focus;
  // After the box come the hovered, pressed and focused button indices, with -1 for none. The
  // plain picture passes -1 for focus even though the laid-out box holds focus 1.
  ASSERT_EQ(MessageBox_Compose(&box, -1, -1, -1, plain.bitmap), 1);
  ASSERT_EQ(MessageBox_Compose(&box, 0, -1, -1, hover.bitmap), 1);
  ASSERT_EQ(MessageBox_Compose(&box, 0, 0, -1, pressed.bitmap), 1);
  ASSERT_EQ(MessageBox_Compose(&box, -1, -1, 1, focus.bitmap), 1);
  int width = 0, height = 0, rowSize = 0;
  Bitmap_GetSize(plain.bitmap, &width, &height, &rowSize);
  EXPECT_EQ(width, box.width);
  EXPECT_EQ(height, box.height);
  ExpectChangesOnlyWithin(plain, hover, box.buttons[0], "hover");
  // Pressed is compared with hover rather than with plain, so the press must add its own change to
  // the same button.
  ExpectChangesOnlyWithin(hover, pressed, box.buttons[0], "pressed");
  ExpectChangesOnlyWithin(plain, focus, box.buttons[1], "focus");
  // The outline is whole and the rows' padding untouched.
  std::vector<uint8_t> border = plain.Pixel(0, 0);
  // The bottom row and the right column share the colour of pixel (0, 0), so the outline reaches
  // those edges whole.
  for (int x = 0; x < width; x++) EXPECT_EQ(plain.Pixel(x, height - 1), border);
  for (int y = 0; y < height; y++) EXPECT_EQ(plain.Pixel(width - 1, y), border);
  for (int y = 0; y < height; y++)
    for (int b = width * 3; b < rowSize; b++) EXPECT_EQ(Bitmap_GetPixels(plain.bitmap)[y * rowSize + b], 0);
}

constexpr char kPrompt[] = "Please select the location for the downloaded files to be saved in:";

TEST(MessageBox, TheInputKindHasAFieldUnderThePromptAndOkThenCancel) {
  Fonts fonts;
  // The input kind wraps its prompt exactly as the OK kind does. Its field spans the full text
  // width and sits directly below the last line.
  MessageBoxState input = LaidOut(&fonts, kPrompt, MESSAGEBOX_INPUT);
  MessageBoxState ok = LaidOut(&fonts, kPrompt, MESSAGEBOX_OK);
  ASSERT_EQ(input.buttons.size(), 2u);
  EXPECT_EQ(input.buttons[0].text, "OK");
  EXPECT_EQ(input.buttons[1].text, "Cancel");
  EXPECT_EQ(input.buttons[1].answer, MESSAGEBOX_ANSWER_CANCEL);
  EXPECT_EQ(input.focus, 0);
  EXPECT_EQ(input.lines, ok.lines);
  EXPECT_EQ(input.width, MESSAGEBOX_TEXT_WIDTH + 2 * MESSAGEBOX_MARGIN);
  EXPECT_EQ(input.fieldX, MESSAGEBOX_MARGIN);
  EXPECT_EQ(input.fieldWidth, input.width - 2 * MESSAGEBOX_MARGIN);
  EXPECT_EQ(input.fieldY, MESSAGEBOX_CAPTION_HEIGHT + MESSAGEBOX_MARGIN + int(input.lines.size()) * input.lineHeight);
  // Two margins separate the field from the buttons, yet the box is only one margin plus the field
  // height taller than an OK box.
  EXPECT_EQ(input.fieldY + input.fieldHeight + 2 * MESSAGEBOX_MARGIN, input.buttons[0].y);
  EXPECT_EQ(input.height, ok.height + MESSAGEBOX_FIELD_HEIGHT + MESSAGEBOX_MARGIN);
  EXPECT_EQ(MessageBox_ButtonAt(&input, input.fieldX + 5, input.fieldY + 5), -1);
  // Kinds without a field report a field height of 0.
  EXPECT_EQ(ok.fieldHeight, 0);
}

TEST(MessageBox, TypingAppendsAndBackspaceRemovesWholeCharacters) {
  Fonts fonts;
  MessageBoxState box = LaidOut(&fonts, kPrompt, MESSAGEBOX_INPUT);
  box.input = "/home/";
  // Type takes a code point and appends its UTF-8 bytes: d and the blank take one byte each, 0xE9
  // two, 0x20AC three and 0x1F600 four.
  for (int c : {int('d'), int(' '), 0xE9, 0x20AC, 0x1F600}) EXPECT_EQ(MessageBox_Type(&box, c), 1) << c;
  EXPECT_EQ(box.input, "/home/d \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Control characters, a surrogate, values past 0x10FFFF and negative values are refused, and the
  // text stays unchanged.
  for (int c : {0, 0x1F, 0x7F, 0x85, 0xD800, 0x110000, -1}) EXPECT_EQ(MessageBox_Type(&box, c), 0) << c;
  const char* after[] = {"/home/d \xC3\xA9\xE2\x82\xAC", "/home/d \xC3\xA9", "/home/d ", "/home/d", "/home/"};
  for (const char* expected : after) {
    // Each Backspace removes one whole character, however many bytes it took, and answers nothing.
    EXPECT_EQ(MessageBox_Key(&box, DESKTOP_KEY_BACKSPACE, 0), 0);
    EXPECT_EQ(box.input, expected);
  }
  box.input.clear();
  // Backspace on an empty field leaves it empty.
  EXPECT_EQ(MessageBox_Key(&box, DESKTOP_KEY_BACKSPACE, 0), 0);
  EXPECT_EQ(box.input, "");
  // The limit is in bytes: a character that would pass it is not taken in part.
  box.inputLimit = 3;
  EXPECT_EQ(MessageBox_Type(&box, 'a'), 1);
  // 'a' plus the three-byte 0x20AC would make 4 bytes, over the limit of 3, so that character is
  // refused whole. The two-byte 0xE9 then brings the total to exactly 3 and fits.
  EXPECT_EQ(MessageBox_Type(&box, 0x20AC), 0);
  EXPECT_EQ(MessageBox_Type(&box, 0xE9), 1);
  EXPECT_EQ(box.input, "a\xC3\xA9");
  // Other kinds take no text; Backspace there changes nothing.
  MessageBoxState question = LaidOut(&fonts, kPrompt, MESSAGEBOX_YESNO);
  // Typing into a box without a field is refused.
  EXPECT_EQ(MessageBox_Type(&question, 'a'), 0);
  EXPECT_EQ(question.input, "");
}

TEST(MessageBox, TheInputKindAnswersOkOnReturnAndCancelOnEscape) {
  Fonts fonts;
  struct Case {
    std::vector<int> keys;
    int answer;  // of the last key
  } cases[] = {
      {{DESKTOP_KEY_RETURN}, MESSAGEBOX_ANSWER_OK},
      {{DESKTOP_KEY_ESCAPE}, MESSAGEBOX_ANSWER_CANCEL},
      {{DESKTOP_KEY_SPACE}, 0},  // typed, not a press
      {{DESKTOP_KEY_TAB, DESKTOP_KEY_RETURN}, MESSAGEBOX_ANSWER_CANCEL},
      {{DESKTOP_KEY_TAB, DESKTOP_KEY_ESCAPE}, MESSAGEBOX_ANSWER_CANCEL},
      {{DESKTOP_ARROW_RIGHT, DESKTOP_ARROW_LEFT, DESKTOP_KEY_RETURN}, MESSAGEBOX_ANSWER_OK},
      {{DESKTOP_KEY_BACKSPACE}, 0},
  };
  // The focus starts on OK, so Return answers OK. Escape answers Cancel from either button. Tab
  // moves the focus to Cancel, and Right then Left bring it back to OK. Space is not taken as a
  // press, and like Backspace it answers 0.
  for (const Case& c : cases) {
    MessageBoxState box = LaidOut(&fonts, kPrompt, MESSAGEBOX_INPUT);
    box.input = "/data/";
    int answer = -1;
    for (int key : c.keys) answer = MessageBox_Key(&box, key, 0);
    EXPECT_EQ(answer, c.answer) << c.keys.size() << " keys, first " << c.keys[0];
  }
}

// The column of the caret in the field's middle row: the darkest column right of the text's start.
int CaretColumn(const MessageBoxState& box, const Picture& picture) {
  // A column counts only if it is 0x202020 both in the field's middle row and five rows below the
  // field's top. The rightmost such column inside the field's border is returned, or -1 if there
  // is none.
  int y = box.fieldY + box.fieldHeight / 2, last = -1;
  for (int x = box.fieldX + 1; x < box.fieldX + box.fieldWidth - 1; x++)
    if (picture.Pixel(x, y) == std::vector<uint8_t>{0x20, 0x20, 0x20} &&
        picture.Pixel(x, box.fieldY + 5) == std::vector<uint8_t>{0x20, 0x20, 0x20})
      last = x;
  return last;
}

// The caret stands after the text; a text longer than the field scrolls so that its end and the
// caret stay in view.
TEST(MessageBox, TheFieldShowsTheEndOfItsTextWithTheCaret) {
  Fonts fonts;
  MessageBoxState box = LaidOut(&fonts, kPrompt, MESSAGEBOX_INPUT);
  Picture empty, short_, longX, longY;
  ASSERT_EQ(MessageBox_Compose(&box, -1, -1, 0, empty.bitmap), 1);
  box.input = "/home/user/Downloads/";
  ASSERT_EQ(MessageBox_Compose(&box, -1, -1, 0, short_.bitmap), 1);
  int left = box.fieldX + 5;
  // With no text the caret stands 5 pixels inside the field; with text it moves right by the
  // text's measured width.
  EXPECT_EQ(CaretColumn(box, empty), left);
  EXPECT_EQ(CaretColumn(box, short_), left + fonts.Width(box.input));
  MessageBoxButton field{"", 0, box.fieldX, box.fieldY, box.fieldWidth, box.fieldHeight};
  // Typing changes only pixels inside the field.
  ExpectChangesOnlyWithin(empty, short_, field, "typed");

  std::string path;
  while (fonts.Width(path) < 3 * box.fieldWidth) path += "/a folder";
  box.input = path + "X";
  ASSERT_EQ(MessageBox_Compose(&box, -1, -1, 0, longX.bitmap), 1);
  box.input = path + "Y";
  ASSERT_EQ(MessageBox_Compose(&box, -1, -1, 0, longY.bitmap), 1);
  int caret = CaretColumn(box, longX);
  // The caret stays left of the point 5 pixels inside the field's right edge, and no further left
  // than the width of X plus 2 beyond that point.
  EXPECT_LT(caret, box.fieldX + box.fieldWidth - 5);
  EXPECT_GT(caret, box.fieldX + box.fieldWidth - 5 - fonts.Width("X") - 2);
  // The last character shows, just left of the caret.
  MessageBoxButton end{"", 0, caret - fonts.Width("X") - 1, box.fieldY, fonts.Width("X") + 1, box.fieldHeight};
  // The two texts differ only in their last character, so every differing pixel must lie in the
  // one character width just left of the caret.
  ExpectChangesOnlyWithin(longX, longY, end, "last character");
}

}  // namespace
