/*
 * Converts calendar fields to minute stamps and back, and reads the local clock as a stamp.
 * Time_ToMinuteStamp counts 31 December 1969 as day 0, and Time_FromMinuteStamp inverts it through
 * four-year cycles that start in 1969 and end with a leap year. Both treat every fourth year as
 * leap, so they agree with the Gregorian calendar only from March 1900 to February 2100.
 */
#include "corelib/stamp.h"

#include "corelib/debug.h"
#include "corelib/os_clock.h"

static const char THIS_MODULE[] = "corelib/stamp";

namespace {

constexpr int MINUTES_PER_DAY = 1440;
constexpr int DAYS_PER_CYCLE = 1461;  // four years, the last of them a leap year
// Day of a non-leap year on which each month starts.
constexpr int MONTH_STARTS[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Rounds toward negative infinity where C++ division truncates: -1 by 1440 gives -1 and the modulo
// 1439, so stamps before 1970 still get in-range hours and minutes.
int64_t Stamp_FloorDivide(int64_t a, int64_t b) {
  int64_t quotient = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

int64_t Stamp_FloorModulo(int64_t a, int64_t b) { return a - Stamp_FloorDivide(a, b) * b; }

int Stamp_MonthStart(int month, bool leap) { return MONTH_STARTS[month] + (leap && month >= 2 ? 1 : 0); }

}  // namespace

// Every fourth year is a leap year. A month outside 0-11 carries into the year.
int32_t Time_ToMinuteStamp(int hour, int minute, int month, int day, int yearsSince1900) {
  int64_t year = 1900 + int64_t(yearsSince1900) + Stamp_FloorDivide(month, 12);
  month = int(Stamp_FloorModulo(month, 12));
  bool leap = year % 4 == 0;
  // floor((year - 1968) / 4) counts the leap days from 1972 through year itself; in January and
  // February of a leap year that day is still ahead, hence the minus one. 1 March 1972: 1 + 730 +
  // 1 + 59 = 791.
  int64_t days = day + 365 * (year - 1970) + Stamp_FloorDivide(year - 1968, 4) + MONTH_STARTS[month] -
                 (leap && month < 2 ? 1 : 0);
  return int32_t((days * 24 + hour) * 60 + minute);
}

int32_t Time_NowMinuteStamp() {
  OsCalendar now{};
  Os_LocalNow(&now);
  return Time_ToMinuteStamp(now.hour, now.minute, now.month - 1, now.day, now.year - 1900);
}

int Time_FromMinuteStamp(int32_t stamp, int* yearsSince1900, int* month, int* day, int* hour, int* minute) {
  CHECK_POINTER(yearsSince1900);
  CHECK_POINTER(month);
  CHECK_POINTER(day);
  CHECK_POINTER(hour);
  CHECK_POINTER(minute);
  int64_t days = Stamp_FloorDivide(stamp, MINUTES_PER_DAY) + 364;  // counted from 1 January 1969
  int64_t cycleDay = Stamp_FloorModulo(days, DAYS_PER_CYCLE);
  // The cycle's last day, 1460, belongs to its leap year, so 1460 / 365 = 4 is capped at 3.
  int yearInCycle = cycleDay / 365 < 3 ? int(cycleDay / 365) : 3;
  int dayInYear = int(cycleDay) - 365 * yearInCycle;
  bool leap = yearInCycle == 3;
  int m = 11;
  while (m > 0 && Stamp_MonthStart(m, leap) > dayInYear) m--;
  *yearsSince1900 = int(Stamp_FloorDivide(days, DAYS_PER_CYCLE) * 4 + 69 + yearInCycle);
  *month = m;
  *day = dayInYear - Stamp_MonthStart(m, leap) + 1;
  int minuteOfDay = int(Stamp_FloorModulo(stamp, MINUTES_PER_DAY));
  *hour = minuteOfDay / 60;
  *minute = minuteOfDay % 60;
  return 1;
}
