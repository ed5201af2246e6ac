// Loss lists: merging, splitting and trimming ranges, across the wrap of sequence numbers.
#include "UDT/losslist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The highest sequence number; the wrap tests place ranges just below it and just above 0.
constexpr int32_t kTop = UDT_MAX_SEQ;

// Flattens the list into (first, last) pairs in stored order, which the tests expect to run from
// the oldest number to the newest.
std::vector<std::pair<int32_t, int32_t>> Ranges(const UdtLossList& list) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const UdtLossRange& r : list.ranges) out.push_back({r.first, r.last});
  return out;
}

using R = std::vector<std::pair<int32_t, int32_t>>;

// Insert returns only the numbers it newly adds: a range adjacent to a held one merges into it,
// and numbers already held count zero.
TEST(UdtLossList, InsertMergesOverlapsAndNeighboursAndCountsOnlyNewNumbers) {
  UdtLossList list;
  UdtLossList_Init(&list, 1000);
  EXPECT_EQ(UdtLossList_Insert(&list, 10, 12), 3);
  EXPECT_EQ(UdtLossList_Insert(&list, 20, 20), 1);
  EXPECT_EQ(UdtLossList_Insert(&list, 5, 5), 1);
  EXPECT_EQ(Ranges(list), (R{{5, 5}, {10, 12}, {20, 20}}));
  EXPECT_EQ(UdtLossList_Insert(&list, 13, 13), 1);  // touches 10..12
  EXPECT_EQ(UdtLossList_Insert(&list, 11, 12), 0);  // already held
  EXPECT_EQ(Ranges(list), (R{{5, 5}, {10, 13}, {20, 20}}));
  EXPECT_EQ(UdtLossList_Insert(&list, 6, 19), 10);  // bridges all three
  EXPECT_EQ(Ranges(list), (R{{5, 20}}));
  // 5..20 inclusive is sixteen numbers.
  EXPECT_EQ(list.count, 16);
  // Adds 3, 4 and 21..30 around the held 5..20: twelve new numbers.
  EXPECT_EQ(UdtLossList_Insert(&list, 3, 30), 12);
  EXPECT_EQ(Ranges(list), (R{{3, 30}}));
  EXPECT_EQ(list.count, 28);
  EXPECT_EQ(UdtLossList_Insert(&list, 9, 8), 0);  // reversed
  EXPECT_EQ(list.count, 28);
}

// Order follows sequence comparison, not integer value, so kTop-2..kTop-1 sorts before 2..3.
// Inserting kTop..1 (kTop, 0, 1) adds three and joins both into one range of seven numbers.
TEST(UdtLossList, OrderMergeAndSplitAcrossTheWrap) {
  UdtLossList list;
  UdtLossList_Init(&list, 1000);
  EXPECT_EQ(UdtLossList_Insert(&list, 2, 3), 2);
  EXPECT_EQ(UdtLossList_Insert(&list, kTop - 2, kTop - 1), 2);
  EXPECT_EQ(Ranges(list), (R{{kTop - 2, kTop - 1}, {2, 3}}));  // the older numbers first
  EXPECT_EQ(UdtLossList_Insert(&list, kTop, 1), 3);             // fills the gap across the wrap
  EXPECT_EQ(Ranges(list), (R{{kTop - 2, 3}}));
  EXPECT_EQ(list.count, 7);

  // Removing an inner number splits its range in two, removing a number not held returns 0, and
  // removing an end number shrinks the range by one.
  EXPECT_EQ(UdtLossList_Remove(&list, 0), 1);
  EXPECT_EQ(Ranges(list), (R{{kTop - 2, kTop}, {1, 3}}));
  EXPECT_EQ(UdtLossList_Remove(&list, 0), 0);
  EXPECT_EQ(UdtLossList_Remove(&list, kTop), 1);
  EXPECT_EQ(UdtLossList_Remove(&list, kTop - 2), 1);
  EXPECT_EQ(Ranges(list), (R{{kTop - 1, kTop - 1}, {1, 3}}));
  EXPECT_EQ(UdtLossList_Remove(&list, kTop - 1), 1);
  EXPECT_EQ(Ranges(list), (R{{1, 3}}));
  EXPECT_EQ(list.count, 3);

  // kTop-5..kTop stays apart from 1..3 because 0 is not held.
  UdtLossList_Insert(&list, kTop - 5, kTop);
  UdtLossList_RemoveBefore(&list, kTop - 1);  // trims the range in place
  EXPECT_EQ(Ranges(list), (R{{kTop - 1, kTop}, {1, 3}}));
  UdtLossList_RemoveBefore(&list, 2);          // drops a whole range across the wrap
  EXPECT_EQ(Ranges(list), (R{{2, 3}}));
  EXPECT_EQ(list.count, 2);
  UdtLossList_RemoveBefore(&list, 1);  // nothing before it
  EXPECT_EQ(list.count, 2);
}

// Capacity counts numbers, not ranges. An insert whose new numbers would pass it is refused whole,
// but numbers already held are not counted, so 5..9 adds only 8 and 9 to a list of 8 with room for
// 10.
TEST(UdtLossList, CapacityRefusesWhatWouldPassIt) {
  UdtLossList list;
  UdtLossList_Init(&list, 10);
  EXPECT_EQ(UdtLossList_Insert(&list, 0, 10), 0);  // 11 numbers
  EXPECT_TRUE(UdtLossList_IsEmpty(&list));
  EXPECT_EQ(UdtLossList_Insert(&list, 0, 7), 8);
  EXPECT_EQ(UdtLossList_Insert(&list, 20, 22), 0);  // 8 + 3 > 10
  EXPECT_EQ(UdtLossList_Insert(&list, 5, 9), 2);    // only 8 and 9 are new
  EXPECT_EQ(list.count, 10);
  EXPECT_EQ(UdtLossList_Insert(&list, 3, 6), 0);    // nothing new: a full list still answers
  EXPECT_EQ(Ranges(list), (R{{0, 9}}));
  // A full list refuses even one new number.
  EXPECT_EQ(UdtLossList_Insert(&list, kTop, kTop), 0);
}

// First and PopFirst return 0 on an empty list. Pops come in sequence order, so kTop and 0 leave
// before 7.
TEST(UdtLossList, FirstAndPopTakeTheOldestNumber) {
  UdtLossList list;
  UdtLossList_Init(&list, 100);
  int32_t number = -1;
  EXPECT_EQ(UdtLossList_First(&list, &number), 0);
  EXPECT_EQ(UdtLossList_PopFirst(&list, &number), 0);
  UdtLossList_Insert(&list, 7, 7);
  UdtLossList_Insert(&list, kTop, 0);
  std::vector<int32_t> popped;
  while (UdtLossList_PopFirst(&list, &number)) popped.push_back(number);
  EXPECT_EQ(popped, (std::vector<int32_t>{kTop, 0, 7}));
  EXPECT_EQ(list.count, 0);
  EXPECT_TRUE(UdtLossList_IsEmpty(&list));
}

}  // namespace
