// A question in a plain box over the main window, for what the headless run answers by its
// options: overwriting a file, exiting during the download, where to save. The box is its own
// window; the caller feeds it the display's events until it has an answer.
#pragma once
#include <string>

struct Desktop;
struct DesktopEvent;
struct FontSet;
struct SkinWindow;
struct WindowQuestion;

// Shown centred over the owner; yesNo: Yes and No (No the default), else OK. 0 with a line when
// the box cannot be shown.
int WindowQuestion_Create(Desktop* desktop, SkinWindow* owner, FontSet* fonts, const char* text, const char* caption,
                          int yesNo, WindowQuestion** question);
// A path to type: the prompt over a text field holding the suggestion (at most limit bytes), OK
// (the default) and Cancel.
int WindowQuestion_CreateInput(Desktop* desktop, SkinWindow* owner, FontSet* fonts, const char* prompt,
                               const char* caption, const char* suggestion, int limit, WindowQuestion** question);
int WindowQuestion_Destroy(WindowQuestion** question);
// 1 when the event was the box's; *answer becomes TORRENT_ANSWER_YES, _NO or _OK, or
// MESSAGEBOX_ANSWER_CANCEL, once it is given (the box's close box answers No, or Cancel).
int WindowQuestion_HandleEvent(WindowQuestion* question, const DesktopEvent* event, int* answer);
// The text typed in an input box (UTF-8).
int WindowQuestion_GetInput(WindowQuestion* question, std::string* text);
