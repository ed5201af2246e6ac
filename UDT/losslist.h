// A UDT loss list: ordered, non-overlapping ranges of sequence numbers (wrapping as UdtSeq_*),
// one for the sender (numbers to send again) and one for the receiver (numbers still missing).
// Bounded: at most `capacity` numbers are held (the flow window); more are refused.
#pragma once
#include <cstdint>
#include <vector>

#include "UDT/packet.h"

struct UdtLossList {
  std::vector<UdtLossRange> ranges;  // in sequence order from the oldest
  int64_t count = 0;                 // numbers held
  int64_t capacity = 0;
};

void UdtLossList_Init(UdtLossList* list, int64_t capacity);
// Adds first..last (first not later than last), merging with neighbours: the count of numbers that
// were new (0 when the range would pass the capacity).
int64_t UdtLossList_Insert(UdtLossList* list, int32_t first, int32_t last);
// Removes one number (splitting a range), or every number up to but not including `before`.
int UdtLossList_Remove(UdtLossList* list, int32_t number);
void UdtLossList_RemoveBefore(UdtLossList* list, int32_t before);
// The oldest number, and taking it off; 0 when empty.
int UdtLossList_First(const UdtLossList* list, int32_t* number);
int UdtLossList_PopFirst(UdtLossList* list, int32_t* number);
int UdtLossList_IsEmpty(const UdtLossList* list);
