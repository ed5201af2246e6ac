// Minute stamps: whole minutes since the start of 1970 (1,440 at midnight of 1 January 1970).
#pragma once
#include <cstdint>

int32_t Time_ToMinuteStamp(int hour, int minute, int month, int day, int yearsSince1900);
int32_t Time_NowMinuteStamp();
int Time_FromMinuteStamp(int32_t stamp, int* yearsSince1900, int* month, int* day, int* hour,
                         int* minute);
