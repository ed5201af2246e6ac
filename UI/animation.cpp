// Frame animations.
#include "UI/animation.h"

#include <cmath>
#include <cstdint>

#include "UI/bitmap.h"
#include "UI/bobject.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "UI/animation";
DEBUG_CLASS(Animation_Class, "UI/animation");

namespace {

// picture is a Blend owned by the animation; start is compared against the value only in "Value"
// mode.
struct Frame {
  Blend* picture;
  double start;
};

}  // namespace

// The changed flag is set by every setter except Animation_SetDisabled. Draw clears it, and
// Settled reads it.
struct Animation {
  const char* classHandle = Animation_Class;
  char name[CONTROL_NAME_SIZE] = "";
  Frame* frames = nullptr;
  int count = 0;
  int mode = ANIMATION_RATE;
  double rate = 0;
  double window = 1.0;
  int blend = BLEND_NONE;
  int reverse = 0;
  double value = 0;
  int started = 0;  // start holds
  double start = 0;
  int x = 0, y = 0;
  int width = 0, height = 0;
  int visible = 1;
  int disabled = 0;
  Blend* composite = nullptr;
  int changed = 1;  // a property changed since the last draw
};

namespace {

// Keeps negative indices in range: Wrap(-1, 4) gives 3 and Wrap(4, 4) gives 0. n must be positive,
// which holds because Animation_GetFrames refuses an empty list.
int Wrap(int64_t index, int n) { return int(((index % n) + n) % n); }

// "Rate": the cycle's phase picks the frame; a cycle shorter than a millisecond shows the first.
void RateFrames(Animation* a, double now, int* c, int* b, double* d) {
  int n = a->count;
  int64_t period = Control_Millis(a->rate);
  *c = *b = 0;
  *d = 0;
  // The negated test also catches a NaN rate.
  if (!(a->rate > 0) || period < 1) return;
  int64_t ms = Control_Millis(now - a->start);
  // For a 2-second rate, 4500 ms since the start gives 4500 % 2000 = 500, so phase = 0.25. The
  // double modulo keeps the phase in [0, 1) when now lies before the start.
  double phase = double(((ms % period) + period) % period) * 0.001 / a->rate;
  double u = a->reverse ? 1 - phase : phase;
  // With 4 frames and u = 0.3: 4 x 0.3 = 1.2, so frame 1 is current and within = 0.2. In reverse,
  // a phase of 0 gives u = 1, so frame 4 wraps to 0.
  int64_t frame = int64_t(std::floor(u * n));
  double within = n * u - double(frame);
  *c = Wrap(frame, n);
  *b = Wrap(a->reverse ? frame + 1 : frame - 1, n);
  *d = a->reverse ? 1 - within : within;
}

// "Value": the last frame whose start lies below the value, blended toward the one after it.
void ValueFrames(Animation* a, int* c, int* b, double* d) {
  int n = a->count;
  *c = 0;
  // If no start lies below the value, the current frame stays 0. For starts 0, 10, 20 and value
  // 15, the current frame is 1, the next is 2 and the factor is 0.5.
  for (int i = 0; i < n; i++)
    if (a->frames[i].start < a->value) *c = i;
  // Past the last frame, or with a single frame, the last frame is shown alone.
  if (*c >= n - 1) {
    *c = *b = n - 1;
    *d = 1;
    return;
  }
  *b = *c + 1;
  double span = a->frames[*b].start - a->frames[*c].start;
  *d = span != 0 ? (a->value - a->frames[*c].start) / span : 1;
  // Covers an infinite or NaN value.
  if (!std::isfinite(*d)) *d = 1;
}

// "Manual": the frame of that number, held to the list; NaN is frame 0.
void ManualFrames(Animation* a, int* c, int* b, double* d) {
  // Value 2.7 with 4 frames picks frame 2; value 9 is held to frame 3; a negative value or NaN
  // gives frame 0.
  double v = std::floor(a->value);
  if (!(v >= 0)) v = 0;
  if (v > a->count - 1) v = a->count - 1;
  *c = *b = int(v);
  *d = 1;
}

int Create(void** control) {
  Animation* a = MEMORY_NEW(Animation);
  Blend_Create(&a->composite);
  *control = a;
  return 1;
}

int Destroy(void** control) {
  Animation* a = static_cast<Animation*>(*control);
  if (!a) return 1;
  CHECK_OBJECT(a, Animation_Class);
  for (int i = 0; i < a->count; i++) Blend_Destroy(&a->frames[i].picture);
  // Frees with the same size that Grow allocated.
  if (a->frames) MEMORY_FREE(a->frames, int64_t(a->count) * int64_t(sizeof(Frame)));
  Blend_Destroy(&a->composite);
  MEMORY_DELETE(a);
  *control = nullptr;
  return 1;
}

int Draw(void* control, const ControlFrame* frame) {
  Animation* a = static_cast<Animation*>(control);
  CHECK_OBJECT(a, Animation_Class);
  // Cleared even when nothing is drawn, so Settled can report a hidden or empty animation.
  a->changed = 0;
  if (!a->visible || a->count == 0) return 1;
  int c = 0, b = 0;
  double d = 1;
  // On the first draw Animation_GetFrames sets the start, which marks changed again.
  if (!Animation_GetFrames(a, frame->now, &c, &b, &d)) return 0;
  // The sawtooth transition makes Blend_Mix use the factor as given. With BLEND_NONE, Blend_Mix
  // rounds the factor to 0 or 1 at 0.5.
  Blend_SetTransition(a->composite, TRANSITION_SAWTOOTH);
  Blend_SetMode(a->composite, a->blend);
  Blend_Mix(a->composite, d, a->frames[c].picture, a->frames[b].picture);
  return Blend_Draw(a->composite, frame->work, a->x, a->y);
}

// Grows the frame list to count frames.
void Grow(Animation* a, int count) {
  Frame* frames = static_cast<Frame*>(MEMORY_ALLOC(int64_t(count) * int64_t(sizeof(Frame))));
  for (int i = 0; i < a->count; i++) frames[i] = a->frames[i];
  for (int i = a->count; i < count; i++) {
    frames[i] = Frame{nullptr, 0};
    Blend_Create(&frames[i].picture);
  }
  if (a->frames) MEMORY_FREE(a->frames, int64_t(a->count) * int64_t(sizeof(Frame)));
  a->frames = frames;
  a->count = count;
}

bool IsFrame(Animation* a, int frame) {
  // Frame numbers run from 1.
  if (frame >= 1 && frame <= ANIMATION_MAX_FRAMES) return true;
  Debug_Print("Unknown frame (%d) for anim [%s]\n", frame, a->name);
  return false;
}

// A visible "Rate" animation of more than one frame moves with the clock.
int Settled(void* control, double) {
  Animation* a = static_cast<Animation*>(control);
  CHECK_OBJECT(a, Animation_Class);
  if (a->changed) return 0;
  // These are the same conditions under which RateFrames moves off frame 0.
  bool moving = a->mode == ANIMATION_RATE && a->count > 1 && a->rate > 0 && Control_Millis(a->rate) >= 1;
  return !(a->visible && moving);
}

}  // namespace

const ControlOps Animation_Operations = {CONTROL_ANIMATION, Create, Destroy, Draw, Settled, nullptr, nullptr};

int Animation_SetName(Animation* animation, const char* name) {
  CHECK_OBJECT(animation, Animation_Class);
  return Text_Copy(animation->name, name, sizeof animation->name);
}

int Animation_SetFrame(Animation* animation, int frame, int alpha, Bitmap* picture) {
  CHECK_OBJECT(animation, Animation_Class);
  if (!IsFrame(animation, frame)) return 0;
  // The list is grown first so that frame - 1 is a valid index. On a size mismatch the list stays
  // grown.
  if (frame > animation->count) Grow(animation, frame);
  if (!Control_SetImage(animation->frames[frame - 1].picture, alpha, picture, &animation->width,
                        &animation->height)) {
    Debug_Print("Size mismatch on anim mode [%d (%s)]\n", frame, alpha ? "Alpha" : "Normal");
    return 0;
  }
  animation->changed = 1;
  return 1;
}

int Animation_SetFrameStart(Animation* animation, int frame, double start) {
  CHECK_OBJECT(animation, Animation_Class);
  if (!IsFrame(animation, frame)) return 0;
  if (frame > animation->count) Grow(animation, frame);
  animation->frames[frame - 1].start = start;
  animation->changed = 1;
  return 1;
}

// Only the mode is checked; rate and window are stored as given.
int Animation_SetSwitch(Animation* animation, int mode, double rate, double window, int blend, int reverse) {
  CHECK_OBJECT(animation, Animation_Class);
  if (mode < ANIMATION_RATE || mode > ANIMATION_MANUAL) {
    Debug_Print("Unknown control mode (%d)\n", mode);
    return 0;
  }
  animation->mode = mode;
  animation->rate = rate;
  animation->window = window;
  animation->blend = blend;
  animation->reverse = reverse != 0;
  animation->changed = 1;
  return 1;
}

int Animation_SetStart(Animation* animation, double now) {
  CHECK_OBJECT(animation, Animation_Class);
  // Marking the start as held keeps Animation_GetFrames from replacing it.
  animation->started = 1;
  animation->start = now;
  animation->changed = 1;
  return 1;
}

int Animation_SetValue(Animation* animation, double value) {
  CHECK_OBJECT(animation, Animation_Class);
  // An unchanged value leaves changed alone, so the animation can settle.
  if (Control_SameValue(animation->value, value)) return 1;
  animation->value = value;
  animation->changed = 1;
  return 1;
}

int Animation_SetPosition(Animation* animation, int x, int y) {
  CHECK_OBJECT(animation, Animation_Class);
  animation->x = x;
  animation->y = y;
  animation->changed = 1;
  return 1;
}

int Animation_SetVisible(Animation* animation, int visible) {
  CHECK_OBJECT(animation, Animation_Class);
  animation->visible = visible != 0;
  animation->changed = 1;
  return 1;
}

int Animation_SetDisabled(Animation* animation, int disabled) {
  CHECK_OBJECT(animation, Animation_Class);
  // Stored only: nothing in this file reads it, and setting it does not mark changed.
  animation->disabled = disabled != 0;
  return 1;
}

int Animation_GetFrames(Animation* animation, double now, int* current, int* next, double* factor) {
  CHECK_OBJECT(animation, Animation_Class);
  Animation* a = animation;
  // An empty list returns 0 with the outputs untouched.
  if (a->count == 0) return 0;
  if (!a->started) Animation_SetStart(a, now);
  switch (a->mode) {
    case ANIMATION_RATE: RateFrames(a, now, current, next, factor); break;
    case ANIMATION_VALUE: ValueFrames(a, current, next, factor); break;
    case ANIMATION_MANUAL: ManualFrames(a, current, next, factor); break;
    default: Debug_Print("Unknown control mode (%d)\n", a->mode); return 0;
  }
  // With window 0.25, w = 0.75. A factor up to 0.75 is kept, and a factor of 0.9 becomes 1 - 0.15
  // / 0.25 = 0.4. A window of 1 or more, or NaN, always gives factor 1. A window of 0 leaves the
  // factor unchanged.
  double w = 1 - a->window;
  if (!(w > 0))
    *factor = 1;
  else if (w < 1 && *factor > w)
    *factor = 1 - (*factor - w) / (1 - w);
  return 1;
}
