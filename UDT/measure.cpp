/*
 * Keeps three kinds of state. The ack window is a ring of records matched by ACK sequence number.
 * The time window keeps two rings of intervals that Arrival fills and that are read through their
 * median with outliers dropped. The peer history is a mutex-guarded, most-recent-first list.
 */
#include "UDT/measure.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr int kArrivals = 16;
constexpr int kProbes = 64;
constexpr int kMinimumKept = 9;
constexpr size_t kHistoryRecords = 1024;

// ceil(count / sum) as packets per second; 0 when the sum is not a usable time.
int Rate(int count, double sum) {
  // The negated test also rejects NaN. Rates beyond the int range are held at INT_MAX.
  if (!(sum > 0)) return 0;
  double rate = std::ceil(count / sum);
  return rate < double(INT_MAX) ? int(rate) : INT_MAX;
}

double Median(const double* values, int count, double* sorted) {
  std::copy(values, values + count, sorted);
  // Only the middle element is placed. With an even count, the upper of the two middle values is
  // returned.
  std::nth_element(sorted, sorted + count / 2, sorted + count);
  return sorted[count / 2];
}

// Values within a factor of eight of the median, bounds excluded, count as samples.
int Inside(double value, double median) { return value > median / 8 && value < median * 8; }

}  // namespace

void UdtAckWindow_Store(UdtAckWindow* window, int32_t ackSequence, int32_t acknowledged, double now) {
  if (window->count == UDT_ACK_WINDOW) {  // the oldest is overwritten
    window->tail = (window->tail + 1) % UDT_ACK_WINDOW;
    window->count--;
  }
  window->records[window->head] = {ackSequence, acknowledged, now};
  window->head = (window->head + 1) % UDT_ACK_WINDOW;
  window->count++;
}

int UdtAckWindow_Acknowledge(UdtAckWindow* window, int32_t ackSequence, int32_t* acknowledged, double* sent) {
  for (int n = 0; n < window->count; n++) {
    const UdtAckRecord& record = window->records[(window->tail + n) % UDT_ACK_WINDOW];
    if (record.ackSequence != ackSequence) continue;
    *acknowledged = record.acknowledged;
    *sent = record.sent;
    // The found record and all older ones are dropped; newer records stay.
    window->tail = (window->tail + n + 1) % UDT_ACK_WINDOW;
    window->count -= n + 1;
    return 1;
  }
  return 0;
}

void UdtTimeWindow_Init(UdtTimeWindow* window) {
  std::fill(window->arrivals, window->arrivals + kArrivals, 0.000001);
  std::fill(window->probes, window->probes + kProbes, 0.001);
  window->arrivalNext = 0;
  window->lastArrival = -1;
  window->probeNext = 0;
  window->probeStart = -1;
}

void UdtTimeWindow_Arrival(UdtTimeWindow* window, int32_t sequence, double now) {
  // The first arrival only sets the time, because it has no predecessor.
  if (window->lastArrival >= 0) {
    window->arrivals[window->arrivalNext] = now - window->lastArrival;
    window->arrivalNext = (window->arrivalNext + 1) % kArrivals;
  }
  window->lastArrival = now;
  int probe = sequence & 0xF;
  if (probe == 0) {
    window->probeStart = now;
  } else if (probe == 1 && window->probeStart >= 0) {
    window->probes[window->probeNext] = now - window->probeStart;
    window->probeNext = (window->probeNext + 1) % kProbes;
  }
}

int UdtTimeWindow_ArrivalRate(const UdtTimeWindow* window) {
  double sorted[kArrivals];
  double median = Median(window->arrivals, kArrivals, sorted);
  int kept = 0;
  double sum = 0;
  for (double interval : window->arrivals) {
    if (!Inside(interval, median)) continue;
    kept++;
    sum += interval;
  }
  // At least 9 of the 16 intervals must be near the median. Example: all 16 at 0.001 s give
  // ceil(16 / 0.016), about 1000 packets/s.
  return kept < kMinimumKept ? 0 : Rate(kept, sum);
}

int UdtTimeWindow_Capacity(const UdtTimeWindow* window) {
  double sorted[kProbes];
  double median = Median(window->probes, kProbes, sorted);
  // The median is counted once more on top of the kept intervals, and no minimum number of samples
  // applies.
  int count = 1;
  double sum = median;
  for (double interval : window->probes) {
    if (!Inside(interval, median)) continue;
    count++;
    sum += interval;
  }
  return Rate(count, sum);
}

void UdtPeerHistory_Store(UdtPeerHistory* history, uint32_t address, double rtt, int bandwidth) {
  std::lock_guard<std::mutex> guard(history->lock);
  auto& records = history->records;
  auto found = std::find_if(records.begin(), records.end(),
                            [address](const UdtPeerRecord& r) { return r.address == address; });
  // A peer's earlier record is removed so that the new one moves to the front. Past 1024 records,
  // the oldest is dropped.
  if (found != records.end()) records.erase(found);
  records.insert(records.begin(), {address, rtt, bandwidth});
  if (records.size() > kHistoryRecords) records.pop_back();
}

int UdtPeerHistory_Find(UdtPeerHistory* history, uint32_t address, double* rtt, int* bandwidth) {
  std::lock_guard<std::mutex> guard(history->lock);
  for (const UdtPeerRecord& record : history->records) {
    if (record.address != address) continue;
    *rtt = record.rtt;
    *bandwidth = record.bandwidth;
    return 1;
  }
  return 0;
}
