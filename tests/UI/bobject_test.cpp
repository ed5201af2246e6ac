/*
 * Checks Blend objects, each of which holds an image bitmap and a mask bitmap. Test pictures are
 * written into them top-down. Formulas in the test predict every channel that Blend_Mix should
 * produce for each mode, transition and factor, and the results are compared through a helper that
 * returns -1 outside a bitmap. Further tests cover the Overlay mode, pictures of different sizes,
 * the random transition, unknown modes, greying the mask, copying, and drawing onto a target with
 * clipping and mask weighting.
 */
#include "UI/bobject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "UI/bitmap.h"

namespace {

// Pictures are given top-down, pixel by pixel, as blue, green, red; a mask as one grey value per pixel.
struct PictureData {
  int width, height;
  std::vector<int> channels;  // width * height * 3
  std::vector<int> mask;      // width * height grey values; empty for no mask
};

// Creates the blend on construction and destroys it at scope exit. It converts implicitly, so it
// can be passed wherever a Blend* is expected.
struct BlendPtr {
  Blend* blend = nullptr;
  BlendPtr() { Blend_Create(&blend); }
  ~BlendPtr() { Blend_Destroy(&blend); }
  operator Blend*() const { return blend; }
};

// Sizes the image, and sizes the mask only when the data has one. Each grey mask value is written
// to all three bytes of its pixel. PixelAt counts from the top-left, so data row y lands on row y
// from the top.
void Fill(Blend* blend, const PictureData& data) {
  Bitmap* image = Blend_GetImage(blend);
  Bitmap* mask = Blend_GetMask(blend);
  ASSERT_EQ(Bitmap_SetSize(image, data.width, data.height), 1);
  Bitmap_Reset(mask);
  if (!data.mask.empty()) {
    ASSERT_EQ(Bitmap_SetSize(mask, data.width, data.height), 1);
  }
  for (int y = 0; y < data.height; y++)
    for (int x = 0; x < data.width; x++) {
      // at is the pixel's index in top-down order. Its colour is channels[at*3 + c] and its mask
      // is mask[at].
      int at = y * data.width + x;
      for (int c = 0; c < 3; c++) Bitmap_PixelAt(image, x, y)[c] = uint8_t(data.channels[at * 3 + c]);
      if (!data.mask.empty())
        for (int c = 0; c < 3; c++) Bitmap_PixelAt(mask, x, y)[c] = uint8_t(data.mask[at]);
    }
}

// Channel value of a pixel at (x, y) from the top-left, or of its mask; -1 outside.
int Channel(Bitmap* bitmap, int x, int y, int c) {
  // A null from PixelAt becomes -1, so an out-of-range read fails the comparison instead of
  // crashing.
  uint8_t* p = Bitmap_PixelAt(bitmap, x, y);
  return p ? p[c] : -1;
}

// 2 x 2 pictures whose channels reach the formulas' edges: 0, 255, a = 255 for Color Dodge, sums
// that Exclusion must hold.
const PictureData kFirst = {2, 2, {0, 255, 100, 200, 10, 128, 254, 255, 77, 1, 180, 60}, {255, 0, 128, 64}};
const PictureData kSecond = {2, 2, {255, 0, 50, 180, 255, 255, 254, 0, 200, 3, 90, 60}, {0, 255, 200, 30}};

// The channel value v of each blend mode, as the blend-mode table gives it.
int ModeValue(int mode, int a, int b) {
  // Shifting by 8 divides by 256, not 255, so results can land one below the exact value. For
  // example, Multiply of 255 and 255 gives 254. Exclusion of 200 and 180 gives 380 - 2 × 140 =
  // 100.
  switch (mode) {
    case BLEND_OPACITY: return b;
    case BLEND_LIGHTEN: return std::max(a, b);
    case BLEND_DARKEN: return std::min(a, b);
    case BLEND_DIFFERENCE: return std::abs(a - b);
    case BLEND_SCREEN: return 255 - (((255 - a) * (255 - b)) >> 8);
    case BLEND_MULTIPLY: return (a * b) >> 8;
    case BLEND_EXCLUSION: return std::clamp(a + b - 2 * ((a * b) >> 8), 0, 255);
    // a = 255 would divide by zero, so that case returns 255 directly. For a = 254 and b = 1, the
    // result is 256, clamped to 255.
    case BLEND_COLOR_DODGE: return a < 255 ? std::clamp((b * 256) / (255 - a), 0, 255) : 255;
  }
  // Any mode outside the switch is reported as a failure, and 0 lets the test run on.
  ADD_FAILURE() << "no mode " << mode;
  return 0;
}

// Modes 2 to 9 with A, B at weight t: {colour, mask}.
std::pair<int, int> Mixed(int mode, int t, int a, int b, int aMask, int bMask) {
  // t is the weight of picture a. The ends are returned exactly because (255·a) >> 8 would fall
  // short: 255 would give 254. In between, t = 76, a = 0 and v = 255 give (179 × 255) >> 8 = 178.
  // The mask mix does not depend on the mode.
  int v = ModeValue(mode, a, b);
  if (t == 0) return {v, bMask};
  if (t == 255) return {a, aMask};
  return {(t * a + (255 - t) * v) >> 8, ((255 - t) * bMask + t * aMask) >> 8};
}

// Walks the four pixels of a 2 × 2 picture. at % 2 is x and at / 2 is y from the top. The first
// mismatch ends the call.
void ExpectMix(Blend* result, int mode, int t, const PictureData& a, const PictureData& b, const char* what) {
  for (int at = 0; at < 4; at++)
    for (int c = 0; c < 3; c++) {
      auto [colour, mask] = Mixed(mode, t, a.channels[at * 3 + c], b.channels[at * 3 + c], a.mask[at], b.mask[at]);
      ASSERT_EQ(Channel(Blend_GetImage(result), at % 2, at / 2, c), colour) << what << " mode " << mode << " pixel "
                                                                            << at << " channel " << c;
      ASSERT_EQ(Channel(Blend_GetMask(result), at % 2, at / 2, c), mask) << what << " mode " << mode << " mask "
                                                                         << at;
    }
}

}  // namespace

namespace {

// The weight t that a transition makes of a factor, as the transition list describes it, and
// whether it makes the second picture the first (Triangle below 0.5) or both the first (above).
struct Shaped {
  int t;
  bool swapped;
  bool bothFirst;
};

// Square steps from 0 to 255 at 0.5. Triangle uses 0.25 as t = int(0.5 × 255) = 127 with the
// pictures swapped. At 0.5, 2f is not above 1, so it gives t = 0, still swapped. At 0.8, both
// inputs are the first picture with t = 153. Sawtooth and unknown transitions use int(f × 255), so
// 0.3 gives 76.
Shaped Shape(int transition, double f) {
  switch (transition) {
    case TRANSITION_SQUARE: return {f >= 0.5 ? 255 : 0, false, false};
    case TRANSITION_TRIANGLE:
      if (2 * f > 1) return {int((2 * f - 1) * 255), false, true};
      return {int((1 - 2 * f) * 255), true, false};
    default: return {int(f * 255), false, false};
  }
}

}  // namespace

TEST(Blend, ModesAndTransitionsFollowTheirFormulas) {
  struct Case {
    int transition;
    double factor;
  };
  const Case cases[] = {
      {TRANSITION_SAWTOOTH, 0.3}, {TRANSITION_SAWTOOTH, 0.75}, {TRANSITION_SAWTOOTH, 0.999},
      {TRANSITION_SQUARE, 0.7},   {TRANSITION_SQUARE, 0.49},   {TRANSITION_TRIANGLE, 0.25},
      {TRANSITION_TRIANGLE, 0.5}, {TRANSITION_TRIANGLE, 0.8},  {0, 0.3},  // unknown: factor unchanged
  };
  // These two checks fix the truncation that every expected value below relies on.
  EXPECT_EQ(Shape(TRANSITION_SAWTOOTH, 0.3).t, 76);
  EXPECT_EQ(Shape(TRANSITION_TRIANGLE, 0.25).t, 127);
  BlendPtr first, second, result;
  Fill(first, kFirst);
  Fill(second, kSecond);
  // ModeValue reports any value in this range that it does not know.
  for (int mode = BLEND_OPACITY; mode <= BLEND_COLOR_DODGE; mode++) {
    for (const Case& c : cases) {
      // The mode and transition are set on the result blend, and Mix takes them from there rather
      // than from its inputs.
      Blend_SetMode(result, mode);
      Blend_SetTransition(result, c.transition);
      ASSERT_EQ(Blend_Mix(result, c.factor, first, second), 1);
      Shaped shaped = Shape(c.transition, c.factor);
      const PictureData& a = shaped.swapped ? kSecond : kFirst;
      // When swapped, a is the second picture and b the first. When bothFirst, a and b are both
      // the first picture.
      const PictureData& b = shaped.bothFirst || shaped.swapped ? kFirst : kSecond;
      std::string what = "transition " + std::to_string(c.transition) + " factor " + std::to_string(c.factor);
      ExpectMix(result, mode, shaped.t, a, b, what.c_str());
    }
  }
  // A worked case: factor 0.3, Opacity, Sawtooth gives (76 a + 179 b) >> 8.
  Blend_SetMode(result, BLEND_OPACITY);
  Blend_SetTransition(result, TRANSITION_SAWTOOTH);
  Blend_Mix(result, 0.3, first, second);
  // Pixel (0,0), channel 0, has a = 0 and b = 255: 45645 >> 8 is 178.
  EXPECT_EQ(Channel(Blend_GetImage(result), 0, 0, 0), (76 * 0 + 179 * 255) >> 8);
  // Pixel (1,0), channel 1, has a = 10 from the first picture and b = 255 from the second.
  EXPECT_EQ(Channel(Blend_GetImage(result), 1, 0, 1), (76 * 10 + 179 * 255) >> 8);
}

TEST(Blend, FactorOneAndZeroCopyThePicturesAndNoneSwitchesAtOneHalf) {
  BlendPtr first, second, result;
  Fill(first, kFirst);
  Fill(second, {2, 2, kSecond.channels, {}});  // no mask: the copy has none either
  for (int mode = BLEND_NONE; mode <= BLEND_COLOR_DODGE; mode++) {
    // Overlay is left out because its ends do not simply copy a picture; its own test covers it.
    if (mode == BLEND_OVERLAY) continue;
    Blend_SetMode(result, mode);
    Blend_SetTransition(result, TRANSITION_TRIANGLE);
    // 7 and -3 check that factors outside 0 to 1 act like 1 and 0.
    for (double factor : {1.0, 7.0, 0.0, -3.0}) {
      Blend_Mix(result, factor, first, second);
      const PictureData& expected = factor >= 1 ? kFirst : kSecond;
      // at walks the 12 channel values: at / 3 is the pixel, its x is that % 2, at / 6 is y, and
      // at % 3 is the channel.
      for (int at = 0; at < 12; at++)
        ASSERT_EQ(Channel(Blend_GetImage(result), at / 3 % 2, at / 6, at % 3), expected.channels[at])
            << "mode " << mode << " factor " << factor;
      // The first picture's mask is copied at factor 1 and above. The second picture has no mask,
      // so the result has no mask pixels either.
      EXPECT_EQ(Bitmap_HasPixels(Blend_GetMask(result)), factor >= 1) << "mode " << mode;
    }
  }
  // None: the second picture up to just below 0.5, the first from 0.5 on (mask 255 for no mask).
  Blend_SetMode(result, BLEND_NONE);
  Blend_SetTransition(result, TRANSITION_SAWTOOTH);
  Blend_Mix(result, 0.4999, first, second);
  // 255 is the second picture's pixel 0, channel 0. Its mask reads 255 because that picture has no
  // mask.
  EXPECT_EQ(Channel(Blend_GetImage(result), 0, 0, 0), 255);
  EXPECT_EQ(Channel(Blend_GetMask(result), 0, 0, 0), 255);
  Blend_Mix(result, 0.5, first, second);
  // At 0.5 the first picture shows: its pixel 0, channel 0, is 0, and its mask at pixel 1 is 0.
  EXPECT_EQ(Channel(Blend_GetImage(result), 0, 0, 0), 0);
  EXPECT_EQ(Channel(Blend_GetMask(result), 1, 0, 0), 0);
}

TEST(Blend, OverlayLaysTheFirstOverTheSecondThroughItsMask) {
  BlendPtr first, second, result;
  Fill(first, kFirst);
  Fill(second, kSecond);
  Blend_SetMode(result, BLEND_OVERLAY);
  Blend_SetTransition(result, TRANSITION_TRIANGLE);  // ignored by mode 1
  for (double factor : {0.0, 0.4, 1.0}) {
    // 0.4 × 255 is 102.
    int t = int(factor * 255);
    ASSERT_EQ(Blend_Mix(result, factor, first, second), 1);
    for (int at = 0; at < 4; at++) {
      int m = kFirst.mask[at];
      for (int c = 0; c < 3; c++) {
        int a = kFirst.channels[at * 3 + c], b = kSecond.channels[at * 3 + c];
        // w lays the first picture over the second, weighted by the first picture's mask m. For
        // pixel 0, m = 255, so w takes a.
        int w = (((255 - m) * b) >> 8) + ((a * m) >> 8);
        // Unlike the other modes, t = 255 gives the second picture. At pixel 0, channel 0, t = 102
        // gives (102 × 255) >> 8 = 101.
        int out = t == 0 ? w : t == 255 ? b : ((255 - t) * w + t * b) >> 8;
        // Only the second picture's mask is used. In between, it is scaled by 255 >> 8, which can
        // lower it by one.
        int mask = (t == 0 || t == 255) ? kSecond.mask[at] : (255 * kSecond.mask[at]) >> 8;
        ASSERT_EQ(Channel(Blend_GetImage(result), at % 2, at / 2, c), out) << factor << " pixel " << at;
        ASSERT_EQ(Channel(Blend_GetMask(result), at % 2, at / 2, c), mask) << factor << " pixel " << at;
      }
    }
  }
  // The focus overlay mixes into the object it reads from: the same as into a separate result.
  BlendPtr composite;
  Fill(composite, kSecond);
  Blend_SetMode(composite, BLEND_OVERLAY);
  // The reference result has to be mixed first, because the next line overwrites composite, which
  // is one of its inputs.
  Blend_Mix(result, 0.4, first, composite);
  Blend_Mix(composite, 0.4, first, composite);
  for (int at = 0; at < 12; at++)
    EXPECT_EQ(Channel(Blend_GetImage(composite), at / 3 % 2, at / 6, at % 3),
              Channel(Blend_GetImage(result), at / 3 % 2, at / 6, at % 3));
}

// The result takes the larger width (20) and the larger height (10). Both pictures are anchored at
// the bottom-left. From the top, the small picture covers x 0 to 9 and y 0 to 9, and the wide one
// covers x 0 to 19 and y 5 to 9.
TEST(Blend, PicturesOfOtherSizesMeetAtTheBottomLeftWithZerosOutside) {
  BlendPtr small, wide, result;
  Fill(small, {10, 10, std::vector<int>(300, 200), {}});
  // 20 × 5 pixels need 300 channel values and 100 mask values.
  Fill(wide, {20, 5, std::vector<int>(300, 100), std::vector<int>(100, 90)});
  Blend_SetMode(result, BLEND_OPACITY);
  Blend_SetTransition(result, TRANSITION_SAWTOOTH);
  ASSERT_EQ(Blend_Mix(result, 0.3, small, wide), 1);  // t = 76
  int width = 0, height = 0;
  Bitmap_GetSize(Blend_GetImage(result), &width, &height, nullptr);
  EXPECT_EQ(width, 20);
  EXPECT_EQ(height, 10);
  struct Point {
    int x, y, colour, mask;
  };
  // Where only one picture covers a point, the other counts as zero colour and zero mask. The
  // small picture has no mask, so it weighs in as 255. For example, (179 × 100) >> 8 is 69.
  const Point points[] = {
      {15, 0, 0, 0},                                        // outside both
      {15, 9, (179 * 100) >> 8, (179 * 90) >> 8},           // the wide picture only
      {0, 0, (76 * 200) >> 8, (76 * 255) >> 8},             // the small picture only, no mask: 255
      {0, 9, (76 * 200 + 179 * 100) >> 8, (179 * 90 + 76 * 255) >> 8},  // both
  };
  for (const Point& p : points) {
    EXPECT_EQ(Channel(Blend_GetImage(result), p.x, p.y, 1), p.colour) << p.x << "," << p.y;
    EXPECT_EQ(Channel(Blend_GetMask(result), p.x, p.y, 1), p.mask) << p.x << "," << p.y;
  }
  // Into the smaller picture itself: it grows, and its old pixels still count.
  Blend_SetMode(small, BLEND_OPACITY);
  Blend_SetTransition(small, TRANSITION_SAWTOOTH);
  // The same points match, so the small picture's old pixels were read even though it grows.
  ASSERT_EQ(Blend_Mix(small, 0.3, small, wide), 1);
  for (const Point& p : points) EXPECT_EQ(Channel(Blend_GetImage(small), p.x, p.y, 1), p.colour);
}

TEST(Blend, RandomTransitionAndUnknownModes) {
  BlendPtr first, second, result;
  Fill(first, kFirst);
  Fill(second, kSecond);
  Blend_SetMode(result, BLEND_OPACITY);
  Blend_SetTransition(result, TRANSITION_RANDOM);
  ASSERT_EQ(Blend_Mix(result, 0.3, first, second), 1);
  // Some weight t of the form (n mod 1000) * 0.001 * 255 explains every pixel.
  bool explained = false;
  // The random weight cannot be observed, so the test only requires that some t in that set
  // reproduces all 12 channels and their masks.
  for (int n = 0; n < 1000 && !explained; n++) {
    int t = int(n * 0.001 * 255);
    explained = true;
    for (int at = 0; at < 12 && explained; at++) {
      // The mask is indexed by pixel, at / 3, and not by channel.
      auto [colour, mask] = Mixed(BLEND_OPACITY, t, kFirst.channels[at], kSecond.channels[at], kFirst.mask[at / 3],
                                  kSecond.mask[at / 3]);
      explained = Channel(Blend_GetImage(result), at / 3 % 2, at / 6, at % 3) == colour &&
                  Channel(Blend_GetMask(result), at / 3 % 2, at / 6, at % 3) == mask;
    }
  }
  EXPECT_TRUE(explained);

  // An unknown mode leaves the result as it was.
  Blend_SetMode(result, 10);
  Blend_SetTransition(result, TRANSITION_SAWTOOTH);
  int before = Channel(Blend_GetImage(result), 1, 1, 2);
  // The call fails and returns 0.
  EXPECT_EQ(Blend_Mix(result, 0.3, first, second), 0);
  EXPECT_EQ(Channel(Blend_GetImage(result), 1, 1, 2), before);
}

TEST(Blend, GreyMaskAveragesTheThreeBytesAndCopyTakesModeImageAndMask) {
  BlendPtr blend, copy;
  Fill(blend, kFirst);
  Bitmap* mask = Blend_GetMask(blend);
  uint8_t* p = Bitmap_PixelAt(mask, 1, 0);
  p[0] = 30, p[1] = 60, p[2] = 92;
  // (30 + 60 + 92) / 3 is 60.67, which truncates to 60.
  Blend_GreyMask(blend);
  EXPECT_EQ(p[0], 60);
  EXPECT_EQ(p[1], 60);
  EXPECT_EQ(p[2], 60);
  // Pixel 0's mask was 255 in all three bytes, so averaging leaves it unchanged.
  EXPECT_EQ(Channel(mask, 0, 0, 1), 255);

  Blend_SetMode(blend, BLEND_SCREEN);
  Blend_SetTransition(blend, TRANSITION_SAWTOOTH);
  // The copy is given Square before Copy. Square is still in effect afterwards, so Copy does not
  // take the transition.
  Blend_SetTransition(copy, TRANSITION_SQUARE);
  ASSERT_EQ(Blend_Copy(blend, copy), 1);
  EXPECT_TRUE(Blend_HasImage(copy));
  EXPECT_EQ(Channel(Blend_GetMask(copy), 1, 0, 2), 60);
  // The copy keeps its own Square transition: 0.7 shows the first exactly.
  ASSERT_EQ(Blend_Mix(copy, 0.7, blend, blend), 1);
  // Square at 0.7 gives t = 255, so the result is the first picture's pixel 3, channel 2, which is
  // 60.
  EXPECT_EQ(Channel(Blend_GetImage(copy), 1, 1, 2), 60);
  // And mixes by Screen.
  BlendPtr second;
  Fill(second, kSecond);
  Blend_SetTransition(copy, TRANSITION_SAWTOOTH);
  ASSERT_EQ(Blend_Mix(copy, 0.3, blend, second), 1);
  // Screen of 60 and 60 is 255 - (38025 >> 8) = 107, so (76 × 60 + 179 × 107) >> 8 is 92. The
  // masks 64 and 30 come from pixel 3 of each picture.
  EXPECT_EQ(Channel(Blend_GetImage(copy), 1, 1, 2), Mixed(BLEND_SCREEN, 76, 60, 60, 64, 30).first);
  BlendPtr empty;
  EXPECT_FALSE(Blend_HasImage(empty));
}

TEST(Blend, DrawClipsToTheTargetAndBlendsThroughTheMask) {
  const int kTargetWidth = 6, kTargetHeight = 4;
  // Mask values of 0, 255 and in between exercise all three branches of the expected value below.
  PictureData picture = {3, 3, {}, {0, 255, 128, 255, 255, 0, 60, 60, 60}};
  // The channel values 20 + 7i run from 20 to 202 and are all distinct, so a misplaced pixel
  // shows.
  for (int i = 0; i < 27; i++) picture.channels.push_back(20 + 7 * i);
  struct Case {
    int x, y;
    bool masked;
  };
  // The cases cover pictures partly off each edge, wholly off (y 4 is below a target 4 rows high),
  // offsets at the limits of int, and pictures without a mask.
  const Case cases[] = {{1, 0, true},   {-1, -1, true}, {4, 2, true},         {kTargetWidth - 2, -2, true},
                        {-3, 0, true},  {0, 4, true},   {INT_MIN, INT_MAX, true}, {INT_MAX, 0, true},
                        {-2, 1, false}, {5, 3, false},  {2, -1, false}};
  for (const Case& c : cases) {
    PictureData data = picture;
    if (!c.masked) data.mask.clear();
    BlendPtr blend;
    Fill(blend, data);
    Bitmap* target = nullptr;
    Bitmap_Create(&target);
    Bitmap_SetSize(target, kTargetWidth, kTargetHeight);
    for (int y = 0; y < kTargetHeight; y++)
      for (int x = 0; x < kTargetWidth; x++)
        for (int k = 0; k < 3; k++) Bitmap_PixelAt(target, x, y)[k] = uint8_t(200 + x + 10 * y + k);
    // Draw returns 1 even when none of the picture lands on the target.
    ASSERT_EQ(Blend_Draw(blend, target, c.x, c.y), 1);
    for (int y = 0; y < kTargetHeight; y++)
      for (int x = 0; x < kTargetWidth; x++)
        for (int k = 0; k < 3; k++) {
          int old = 200 + x + 10 * y + k;
          // The subtraction is done in 64 bits because x - INT_MIN would overflow an int.
          int64_t px = int64_t(x) - c.x, py = int64_t(y) - c.y;
          int expected = old;
          if (px >= 0 && px < 3 && py >= 0 && py < 3) {
            int at = int(py * 3 + px);
            int pic = data.channels[at * 3 + k];
            int h = c.masked ? data.mask[at] : 255;
            // No mask counts as 255, which replaces the target pixel. A weight of h = 128 over old
            // 200 and pic 20 gives (200 × 127 + 20 × 128) >> 8 = 109.
            expected = h == 0 ? old : h == 255 ? pic : (old * (255 - h) + pic * h) >> 8;
          }
          ASSERT_EQ(Channel(target, x, y, k), expected) << "at " << c.x << "," << c.y << " pixel " << x << "," << y;
        }
    Bitmap_Destroy(&target);
  }
}

TEST(Blend, DrawAtTheRightEdgeKeepsTheLeftmostColumns) {
  BlendPtr blend;
  Fill(blend, {8, 1, std::vector<int>(24, 0), {}});
  for (int x = 0; x < 8; x++)
    for (int k = 0; k < 3; k++) Bitmap_PixelAt(Blend_GetImage(blend), x, 0)[k] = uint8_t(x + 1);
  Bitmap* target = nullptr;
  Bitmap_Create(&target);
  Bitmap_SetSize(target, 20, 1);
  // Only the picture's columns 0 to 4 fit, landing at x 15 to 19; its right part is cut off.
  Blend_Draw(blend, target, 20 - 5, 0);
  for (int x = 0; x < 20; x++) EXPECT_EQ(Channel(target, x, 0, 0), x >= 15 ? x - 15 + 1 : 0) << x;
  Bitmap_Destroy(&target);
}
