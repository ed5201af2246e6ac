// ACK window look-ups, arrival rate and link capacity medians, and the peer history.
#include "UDT/measure.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Acknowledge looks up an ACK number and returns the acknowledged sequence and send time stored
// with it. It then drops that record and every older one.
TEST(UdtAckWindow, LookUpDropsRecordsUpToTheOneFound) {
  UdtAckWindow window;
  UdtAckWindow_Store(&window, 1, 100, 0.5);
  UdtAckWindow_Store(&window, 2, 200, 0.6);
  UdtAckWindow_Store(&window, 3, 300, 0.7);
  int32_t acknowledged = 0;
  double sent = 0;
  // An unknown number finds nothing and drops nothing: record 2 is still found afterwards.
  EXPECT_EQ(UdtAckWindow_Acknowledge(&window, 9, &acknowledged, &sent), 0);
  ASSERT_EQ(UdtAckWindow_Acknowledge(&window, 2, &acknowledged, &sent), 1);
  EXPECT_EQ(acknowledged, 200);
  EXPECT_EQ(sent, 0.6);
  EXPECT_EQ(UdtAckWindow_Acknowledge(&window, 1, &acknowledged, &sent), 0);  // dropped with it
  EXPECT_EQ(UdtAckWindow_Acknowledge(&window, 2, &acknowledged, &sent), 0);
  ASSERT_EQ(UdtAckWindow_Acknowledge(&window, 3, &acknowledged, &sent), 1);
  EXPECT_EQ(acknowledged, 300);
  EXPECT_EQ(UdtAckWindow_Acknowledge(&window, 3, &acknowledged, &sent), 0);
}

// Storing UDT_ACK_WINDOW + 1 records overwrites record 0, the oldest. Acknowledging the newest
// then drops all that remain.
TEST(UdtAckWindow, AFullRingForgetsTheOldest) {
  UdtAckWindow window;
  for (int i = 0; i <= UDT_ACK_WINDOW; i++) UdtAckWindow_Store(&window, i, i * 2, i);
  int32_t acknowledged = 0;
  double sent = 0;
  EXPECT_EQ(UdtAckWindow_Acknowledge(&window, 0, &acknowledged, &sent), 0);
  ASSERT_EQ(UdtAckWindow_Acknowledge(&window, 1, &acknowledged, &sent), 1);
  EXPECT_EQ(acknowledged, 2);
  ASSERT_EQ(UdtAckWindow_Acknowledge(&window, UDT_ACK_WINDOW, &acknowledged, &sent), 1);
  EXPECT_EQ(acknowledged, 2 * UDT_ACK_WINDOW);
  // Emptied, the ring fills again from where it stands.
  EXPECT_EQ(UdtAckWindow_Acknowledge(&window, UDT_ACK_WINDOW, &acknowledged, &sent), 0);
  UdtAckWindow_Store(&window, 7, 70, 1.5);
  ASSERT_EQ(UdtAckWindow_Acknowledge(&window, 7, &acknowledged, &sent), 1);
  EXPECT_EQ(acknowledged, 70);
}

constexpr double kTick = 1.0 / 1024;  // exact in binary: rates come out whole

// Each case feeds sixteen intervals. The rate is the count of intervals strictly between median/8
// and median*8, divided by their sum and rounded up, or 0 when eight or fewer are kept. Steady
// gives 16 / (16/1024) = 1024, and bounds keeps fourteen of 8/1024 for 128.
TEST(UdtTimeWindow, ArrivalRateIsTheMedianFilteredMean) {
  struct Case {
    const char* what;
    std::vector<double> intervals;
    int rate;
  };
  std::vector<double> steady(16, kTick);
  std::vector<double> outliers(16, kTick);
  for (int i : {0, 5, 9, 15}) outliers[i] = 1.0;  // 12 kept
  std::vector<double> mixed;
  for (int i = 0; i < 8; i++) mixed.insert(mixed.end(), {kTick, 2 * kTick});
  std::vector<double> tooFew(16, kTick);
  for (int i = 0; i < 8; i++) tooFew[i] = 0.125;  // the median is 0.125: only 8 kept
  std::vector<double> bounds(16, 8 * kTick);
  bounds[0] = kTick;       // median / 8: left out
  bounds[1] = 64 * kTick;  // median * 8: left out
  const Case cases[] = {
      {"steady", steady, 1024},
      {"outliers dropped", outliers, 1024},
      {"mixed intervals", mixed, 683},  // ceil(16 / (24 / 1024))
      {"fewer than 9 kept", tooFew, 0},
      {"bounds are strict", bounds, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdtTimeWindow window;
    UdtTimeWindow_Init(&window);
    double now = 5;
    for (double interval : c.intervals) {
      // Sequence 2 is neither 16k nor 16k+1, so these arrivals feed only the arrival intervals,
      // not the probe pairs.
      UdtTimeWindow_Arrival(&window, 2, now);
      now += interval;
    }
    UdtTimeWindow_Arrival(&window, 2, now);  // the 16th interval
    EXPECT_EQ(UdtTimeWindow_ArrivalRate(&window), c.rate);
  }
}

// A fresh window reads 1,000,000 packets/s because its intervals start at one microsecond. A
// single 0.5 s interval lies beyond median*8 of those and is dropped.
TEST(UdtTimeWindow, ArrivalRateStartsFromOneMicrosecondIntervals) {
  UdtTimeWindow window;
  UdtTimeWindow_Init(&window);
  EXPECT_EQ(UdtTimeWindow_ArrivalRate(&window), 1000000);
  double now = 3;
  UdtTimeWindow_Arrival(&window, 2, now);  // the first arrival has no interval
  EXPECT_EQ(UdtTimeWindow_ArrivalRate(&window), 1000000);
  UdtTimeWindow_Arrival(&window, 3, now + 0.5);  // one outlier
  EXPECT_EQ(UdtTimeWindow_ArrivalRate(&window), 1000000);
}

// Probe pairs: 16k arrives at t, 16k + 1 at t + interval.
int CapacityOf(const std::vector<double>& intervals) {
  UdtTimeWindow window;
  UdtTimeWindow_Init(&window);
  double now = 7;
  int32_t sequence = 0;
  for (double interval : intervals) {
    UdtTimeWindow_Arrival(&window, sequence, now);
    UdtTimeWindow_Arrival(&window, sequence + 1, now + interval);
    now += 1;
    sequence += 16;
  }
  return UdtTimeWindow_Capacity(&window);
}

// Probe intervals within the median bounds are kept, and the median is added once more to both
// count and sum: 64 equal probes give 65 / (65/4096) = 4096.
TEST(UdtTimeWindow, CapacityCountsTheMedianOnceMore) {
  const double probe = 1.0 / 4096;
  EXPECT_EQ(CapacityOf(std::vector<double>(64, probe)), 4096);
  std::vector<double> outliers(64, probe);
  // Ten probes of 0.125 s lie beyond median*8 and drop out, leaving 54 plus the median.
  for (int i = 0; i < 10; i++) outliers[i * 6] = 0.125;
  EXPECT_EQ(CapacityOf(outliers), 4096);  // 55 / (55 / 4096)
  std::vector<double> mixed;
  for (int i = 0; i < 32; i++) mixed.insert(mixed.end(), {probe, 2 * probe});
  EXPECT_EQ(CapacityOf(mixed), 2717);  // median 2/4096: ceil(65 / (98 / 4096))
}

// Probe slots start at 0.001. An arrival of 16k+1 with no 16k before it leaves them untouched,
// while 32 then 33 a quarter second later writes 0.25 into the first slot.
TEST(UdtTimeWindow, ASecondProbeWithoutAFirstIsNotCounted) {
  UdtTimeWindow window;
  UdtTimeWindow_Init(&window);
  UdtTimeWindow_Arrival(&window, 17, 1.0);  // low bits 1, no probe start yet
  for (double probe : window.probes) EXPECT_EQ(probe, 0.001);
  UdtTimeWindow_Arrival(&window, 32, 2.0);
  UdtTimeWindow_Arrival(&window, 33, 2.25);
  EXPECT_EQ(window.probes[0], 0.25);
}

// The history holds at most 1024 peers, newest at the front. Storing a known address updates its
// values and moves it to the front, and a new address past the limit drops the one at the back.
TEST(UdtPeerHistory, MostRecentFirstAndBounded) {
  UdtPeerHistory history;
  double rtt = 0;
  int bandwidth = 0;
  EXPECT_EQ(UdtPeerHistory_Find(&history, 1, &rtt, &bandwidth), 0);
  for (uint32_t address = 1; address <= 1024; address++) UdtPeerHistory_Store(&history, address, address * 0.001, 10);
  UdtPeerHistory_Store(&history, 1, 0.5, 77);  // moves to the front
  EXPECT_EQ(history.records.size(), 1024u);
  EXPECT_EQ(history.records.front().address, 1u);
  UdtPeerHistory_Store(&history, 5000, 0.25, 9);  // drops the oldest: address 2
  EXPECT_EQ(history.records.size(), 1024u);
  EXPECT_EQ(UdtPeerHistory_Find(&history, 2, &rtt, &bandwidth), 0);
  ASSERT_EQ(UdtPeerHistory_Find(&history, 1, &rtt, &bandwidth), 1);
  EXPECT_EQ(rtt, 0.5);
  EXPECT_EQ(bandwidth, 77);
  ASSERT_EQ(UdtPeerHistory_Find(&history, 3, &rtt, &bandwidth), 1);
  EXPECT_EQ(rtt, 0.003);
}

}  // namespace
