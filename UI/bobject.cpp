// Blend objects. A mix chooses its blend mode once per call and runs that mode's own loop over the
// pixels in integer arithmetic; a masked draw handles runs of equal mask values at once.
#include "UI/bobject.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "UI/bitmap.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/random.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "UI/bobject";
DEBUG_CLASS(Blend_Class, "UI/bobject");

struct Blend {
  const char* classHandle = Blend_Class;
  Bitmap* image = nullptr;
  Bitmap* mask = nullptr;
  int mode = BLEND_NONE;
  int transition = 0;
  Random* random = nullptr;
};

namespace {

// One side of a mix: a picture, its mask (or none: opaque inside the picture) and their sizes.
struct Picture {
  Bitmap* image;
  Bitmap* mask;  // null when the object has no mask
  int width, height;
  int maskWidth, maskHeight;
};

Picture PictureOf(Blend* blend) {
  Picture p = {blend->image, nullptr, 0, 0, 0, 0};
  Bitmap_GetSize(blend->image, &p.width, &p.height, nullptr);
  if (Bitmap_HasPixels(blend->mask)) {
    p.mask = blend->mask;
    Bitmap_GetSize(blend->mask, &p.maskWidth, &p.maskHeight, nullptr);
  }
  return p;
}

// Row y (counted from the bottom) of a bitmap widened to width pixels: the bitmap's own row when it
// already is that wide, else a copy in scratch with zeros beyond the picture.
const uint8_t* WideRow(Bitmap* bitmap, int bitmapWidth, int bitmapHeight, int y, int width, uint8_t* scratch) {
  if (!bitmap || !Bitmap_HasPixels(bitmap) || y >= bitmapHeight) {
    std::memset(scratch, 0, size_t(width) * 3);
    return scratch;
  }
  int rowSize = 0;
  Bitmap_GetSize(bitmap, nullptr, nullptr, &rowSize);
  const uint8_t* row = Bitmap_GetPixels(bitmap) + int64_t(y) * rowSize;
  if (bitmapWidth == width) return row;
  int kept = std::min(bitmapWidth, width);
  std::memcpy(scratch, row, size_t(kept) * 3);
  std::memset(scratch + int64_t(kept) * 3, 0, size_t(width - kept) * 3);
  return scratch;
}

// The mask row: the mask's own, or 255 inside the picture for a picture without one.
const uint8_t* MaskRow(const Picture& p, int y, int width, uint8_t* scratch) {
  if (p.mask) return WideRow(p.mask, p.maskWidth, p.maskHeight, y, width, scratch);
  std::memset(scratch, 0, size_t(width) * 3);
  if (y < p.height) std::memset(scratch, 255, size_t(p.width) * 3);
  return scratch;
}

// The rows of both pictures and of the result at one height.
struct MixRow {
  const uint8_t* a;
  const uint8_t* b;
  const uint8_t* aMask;
  const uint8_t* bMask;
  uint8_t* out;
  uint8_t* outMask;
};

// The channel values of the blend modes 2 to 9.
struct Opacity {
  static int Of(int, int b) { return b; }
};
struct Lighten {
  static int Of(int a, int b) { return std::max(a, b); }
};
struct Darken {
  static int Of(int a, int b) { return std::min(a, b); }
};
struct Difference {
  static int Of(int a, int b) { return a > b ? a - b : b - a; }
};
struct Screen {
  static int Of(int a, int b) { return 255 - (((255 - a) * (255 - b)) >> 8); }
};
struct Multiply {
  static int Of(int a, int b) { return (a * b) >> 8; }
};
struct Exclusion {
  static int Of(int a, int b) { return std::clamp(a + b - 2 * ((a * b) >> 8), 0, 255); }
};
struct ColorDodge {
  static int Of(int a, int b) { return a == 255 ? 255 : std::min((b * 256) / (255 - a), 255); }
};

template <class Mode>
void MixChannels(const MixRow& r, int bytes, int t) {
  if (t == 0) {
    for (int i = 0; i < bytes; i++) r.out[i] = uint8_t(Mode::Of(r.a[i], r.b[i]));
    std::memcpy(r.outMask, r.bMask, size_t(bytes));
  } else if (t == 255) {
    std::memcpy(r.out, r.a, size_t(bytes));
    std::memcpy(r.outMask, r.aMask, size_t(bytes));
  } else {
    for (int i = 0; i < bytes; i++) r.out[i] = uint8_t((t * r.a[i] + (255 - t) * Mode::Of(r.a[i], r.b[i])) >> 8);
    for (int i = 0; i < bytes; i++) r.outMask[i] = uint8_t(((255 - t) * r.bMask[i] + t * r.aMask[i]) >> 8);
  }
}

// Mode 1: A laid over B through A's mask, then faded toward B by t.
void MixOverlay(const MixRow& r, int width, int t) {
  for (int x = 0; x < width; x++) {
    int m = r.aMask[x * 3];
    for (int i = x * 3; i < x * 3 + 3; i++) {
      int w = (((255 - m) * r.b[i]) >> 8) + ((r.a[i] * m) >> 8);
      r.out[i] = uint8_t(t == 0 ? w : t == 255 ? r.b[i] : ((255 - t) * w + t * r.b[i]) >> 8);
    }
  }
  int bytes = width * 3;
  if (t == 0 || t == 255) {
    std::memcpy(r.outMask, r.bMask, size_t(bytes));
  } else {
    for (int i = 0; i < bytes; i++) r.outMask[i] = uint8_t((255 * r.bMask[i]) >> 8);
  }
}

using RowMixer = void (*)(const MixRow&, int width, int t);

template <class Mode>
void MixModeRow(const MixRow& r, int width, int t) {
  MixChannels<Mode>(r, width * 3, t);
}

RowMixer MixerOf(int mode) {
  switch (mode) {
    case BLEND_OVERLAY: return MixOverlay;
    case BLEND_OPACITY: return MixModeRow<Opacity>;
    case BLEND_LIGHTEN: return MixModeRow<Lighten>;
    case BLEND_DARKEN: return MixModeRow<Darken>;
    case BLEND_DIFFERENCE: return MixModeRow<Difference>;
    case BLEND_SCREEN: return MixModeRow<Screen>;
    case BLEND_MULTIPLY: return MixModeRow<Multiply>;
    case BLEND_EXCLUSION: return MixModeRow<Exclusion>;
    case BLEND_COLOR_DODGE: return MixModeRow<ColorDodge>;
    default: return nullptr;
  }
}

bool IsSize(const Picture& p, int width, int height) {
  return p.width == width && p.height == height && (!p.mask || (p.maskWidth == width && p.maskHeight == height));
}

// Mixes A and B by mode with factor f into result, matching pixels from the bottom-left corner.
void MixPictures(Blend* result, double f, Blend* first, Blend* second, int mode) {
  RowMixer mixer = MixerOf(mode);
  Picture a = PictureOf(first);
  Picture b = PictureOf(second);
  int width = std::max(a.width, b.width);
  int height = std::max(a.height, b.height);
  // A result that is one of the pictures is written in place only when its size stays; each pixel
  // is read before it is written. Otherwise that picture is read from a copy.
  Blend* copy = nullptr;
  if ((result == first && !IsSize(a, width, height)) || (result == second && !IsSize(b, width, height))) {
    Blend_Create(&copy);
    Blend_Copy(result, copy);
    if (result == first) a = PictureOf(copy);
    if (result == second) b = PictureOf(copy);
  }
  if (Bitmap_SetSize(result->image, width, height) && Bitmap_SetSize(result->mask, width, height) && width > 0 &&
      height > 0) {
    int t = int(f * 255);
    int rowSize = 0;
    Bitmap_GetSize(result->image, nullptr, nullptr, &rowSize);
    std::vector<uint8_t> scratch(size_t(width) * 3 * 4);
    uint8_t* s = scratch.data();
    int64_t bytes = int64_t(width) * 3;
    for (int y = 0; y < height; y++) {
      MixRow row = {WideRow(a.image, a.width, a.height, y, width, s),
                    WideRow(b.image, b.width, b.height, y, width, s + bytes),
                    MaskRow(a, y, width, s + 2 * bytes),
                    MaskRow(b, y, width, s + 3 * bytes),
                    Bitmap_GetPixels(result->image) + int64_t(y) * rowSize,
                    Bitmap_GetPixels(result->mask) + int64_t(y) * rowSize};
      mixer(row, width, t);
    }
  }
  Blend_Destroy(&copy);
}

double Hold(double f) {
  if (!(f >= 0)) return 0;  // NaN too
  return f > 1 ? 1 : f;
}

// A run of width pixels of the picture drawn into the target through one mask value h.
void DrawRun(uint8_t* target, const uint8_t* picture, int pixels, int h) {
  if (h == 0) return;
  if (h == 255) {
    std::memcpy(target, picture, size_t(pixels) * 3);
    return;
  }
  for (int i = 0; i < pixels * 3; i++) target[i] = uint8_t((target[i] * (255 - h) + picture[i] * h) >> 8);
}

}  // namespace

int Blend_Create(Blend** blend) {
  CHECK_POINTER(blend);
  Blend* made = MEMORY_NEW(Blend);
  Bitmap_Create(&made->image);
  Bitmap_Create(&made->mask);
  Random_Create(&made->random);
  Random_Seed(made->random, uint32_t(Time_Seconds() * 1000));
  *blend = made;
  return 1;
}

int Blend_Destroy(Blend** blend) {
  CHECK_POINTER(blend);
  if (!*blend) return 1;
  CHECK_OBJECT(*blend, Blend_Class);
  Bitmap_Destroy(&(*blend)->image);
  Bitmap_Destroy(&(*blend)->mask);
  Random_Destroy(&(*blend)->random);
  MEMORY_DELETE(*blend);
  return 1;
}

int Blend_SetMode(Blend* blend, int mode) {
  CHECK_OBJECT(blend, Blend_Class);
  blend->mode = mode;
  return 1;
}

int Blend_SetTransition(Blend* blend, int transition) {
  CHECK_OBJECT(blend, Blend_Class);
  blend->transition = transition;
  return 1;
}

Bitmap* Blend_GetImage(Blend* blend) {
  CHECK_OBJECT(blend, Blend_Class);
  return blend->image;
}

Bitmap* Blend_GetMask(Blend* blend) {
  CHECK_OBJECT(blend, Blend_Class);
  return blend->mask;
}

int Blend_HasImage(Blend* blend) {
  CHECK_OBJECT(blend, Blend_Class);
  return Bitmap_HasPixels(blend->image);
}

int Blend_Copy(Blend* source, Blend* target) {
  CHECK_OBJECT(source, Blend_Class);
  CHECK_OBJECT(target, Blend_Class);
  target->mode = source->mode;
  return Bitmap_Copy(source->image, target->image) && Bitmap_Copy(source->mask, target->mask);
}

int Blend_GreyMask(Blend* blend) {
  CHECK_OBJECT(blend, Blend_Class);
  int width = 0, height = 0, rowSize = 0;
  Bitmap_GetSize(blend->mask, &width, &height, &rowSize);
  if (!Bitmap_HasPixels(blend->mask)) return 1;
  for (int y = 0; y < height; y++) {
    uint8_t* p = Bitmap_GetPixels(blend->mask) + int64_t(y) * rowSize;
    for (int x = 0; x < width; x++, p += 3) p[0] = p[1] = p[2] = uint8_t((p[0] + p[1] + p[2]) / 3);
  }
  return 1;
}

int Blend_Mix(Blend* result, double factor, Blend* first, Blend* second) {
  CHECK_OBJECT(result, Blend_Class);
  CHECK_OBJECT(first, Blend_Class);
  CHECK_OBJECT(second, Blend_Class);
  double f = Hold(factor);
  if (result->mode == BLEND_OVERLAY) {
    MixPictures(result, f, first, second, BLEND_OVERLAY);
    return 1;
  }
  if (f == 1 || f == 0) {
    Blend* source = f == 1 ? first : second;
    return Bitmap_Copy(source->image, result->image) && Bitmap_Copy(source->mask, result->mask);
  }
  switch (result->transition) {
    case TRANSITION_SQUARE: f = f >= 0.5 ? 1 : 0; break;
    case TRANSITION_SAWTOOTH: break;
    case TRANSITION_TRIANGLE:
      if (2 * f > 1) {
        f = 2 * f - 1;
        second = first;
      } else {
        f = 1 - 2 * f;
        std::swap(first, second);
      }
      break;
    case TRANSITION_RANDOM: f = (Random_Next(result->random) % 1000) * 0.001; break;
    default: Debug_Print("Unknown transition mode (%d)\n", result->transition); break;
  }
  f = Hold(f);
  int mode = result->mode;
  if (mode == BLEND_NONE) {
    f = f >= 0.5 ? 1 : 0;
    mode = BLEND_OPACITY;
  }
  if (!MixerOf(mode)) {
    Debug_Print("Unknown blending mode (%d)\n", result->mode);
    return 0;
  }
  MixPictures(result, f, first, second, mode);
  return 1;
}

int Blend_Draw(Blend* blend, Bitmap* target, int x, int y) {
  CHECK_OBJECT(blend, Blend_Class);
  int width = 0, height = 0, rowSize = 0;
  int targetWidth = 0, targetHeight = 0, targetRowSize = 0;
  Bitmap_GetSize(blend->image, &width, &height, &rowSize);
  Bitmap_GetSize(target, &targetWidth, &targetHeight, &targetRowSize);
  int maskWidth = width, maskHeight = height, maskRowSize = rowSize;
  bool masked = Bitmap_HasPixels(blend->mask);
  if (masked) Bitmap_GetSize(blend->mask, &maskWidth, &maskHeight, &maskRowSize);
  if (!Bitmap_HasPixels(blend->image) || !Bitmap_HasPixels(target)) return 1;
  // The picture's columns and rows (from its top-left corner) that land inside the target.
  int64_t left = std::max<int64_t>(0, -int64_t(x));
  int64_t top = std::max<int64_t>(0, -int64_t(y));
  int64_t right = std::min<int64_t>({width, maskWidth, int64_t(targetWidth) - x});
  int64_t bottom = std::min<int64_t>({height, maskHeight, int64_t(targetHeight) - y});
  for (int64_t row = top; row < bottom; row++) {
    const uint8_t* picture = Bitmap_GetPixels(blend->image) + (height - 1 - row) * rowSize;
    uint8_t* out = Bitmap_GetPixels(target) + (targetHeight - 1 - (y + row)) * targetRowSize + (x + left) * 3;
    if (!masked) {
      if (right > left) std::memcpy(out, picture + left * 3, size_t(right - left) * 3);
      continue;
    }
    const uint8_t* mask = Bitmap_GetPixels(blend->mask) + (maskHeight - 1 - row) * maskRowSize;
    for (int64_t run = left; run < right;) {
      int h = mask[run * 3];
      int64_t end = run + 1;
      while (end < right && mask[end * 3] == h) end++;
      DrawRun(out + (run - left) * 3, picture + run * 3, int(end - run), h);
      run = end;
    }
  }
  return 1;
}
