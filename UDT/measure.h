// What a UDT connection measures and remembers: the ACK window (full acknowledgements awaiting
// their ACK2), the packet time window (arrival intervals and probe pairs, for the arrival rate and
// the link capacity), and the peer history (RTT and bandwidth per peer address, for the next
// connection to the same peer).
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

constexpr int UDT_ACK_WINDOW = 4096;

struct UdtAckRecord {
  int32_t ackSequence;
  int32_t acknowledged;
  double sent;
};

struct UdtAckWindow {
  std::vector<UdtAckRecord> records = std::vector<UdtAckRecord>(UDT_ACK_WINDOW);
  int head = 0;  // next slot written
  int tail = 0;  // oldest kept
  int count = 0;  // records kept
};

void UdtAckWindow_Store(UdtAckWindow* window, int32_t ackSequence, int32_t acknowledged, double now);
// Looks the ACK sequence number up from the oldest record: records up to the one found are dropped.
// 1 with its number and the time it was sent; 0 when not found (nothing dropped).
int UdtAckWindow_Acknowledge(UdtAckWindow* window, int32_t ackSequence, int32_t* acknowledged, double* sent);

struct UdtTimeWindow {
  double arrivals[16];   // intervals, seconds (1 µs at first)
  int arrivalNext = 0;
  double lastArrival = -1;  // < 0: none yet
  double probes[64];     // intervals of probe pairs (1 ms at first)
  int probeNext = 0;
  double probeStart = -1;
};

void UdtTimeWindow_Init(UdtTimeWindow* window);
// A data packet arrived now; its number's low four bits mark probe pairs (0: first, 1: second).
void UdtTimeWindow_Arrival(UdtTimeWindow* window, int32_t sequence, double now);
int UdtTimeWindow_ArrivalRate(const UdtTimeWindow* window);  // packets/s, 0 when unsure
int UdtTimeWindow_Capacity(const UdtTimeWindow* window);     // packets/s

struct UdtPeerRecord {
  uint32_t address;
  double rtt;
  int bandwidth;
};

struct UdtPeerHistory {
  std::mutex lock;
  std::vector<UdtPeerRecord> records;  // most recent first, at most 1024
};

void UdtPeerHistory_Store(UdtPeerHistory* history, uint32_t address, double rtt, int bandwidth);
int UdtPeerHistory_Find(UdtPeerHistory* history, uint32_t address, double* rtt, int* bandwidth);
