// Runs a test with the engine clock reading near a chosen value, as on a machine that booted a
// moment ago. Make it before the objects under test so that all their times share its epoch.
#pragma once
#include <cstdint>

#include "corelib/os_clock.h"

struct ClockReading {
  explicit ClockReading(double seconds) {
    Os_SetMonotonicOffset(0);
    offset_ = int64_t(seconds * 1e9) - Os_MonotonicNanoseconds();
    Os_SetMonotonicOffset(offset_);
  }
  ~ClockReading() { Os_SetMonotonicOffset(0); }
  ClockReading(const ClockReading&) = delete;
  ClockReading& operator=(const ClockReading&) = delete;

  // Moves the reading on at once, as if the seconds had passed.
  void Advance(double seconds) {
    offset_ += int64_t(seconds * 1e9);
    Os_SetMonotonicOffset(offset_);
  }

 private:
  int64_t offset_ = 0;
};
