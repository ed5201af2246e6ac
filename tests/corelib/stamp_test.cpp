/*
 * Checks the minute-stamp conversions. Time_ToMinuteStamp turns a clock time and a date, with a
 * zero-based month and a year counted from 1900, into minutes. Time_FromMinuteStamp splits a stamp
 * back into those parts. The expected values show a stamp is the Unix minute count plus one day,
 * so 1970-01-01 00:00 is 1440.
 */
#include "corelib/stamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

namespace chrono = std::chrono;

bool IsLeap(int year) { return year % 4 == 0; }  // the stamps' rule, 2100 included

// The month is zero-based, so index 1 is February, which gets the extra day in leap years.
int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return days[month] + (month == 1 && IsLeap(year) ? 1 : 0);
}

TEST(Stamp, KnownStamps) {
  struct Case {
    int hour, minute, month, day, year;
    int32_t stamp;
  } cases[] = {
      {0, 0, 0, 1, 70, 1440},
      {0, 1, 0, 1, 70, 1441},
      {23, 59, 11, 31, 69, 1439},
      {0, 0, 0, 2, 70, 2880},
      {0, 0, 0, 1, 100, 10958 * 1440},
      {12, 30, 1, 29, 124, (19782 + 1) * 1440 + 750},
      {0, 0, 12, 1, 99, 10958 * 1440},  // month 12 carries into the next year
  };
  for (const Case& c : cases)
    EXPECT_EQ(Time_ToMinuteStamp(c.hour, c.minute, c.month, c.day, c.year), c.stamp) << c.year << "/" << c.month;
}

// Every day from 1901 through 2100: consecutive, matching the civil calendar where the
// four-year rule holds, and read back unchanged.
TEST(Stamp, EveryDayRoundTrips) {
  // Starts at 1900-12-31 midnight, so the first day checked, 1901-01-01, must be exactly 1440
  // minutes later; years before 1970 give negative stamps.
  int32_t previous = Time_ToMinuteStamp(0, 0, 11, 31, 0);
  for (int year = 1901; year <= 2100; year++) {
    for (int month = 0; month < 12; month++) {
      for (int day = 1; day <= DaysIn(year, month); day++) {
        // Hour and minute vary with the date, so the round trip covers more than midnight.
        int hour = (day + month) % 24;
        int minute = (day * 7 + year) % 60;
        int32_t midnight = Time_ToMinuteStamp(0, 0, month, day, year - 1900);
        ASSERT_EQ(midnight, previous + 1440) << year << "-" << month + 1 << "-" << day;
        previous = midnight;
        // 2100 skips the civil check because IsLeap counts it as leap and the civil calendar does
        // not.
        if (year < 2100) {
          chrono::sys_days civil = chrono::year(year) / chrono::month(month + 1) / chrono::day(day);
          ASSERT_EQ(midnight, (civil.time_since_epoch().count() + 1) * 1440) << year << "-" << month + 1 << "-" << day;
        }
        int32_t stamp = Time_ToMinuteStamp(hour, minute, month, day, year - 1900);
        int back[5] = {};
        ASSERT_EQ(Time_FromMinuteStamp(stamp, &back[0], &back[1], &back[2], &back[3], &back[4]), 1);
        const int expected[5] = {year - 1900, month, day, hour, minute};
        for (int i = 0; i < 5; i++) ASSERT_EQ(back[i], expected[i]) << year << "-" << month + 1 << "-" << day;
      }
    }
  }
}

TEST(Stamp, NowIsWithinADayOfUniversalTime) {
  auto minutes = chrono::duration_cast<chrono::minutes>(chrono::system_clock::now().time_since_epoch()).count();
  // The bound accepts a difference of up to 15 hours and one minute.
  EXPECT_LE(std::llabs(Time_NowMinuteStamp() - (minutes + 1440)), 15 * 60 + 1);
}

}  // namespace
