/*
 * Exercises SkinWindow against a recording desktop: the Desktop_ functions defined here store each
 * request (size, shape, title, on-top, pointer capture, drags and a count of frames put) in the
 * DesktopWindow they are given. The fixture builds a 100 x 50 dialog with one button and a move
 * mask, makes the window on a 1000 x 800 desktop, and drives it through Tick, which passes a time
 * and reads back when the next tick is due, and Send, which feeds pointer events. Changes to the
 * dialog are made between Dialog_Lock and Dialog_Unlock, and the next tick carries them to the
 * window.
 */
#include "UI/skin_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UI/bitmap.h"
#include "UI/button.h"
#include "UI/desktop.h"
#include "UI/dialog.h"

// A display that records what the window is asked to do; the unit tests link it in place of the X11
// backend.
struct Desktop {
  int screenWidth = 1000, screenHeight = 800;
};

struct DesktopWindow {
  DesktopWindowSetup setup;
  std::string title;
  int above = 0;
  int frames = 0;
  int capture = 0;
  int drags = 0;
  int width = 0, height = 0;
  std::vector<DialogRect> shape;
};

namespace {
DesktopWindow* lastWindow = nullptr;
}

int Desktop_GetScreenSize(Desktop* d, int* width, int* height) {
  *width = d->screenWidth;
  *height = d->screenHeight;
  return 1;
}
int Desktop_CreateWindow(Desktop*, const DesktopWindowSetup* setup, DesktopWindow** window) {
  *window = lastWindow = new DesktopWindow;
  (*window)->setup = *setup;
  (*window)->title = setup->title;
  (*window)->width = setup->width;
  (*window)->height = setup->height;
  return 1;
}
int Desktop_DestroyWindow(DesktopWindow** window) {
  delete *window;
  *window = lastWindow = nullptr;
  return 1;
}
int Desktop_GetPosition(DesktopWindow* w, int* x, int* y) {
  *x = w->setup.x;
  *y = w->setup.y;
  return 1;
}
int Desktop_Resize(DesktopWindow* w, int width, int height) {
  w->width = width;
  w->height = height;
  return 1;
}
int Desktop_SetShape(DesktopWindow* w, const std::vector<DialogRect>& shape) {
  w->shape = shape;
  return 1;
}
// Returns the new count, so the result is never zero and each call shows up in frames.
int Desktop_PutFrame(DesktopWindow* w, Bitmap*) { return ++w->frames; }
int Desktop_SetTitle(DesktopWindow* w, const char* title) {
  w->title = title;
  return 1;
}
int Desktop_SetAbove(DesktopWindow* w, int above) { return (w->above = above), 1; }
int Desktop_StartDrag(DesktopWindow* w, int, int, int) { return ++w->drags; }
int Desktop_Capture(DesktopWindow* w, int on) { return (w->capture = on), 1; }

namespace {

// Every pixel gets value in its first three channels; the caller owns the bitmap and must destroy
// it.
Bitmap* Fill(int width, int height, uint8_t value) {
  Bitmap* b = nullptr;
  Bitmap_Create(&b);
  Bitmap_SetSize(b, width, height);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      uint8_t* p = Bitmap_PixelAt(b, x, y);
      p[0] = p[1] = p[2] = value;
    }
  return b;
}

// A 100 x 50 dialog with a button "OK" at (10, 10) of 20 x 10 and a Move mask over its right half.
struct SkinWindowTest : ::testing::Test {
  Desktop desktop;
  Dialog* dialog = nullptr;
  SkinWindow* window = nullptr;
  Button* ok = nullptr;
  std::vector<int> clicks;

  void SetUp() override {
    Dialog_Create(&dialog);
    Dialog_SetName(dialog, "Main");
    Dialog_SetTitle(dialog, "First");
    Bitmap* back = Fill(100, 50, 40);
    Bitmap* move = Fill(100, 50, 0);
    for (int y = 0; y < 50; y++)
      for (int x = 50; x < 100; x++) Bitmap_PixelAt(move, x, y)[0] = 255;
    Bitmap* normal = Fill(20, 10, 200);
    Bitmap* pressed = Fill(20, 10, 90);
    Dialog_SetImage(dialog, DIALOG_NORMAL, 0, back);
    Dialog_SetImage(dialog, DIALOG_MOVE, 0, move);
    void* control = nullptr;
    Dialog_AddControl(dialog, CONTROL_BUTTON, 7, "OK", &control);
    ok = static_cast<Button*>(control);
    Button_SetImage(ok, BUTTON_NORMAL, 0, normal);
    Button_SetImage(ok, BUTTON_CLICKED, 0, pressed);
    Button_SetPosition(ok, 10, 10);
    Dialog_SetClick(
        dialog, [](Dialog*, int number, const char*, void* data) { static_cast<SkinWindowTest*>(data)->clicks.push_back(number); },
        this);
    for (Bitmap* b : {back, move, normal, pressed}) Bitmap_Destroy(&b);
    // ASSERT_EQ here stops the test before any check runs if the window cannot be made.
    ASSERT_EQ(SkinWindow_Create(&desktop, dialog, nullptr, &window), 1);
  }
  void TearDown() override {
    SkinWindow_Destroy(&window);
    Dialog_Destroy(&dialog);
  }
  DesktopWindow* Shown() { return SkinWindow_GetWindow(window); }
  // due starts 100 seconds ahead, so the returned value is whatever SkinWindow_Tick leaves in it.
  double Tick(double now) {
    double due = now + 100;
    SkinWindow_Tick(window, now, &due);
    return due;
  }
  // Every event uses pointer button 1 and names the shown window as its target.
  void Send(int type, int x, int y, double now) {
    DesktopEvent e;
    e.type = type;
    e.window = Shown();
    e.x = x;
    e.y = y;
    e.button = 1;
    SkinWindow_HandleEvent(window, &e, now);
  }
};

TEST_F(SkinWindowTest, TheWindowIsTheDialogsSizeCentredOnTheScreen) {
  EXPECT_EQ(Shown()->setup.width, 100);
  EXPECT_EQ(Shown()->setup.height, 50);
  // The window is centred: x is (1000 - 100) / 2 = 450 and y is (800 - 50) / 2 = 375.
  EXPECT_EQ(Shown()->setup.x, 450);
  EXPECT_EQ(Shown()->setup.y, 375);
  EXPECT_EQ(Shown()->title, "First");
}

TEST_F(SkinWindowTest, AFrameIsPutOnlyWhenTheDialogChanged) {
  EXPECT_DOUBLE_EQ(Tick(0), 0.05);  // the first tick, then one a refresh period later
  EXPECT_EQ(Shown()->frames, 1);
  // Ticks at 0.06 and 0.12 find the dialog unchanged, so the frame count stays at 1.
  Tick(0.06);
  Tick(0.12);
  EXPECT_EQ(Shown()->frames, 1);
  Dialog_Lock(dialog, DIALOG_LOCK_WAIT_MS);
  // Hiding the button changes the dialog, so the tick at 0.18 puts a second frame.
  Button_SetVisible(ok, 0);
  Dialog_Unlock(dialog);
  double due = Tick(0.18);
  EXPECT_EQ(Shown()->frames, 2);
  // A tick not yet due does nothing and keeps the time it is due.
  EXPECT_DOUBLE_EQ(Tick(0.19), due);
  EXPECT_EQ(Shown()->frames, 2);
}

TEST_F(SkinWindowTest, APressCapturesThePointerAndAReleaseOutsideClicksNothing) {
  Tick(0);
  // (15, 15) lies on the button, which covers x 10 to 29 and y 10 to 19.
  Send(DESKTOP_PRESS, 15, 15, 0.01);
  EXPECT_EQ(Shown()->capture, 1);
  // Input shows at once, not at the next period.
  EXPECT_DOUBLE_EQ(Tick(0.01), 0.06);
  EXPECT_EQ(Shown()->frames, 2);  // the pressed look
  // (300, -20) lies outside the 100 x 50 window, so releasing there ends the capture without a
  // click.
  Send(DESKTOP_RELEASE, 300, -20, 0.02);
  EXPECT_EQ(Shown()->capture, 0);
  EXPECT_TRUE(clicks.empty());
  Send(DESKTOP_PRESS, 15, 15, 0.03);
  Send(DESKTOP_RELEASE, 16, 16, 0.04);
  // The click carries 7, the number the button was given by Dialog_AddControl.
  EXPECT_EQ(clicks, std::vector<int>{7});
}

TEST_F(SkinWindowTest, TheMoveMaskDragsTheWindowButNotOverAButton) {
  // x = 80 is in the right half, where the move mask is set, so a drag starts and the pointer is
  // not captured.
  Send(DESKTOP_PRESS, 80, 20, 0);
  EXPECT_EQ(Shown()->drags, 1);
  EXPECT_EQ(Shown()->capture, 0);
  Send(DESKTOP_RELEASE, 80, 20, 0);
  // (20, 40) is off the button, whose rows end at y = 19, and off the mask.
  Send(DESKTOP_PRESS, 20, 40, 0);  // left half: no drag
  EXPECT_EQ(Shown()->drags, 1);
  Send(DESKTOP_RELEASE, 20, 40, 0);
  // With move-all set, the whole dialog drags except its controls, as the next two presses show.
  Dialog_SetMoveAll(dialog, 1);
  Send(DESKTOP_PRESS, 20, 40, 0);
  EXPECT_EQ(Shown()->drags, 2);
  Send(DESKTOP_PRESS, 15, 15, 0);  // the button, even with move-all
  EXPECT_EQ(Shown()->drags, 2);
}

TEST_F(SkinWindowTest, TitleAndOnTopChangedByAScriptReachTheWindow) {
  Tick(0);
  Dialog_Lock(dialog, DIALOG_LOCK_WAIT_MS);
  Dialog_SetTitle(dialog, "Second");
  Dialog_SetOnTop(dialog, 1);
  Dialog_Unlock(dialog);
  // The lock and unlock around both changes come before this tick, which passes them to the
  // window.
  Tick(0.05);
  EXPECT_EQ(Shown()->title, "Second");
  EXPECT_EQ(Shown()->above, 1);
}

}  // namespace
