// A question in a plain box over the main window, for what the headless run answers by its
// options: overwriting a file, exiting during the download. The box is its own window; the caller
// feeds it the display's events until it has an answer.
#pragma once

struct Desktop;
struct DesktopEvent;
struct FontSet;
struct SkinWindow;
struct WindowQuestion;

// Shown centred over the owner; yesNo: Yes and No (No the default), else OK. 0 with a line when
// the box cannot be shown.
int WindowQuestion_Create(Desktop* desktop, SkinWindow* owner, FontSet* fonts, const char* text, const char* caption,
                          int yesNo, WindowQuestion** question);
int WindowQuestion_Destroy(WindowQuestion** question);
// 1 when the event was the box's; *answer becomes TORRENT_ANSWER_YES, _NO or _OK once it is given
// (the box's close box answers No).
int WindowQuestion_HandleEvent(WindowQuestion* question, const DesktopEvent* event, int* answer);
