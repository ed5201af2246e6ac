/*
 * Helpers shared by the control kinds: copying a picture into a blend object while holding every
 * picture to the first one's size, a NaN-aware comparison, and seconds turned into clamped
 * milliseconds.
 */
#include "UI/control.h"

#include "UI/bitmap.h"
#include "UI/bobject.h"
#include "corelib/debug.h"

static const char THIS_MODULE[] = "UI/control";

int Control_SetImage(Blend* blend, int alpha, Bitmap* picture, int* width, int* height) {
  CHECK_POINTER(picture);
  int w = 0, h = 0;
  Bitmap_GetSize(picture, &w, &h, nullptr);
  if (!Bitmap_HasPixels(picture)) return 0;
  if (*width == 0 && *height == 0) {
    *width = w;
    *height = h;
  } else if (w != *width || h != *height) {
    return 0;
  }
  if (!alpha) return Bitmap_Copy(picture, Blend_GetImage(blend));
  return Bitmap_Copy(picture, Blend_GetMask(blend)) && Blend_GreyMask(blend);
}

bool Control_SameValue(double a, double b) { return a == b || (a != a && b != b); }

int64_t Control_Millis(double seconds) {
  constexpr double LIMIT = 9007199254740992.0;
  double ms = seconds * 1000;
  // NaN fails the comparison and is not below 0, so it gives 0.
  if (!(ms > -LIMIT)) return ms < 0 ? -int64_t(LIMIT) : 0;  // NaN too
  return ms < LIMIT ? int64_t(ms) : int64_t(LIMIT);
}
