/*
 * Shows a question in its own desktop window and turns display events into an answer. The create
 * functions fill a MessageBoxState, and Show lays it out, places it over the owner and draws it.
 * The caller then passes each display event to HandleEvent. HandleEvent tracks hover and press on
 * the buttons, redraws, and reports an answer when a button is clicked, a key decides or the
 * window is closed. Destroy releases the window and frame and nulls the caller's pointer.
 */
#include "tools/window_question.h"

#include <algorithm>

#include "UI/bitmap.h"
#include "UI/desktop.h"
#include "UI/message_box.h"
#include "UI/skin_window.h"
#include "corelib/debug.h"

static const char THIS_MODULE[] = "tools/window_question";

// hover and pressed hold button indexes from MessageBox_ButtonAt, or -1 for none.
struct WindowQuestion {
  MessageBoxState box;
  DesktopWindow* window = nullptr;
  Bitmap* frame = nullptr;
  int hover = -1;
  int pressed = -1;
};

namespace {

void Draw(WindowQuestion* q) {
  // The frame is pushed to the window only when composing it succeeded.
  if (MessageBox_Compose(&q->box, q->hover, q->pressed, q->box.focus, q->frame)) Desktop_PutFrame(q->window, q->frame);
}

int Dismissed(WindowQuestion* q) {
  // Closing the window answers Cancel for an input box, No for a Yes/No box and OK for a plain
  // box.
  if (q->box.kind == MESSAGEBOX_INPUT) return MESSAGEBOX_ANSWER_CANCEL;
  return q->box.kind == MESSAGEBOX_YESNO ? MESSAGEBOX_ANSWER_NO : MESSAGEBOX_ANSWER_OK;
}

// The box laid out, placed and shown; on failure it is destroyed.
int Show(Desktop* desktop, SkinWindow* owner, FontSet* fonts, WindowQuestion* q, WindowQuestion** question) {
  DesktopWindowSetup setup;
  setup.title = q->box.caption.c_str();
  setup.owner = owner ? SkinWindow_GetWindow(owner) : nullptr;
  // The frame exists before any later step can fail, so the shared cleanup in
  // WindowQuestion_Destroy has it on every path.
  Bitmap_Create(&q->frame);
  if (MessageBox_Layout(&q->box, fonts)) {
    setup.width = q->box.width;
    setup.height = q->box.height;
    SkinWindow_PlaceOver(desktop, owner, &setup);
    if (Desktop_CreateWindow(desktop, &setup, &q->window)) {
      Desktop_SetAbove(q->window, 1);
      Desktop_Show(q->window);
      Draw(q);
      *question = q;
      return 1;
    }
  }
  Debug_Print("Unable to show the question [%s]\n", q->box.text.c_str());
  // Destroy gets the address of the local q, so the caller's *question is left as it was.
  WindowQuestion_Destroy(&q);
  return 0;
}

}  // namespace

int WindowQuestion_Create(Desktop* desktop, SkinWindow* owner, FontSet* fonts, const char* text, const char* caption,
                          int yesNo, WindowQuestion** question) {
  CHECK_POINTER(question);
  auto* q = new WindowQuestion;
  q->box.caption = caption ? caption : "";
  q->box.text = text ? text : "";
  q->box.kind = yesNo ? MESSAGEBOX_YESNO : MESSAGEBOX_OK;
  return Show(desktop, owner, fonts, q, question);
}

int WindowQuestion_CreateInput(Desktop* desktop, SkinWindow* owner, FontSet* fonts, const char* prompt,
                               const char* caption, const char* suggestion, int limit, WindowQuestion** question) {
  CHECK_POINTER(question);
  auto* q = new WindowQuestion;
  q->box.caption = caption ? caption : "";
  q->box.text = prompt ? prompt : "";
  q->box.kind = MESSAGEBOX_INPUT;
  q->box.input = suggestion ? suggestion : "";
  // A negative limit becomes 0.
  q->box.inputLimit = size_t(std::max(limit, 0));
  return Show(desktop, owner, fonts, q, question);
}

int WindowQuestion_GetInput(WindowQuestion* question, std::string* text) {
  CHECK_POINTER(question);
  CHECK_POINTER(text);
  *text = question->box.input;
  return 1;
}

int WindowQuestion_Destroy(WindowQuestion** question) {
  CHECK_POINTER(question);
  WindowQuestion* q = *question;
  // A null *question returns 1, so destroying twice does nothing.
  if (!q) return 1;
  if (q->window) {
    // Capture is released before the window goes, in case a press on a button is still held.
    Desktop_Capture(q->window, 0);
    Desktop_DestroyWindow(&q->window);
  }
  Bitmap_Destroy(&q->frame);
  delete q;
  *question = nullptr;
  return 1;
}

int WindowQuestion_HandleEvent(WindowQuestion* question, const DesktopEvent* event, int* answer) {
  CHECK_POINTER(question);
  CHECK_POINTER(event);
  CHECK_POINTER(answer);
  WindowQuestion* q = question;
  // Events of other windows return 0, so the caller can route them elsewhere.
  if (event->window != q->window) return 0;
  int at = MessageBox_ButtonAt(&q->box, event->x, event->y);
  switch (event->type) {
    case DESKTOP_MOTION:
      // Moving within the same button changes nothing and skips the redraw.
      if (at == q->hover) return 1;
      q->hover = at;
      break;
    case DESKTOP_LEAVE:
      q->hover = -1;
      break;
    case DESKTOP_PRESS:
      // Only button 1 counts, but presses of other buttons are still claimed by returning 1.
      if (event->button != 1) return 1;
      q->pressed = at;
      if (at >= 0) Desktop_Capture(q->window, 1);
      break;
    case DESKTOP_RELEASE:
      if (event->button != 1) return 1;
      Desktop_Capture(q->window, 0);
      // A click answers only when press and release land on the same button, so dragging off a
      // button gives no answer.
      if (at >= 0 && at == q->pressed) *answer = q->box.buttons[size_t(at)].answer;
      q->pressed = -1;
      break;
    case DESKTOP_KEY_DOWN:
      // Typed characters go to the input field first. MessageBox_Key's result then becomes the
      // answer.
      MessageBox_Type(&q->box, event->character);
      *answer = MessageBox_Key(&q->box, event->key, event->shift);
      break;
    case DESKTOP_CLOSE:
      *answer = Dismissed(q);
      // Returns without drawing, since the box has its answer.
      return 1;
    case DESKTOP_EXPOSE:
      break;
    default:
      return 1;
  }
  // *answer is read here, so the caller must initialise it (window_run starts it at
  // TORRENT_ANSWER_NONE). Only an unanswered box is redrawn.
  if (!*answer) Draw(q);
  return 1;
}
