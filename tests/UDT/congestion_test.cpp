// Rate-based congestion control: slow start, leaving it, increase and decrease, and no NaN or
// infinity from zero rates, windows or MSS.
#include "UDT/congestion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kRtt = 0.1;

// Builds a controller whose initial number is 99, so the first acknowledged number is 100.
// Bandwidth is 0 and MSS is 1500, leaving only the flow window and the start time to vary.
UdtCongestion Started(int flowWindow, double now = 0) {
  UdtCongestion cc;
  UdtCongestion_Init(&cc, 99, kRtt, 0, flowWindow, 1500, now);
  return cc;
}

// The window starts at 16 but never above the flow window, so a flow window of 5 starts the window
// at 5.
TEST(UdtCongestion, StartsInSlowStartWithASmallWindow) {
  UdtCongestion cc = Started(1000);
  EXPECT_EQ(cc.slowStart, 1);
  EXPECT_EQ(cc.window, 16);
  EXPECT_EQ(cc.maxWindow, 1000);
  EXPECT_EQ(cc.period, 0.000001);
  EXPECT_EQ(cc.lastAcknowledged, 100);
  EXPECT_EQ(Started(5).window, 5);
}

TEST(UdtCongestion, SlowStartGrowsByWhatIsAcknowledgedOncePerInterval) {
  UdtCongestion cc = Started(1000);
  UdtCongestion_OnAck(&cc, 110, 0.005);  // within the first 0.01 s: nothing
  EXPECT_EQ(cc.window, 16);
  UdtCongestion_OnAck(&cc, 110, 0.02);
  EXPECT_EQ(cc.window, 27);  // length(100, 110) = 11
  EXPECT_EQ(cc.lastAcknowledged, 110);
  UdtCongestion_OnAck(&cc, 150, 0.025);  // too soon after the last
  EXPECT_EQ(cc.window, 27);
  UdtCongestion_OnAck(&cc, 150, 0.04);
  EXPECT_EQ(cc.window, 68);
  EXPECT_EQ(cc.slowStart, 1);
  EXPECT_EQ(cc.period, 0.000001);  // no rate change in slow start
}

TEST(UdtCongestion, SlowStartGrowsAcrossTheWrap) {
  UdtCongestion cc;
  UdtCongestion_Init(&cc, 0x7FFFFFFD, kRtt, 0, 1000, 1500, 0);  // next expected: 0x7FFFFFFE
  UdtCongestion_OnAck(&cc, 3, 0.02);
  EXPECT_EQ(cc.window, 16 + 5);  // 0x7FFFFFFE, 0, 1, 2, 3
}

// Slow start ends once the window of 27 passes the flow window of 20. With no measured receive
// rate the period is RTT plus SYN over the window; with a receive rate of 500 packets/s set first,
// the period is 1/500 instead.
TEST(UdtCongestion, LeavingSlowStartSetsThePeriodFromRttAndWindow) {
  UdtCongestion cc = Started(20);
  UdtCongestion_OnAck(&cc, 110, 0.02);  // window 27 passes 20
  EXPECT_EQ(cc.slowStart, 0);
  // (RTT + SYN) / window, then one small increase step at 1/MSS.
  EXPECT_NEAR(cc.period, (kRtt + UDT_SYN) / 27, 1e-5);

  UdtCongestion measured = Started(20);
  UdtCongestion_SetRates(&measured, 500, 0);
  UdtCongestion_OnAck(&measured, 110, 0.02);
  EXPECT_NEAR(measured.period, 1.0 / 500, 1e-5);
}

// A time-out ends slow start at the current window of 16 and uses the same period formula as
// leaving it by growth.
TEST(UdtCongestion, ATimeOutLeavesSlowStartTheSameWay) {
  UdtCongestion cc = Started(1000);
  UdtCongestion_OnTimeout(&cc);
  EXPECT_EQ(cc.slowStart, 0);
  EXPECT_DOUBLE_EQ(cc.period, (kRtt + UDT_SYN) / 16);
}

TEST(UdtCongestion, RateIncreaseUsesTheSpareBandwidth) {
  UdtCongestion cc = Started(20);
  UdtCongestion_OnTimeout(&cc);
  cc.period = 0.001;  // 1000 packets/s
  // Period and lastDecreasePeriod are set by hand so the increase starts from a known 1000
  // packets/s, with a bandwidth of 10000 set just below.
  cc.lastDecreasePeriod = 0.001;
  UdtCongestion_SetRates(&cc, 0, 10000);
  UdtCongestion_OnAck(&cc, 110, 0.02);
  // spare 9000 packets/s: 10^ceil(log10(9000 * 1500 * 8)) * 0.0000015 / 1500 = 1 packet per SYN.
  EXPECT_DOUBLE_EQ(cc.period, 0.001 * 0.01 / (0.001 + 0.01));
  // The window takes the receive rate times (RTT + SYN), adds seven parts of the old window,
  // divides by eight and adds 16: with receive rate 0 that is 112 / 8 + 16 = 30.
  EXPECT_DOUBLE_EQ(cc.window, (0 * (kRtt + UDT_SYN) + 7 * 16) / 8.0 + 16);
}

// A loss multiplies the period by 1.125 and keeps the period it replaced. It records the last sent
// number, 150, as lastDecrease and sets the loss flag. The next ack only clears that flag, and the
// ack after it increases the rate again.
TEST(UdtCongestion, ALossRaisesThePeriodAndSkipsTheNextIncrease) {
  UdtCongestion cc = Started(20);
  UdtCongestion_OnAck(&cc, 110, 0.02);
  for (int32_t s = 100; s <= 150; s++) UdtCongestion_OnSent(&cc, s);
  double before = cc.period;
  UdtCongestion_OnLoss(&cc, 140);
  EXPECT_DOUBLE_EQ(cc.period, before * 1.125);
  EXPECT_EQ(cc.lastDecrease, 150);
  EXPECT_EQ(cc.lossFlag, 1);
  EXPECT_EQ(cc.lastDecreasePeriod, before);
  double raised = cc.period;
  UdtCongestion_OnAck(&cc, 120, 0.04);
  EXPECT_EQ(cc.period, raised);  // the loss flag takes this turn
  EXPECT_EQ(cc.lossFlag, 0);
  UdtCongestion_OnAck(&cc, 130, 0.06);
  EXPECT_LT(cc.period, raised);
}

// Within one round further reports of losses behind lastDecrease decrease again at most four more
// times. So one report at 140 and eight at 145 give five decreases in all, while 180, past
// lastDecrease, starts a sixth.
TEST(UdtCongestion, RepeatedReportsOfOneLossDecreaseAtMostFourTimesMore) {
  UdtCongestion cc = Started(20);
  UdtCongestion_OnTimeout(&cc);
  UdtCongestion_OnSent(&cc, 150);
  double start = cc.period;
  UdtCongestion_OnLoss(&cc, 140);  // decrease random is 1: every further report counts
  for (int i = 0; i < 8; i++) UdtCongestion_OnLoss(&cc, 145);
  EXPECT_DOUBLE_EQ(cc.period, start * std::pow(1.125, 5));
  // A loss beyond the last decrease starts a new round.
  UdtCongestion_OnSent(&cc, 200);
  UdtCongestion_OnLoss(&cc, 180);
  EXPECT_DOUBLE_EQ(cc.period, start * std::pow(1.125, 6));
  EXPECT_EQ(cc.averageLossReports, 1);  // ceil(0.125 * 5)
  EXPECT_EQ(cc.decreaseRandom, 1);
}

// decreaseRandom depends only on the last sent number, so the same seed gives the same draw, and
// it lies in 1..averageLossReports (40 here).
TEST(UdtCongestion, TheRandomStepIsDeterministicPerLastSent) {
  auto randomAfter = [](int32_t lastSent) {
    UdtCongestion cc = Started(20);
    UdtCongestion_OnTimeout(&cc);
    // Forty-report averages widen the range the draw can fall in, so different seeds can be told
    // apart.
    cc.averageLossReports = 40;
    cc.lossReports = 40;
    UdtCongestion_OnSent(&cc, lastSent);
    UdtCongestion_OnLoss(&cc, lastSent);
    return cc.decreaseRandom;
  };
  int seen = 0;
  for (int32_t lastSent : {1000, 2000, 3000, 4000}) {
    int random = randomAfter(lastSent);
    EXPECT_EQ(random, randomAfter(lastSent));
    EXPECT_GE(random, 1);
    EXPECT_LE(random, 40);
    seen |= 1 << (random % 8);
  }
  EXPECT_NE(seen & (seen - 1), 0);  // not one value for every seed
}

// Degenerate inputs include zero, negative, NaN and infinite RTT, zero, negative or huge MSS and
// windows, and zero or negative rates.
TEST(UdtCongestion, ZeroRatesWindowsAndMssGiveNoNanOrInfinity) {
  struct Case {
    double rtt;
    int bandwidth, flowWindow, mss, receiveRate;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0}, {kRtt, 0, 0, 1500, 0}, {0, 100000, 16, 0, 0}, {-1, -5, -3, -1, -9}, {NAN, 0, 10, 1500, 0},
      {INFINITY, 1 << 30, 1 << 30, 1 << 30, 1 << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rtt << " " << c.flowWindow << " " << c.mss);
    UdtCongestion cc;
    UdtCongestion_Init(&cc, 0, c.rtt, c.bandwidth, c.flowWindow, c.mss, 0);
    UdtCongestion_SetRates(&cc, c.receiveRate, c.bandwidth);
    UdtCongestion_SetRtt(&cc, c.rtt);
    double now = 0;
    // Four hundred sends with a loss every 7th, a time-out every 50th and an ack each step 0.011 s
    // apart, just past the 0.01 s gate, so growth, increase and decrease all run. After every step
    // the period must stay finite and positive and the window finite and non-negative.
    for (int32_t s = 1; s < 400; s++) {
      UdtCongestion_OnSent(&cc, s);
      if (s % 7 == 0) UdtCongestion_OnLoss(&cc, s - 3);
      if (s % 50 == 0) UdtCongestion_OnTimeout(&cc);
      now += 0.011;
      UdtCongestion_OnAck(&cc, s - 1, now);
      ASSERT_TRUE(std::isfinite(cc.period) && cc.period > 0) << s;
      ASSERT_TRUE(std::isfinite(cc.window) && cc.window >= 0) << s;
      ASSERT_TRUE(std::isfinite(cc.rtt)) << s;
    }
  }
}

}  // namespace
