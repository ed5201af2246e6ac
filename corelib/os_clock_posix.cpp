#include "corelib/os_clock.h"

#include <time.h>

#include <atomic>

static std::atomic<int64_t> gMonotonicOffset{0};

int64_t Os_MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + gMonotonicOffset.load(std::memory_order_relaxed);
}

void Os_SetMonotonicOffset(int64_t nanoseconds) { gMonotonicOffset.store(nanoseconds, std::memory_order_relaxed); }

static void FillCalendar(const tm& broken, int millisecond, OsCalendar* calendar) {
  calendar->year = broken.tm_year + 1900;
  calendar->month = broken.tm_mon + 1;
  calendar->day = broken.tm_mday;
  calendar->hour = broken.tm_hour;
  calendar->minute = broken.tm_min;
  calendar->second = broken.tm_sec;
  calendar->weekday = broken.tm_wday;
  calendar->millisecond = millisecond;
}

void Os_LocalNow(OsCalendar* calendar) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm broken{};
  localtime_r(&now.tv_sec, &broken);
  FillCalendar(broken, int(now.tv_nsec / 1000000), calendar);
}

void Os_LocalTimeOf(int64_t epochSeconds, OsCalendar* calendar) {
  time_t seconds = time_t(epochSeconds);
  tm broken{};
  localtime_r(&seconds, &broken);
  FillCalendar(broken, 0, calendar);
}

void Os_SleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec wait{milliseconds / 1000, long(milliseconds % 1000) * 1000000};
  while (nanosleep(&wait, &wait) != 0) {
  }
}
