/*
 * Tests a dialog that is composed into a bitmap through a C-style API. Progress bars, animations,
 * buttons and static text are added to a dialog, configured and composed at explicit clock values,
 * and single pixels of the resulting frame are compared with exact expected colours. Pictures are
 * built in memory as solid fills with a few set pixels, and the Colour helpers read and write
 * bytes in blue, green, red order. DialogFixture owns a focused dialog with a solid background and
 * records the control numbers its click callback reports. ButtonFixture and RefreshFixture extend
 * it with a positioned button and with a paint callback that pushes values into a bar and a gauge.
 * Time only enters as the now argument, so transitions, pulses and dimming are checked at chosen
 * instants.
 */
#include "UI/dialog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "UI/animation.h"
#include "tests/testutil.h"
#include "UI/bitmap.h"
#include "UI/bobject.h"
#include "UI/button.h"
#include "UI/font.h"
#include "UI/fontset.h"
#include "UI/progress.h"
#include "UI/static.h"

namespace {

// One pixel as three ints in the byte order of the bitmap. Ints rather than bytes let At report -1
// in every channel for a point with no pixel.
struct Colour {
  int b, g, r;
  bool operator==(const Colour&) const = default;
};

// Lets gtest print both sides of a failed Colour comparison as (b,g,r).
std::ostream& operator<<(std::ostream& out, const Colour& c) {
  return out << "(" << c.b << "," << c.g << "," << c.r << ")";
}

// A picture made in code; destroyed with the test.
struct Picture {
  Bitmap* bitmap = nullptr;
  // Creates the bitmap, sizes it, then paints every pixel with the fill, so tests start from a
  // known colour and change only the pixels they care about.
  Picture(int width, int height, Colour fill) {
    Bitmap_Create(&bitmap);
    Bitmap_SetSize(bitmap, width, height);
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) Set(x, y, fill);
  }
  // Bitmap_Destroy takes the address of the pointer, so the member is passed by address.
  ~Picture() { Bitmap_Destroy(&bitmap); }
  // Writes only the first three bytes of the pixel in b, g, r order, matching the order At reads
  // back.
  void Set(int x, int y, Colour c) {
    uint8_t* p = Bitmap_PixelAt(bitmap, x, y);
    p[0] = uint8_t(c.b);
    p[1] = uint8_t(c.g);
    p[2] = uint8_t(c.r);
  }
  // Lets a Picture be passed straight to any API call that takes a Bitmap*.
  operator Bitmap*() const { return bitmap; }
};

// A null pixel pointer becomes {-1,-1,-1}, which can match no real colour, so a read outside the
// frame fails an expectation rather than crashing.
Colour At(Bitmap* bitmap, int x, int y) {
  const uint8_t* p = Bitmap_PixelAt(bitmap, x, y);
  return p ? Colour{p[0], p[1], p[2]} : Colour{-1, -1, -1};
}

Colour Grey(int v) { return {v, v, v}; }

// Each channel of the background differs from the others and from every test colour, so a pixel
// left showing the background is always recognisable.
const Colour BACK = {10, 20, 30};
const Colour RED = {0, 0, 255};
const Colour BLUE = {255, 0, 0};
const Colour GREEN = {0, 255, 0};

// A dialog with a background of one colour, focused.
struct DialogFixture {
  // Declared before background, but created only in the constructor body, after background has
  // been built.
  Dialog* dialog = nullptr;
  // Its size becomes the dialog's size, because it is set as the normal image.
  Picture background;
  // Control numbers in the order the click callback reported them; the button tests compare this
  // list with the clicks they expect.
  std::vector<int> clicks;
  // Builds the background first, because the dialog's normal image is that picture, and EXPECT_EQ
  // flags a refused image without stopping the test.
  DialogFixture(int width, int height, Colour fill = BACK) : background(width, height, fill) {
    Dialog_Create(&dialog);
    Dialog_SetName(dialog, "Main");
    EXPECT_EQ(Dialog_SetImage(dialog, DIALOG_NORMAL, 0, background), 1);
    // The capture-free lambda converts to a plain function pointer, and `this` travels as the user
    // data. The fixture must not be copied or moved while the dialog can still call back.
    Dialog_SetClick(
        dialog, [](Dialog*, int number, const char*, void* data) { static_cast<DialogFixture*>(data)->clicks.push_back(number); },
        this);
  }
  // The destructor body runs before members are destroyed, so the dialog goes before the
  // background bitmap it was given.
  ~DialogFixture() { Dialog_Destroy(&dialog); }
  // Returns the new control cast to the requested type. A refused add is recorded as a failure and
  // yields a null pointer, which the caller then uses.
  template <class T>
  T* Add(int type, int number, const char* id) {
    void* control = nullptr;
    EXPECT_EQ(Dialog_AddControl(dialog, type, number, id, &control), 1);
    return static_cast<T*>(control);
  }
  // Composes the whole frame at the given time, then reads one pixel of it. Every check of a
  // transition goes through this, so the clock is always chosen by the test.
  Colour Compose(double now, int x, int y) {
    EXPECT_EQ(Dialog_Compose(dialog, now), 1);
    return At(Dialog_GetFrame(dialog), x, y);
  }
};

}  // namespace

// The flow picture decides, column by column, where the full picture gives way to the empty one.
// Each case builds a fresh dialog so that images or settings from one case cannot leak into the
// next.
TEST(DialogProgress, FlowImageFillsAlongItsGradient) {
  // The flow runs from 0 at the left to 255 at the right: byte k at column k.
  Picture flow(256, 2, Grey(0)), full(256, 2, {200, 200, 200}), empty(256, 2, Grey(0)), edge(256, 2, GREEN),
      done(256, 2, BLUE);
  // Grey(x) puts byte x in every channel of column x, which is what makes the expected column of
  // each front equal to a threshold on the flow byte.
  for (int x = 0; x < 256; x++)
    for (int y = 0; y < 2; y++) flow.Set(x, y, Grey(x));
  struct Case {
    const char* what;
    double percentage;
    int edgeWidth;  // -1: no edge picture
    int window;     // 0: no interpolation
    std::vector<std::pair<int, Colour>> expected;  // column, colour
  };
  // FULL and EMPTY repeat the fills of the full and empty pictures above. In "soft front" the
  // blended columns equal (200 * (255 - weight)) >> 8, for example weight 32 gives (200 * 223) >>
  // 8 = 174.
  const Colour FULL = {200, 200, 200}, EMPTY = Grey(0);
  const std::vector<Case> cases = {
      // v = 127.5: bytes below 127 are full.
      {"half", 50, -1, 0, {{0, FULL}, {126, FULL}, {127, EMPTY}, {128, EMPTY}, {255, EMPTY}}},
      {"none", 0, -1, 0, {{0, EMPTY}, {255, EMPTY}}},
      {"nearly all", 99.9, -1, 0, {{0, FULL}, {253, FULL}, {254, EMPTY}}},
      {"done", 100, -1, 0, {{0, BLUE}, {255, BLUE}}},
      {"past done", 250, -1, 0, {{0, BLUE}, {255, BLUE}}},
      {"NaN", std::nan(""), -1, 0, {{0, EMPTY}, {255, EMPTY}}},
      // v = (10 + 255) / 2 = 132.5: an edge of the bytes 123 to 131.
      {"edge", 50, 10, 0, {{122, FULL}, {123, GREEN}, {131, GREEN}, {132, EMPTY}}},
      // t = 127, frac = 127, window 4: weights 32, 96, 160, 224 toward empty.
      {"soft front", 50, -1, 4,
       {{126, FULL}, {127, Grey(174)}, {128, Grey(124)}, {129, Grey(74)}, {130, Grey(24)}, {131, EMPTY}}},
  };
  for (const Case& c : cases) {
    // A 258 x 3 dialog leaves one background pixel on the left and top of the 256 x 2 bar placed
    // at (1, 1), which the two BACK checks at the end use.
    DialogFixture f(258, 3);
    Progress* bar = f.Add<Progress>(CONTROL_PROGRESS, 0, "Bar");
    ASSERT_EQ(Progress_SetImage(bar, PROGRESS_FLOW, 0, flow), 1);
    ASSERT_EQ(Progress_SetImage(bar, PROGRESS_FULL, 0, full), 1);
    ASSERT_EQ(Progress_SetImage(bar, PROGRESS_EMPTY, 0, empty), 1);
    // The done picture is only set for 100% and more. The NaN case therefore never has one and
    // must fall back to the empty look.
    if (c.percentage >= 100) {
      ASSERT_EQ(Progress_SetImage(bar, PROGRESS_DONE, 0, done), 1);
    }
    if (c.edgeWidth >= 0) {
      ASSERT_EQ(Progress_SetImage(bar, PROGRESS_EDGE, 0, edge), 1);
      Progress_SetEdge(bar, c.edgeWidth);
    }
    // A window of 0 also switches interpolation off, so only "soft front" blends across columns.
    Progress_SetInterpolate(bar, c.window > 0, c.window);
    Progress_SetPosition(bar, 1, 1);
    Progress_SetPercentage(bar, c.percentage);
    ASSERT_EQ(Dialog_Compose(f.dialog, 0), 1);
    Bitmap* frame = Dialog_GetFrame(f.dialog);
    // Both rows of the bar are checked, since the flow picture has two identical rows and each
    // must fill the same way.
    for (auto [column, colour] : c.expected) {
      EXPECT_EQ(At(frame, 1 + column, 1), colour) << c.what << " column " << column;
      EXPECT_EQ(At(frame, 1 + column, 2), colour) << c.what << " column " << column;
    }
    // The pixels left of and above the bar must stay background, proving the bar was drawn at its
    // offset and not at the origin.
    EXPECT_EQ(At(frame, 0, 1), BACK) << c.what;
    EXPECT_EQ(At(frame, 1, 0), BACK) << c.what;
  }
}

// Checks which frame a rate-driven animation shows at given seconds after its start, forwards and
// reversed.
TEST(DialogAnimation, RateShowsEachFrameForItsShareOfTheCycle) {
  const Colour FRAMES[4] = {Grey(10), Grey(20), Grey(30), Grey(40)};
  struct Case {
    int reverse;
    double at;  // seconds after the start
    int frame;
  };
  // 4 frames at 2 s: 0.5 s each; reversed, the cycle starts on frame 0 and runs 3, 2, 1.
  const std::vector<Case> cases = {{0, 0, 0},    {0, 0.49, 0}, {0, 0.5, 1},   {0, 0.99, 1},  {0, 1.0, 2},
                                   {0, 1.5, 3},  {0, 1.99, 3}, {0, 2.0, 0},   {0, 4.75, 1},  {1, 0, 0},
                                   {1, 0.01, 3}, {1, 0.5, 3},  {1, 0.51, 2},  {1, 1.01, 1},  {1, 1.6, 0},
                                   {1, 2.0, 0}};
  for (const Case& c : cases) {
    DialogFixture f(3, 3);
    Animation* anim = f.Add<Animation>(CONTROL_ANIMATION, 0, "Spin");
    // Frames are numbered from 1 in the API, while the expected frame in each case is 0-based.
    for (int i = 0; i < 4; i++) {
      Picture frame(2, 2, FRAMES[i]);
      ASSERT_EQ(Animation_SetFrame(anim, i + 1, 0, frame), 1);
    }
    // The rate argument 2 is the cycle in seconds, so each of the 4 frames lasts 0.5 s. For
    // example, at 4.75 s, 4.75 - 2 * 2 = 0.75 falls in the second half-second, so frame 1.
    ASSERT_EQ(Animation_SetSwitch(anim, ANIMATION_RATE, 2, 1.0, BLEND_OPACITY, c.reverse), 1);
    // Start time 100 is added to each case's offset, so the cases also check that elapsed time is
    // measured from this start and not from zero.
    Animation_SetStart(anim, 100);
    Animation_SetPosition(anim, 1, 1);
    // The 2 x 2 frame at (1, 1) covers (2, 2). The point (0, 0) outside it must stay background in
    // every case.
    EXPECT_EQ(f.Compose(100 + c.at, 2, 2), FRAMES[c.frame]) << "reverse " << c.reverse << " at " << c.at;
    EXPECT_EQ(f.Compose(100 + c.at, 0, 0), BACK);
  }
}

// Feeds out-of-range rates and values to the frame choice and checks the chosen pair of frames and
// blend factor directly, then composes to be sure drawing survives the same state.
TEST(DialogAnimation, FrameChoiceNeverDividesByZeroOrLeavesTheList) {
  struct Case {
    const char* what;
    int mode;
    double rate, window, value;
    std::vector<double> starts;
    int current, next;
    double factor;
  };
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double INF = std::numeric_limits<double>::infinity();
  // Each case holds the expected current and next frame (0-based) and the factor. Manual values
  // such as 1.7 are cut down to frame 1, and values past the last frame or huge stay on frame 2.
  // Negative or NaN values give frame 0.
  const std::vector<Case> cases = {
      {"rate below a millisecond", ANIMATION_RATE, 0.0004, 1, 0, {0, 0, 0}, 0, 0, 1},
      {"rate of infinity", ANIMATION_RATE, INF, 0.5, 0, {0, 0, 0}, 0, 2, 0},
      {"rate NaN", ANIMATION_RATE, NaN, 1, 0, {0, 0, 0}, 0, 0, 1},
      {"manual beyond the last", ANIMATION_MANUAL, 0, 1, 7, {0, 0, 0}, 2, 2, 1},
      {"manual negative", ANIMATION_MANUAL, 0, 1, -2, {0, 0, 0}, 0, 0, 1},
      {"manual NaN", ANIMATION_MANUAL, 0, 1, NaN, {0, 0, 0}, 0, 0, 1},
      {"manual huge", ANIMATION_MANUAL, 0, 1, 1e300, {0, 0, 0}, 2, 2, 1},
      {"manual 1.7", ANIMATION_MANUAL, 0, 1, 1.7, {0, 0, 0}, 1, 1, 1},
      // Below every start: frame 0 toward frame 1, which starts at the same value (no window).
      {"value with equal starts", ANIMATION_VALUE, 0, 0, -1, {0, 0, 10}, 0, 1, 1},
      // A quarter of the way from start 0 to 10, in a window of half: d = 0.25 stays.
      {"value between", ANIMATION_VALUE, 0, 0.5, 2.5, {0, 10, 20}, 0, 1, 0.25},
      // Three quarters: past the window's edge, 1 - (0.75 - 0.5) / 0.5.
      {"value past the window", ANIMATION_VALUE, 0, 0.5, 7.5, {0, 10, 20}, 0, 1, 0.5},
      {"value beyond the last", ANIMATION_VALUE, 0, 0, 50, {0, 10, 20}, 2, 2, 1},
      {"value NaN", ANIMATION_VALUE, 0, 0, NaN, {0, 10, 20}, 0, 1, 1},
  };
  for (const Case& c : cases) {
    DialogFixture f(3, 3);
    Animation* anim = f.Add<Animation>(CONTROL_ANIMATION, 0, "Spin");
    // The frames get distinct greys 10, 20, 30 so a composed frame would show which one was drawn.
    for (int i = 0; i < int(c.starts.size()); i++) {
      Picture frame(2, 2, Grey(10 * (i + 1)));
      ASSERT_EQ(Animation_SetFrame(anim, i + 1, 0, frame), 1);
      // Frame starts only matter in value mode; the other modes get all zeros.
      Animation_SetFrameStart(anim, i + 1, c.starts[size_t(i)]);
    }
    // The window is the fourth argument; value mode measures the blend factor against it, as the
    // comments of the value cases trace.
    ASSERT_EQ(Animation_SetSwitch(anim, c.mode, c.rate, c.window, BLEND_OPACITY, 0), 1);
    Animation_SetValue(anim, c.value);
    int current = -1, next = -1;
    double factor = -1;
    // Asked at time 5 with no start set, so rate mode sees 5 seconds of elapsed time. Each output
    // starts at -1, so an output left unwritten would fail.
    ASSERT_EQ(Animation_GetFrames(anim, 5, &current, &next, &factor), 1) << c.what;
    EXPECT_EQ(current, c.current) << c.what;
    EXPECT_EQ(next, c.next) << c.what;
    EXPECT_DOUBLE_EQ(factor, c.factor) << c.what;
    // Composing after the same extreme settings must still succeed, so the drawing path copes with
    // them as the query did.
    EXPECT_EQ(Dialog_Compose(f.dialog, 5), 1) << c.what;
  }
}

// Checks the fading of the frame toward grey while the dialog lacks focus or is disabled, and its
// return when focus comes back.
TEST(DialogFocus, InactiveWindowDimsTowardGreyOverTheFocusRate) {
  DialogFixture f(2, 1, {40, 80, 200});
  // Rate 2 seconds, limit 50%: half the rate and the 50% limit both give weight 127, as the
  // comment below states.
  Dialog_SetFocusDim(f.dialog, 2, 50);
  // grey = (200 + (120 >> 1)) >> 1 = 130; weight c = 127 at half the rate or at a 50% limit.
  const Colour HALF = {(127 * 130 + 128 * 40) >> 8, (127 * 130 + 128 * 80) >> 8, (127 * 130 + 128 * 200) >> 8};
  const Colour ORIGINAL = {40, 80, 200};
  EXPECT_EQ(f.Compose(5, 0, 0), ORIGINAL);
  Dialog_SetFocus(f.dialog, 0);
  // Dialog_SetFocus takes no time, so the fade starts from the next compose, at 10. That frame is
  // still undimmed and 11 is half way.
  EXPECT_EQ(f.Compose(10, 0, 0), ORIGINAL);
  EXPECT_EQ(f.Compose(11, 1, 0), HALF);
  // At 13, three seconds in, the weight is held at the 50% limit instead of reaching full grey.
  EXPECT_EQ(f.Compose(13, 1, 0), HALF);  // held at the 50% limit
  // Raising the limit to 100% at 13, past the 2 s rate, jumps straight to full grey: (255 * 130)
  // >> 8 = 129 in each channel.
  Dialog_SetFocusDim(f.dialog, 2, 100);
  EXPECT_EQ(f.Compose(13, 0, 0), Grey((255 * 130) >> 8));
  Dialog_SetFocus(f.dialog, 1);
  // Regaining focus works the same way in reverse: the compose at 20 still shows full grey, 21 is
  // half way and 22 is back to the original.
  EXPECT_EQ(f.Compose(20, 0, 0), Grey((255 * 130) >> 8));
  EXPECT_EQ(f.Compose(21, 0, 0), HALF);
  EXPECT_EQ(f.Compose(22, 0, 0), ORIGINAL);
  // A disabled dialog counts as inactive; a rate of 0 dims at once.
  Dialog_SetFocusDim(f.dialog, 0, 100);
  Dialog_SetDisabled(f.dialog, 1);
  // With rate 0 the disabled dialog is fully grey on the first compose, and re-enabling it
  // restores the original at that same time.
  EXPECT_EQ(f.Compose(23, 0, 0), Grey((255 * 130) >> 8));
  Dialog_SetDisabled(f.dialog, 0);
  EXPECT_EQ(f.Compose(23, 0, 0), ORIGINAL);
}

namespace {

// A 4 x 3 button at (1, 1) with a normal picture of grey 0 and the pictures given.
struct ButtonFixture : DialogFixture {
  Button* button;
  // The button is control number 3, so a click on it reports 3, and it covers dialog pixels x 1 to
  // 4, y 1 to 3. Every later picture must match its 4 x 3 size.
  ButtonFixture() : DialogFixture(8, 6) {
    button = Add<Button>(CONTROL_BUTTON, 3, "OK");
    Picture normal(4, 3, Grey(0));
    EXPECT_EQ(Button_SetImage(button, BUTTON_NORMAL, 0, normal), 1);
    Button_SetPosition(button, 1, 1);
  }
  // The picture is a local destroyed on return, so this relies on the button keeping what it needs
  // from it.
  void SetImage(int mode, Colour colour) {
    Picture picture(4, 3, colour);
    EXPECT_EQ(Button_SetImage(button, mode, 0, picture), 1);
  }
};

}  // namespace

// A state only appears when its picture exists: hovering with no hover picture leaves the state
// NORMAL, and a checked checkbox keeps CHECKED under the pointer.
TEST(DialogButton, HoverWithoutItsPictureKeepsTheNormalOrCheckedLook) {
  ButtonFixture f;
  f.SetImage(BUTTON_CHECKED, GREEN);
  // A mouse move reports -1 here; only a completed click returns a control number.
  EXPECT_EQ(Dialog_MouseMove(f.dialog, 2, 2), -1);
  EXPECT_EQ(Button_GetState(f.button), BUTTON_NORMAL);
  EXPECT_EQ(f.Compose(0, 2, 2), Grey(0));
  // Checking only takes effect on a checkbox, so the type is set first.
  Button_SetType(f.button, BUTTON_TYPE_CHECKBOX);
  Button_SetChecked(f.button, 1);
  EXPECT_EQ(Button_GetState(f.button), BUTTON_CHECKED);
  EXPECT_EQ(f.Compose(0, 2, 2), GREEN);
  // With a hover picture the same move shows it.
  f.SetImage(BUTTON_HOVER, RED);
  Button_SetChecked(f.button, 0);
  // The pointer is still at (2, 2) from the first move, so once a hover picture exists and the box
  // is unchecked, the state becomes HOVER without a new move.
  EXPECT_EQ(Button_GetState(f.button), BUTTON_HOVER);
  EXPECT_EQ(f.Compose(0, 2, 2), RED);
  // (6, 5) lies outside the button, so leaving it restores the normal picture.
  Dialog_MouseMove(f.dialog, 6, 5);
  EXPECT_EQ(f.Compose(0, 2, 2), Grey(0));
}

// A click counts only when both press and release land on the button; the clicks list and the
// MouseUp result must agree.
TEST(DialogButton, ClickNeedsPressAndReleaseOnTheButton) {
  ButtonFixture f;
  f.SetImage(BUTTON_CLICKED, RED);
  // Pressed inside, released outside: nothing runs, and the pressed look goes.
  EXPECT_EQ(Dialog_MouseDown(f.dialog, 2, 2), -1);
  // While pressed inside, the clicked picture shows even before the release.
  EXPECT_EQ(f.Compose(0, 2, 2), RED);
  // Releasing at (7, 5), outside the button, returns -1 and drops the pressed look.
  EXPECT_EQ(Dialog_MouseUp(f.dialog, 7, 5), -1);
  EXPECT_EQ(f.Compose(0, 2, 2), Grey(0));
  EXPECT_TRUE(f.clicks.empty());
  // Pressed outside, released inside: nothing.
  Dialog_MouseDown(f.dialog, 0, 0);
  // A release inside after a press outside (0, 0) also returns -1.
  EXPECT_EQ(Dialog_MouseUp(f.dialog, 2, 2), -1);
  EXPECT_TRUE(f.clicks.empty());
  // A checkbox clicked twice ends unchecked and reports both clicks.
  Button_SetType(f.button, BUTTON_TYPE_CHECKBOX);
  // Each full click toggles the checkbox: checked after the first, unchecked after the second, and
  // each reports number 3.
  for (int i = 0; i < 2; i++) {
    Dialog_MouseDown(f.dialog, 4, 3);
    EXPECT_EQ(Dialog_MouseUp(f.dialog, 4, 3), 3);
    EXPECT_EQ(Button_IsChecked(f.button), i == 0);
  }
  EXPECT_EQ(f.clicks, std::vector<int>({3, 3}));
  // No input reaches the buttons while the window lacks the focus or the dialog is disabled.
  Dialog_SetFocus(f.dialog, 0);
  // With the focus gone, a full press and release on the button returns -1.
  Dialog_MouseDown(f.dialog, 2, 2);
  EXPECT_EQ(Dialog_MouseUp(f.dialog, 2, 2), -1);
  Dialog_SetFocus(f.dialog, 1);
  // Focus is restored first, so this part checks that disabling alone blocks input.
  Dialog_SetDisabled(f.dialog, 1);
  Dialog_MouseDown(f.dialog, 2, 2);
  EXPECT_EQ(Dialog_MouseUp(f.dialog, 2, 2), -1);
  // Only the two checkbox clicks were ever reported.
  EXPECT_EQ(f.clicks.size(), 2u);
}

// A hit picture limits where the button counts as hit, and space acts as a click on the focused
// button.
TEST(DialogButton, HitMaskAndSpaceBar) {
  ButtonFixture f;
  Picture hit(4, 3, Grey(255));
  // Pixel (0, 0) of the button, at dialog (1, 1), is grey 126 and misses; the grey 255 pixels hit.
  hit.Set(0, 0, Grey(126));
  // The 1 marks this image as a mask.
  ASSERT_EQ(Button_SetImage(f.button, BUTTON_HIT, 1, hit), 1);
  EXPECT_FALSE(Button_HitTest(f.button, 1, 1));
  EXPECT_TRUE(Button_HitTest(f.button, 2, 1));
  // (4, 3) is the button's bottom-right pixel (1 + 3, 1 + 2); (5, 3) is one column past it.
  EXPECT_TRUE(Button_HitTest(f.button, 4, 3));
  EXPECT_FALSE(Button_HitTest(f.button, 5, 3));
  // A hit button pixel is no drag point.
  EXPECT_FALSE(Dialog_IsDragPoint(f.dialog, 2, 1));
  Dialog_SetMoveAll(f.dialog, 1);
  // With move-all, dialog (1, 1), which the hit mask excludes, becomes a drag point. x = 8 lies
  // past the 8-pixel width.
  EXPECT_TRUE(Dialog_IsDragPoint(f.dialog, 1, 1));
  EXPECT_FALSE(Dialog_IsDragPoint(f.dialog, 8, 1));
  // Space goes to the focused button: the release clicks.
  EXPECT_EQ(Dialog_Key(f.dialog, BUTTON_KEY_SPACE, 1, 0), -1);
  EXPECT_TRUE(f.clicks.empty());
  // Nothing has focus until Tab moves it to the button; after that, space down returns -1 and only
  // space up clicks and returns 3.
  Dialog_Key(f.dialog, DIALOG_KEY_TAB, 1, 0);
  EXPECT_EQ(Dialog_Key(f.dialog, BUTTON_KEY_SPACE, 1, 0), -1);
  EXPECT_EQ(Dialog_Key(f.dialog, BUTTON_KEY_SPACE, 0, 0), 3);
  EXPECT_EQ(f.clicks, std::vector<int>({3}));
}

// Tab focus skips hidden and disabled buttons and wraps at both ends.
TEST(DialogButton, TabWrapsAmongVisibleEnabledButtons) {
  DialogFixture f(10, 10);
  Picture normal(2, 2, Grey(0));
  std::vector<Button*> buttons;
  const char* const ids[] = {"B0", "B1", "B2", "B3"};
  for (int i = 0; i < 4; i++) {
    Button* b = f.Add<Button>(CONTROL_BUTTON, i, ids[i]);
    Button_SetImage(b, BUTTON_NORMAL, 0, normal);
    buttons.push_back(b);
  }
  // Button 3 hidden and button 1 disabled leave 0 and 2 as the only stops.
  Button_SetVisible(buttons[3], 0);
  Button_SetDisabled(buttons[1], 1);
  // Collects every focused button, so a check also fails if two buttons claim focus at once.
  auto focused = [&] {
    std::vector<int> on;
    for (int i = 0; i < 4; i++)
      if (Button_IsFocused(buttons[size_t(i)])) on.push_back(i);
    return on;
  };
  // The third argument 1 is the key going down; the fourth, set to 1 at the fourth Tab, moves
  // backwards, from 0 wrapping to 2.
  Dialog_Key(f.dialog, DIALOG_KEY_TAB, 1, 0);
  EXPECT_EQ(focused(), std::vector<int>({0}));
  Dialog_Key(f.dialog, DIALOG_KEY_TAB, 1, 0);
  EXPECT_EQ(focused(), std::vector<int>({2}));
  Dialog_Key(f.dialog, DIALOG_KEY_TAB, 1, 0);
  EXPECT_EQ(focused(), std::vector<int>({0}));
  Dialog_Key(f.dialog, DIALOG_KEY_TAB, 1, 1);
  EXPECT_EQ(focused(), std::vector<int>({2}));
  Dialog_Key(f.dialog, DIALOG_KEY_TAB, 0, 0);  // a key going up moves nothing
  EXPECT_EQ(focused(), std::vector<int>({2}));
}

// The switch to hover and the pulse both blend on the time passed to compose, with sawtooth timing
// and an optional reverse.
TEST(DialogButton, SwitchAndPulseBlendOnThePassedClock) {
  struct Case {
    const char* what;
    int reverse;
    double at;
    Colour colour;
  };
  // Normal 0, hover 200, Opacity blend over 1 s: t = 127 at half way. A mix's mask is
  // (128 * 255 + 127 * 255) >> 8 = 254, so a mixed pixel keeps 1/256 of the background.
  auto mixed = [](int v) {
    // The mix keeps 1/256 of the background in each channel, as the comment above traces. For
    // example, mixed(99) = (10 + 25146) >> 8 = 98 in blue, and green and red also come to 98.
    return Colour{(BACK.b + v * 254) >> 8, (BACK.g + v * 254) >> 8, (BACK.r + v * 254) >> 8};
  };
  // Half way forward is mixed(99), a grey of 98. Reversed it is mixed(100), a grey of 99, since
  // the weight 128 and the weight 127 trade places.
  const std::vector<Case> cases = {
      {"start", 0, 0, Grey(0)},
      {"half", 0, 0.5, mixed((127 * 200) >> 8)},
      {"end", 0, 1, Grey(200)},
      {"reverse half", 1, 0.5, mixed((128 * 200) >> 8)},
      {"reverse end", 1, 1, Grey(200)},
  };
  for (const Case& c : cases) {
    ButtonFixture f;
    f.SetImage(BUTTON_HOVER, Grey(200));
    // The first argument is the switch time of 1 s; Compose values below are measured from when
    // the hover begins.
    Button_SetSwitch(f.button, 1, BLEND_OPACITY, TRANSITION_SAWTOOTH, c.reverse);
    // Before any mouse move the normal picture shows.
    EXPECT_EQ(f.Compose(10, 2, 2), Grey(0));
    Dialog_MouseMove(f.dialog, 2, 2);
    // The hover at 20 starts the switch; the compose at 20 is its first frame, still normal.
    EXPECT_EQ(f.Compose(20, 2, 2), Grey(0)) << c.what;
    EXPECT_EQ(f.Compose(20 + c.at, 2, 2), c.colour) << c.what;
  }
  // Pulse of 1 s: the pulse picture at the start, normal half way, a quarter mixes them.
  ButtonFixture f;
  f.SetImage(BUTTON_PULSE, Grey(200));
  Button_SetPulse(f.button, 1, BLEND_OPACITY);
  EXPECT_EQ(f.Compose(10, 2, 2), Grey(200));
  // A quarter of the 1 s pulse gives weight 127 toward normal: mixed(99) is a grey of 98.
  EXPECT_EQ(f.Compose(10.25, 2, 2), mixed((127 * 200 + 128 * 0) >> 8));
  EXPECT_EQ(f.Compose(10.5, 2, 2), Grey(0));
  // At 11 a new cycle begins at the pulse picture.
  EXPECT_EQ(f.Compose(11, 2, 2), Grey(200));
  // A pulse shorter than a millisecond is no pulse.
  Button_SetPulse(f.button, 0.0001, BLEND_OPACITY);
  // A pulse of 0.1 ms is treated as off, so only the normal picture shows.
  EXPECT_EQ(f.Compose(11.3, 2, 2), Grey(0));
}

// Turns a mask into one rectangle for each horizontal run of non-key pixels, row by row and left
// to right, with a key colour and a tolerance.
TEST(DialogShape, RunsOfTheNormalMaskAreExact) {
  // Top-down: a diagonal left edge, a hole in the second row, a pixel barely off black.
  const char* ROWS[4] = {".####", "..#.#", "...##", "....o"};
  Picture mask(5, 4, Grey(0));
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 5; x++)
      if (ROWS[y][x] != '.') mask.Set(x, y, ROWS[y][x] == 'o' ? Colour{1, 0, 0} : Grey(255));
  DialogFixture f(5, 4);
  std::vector<DialogRect> shape;
  ASSERT_EQ(Dialog_GetShape(f.dialog, &shape), 1);
  // A dialog with no mask gives an empty shape.
  EXPECT_TRUE(shape.empty());
  // Setting a mask image through DIALOG_NORMAL gives the dialog a shape; with it, the nearly black
  // pixel forms its own run {4, 3, 1, 1}.
  ASSERT_EQ(Dialog_SetImage(f.dialog, DIALOG_NORMAL, 1, mask), 1);
  ASSERT_EQ(Dialog_GetShape(f.dialog, &shape), 1);
  auto asTuples = [](const std::vector<DialogRect>& rects) {
    std::vector<std::vector<int>> out;
    for (const DialogRect& r : rects) out.push_back({r.left, r.top, r.width, r.height});
    return out;
  };
  EXPECT_EQ(asTuples(shape), (std::vector<std::vector<int>>{
                                 {1, 0, 4, 1}, {2, 1, 1, 1}, {4, 1, 1, 1}, {3, 2, 2, 1}, {4, 3, 1, 1}}));
  // A tolerance of 1 makes the nearly black pixel a key pixel.
  ASSERT_EQ(Dialog_ShapeOf(mask, 0, 1, &shape), 1);
  // With tolerance 1 the last row has no run at all.
  EXPECT_EQ(asTuples(shape), (std::vector<std::vector<int>>{{1, 0, 4, 1}, {2, 1, 1, 1}, {4, 1, 1, 1}, {3, 2, 2, 1}}));
  // A white key with a tolerance reaching past 255: the runs of everything but white.
  ASSERT_EQ(Dialog_ShapeOf(mask, 0xFFFFFF, 1000, &shape), 1);
  // Each run now covers the dots plus the nearly black pixel, for example row 3 is the whole width
  // {0, 3, 5, 1}.
  EXPECT_EQ(asTuples(shape), (std::vector<std::vector<int>>{{0, 0, 1, 1}, {0, 1, 2, 1}, {3, 1, 1, 1}, {0, 2, 3, 1}, {0, 3, 5, 1}}));
}

// Controls hanging over the frame's edge are drawn only where they overlap it. Positions at the
// limits of int leave the frame and hit tests untouched.
TEST(DialogClip, ControlsPartlyOrWhollyOutsideAreClipped) {
  DialogFixture f(6, 5);
  Button* corner = f.Add<Button>(CONTROL_BUTTON, 0, "Corner");
  Picture red(4, 4, RED);
  ASSERT_EQ(Button_SetImage(corner, BUTTON_NORMAL, 0, red), 1);
  // The 4 x 4 picture at (-3, -2) covers x -3 to 0 and y -2 to 1, so only x < 1, y < 2 shows.
  Button_SetPosition(corner, -3, -2);
  Progress* edge = f.Add<Progress>(CONTROL_PROGRESS, 1, "Edge");
  Picture blue(4, 4, BLUE);
  ASSERT_EQ(Progress_SetImage(edge, PROGRESS_EMPTY, 0, blue), 1);
  ASSERT_EQ(Progress_SetImage(edge, PROGRESS_FULL, 0, blue), 1);
  // At (4, 3) the 4 x 4 bar reaches past the 6 x 5 frame; only x 4 to 5, y 3 to 4 shows.
  Progress_SetPosition(edge, 4, 3);
  Animation* away = f.Add<Animation>(CONTROL_ANIMATION, 2, "Away");
  ASSERT_EQ(Animation_SetFrame(away, 1, 0, red), 1);
  // These extreme positions keep the controls far outside, and the loop below expects no pixel of
  // them.
  Animation_SetPosition(away, -2147483647, 2147483647);
  Button* far = f.Add<Button>(CONTROL_BUTTON, 3, "Far");
  ASSERT_EQ(Button_SetImage(far, BUTTON_NORMAL, 0, red), 1);
  Button_SetPosition(far, 2147483647, -2147483647);
  ASSERT_EQ(Dialog_Compose(f.dialog, 0), 1);
  Bitmap* frame = Dialog_GetFrame(f.dialog);
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 6; x++) {
      // Every frame pixel is checked: red in the corner overlap, blue in the bar's overlap,
      // background elsewhere.
      Colour expected = x < 1 && y < 2 ? RED : x >= 4 && y >= 3 ? BLUE : BACK;
      EXPECT_EQ(At(frame, x, y), expected) << x << "," << y;
    }
  // Hit tests for the far button fail at points near the frame.
  EXPECT_FALSE(Button_HitTest(far, 5, 5));
  EXPECT_FALSE(Button_HitTest(far, -5, 5));
  // The corner button's only visible column is x 0, so (0, 1) hits and (1, 1) misses.
  EXPECT_TRUE(Button_HitTest(corner, 0, 1));
  EXPECT_FALSE(Button_HitTest(corner, 1, 1));
}

// Invalid modes, sizes, ids and pictures are refused with 0. Afterwards the dialog still composes
// and keeps its prior settings.
TEST(DialogFaults, BadModesSizesAndPicturesAreRefusedWithoutEffect) {
  DialogFixture f(4, 4);
  Picture small(2, 2, RED), other(3, 2, GREEN), blank(1, 1, RED);
  // Bitmap_Reset leaves blank unusable as an image; every call given it is refused.
  Bitmap_Reset(blank);
  EXPECT_EQ(Dialog_SetImage(f.dialog, 4, 0, small), 0);
  EXPECT_EQ(Dialog_SetImage(f.dialog, -1, 0, small), 0);
  // A 2 x 2 image is refused for DIALOG_MOVE because the normal image is 4 x 4.
  EXPECT_EQ(Dialog_SetImage(f.dialog, DIALOG_MOVE, 0, small), 0);
  EXPECT_EQ(Dialog_SetImage(f.dialog, DIALOG_MOVE, 0, blank), 0);
  void* control = nullptr;
  // Types 5 and 0 are refused, as is an 81-character id; control stays null throughout.
  EXPECT_EQ(Dialog_AddControl(f.dialog, 5, 0, "X", &control), 0);
  EXPECT_EQ(Dialog_AddControl(f.dialog, 0, 0, "X", &control), 0);
  EXPECT_EQ(Dialog_AddControl(f.dialog, CONTROL_BUTTON, 0, std::string(81, 'x').c_str(), &control), 0);
  EXPECT_EQ(control, nullptr);

  Button* button = f.Add<Button>(CONTROL_BUTTON, 0, "B");
  // Mode 0 and BUTTON_MODES lie outside the valid modes, and both are refused.
  EXPECT_EQ(Button_SetImage(button, 0, 0, small), 0);
  EXPECT_EQ(Button_SetImage(button, BUTTON_MODES, 0, small), 0);
  EXPECT_EQ(Button_SetImage(button, BUTTON_NORMAL, 0, blank), 0);
  EXPECT_EQ(Button_SetImage(button, BUTTON_NORMAL, 0, small), 1);
  // Once the normal picture is 2 x 2, a 3 x 2 picture is refused both for another mode and as a
  // mask.
  EXPECT_EQ(Button_SetImage(button, BUTTON_HOVER, 0, other), 0);
  EXPECT_EQ(Button_SetImage(button, BUTTON_NORMAL, 1, other), 0);
  EXPECT_EQ(Button_SetType(button, 3), 0);
  // With no hover picture accepted, the move leaves the state NORMAL.
  Dialog_MouseMove(f.dialog, 0, 0);
  EXPECT_EQ(Button_GetState(button), BUTTON_NORMAL);

  Progress* bar = f.Add<Progress>(CONTROL_PROGRESS, 1, "P");
  EXPECT_EQ(Progress_SetImage(bar, 0, 0, small), 0);
  EXPECT_EQ(Progress_SetImage(bar, PROGRESS_MODES, 0, small), 0);
  EXPECT_EQ(Progress_SetImage(bar, PROGRESS_FULL, 0, small), 1);
  // The flow picture must match the 2 x 2 full picture.
  EXPECT_EQ(Progress_SetImage(bar, PROGRESS_FLOW, 0, other), 0);

  Animation* anim = f.Add<Animation>(CONTROL_ANIMATION, 2, "A");
  EXPECT_EQ(Animation_SetFrame(anim, 0, 0, small), 0);
  EXPECT_EQ(Animation_SetFrame(anim, -5, 0, small), 0);
  // Frame numbers run from 1 to ANIMATION_MAX_FRAMES; 0, negatives and one past the limit are
  // refused.
  EXPECT_EQ(Animation_SetFrame(anim, ANIMATION_MAX_FRAMES + 1, 0, small), 0);
  EXPECT_EQ(Animation_SetFrame(anim, 3, 0, small), 1);
  // After frame 3 fixes the size at 2 x 2, a 3 x 2 frame 1 is refused.
  EXPECT_EQ(Animation_SetFrame(anim, 1, 0, other), 0);
  EXPECT_EQ(Animation_SetSwitch(anim, 4, 1, 1, 0, 0), 0);

  Static* text = f.Add<Static>(CONTROL_STATIC, 3, "S");
  // Static sizes must lie within 0 and BITMAP_MAX_SIDE, and a 40-character font name is refused.
  EXPECT_EQ(Static_SetSize(text, -1, 5), 0);
  EXPECT_EQ(Static_SetSize(text, BITMAP_MAX_SIDE + 1, 5), 0);
  EXPECT_EQ(Static_SetFont(text, std::string(40, 'F').c_str(), 6, 14, 0), 0);
  // Composing still succeeds after all the refused calls.
  EXPECT_EQ(Dialog_Compose(f.dialog, 0), 1);
  // A refresh of 0 is refused and the default interval stays.
  EXPECT_EQ(Dialog_SetRefresh(f.dialog, 0), 0);
  EXPECT_EQ(Dialog_GetRefresh(f.dialog), DIALOG_DEFAULT_REFRESH_MS);
}

// Static text is drawn only inside its box, and only in the colour it is given.
TEST(DialogStatic, TextIsDrawnInItsColourClippedToItsBox) {
  FontSet* fonts = nullptr;
  // The font set must outlive the dialog that uses it, so it is destroyed after the inner block
  // ends.
  FontSet_Create(&fonts);
  {
    DialogFixture f(60, 30, Grey(0));
    Dialog_SetFonts(f.dialog, fonts);
    Static* text = f.Add<Static>(CONTROL_STATIC, 0, "Percent");
    ASSERT_EQ(Static_SetSize(text, 30, 16), 1);
    Static_SetPosition(text, 5, 4);
    ASSERT_EQ(Static_SetFont(text, "Arial", 0, 16, FONT_STYLE_BOLD), 1);
    // Only the red byte may carry ink, so blue and green stay 0 inside the box.
    Static_SetColour(text, 0x000000FF);  // red
    ASSERT_EQ(Static_SetText(text, "WWWWWWWWWWWW"), 1);
    ASSERT_EQ(Dialog_Compose(f.dialog, 0), 1);
    Bitmap* frame = Dialog_GetFrame(f.dialog);
    int inked = 0, solid = 0;
    for (int y = 0; y < 30; y++)
      for (int x = 0; x < 60; x++) {
        Colour c = At(frame, x, y);
        // The box is 30 x 16 at (5, 4). Twelve wide letters overflow it, and outside it every
        // pixel must stay the black background.
        bool inside = x >= 5 && x < 35 && y >= 4 && y < 20;
        if (!inside) {
          ASSERT_EQ(c, Grey(0)) << x << "," << y;
          continue;
        }
        EXPECT_EQ(c.b, 0);
        EXPECT_EQ(c.g, 0);
        inked += c.r > 0;
        solid += c.r == 255;
      }
    // More than 60 inked and 20 fully red pixels show that text was drawn and not just clipped
    // away.
    EXPECT_GT(inked, 60);
    EXPECT_GT(solid, 20);
    // The same text in the other alignment lands elsewhere; an empty text draws nothing.
    Static_SetText(text, "W");
    // Right-aligned, one "W" sits near x 34, so (6, 12) at the box's left stays black.
    Static_SetAlign(text, FONT_ALIGN_RIGHT);
    ASSERT_EQ(Dialog_Compose(f.dialog, 0), 1);
    EXPECT_EQ(At(frame, 6, 12), Grey(0));
    Static_SetText(text, "");
    ASSERT_EQ(Dialog_Compose(f.dialog, 0), 1);
    // With empty text the whole row 12 is black again, so the previous frame's ink was cleared.
    for (int x = 0; x < 60; x++) EXPECT_EQ(At(frame, x, 12), Grey(0));
  }
  FontSet_Destroy(&fonts);
}

namespace {

// A dialog whose paint callback sets a bar's percentage and an animation's value, as the skin's
// does before every frame, with a button that switches to its hover picture over a second.
struct RefreshFixture : ButtonFixture {
  // The bar is 2 x 1 at (5, 4), red where full and blue where empty. Its flow runs 0 to 255 over
  // its two columns.
  Progress* bar;
  Animation* gauge;
  // Values the paint callback copies into the bar and gauge on every frame; steps change them
  // between refreshes.
  double percentage = 30;
  double value = 0;
  RefreshFixture() {
    SetImage(BUTTON_HOVER, Grey(200));
    Button_SetSwitch(button, 1, BLEND_OPACITY, TRANSITION_SAWTOOTH, 0);
    Dialog_SetFocusDim(dialog, 2, 50);
    bar = Add<Progress>(CONTROL_PROGRESS, 4, "Bar");
    // flow.Set makes column 1 byte 255, so a percentage moves the front between the two columns.
    Picture flow(2, 1, Grey(0)), full(2, 1, RED), empty(2, 1, BLUE);
    flow.Set(1, 0, Grey(255));
    EXPECT_EQ(Progress_SetImage(bar, PROGRESS_FLOW, 0, flow), 1);
    EXPECT_EQ(Progress_SetImage(bar, PROGRESS_FULL, 0, full), 1);
    EXPECT_EQ(Progress_SetImage(bar, PROGRESS_EMPTY, 0, empty), 1);
    Progress_SetPosition(bar, 5, 4);
    gauge = Add<Animation>(CONTROL_ANIMATION, 5, "Gauge");
    for (int i = 0; i < 2; i++) {
      Picture frame(1, 1, Grey(50 + 100 * i));
      EXPECT_EQ(Animation_SetFrame(gauge, i + 1, 0, frame), 1);
    }
    // Manual mode with BLEND_NONE makes the gauge show exactly the frame its value picks, grey 50
    // or 150.
    EXPECT_EQ(Animation_SetSwitch(gauge, ANIMATION_MANUAL, 0, 1, BLEND_NONE, 0), 1);
    Animation_SetPosition(gauge, 7, 0);
    // Capture-free lambda with `this` as data. The callback sets values even when they have not
    // changed, so a repeat must not count as a change.
    Dialog_SetPaint(
        dialog,
        [](Dialog*, void* data) {
          auto* f = static_cast<RefreshFixture*>(data);
          Progress_SetPercentage(f->bar, f->percentage);
          Animation_SetValue(f->gauge, f->value);
        },
        this);
  }
  // Refreshes at now; the frame it leaves must be the one a full compose gives at that time.
  int Refresh(double now, const char* what) {
    // Returns 1 when refresh recomposed the frame and 0 when it left it alone.
    int composed = Dialog_Refresh(dialog, now);
    Bitmap* frame = Dialog_GetFrame(dialog);
    int width = 0, height = 0;
    Dialog_GetSize(dialog, &width, &height);
    std::vector<Colour> shown;
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) shown.push_back(At(frame, x, y));
    // The full compose at the same time must reproduce every pixel, so a skipped or partial
    // refresh can never leave a stale pixel behind.
    EXPECT_EQ(Dialog_Compose(dialog, now), 1);
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++)
        EXPECT_EQ(shown[size_t(y * width + x)], At(frame, x, y)) << what << " at " << x << "," << y;
    return composed;
  }
};

}  // namespace

// A refresh recomposes only when something visible changed or a transition is still running.
TEST(DialogRefresh, AtRestNothingIsComposedAndEveryChangeIsSeen) {
  RefreshFixture f;
  struct Step {
    const char* what;
    std::function<void()> change;
    double at;
    int composed;
  };
  // Each step applies its change, then refreshes at its time. Switches, dims and undims compose
  // through their end frame and then rest. Painting an equal value, NaN again or a move within the
  // button composes nothing.
  const std::vector<Step> steps = {
      {"first frame", [] {}, 0, 1},
      {"at rest", [] {}, 0.5, 0},
      {"same value painted again", [&] { f.percentage = 30; }, 1, 0},
      {"value changed", [&] { f.percentage = 60; }, 2, 1},
      {"at rest after the change", [] {}, 3, 0},
      {"NaN value", [&] { f.percentage = std::nan(""); }, 4, 1},
      {"NaN again", [] {}, 5, 0},
      {"animation value", [&] { f.value = 1; }, 6, 1},
      {"hover starts the switch", [&] { Dialog_MouseMove(f.dialog, 2, 2); }, 10, 1},
      {"switch running", [] {}, 10.5, 1},
      {"switch reaches its end", [] {}, 11, 1},
      {"hover at rest", [] {}, 12, 0},
      {"mouse moves on the button", [&] { Dialog_MouseMove(f.dialog, 3, 2); }, 13, 0},
      {"focus lost", [&] { Dialog_SetFocus(f.dialog, 0); }, 20, 1},
      {"dimming", [] {}, 21, 1},
      {"dimming reaches its end", [] {}, 22, 1},
      {"dimmed at rest", [] {}, 23, 0},
      {"deeper dim", [&] { Dialog_SetFocusDim(f.dialog, 2, 80); }, 24, 1},
      {"focus back", [&] { Dialog_SetFocus(f.dialog, 1); }, 30, 1},
      {"undimming", [] {}, 31, 1},
      {"undimmed", [] {}, 32, 1},
      {"undimmed at rest", [] {}, 33, 0},
      {"control hidden", [&] { Progress_SetVisible(f.bar, 0); }, 40, 1},
      {"hidden at rest", [] {}, 41, 0},
      {"control moved", [&] { Animation_SetPosition(f.gauge, 6, 0); }, 42, 1},
      {"mouse leaves", [&] { Dialog_MouseMove(f.dialog, 7, 5); }, 43, 1},
      {"switch back ends", [] {}, 44.5, 1},
      {"button hidden", [&] { Button_SetVisible(f.button, 0); }, 45, 1},
      {"hidden button at rest", [] {}, 46, 0},
  };
  // Steps run in order on one fixture, so each depends on the state the previous steps left.
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(f.Refresh(step.at, step.what), step.composed) << step.what;
  }
}

// A running rate animation or pulse forces a compose on every refresh until it is hidden or turned
// off.
TEST(DialogRefresh, RunningAnimationsAndPulsesComposeEveryFrame) {
  {
    RefreshFixture f;
    // Rate mode runs without end, so every refresh composes.
    EXPECT_EQ(Animation_SetSwitch(f.gauge, ANIMATION_RATE, 1, 1, BLEND_NONE, 0), 1);
    EXPECT_EQ(f.Refresh(0, "first"), 1);
    EXPECT_EQ(f.Refresh(0.25, "rate"), 1);
    EXPECT_EQ(f.Refresh(0.75, "rate"), 1);
    Animation_SetVisible(f.gauge, 0);
    // Hiding composes once to remove the gauge; after that its running rate no longer forces
    // frames.
    EXPECT_EQ(f.Refresh(1, "hidden"), 1);
    EXPECT_EQ(f.Refresh(1.5, "hidden rate"), 0);
  }
  {
    RefreshFixture f;
    f.SetImage(BUTTON_PULSE, Grey(100));
    Button_SetPulse(f.button, 1, BLEND_OPACITY);
    EXPECT_EQ(f.Refresh(0, "first"), 1);
    EXPECT_EQ(f.Refresh(0.25, "pulse"), 1);
    // A pulse under a millisecond is no pulse.
    Button_SetPulse(f.button, 0.0001, BLEND_OPACITY);
    // Setting the pulse below a millisecond composes once for the change, then rests.
    EXPECT_EQ(f.Refresh(0.5, "pulse stopped"), 1);
    EXPECT_EQ(f.Refresh(0.75, "no pulse"), 0);
  }
}

// Replacing the dialog's font set redraws text with the new face even when nothing else changed.
TEST(DialogStatic, NewFontsRedrawTheTextWithTheirFace) {
  // The whole font file is read into memory; an empty result stops the test.
  std::string serif = ReadWholeFile("/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf");
  ASSERT_FALSE(serif.empty());
  FontSet *sans = nullptr, *replaced = nullptr;
  FontSet_Create(&sans);
  FontSet_Create(&replaced);
  // The face is registered under the name "Arial" in the second set, so the same font request
  // resolves to a different face.
  ASSERT_EQ(FontSet_AddFace(replaced, "Arial", reinterpret_cast<const uint8_t*>(serif.data()), int64_t(serif.size())), 1);
  {
    DialogFixture f(60, 30, Grey(0));
    Dialog_SetFonts(f.dialog, sans);
    Static* text = f.Add<Static>(CONTROL_STATIC, 0, "Title");
    ASSERT_EQ(Static_SetSize(text, 60, 30), 1);
    ASSERT_EQ(Static_SetFont(text, "Arial", 0, 20, 0), 1);
    Static_SetColour(text, 0x00FFFFFF);
    ASSERT_EQ(Static_SetText(text, "Wag"), 1);
    ASSERT_EQ(Dialog_Compose(f.dialog, 0), 1);
    Bitmap* frame = Dialog_GetFrame(f.dialog);
    // Rows times Bitmap_RowSize(60) covers every byte of the 60 x 30 frame, padding included.
    std::string before(reinterpret_cast<char*>(Bitmap_GetPixels(frame)), 30 * size_t(Bitmap_RowSize(60)));
    Dialog_SetFonts(f.dialog, replaced);
    // The refresh must compose, and the whole frame is compared as raw bytes with the frame drawn
    // earlier.
    ASSERT_EQ(Dialog_Refresh(f.dialog, 0.1), 1);
    std::string after(reinterpret_cast<char*>(Bitmap_GetPixels(frame)), before.size());
    EXPECT_NE(before, after) << "the text kept the face of the fonts it was first drawn with";
  }
  // Both font sets are destroyed only after the dialog block ends, so the dialog never outlives
  // them.
  FontSet_Destroy(&replaced);
  FontSet_Destroy(&sans);
}
