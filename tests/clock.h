// Runs a test with the engine clock reading near a chosen value, as on a machine that booted a
// moment ago. Make it before the objects under test so that all their times share its epoch.
#pragma once
#include <cstdint>

#include "corelib/os_clock.h"

struct ClockReading {
  explicit ClockReading(double seconds) {
    Os_SetMonotonicOffset(0);
    Os_SetMonotonicOffset(int64_t(seconds * 1e9) - Os_MonotonicNanoseconds());
  }
  ~ClockReading() { Os_SetMonotonicOffset(0); }
  ClockReading(const ClockReading&) = delete;
  ClockReading& operator=(const ClockReading&) = delete;
};
