// Progress bars. The fill is decided once per run of equal "Flow" bytes and applied to the run.
#include "UI/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "UI/bitmap.h"
#include "UI/bobject.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "UI/progress";
DEBUG_CLASS(Progress_Class, "UI/progress");

// The class pointer comes first for CHECK_OBJECT. The mode pictures are indexed by mode number,
// and since Progress_SetImage rejects mode 0, modes[0] is never given a picture. The composite
// holds the bar as last drawn. The disabled flag is stored but never read by drawing.
struct Progress {
  const char* classHandle = Progress_Class;
  char name[CONTROL_NAME_SIZE] = "";
  double percentage = 0;
  int x = 0, y = 0;
  int width = 0, height = 0;
  int edge = 0;
  int interpolate = 0;
  int window = 1;
  int visible = 1;
  int disabled = 0;
  Blend* modes[PROGRESS_MODES] = {};
  Blend* composite = nullptr;
  int changed = 1;  // a property changed since the last draw
};

namespace {

const char* ModeName(int mode) {
  static const char* const NAMES[PROGRESS_MODES] = {"Unknown", "Empty", "Full", "Complete", "Flow", "Edge", "Pulse"};
  return mode >= 0 && mode < PROGRESS_MODES ? NAMES[mode] : "Unknown";
}

// Where a byte of the bar takes its value from: one picture, or Full and Empty mixed by a weight.
enum Source { EMPTY, FULL, EDGE, MIXED };

// t is the threshold in flow-byte units, e is the edge width, and frac is t's fractional part
// scaled to 0..255.
struct Fill {
  int t, e, frac;
  int hasEdge;
  int interpolate, window;
};

// Flow bytes below t are full, or edge within e of t. Above t, the window blends. With t = 100,
// frac = 128 and window 4: k = 101 gives a = (256 - 128 + 255) / 4 = 95 (mixed), and k = 104 is
// empty.
Source SourceOf(const Fill& fill, int k, int* a) {
  if (k < fill.t) return fill.hasEdge && k > fill.t - fill.e ? EDGE : FULL;
  if (!fill.interpolate || fill.window <= 0 || k >= fill.t + fill.window) return EMPTY;
  *a = ((k - fill.t) * 256 - fill.frac + 255) / fill.window;
  if (*a > 254) return EMPTY;
  // A weight of 0 (for example k = t with frac = 255) counts as fully full.
  return *a > 0 ? MIXED : FULL;
}

// Row y of a mode's picture, or null when the bar has none.
const uint8_t* RowOf(Progress* bar, int mode, int y, int rowSize) {
  Bitmap* image = Blend_GetImage(bar->modes[mode]);
  return Bitmap_HasPixels(image) ? Bitmap_GetPixels(image) + int64_t(y) * rowSize : nullptr;
}

// A missing picture reads as 0 at every byte.
uint8_t ByteOf(const uint8_t* row, int i) { return row ? row[i] : 0; }

// Works byte by byte (three per pixel), each decided by the same byte of the flow picture. Runs of
// equal flow bytes share one decision. Without a flow picture every byte is 0 and each run is a
// single byte.
void FillRow(const Fill& fill, uint8_t* out, const uint8_t* flow, const uint8_t* full, const uint8_t* empty,
             const uint8_t* edge, int bytes) {
  for (int run = 0; run < bytes;) {
    int k = ByteOf(flow, run);
    int end = run + 1;
    while (flow && end < bytes && flow[end] == k) end++;
    int a = 0;
    Source source = SourceOf(fill, k, &a);
    for (int i = run; i < end; i++) {
      switch (source) {
        case EMPTY: out[i] = ByteOf(empty, i); break;
        case FULL: out[i] = ByteOf(full, i); break;
        case EDGE: out[i] = ByteOf(edge, i); break;
        // The weight a blends from Full (a = 0) towards Empty. The shift divides by 256, so even a
        // = 254 keeps a trace of Full.
        case MIXED: out[i] = uint8_t(((255 - a) * ByteOf(full, i) + a * ByteOf(empty, i)) >> 8); break;
      }
    }
    run = end;
  }
}

void Compose(Progress* bar) {
  // The composite starts as a copy of the Full picture. If Full has no pixels, nothing further is
  // drawn.
  Blend_Copy(bar->modes[PROGRESS_FULL], bar->composite);
  Bitmap* out = Blend_GetImage(bar->composite);
  if (!Bitmap_HasPixels(out)) return;
  // At 100 or more, the Done picture replaces the fill when one is set; otherwise the copy of Full
  // stays.
  if (bar->percentage >= 100) {
    if (Blend_HasImage(bar->modes[PROGRESS_DONE]))
      Bitmap_Copy(Blend_GetImage(bar->modes[PROGRESS_DONE]), out);
    return;
  }
  int hasEdge = Blend_HasImage(bar->modes[PROGRESS_EDGE]);
  // The edge width counts only when an Edge picture exists and is kept within 0..255.
  Fill fill = {0, hasEdge ? std::clamp(bar->edge, 0, 255) : 0, 0, hasEdge, bar->interpolate, bar->window};
  double percentage = bar->percentage > 0 ? bar->percentage : 0;  // NaN too
  // The scale runs to 255 + e so the edge band can pass the largest flow byte. Without an edge,
  // 50% gives v = 127.5, so t = 127 and frac = floor(0.5 × 255) = 127.
  double v = (fill.e + 255) * percentage * 0.01;
  fill.t = int(std::floor(v));
  fill.frac = int(std::floor((v - fill.t) * 255)) & 0xFF;
  int rowSize = 0;
  Bitmap_GetSize(out, nullptr, nullptr, &rowSize);
  // Each picture's rows are read at the bar's size, which Progress_SetImage records through
  // Control_SetImage.
  for (int y = 0; y < bar->height; y++)
    FillRow(fill, Bitmap_GetPixels(out) + int64_t(y) * rowSize, RowOf(bar, PROGRESS_FLOW, y, rowSize),
            RowOf(bar, PROGRESS_FULL, y, rowSize), RowOf(bar, PROGRESS_EMPTY, y, rowSize),
            RowOf(bar, PROGRESS_EDGE, y, rowSize), bar->width * 3);
}

// Creates one Blend for each mode, plus one for the composite.
int Create(void** control) {
  Progress* bar = MEMORY_NEW(Progress);
  for (Blend*& mode : bar->modes) Blend_Create(&mode);
  Blend_Create(&bar->composite);
  *control = bar;
  return 1;
}

int Destroy(void** control) {
  Progress* bar = static_cast<Progress*>(*control);
  // Destroying an already-destroyed or never-made bar is a no-op.
  if (!bar) return 1;
  CHECK_OBJECT(bar, Progress_Class);
  for (Blend*& mode : bar->modes) Blend_Destroy(&mode);
  Blend_Destroy(&bar->composite);
  MEMORY_DELETE(bar);
  *control = nullptr;
  return 1;
}

int Draw(void* control, const ControlFrame* frame) {
  Progress* bar = static_cast<Progress*>(control);
  CHECK_OBJECT(bar, Progress_Class);
  // The flag is cleared even when the bar is hidden, so Settled reports settled until the next
  // property change.
  bar->changed = 0;
  if (!bar->visible) return 1;
  Compose(bar);
  return Blend_Draw(bar->composite, frame->work, bar->x, bar->y);
}

// The time argument is ignored; the bar only settles once a draw has consumed its changes.
int Settled(void* control, double) {
  Progress* bar = static_cast<Progress*>(control);
  CHECK_OBJECT(bar, Progress_Class);
  return !bar->changed;
}

}  // namespace

const ControlOps Progress_Operations = {CONTROL_PROGRESS, Create, Destroy, Draw, Settled, nullptr, nullptr};

int Progress_SetName(Progress* bar, const char* name) {
  CHECK_OBJECT(bar, Progress_Class);
  return Text_Copy(bar->name, name, sizeof bar->name);
}

int Progress_SetImage(Progress* bar, int mode, int alpha, Bitmap* picture) {
  CHECK_OBJECT(bar, Progress_Class);
  // Mode 0 is refused, like any number past the last mode.
  if (mode < 1 || mode >= PROGRESS_MODES) {
    Debug_Print("Unknown mode (%d) for progress [%s]\n", mode, bar->name);
    return 0;
  }
  if (!Control_SetImage(bar->modes[mode], alpha, picture, &bar->width, &bar->height)) {
    Debug_Print("Size mismatch on progress mode [%s (%s)]\n", ModeName(mode), alpha ? "Alpha" : "Normal");
    return 0;
  }
  bar->changed = 1;
  return 1;
}

int Progress_SetPercentage(Progress* bar, double percentage) {
  CHECK_OBJECT(bar, Progress_Class);
  // Setting the same value again leaves the bar settled.
  if (Control_SameValue(bar->percentage, percentage)) return 1;
  bar->percentage = percentage;
  bar->changed = 1;
  return 1;
}

int Progress_SetPosition(Progress* bar, int x, int y) {
  CHECK_OBJECT(bar, Progress_Class);
  bar->x = x;
  bar->y = y;
  bar->changed = 1;
  return 1;
}

int Progress_SetEdge(Progress* bar, int width) {
  CHECK_OBJECT(bar, Progress_Class);
  bar->edge = width;
  bar->changed = 1;
  return 1;
}

int Progress_SetInterpolate(Progress* bar, int on, int window) {
  CHECK_OBJECT(bar, Progress_Class);
  bar->interpolate = on != 0;
  bar->window = window;
  bar->changed = 1;
  return 1;
}

int Progress_SetVisible(Progress* bar, int visible) {
  CHECK_OBJECT(bar, Progress_Class);
  bar->visible = visible != 0;
  bar->changed = 1;
  return 1;
}

int Progress_SetDisabled(Progress* bar, int disabled) {
  CHECK_OBJECT(bar, Progress_Class);
  // This does not mark the bar changed, since drawing does not depend on it.
  bar->disabled = disabled != 0;
  return 1;
}

