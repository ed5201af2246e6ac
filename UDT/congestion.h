// The UDT protocol's rate-based congestion control (SYN = 0.01 s): a packet period and a
// congestion window, slow start until the window passes the flow window or a loss, then rate
// increase by the estimated spare bandwidth and decrease by 1/8 on losses. Leaving slow start
// without a measured receive rate sets the period to (RTT + SYN) / window.
#pragma once
#include <cstdint>

constexpr double UDT_SYN = 0.01;

struct UdtCongestion {
  double period;        // seconds between packets
  double window;        // packets
  int slowStart;
  int lossFlag;
  double maxWindow;
  int mss;
  double rtt;
  int receiveRate;      // packets/s
  int bandwidth;        // packets/s
  double lastRateControl;
  int32_t lastAcknowledged;
  double lastDecreasePeriod;
  int32_t lastDecrease;
  int lossReports;
  int averageLossReports;
  int decreaseRandom;
  int decreaseCount;
  int32_t lastSent;
  uint32_t random;      // the generator of the decrease's random step
};

void UdtCongestion_Init(UdtCongestion* cc, int32_t lastSent, double rtt, int bandwidth, int flowWindow, int mss, double now);
void UdtCongestion_SetRtt(UdtCongestion* cc, double rtt);
void UdtCongestion_SetRates(UdtCongestion* cc, int receiveRate, int bandwidth);
void UdtCongestion_OnSent(UdtCongestion* cc, int32_t sequence);
void UdtCongestion_OnAck(UdtCongestion* cc, int32_t acknowledged, double now);
void UdtCongestion_OnLoss(UdtCongestion* cc, int32_t firstLost);
void UdtCongestion_OnTimeout(UdtCongestion* cc);
