/*
 * Rate-based control state that callers drive with events. OnAck runs at most once per SYN: in
 * slow start it grows the window by the newly acknowledged count, after slow start it smooths the
 * window from the receive rate, and then it shortens the period unless a loss came in between.
 * OnLoss lengthens the period once per new congestion episode and then on a random share of
 * further reports. OnTimeout only ends slow start.
 */
#include "UDT/congestion.h"

#include <algorithm>
#include <cmath>

#include "UDT/packet.h"

namespace {

constexpr double kFirstPeriod = 0.000001;
constexpr double kMaxPeriod = 1.0;  // a packet a second at the slowest
constexpr double kDecrease = 1.125;
constexpr int kInitialWindow = 16;
constexpr int kDecreasesCounted = 5;

// The generator of the decrease's random step: values 0..32767, as the C standard's example rand.
int NextRandom(uint32_t* state) {
  *state = *state * 1103515245u + 12345u;
  return int(*state / 65536 % 32768);
}

double EffectiveMss(const UdtCongestion* cc) { return cc->mss > 0 ? cc->mss : 1; }

void SetPeriod(UdtCongestion* cc, double period) {
  // A period that is not positive or not finite is ignored and the old value stays. A longer
  // period is cut to one second.
  if (period > 0 && std::isfinite(period)) cc->period = std::min(period, kMaxPeriod);
}

void LeaveSlowStart(UdtCongestion* cc) {
  cc->slowStart = 0;
  if (cc->receiveRate > 0) {
    SetPeriod(cc, 1.0 / cc->receiveRate);
  } else if (cc->window > 0) {
    SetPeriod(cc, (cc->rtt + UDT_SYN) / cc->window);
  }
}

void IncreaseRate(UdtCongestion* cc) {
  double spare = cc->bandwidth - 1 / cc->period;
  // Once the period is longer than it was before the last decrease, the spare rate is capped at a
  // ninth of the bandwidth.
  if (cc->period > cc->lastDecreasePeriod) spare = std::min(spare, cc->bandwidth / 9.0);
  double mss = EffectiveMss(cc);
  double increase = 1 / mss;
  // Example: mss 1500, bandwidth 10000, period 0.001 and no cap give a spare of 9000. log10(9000 *
  // 1500 * 8) is about 8.03, which rounds up to 9, so increase = 1e9 * 0.0000015 / 1500 = 1 and
  // the period becomes 0.001 * 0.01 / 0.011, about 0.00091.
  if (spare > 0) increase = std::max(std::pow(10.0, std::ceil(std::log10(spare * mss * 8))) * 0.0000015 / mss, 1 / mss);
  SetPeriod(cc, cc->period * UDT_SYN / (cc->period * increase + UDT_SYN));
}

}  // namespace

void UdtCongestion_Init(UdtCongestion* cc, int32_t lastSent, double rtt, int bandwidth, int flowWindow, int mss,
                        double now) {
  *cc = UdtCongestion{};
  cc->period = kFirstPeriod;
  cc->maxWindow = std::max(flowWindow, 0);
  cc->window = std::min<double>(kInitialWindow, cc->maxWindow);
  cc->slowStart = 1;
  cc->mss = mss;
  UdtCongestion_SetRtt(cc, rtt);
  UdtCongestion_SetRates(cc, 0, bandwidth);
  cc->lastRateControl = now;
  cc->lastAcknowledged = UdtSeq_Next(lastSent);
  cc->lastDecreasePeriod = cc->period;
  cc->lastDecrease = lastSent;
  cc->decreaseRandom = 1;
  cc->lastSent = lastSent;
  cc->random = uint32_t(lastSent);
}

void UdtCongestion_SetRtt(UdtCongestion* cc, double rtt) {
  if (rtt >= 0 && std::isfinite(rtt)) cc->rtt = rtt;
}

void UdtCongestion_SetRates(UdtCongestion* cc, int receiveRate, int bandwidth) {
  cc->receiveRate = std::max(receiveRate, 0);
  cc->bandwidth = std::max(bandwidth, 0);
}

void UdtCongestion_OnSent(UdtCongestion* cc, int32_t sequence) { cc->lastSent = sequence; }

void UdtCongestion_OnAck(UdtCongestion* cc, int32_t acknowledged, double now) {
  // Acks that arrive sooner are ignored entirely, including their slow-start growth.
  if (now - cc->lastRateControl < UDT_SYN) return;
  cc->lastRateControl = now;
  if (cc->slowStart) {
    if (UdtSeq_Compare(acknowledged, cc->lastAcknowledged) >= 0) {
      cc->window += UdtSeq_Length(cc->lastAcknowledged, acknowledged);
      cc->lastAcknowledged = acknowledged;
    }
    if (cc->window <= cc->maxWindow) return;
    LeaveSlowStart(cc);
  } else {
    // Example: receive rate 1000, rtt 0.1 and window 100 give (110 + 700) / 8 + 16 = 117.25.
    cc->window = (cc->receiveRate * (cc->rtt + UDT_SYN) + 7 * cc->window) / 8 + kInitialWindow;
  }
  // A loss since the last rate control skips just this one increase.
  if (cc->lossFlag) {
    cc->lossFlag = 0;
    return;
  }
  IncreaseRate(cc);
}

void UdtCongestion_OnLoss(UdtCongestion* cc, int32_t firstLost) {
  if (cc->slowStart) LeaveSlowStart(cc);
  cc->lossFlag = 1;
  // A loss beyond lastDecrease opens a new episode with one decrease and a random step from 1 up
  // to the smoothed reports per episode. Example: an average of 4 and r 16384 give ceil(16384 * 4
  // / 32768) = 2.
  if (UdtSeq_Compare(firstLost, cc->lastDecrease) > 0) {
    cc->lastDecreasePeriod = cc->period;
    SetPeriod(cc, cc->period * kDecrease);
    cc->averageLossReports = int(std::ceil(0.875 * cc->averageLossReports + 0.125 * cc->lossReports));
    cc->lossReports = 1;
    cc->decreaseCount = 1;
    cc->lastDecrease = cc->lastSent;
    cc->random = uint32_t(cc->lastSent);
    int r = NextRandom(&cc->random);
    cc->decreaseRandom = std::max(1, int(std::ceil(r * double(cc->averageLossReports) / 32768)));
    return;
  }
  // decreaseCount starts at 1, so at most four more decreases follow in one episode, each on a
  // decreaseRandom-th report.
  if (cc->decreaseCount++ >= kDecreasesCounted) return;
  if (++cc->lossReports % cc->decreaseRandom != 0) return;
  SetPeriod(cc, cc->period * kDecrease);
  cc->lastDecrease = cc->lastSent;
}

void UdtCongestion_OnTimeout(UdtCongestion* cc) {
  if (cc->slowStart) LeaveSlowStart(cc);
}
