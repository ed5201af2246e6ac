/*
 * The range vector is searched through EndingFrom with the wrap-aware comparison, so the ranges
 * must stay ordered and apart. Insert merges ranges, Remove splits or trims one, and RemoveBefore
 * cuts from the front. Each of them keeps `count` equal to the numbers held.
 */
#include "UDT/losslist.h"

#include <algorithm>

namespace {

using Ranges = std::vector<UdtLossRange>;

int32_t Earlier(int32_t a, int32_t b) { return UdtSeq_Compare(a, b) <= 0 ? a : b; }
int32_t Later(int32_t a, int32_t b) { return UdtSeq_Compare(a, b) >= 0 ? a : b; }

// The first range that ends at or after number.
Ranges::iterator EndingFrom(Ranges& ranges, int32_t number) {
  return std::partition_point(ranges.begin(), ranges.end(),
                              [number](const UdtLossRange& r) { return UdtSeq_Compare(r.last, number) < 0; });
}

}  // namespace

void UdtLossList_Init(UdtLossList* list, int64_t capacity) {
  list->ranges.clear();
  list->count = 0;
  list->capacity = capacity > 0 ? capacity : 0;
}

int64_t UdtLossList_Insert(UdtLossList* list, int32_t first, int32_t last) {
  if (UdtSeq_Compare(first, last) > 0) return 0;
  int64_t length = UdtSeq_Length(first, last);
  if (length > list->capacity) return 0;
  // Ranges that overlap first..last or touch it merge into one.
  Ranges& ranges = list->ranges;
  // Starting from first's predecessor lets a range ending just before `first` merge with the new
  // one.
  auto begin = EndingFrom(ranges, UdtSeq_Previous(first));
  auto end = begin;
  int64_t held = 0;
  UdtLossRange merged = {first, last};
  for (; end != ranges.end() && UdtSeq_Compare(end->first, UdtSeq_Next(last)) <= 0; ++end) {
    int32_t from = Later(first, end->first);
    int32_t to = Earlier(last, end->last);
    // `held` counts the numbers of first..last already present, so only new numbers are charged
    // against the capacity.
    if (UdtSeq_Compare(from, to) <= 0) held += UdtSeq_Length(from, to);
    merged.first = Earlier(merged.first, end->first);
    merged.last = Later(merged.last, end->last);
  }
  int64_t added = length - held;
  // A refused insert changes nothing, and the return is 0 both when refused and when every number
  // was already held. Example: ranges 10..12 and 20..25 with 13..19 inserted merge into 10..25,
  // adding 7.
  if (list->count + added > list->capacity) return 0;
  if (begin == end) {
    ranges.insert(begin, merged);
  } else {
    *begin = merged;
    ranges.erase(begin + 1, end);
  }
  list->count += added;
  return added;
}

int UdtLossList_Remove(UdtLossList* list, int32_t number) {
  Ranges& ranges = list->ranges;
  auto at = EndingFrom(ranges, number);
  // The number is not held when no range ends at or after it, or when the range found starts after
  // it.
  if (at == ranges.end() || UdtSeq_Compare(at->first, number) > 0) return 0;
  if (at->first == number && at->last == number) {
    ranges.erase(at);
  } else if (at->first == number) {
    at->first = UdtSeq_Next(number);
  } else if (at->last == number) {
    at->last = UdtSeq_Previous(number);
  } else {
    // When the number is inside a range, the range keeps the part after the number and the part
    // before is inserted ahead of it.
    UdtLossRange before = {at->first, UdtSeq_Previous(number)};
    at->first = UdtSeq_Next(number);
    ranges.insert(at, before);
  }
  list->count--;
  return 1;
}

void UdtLossList_RemoveBefore(UdtLossList* list, int32_t before) {
  Ranges& ranges = list->ranges;
  auto keep = EndingFrom(ranges, before);
  for (auto r = ranges.begin(); r != keep; ++r) list->count -= UdtSeq_Length(r->first, r->last);
  ranges.erase(ranges.begin(), keep);
  // Example: ranges 5..9 and 12..20 with `before` 15: 5..9 goes and count drops by 5, then 12..14
  // is trimmed and count drops by 3, leaving 15..20.
  if (!ranges.empty() && UdtSeq_Compare(ranges.front().first, before) < 0) {
    list->count -= UdtSeq_Length(ranges.front().first, UdtSeq_Previous(before));
    ranges.front().first = before;
  }
}

int UdtLossList_First(const UdtLossList* list, int32_t* number) {
  if (list->ranges.empty()) return 0;
  *number = list->ranges.front().first;
  return 1;
}

int UdtLossList_PopFirst(UdtLossList* list, int32_t* number) {
  if (!UdtLossList_First(list, number)) return 0;
  return UdtLossList_Remove(list, *number);
}

int UdtLossList_IsEmpty(const UdtLossList* list) { return list->ranges.empty() ? 1 : 0; }
