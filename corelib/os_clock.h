// Platform clock services: the monotonic clock, calendar time and sleeping.
#pragma once
#include <cstdint>

struct OsCalendar {
  int year;  // full year, e.g. 2026
  int month;  // 1..12
  int day;
  int hour;
  int minute;
  int second;
  int weekday;  // 0 = Sunday
  int millisecond;
};

int64_t Os_MonotonicNanoseconds();
// Shifts every later reading of the monotonic clock by offset nanoseconds. Tests use it to run
// the engine with a clock that reads near zero, as on a machine that booted a moment ago.
void Os_SetMonotonicOffset(int64_t nanoseconds);
void Os_LocalNow(OsCalendar* calendar);
void Os_LocalTimeOf(int64_t epochSeconds, OsCalendar* calendar);
void Os_SleepMilliseconds(int milliseconds);
