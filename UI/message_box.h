// The plain question box, for a question the skin has no dialog for (overwrite a file, exit while
// downloading, where to save): a caption bar, the question word-wrapped, and its buttons along the
// bottom, Yes and No (No the default) or OK; or, for a path to type, a one-line text field under the
// prompt with OK (the default) and Cancel. It is laid out and composed into a bitmap; the window
// thread shows the bitmap and passes the pointer, the keys and the characters typed back here.
#pragma once
#include <string>
#include <vector>

struct Bitmap;
struct FontSet;

constexpr int MESSAGEBOX_OK = 1;
constexpr int MESSAGEBOX_YESNO = 2;
constexpr int MESSAGEBOX_INPUT = 3;

// Answers: the button pressed.
constexpr int MESSAGEBOX_ANSWER_OK = 1;
constexpr int MESSAGEBOX_ANSWER_CANCEL = 2;
constexpr int MESSAGEBOX_ANSWER_YES = 6;
constexpr int MESSAGEBOX_ANSWER_NO = 7;

constexpr int MESSAGEBOX_FONT_HEIGHT = -13;  // 13-pixel text
constexpr int MESSAGEBOX_CAPTION_HEIGHT = 26;
constexpr int MESSAGEBOX_MARGIN = 16;
constexpr int MESSAGEBOX_LINE_GAP = 3;        // between the text's lines, beside the font's cell
constexpr int MESSAGEBOX_MIN_WIDTH = 280;
constexpr int MESSAGEBOX_TEXT_WIDTH = 380;    // the widest line; longer ones are wrapped
constexpr int MESSAGEBOX_MAX_LINES = 30;      // the last one shown ends with "..." when text remains
constexpr int MESSAGEBOX_BUTTON_WIDTH = 84;   // at least; wider for a longer label
constexpr int MESSAGEBOX_BUTTON_HEIGHT = 26;
constexpr int MESSAGEBOX_BUTTON_GAP = 8;
constexpr int MESSAGEBOX_FIELD_HEIGHT = 24;   // the input kind's text field, as wide as the text

struct MessageBoxButton {
  std::string text;
  int answer = 0;
  int x = 0, y = 0, width = 0, height = 0;  // in the box
};

// Named so because Windows' headers take the name MessageBox for a macro.
struct MessageBoxState {
  std::string caption;
  std::string text;
  int kind = MESSAGEBOX_OK;
  std::string input;          // the input kind's text, UTF-8
  size_t inputLimit = 4095;   // bytes it may hold
  // Made by MessageBox_Layout:
  FontSet* fonts = nullptr;  // not owned
  int width = 0, height = 0;
  std::vector<std::string> lines;
  int lineHeight = 0;
  std::vector<MessageBoxButton> buttons;
  int focus = 0;  // the button Return (and space, outside the input kind) presses: No, or OK
  int fieldX = 0, fieldY = 0, fieldWidth = 0, fieldHeight = 0;  // the input kind's text field
};

// The box's size, the text's lines and the buttons' places, in these fonts; the focus goes to the
// default button. 0 with a line when the font cannot be made or the kind is unknown.
int MessageBox_Layout(MessageBoxState* box, FontSet* fonts);
// The laid-out box with the button at index hover lit, pressed pushed in and focus ringed (-1:
// none), composed into out at its size. The input kind's field shows the end of its text (the font
// draws Latin-1; other characters show as '?') and the caret after it.
int MessageBox_Compose(MessageBoxState* box, int hover, int pressed, int focus, Bitmap* out);
// The index of the button at (x, y) in the box, -1 where there is none.
int MessageBox_ButtonAt(const MessageBoxState* box, int x, int y);
// A key pressed (DESKTOP_KEY_*, DESKTOP_ARROW_* or a character code) with or without shift: Tab and Shift+Tab, Left
// and Right move the focus; Return and space answer with the focused button; Escape answers No
// (OK in a box without No, Cancel in the input kind); in the input kind Backspace removes the last
// character (a whole UTF-8 sequence) and space is typed. The answer, or 0 while the box stays.
int MessageBox_Key(MessageBoxState* box, int key, int shift);
// A character typed (a Unicode code point): the input kind appends it as UTF-8 while it fits the
// limit. 1 when appended; control characters, surrogates and other kinds take nothing.
int MessageBox_Type(MessageBoxState* box, int codePoint);
